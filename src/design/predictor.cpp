#include "design/predictor.hpp"

#include <string>

#include "design/assemble.hpp"
#include "design/term_blocks.hpp"
#include "numerics/format.hpp"

namespace zelvo {

namespace {

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

// Terms are checked in order, each after its columns, so the first failure
// reported is the one a term-by-term evaluation would meet first. Nothing is
// allocated for the model matrix until every term has passed.
Result<Matrix> evaluate_additive(const AdditivePredictor& additive, const MatrixView& x) {
  const std::size_t num_terms = additive.term_predictors.size();
  if (additive.cols_used.size() != num_terms) {
    return ZelvoError::invalid_parameter("AdditivePredictor: cols_used has " + num(additive.cols_used.size()) +
                                         " entries for " + num(num_terms) + " terms");
  }
  std::vector<const Predictor*> terms;
  std::vector<MatrixView> inputs;
  for (std::size_t t = 0; t < num_terms; ++t) {
    const std::vector<std::size_t>& cols = additive.cols_used[t];
    if (cols.empty()) {
      return ZelvoError::invalid_parameter("AdditivePredictor: term " + num(t) + " lists no columns");
    }
    for (std::size_t c : cols) {
      if (c >= x.cols) {
        return ZelvoError::invalid_parameter("AdditivePredictor: term " + num(t) + " expects column " + num(c) +
                                             " but x has only " + num(x.cols) + " columns");
      }
    }
    const Predictor& term = additive.term_predictors[t];
    const MatrixView input = term_input(x, term, cols);
    ZELVO_TRY(validate_term_predictor(term, input));
    terms.push_back(&term);
    inputs.push_back(input);
  }
  return assemble_model_matrix(terms, inputs, x.rows);
}

}  // namespace

Result<Matrix> evaluate_predictor(const Predictor& predictor, const MatrixView& x) {
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) return evaluate_additive(*additive, x);
  ZELVO_TRY(validate_term_predictor(predictor, x));
  return assemble_model_matrix({&predictor}, {x}, x.rows);
}

}  // namespace zelvo
