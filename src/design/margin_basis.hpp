// The basis of one tensor margin, cubic regression spline or cyclic, behind
// one evaluation interface, so tensor builder and predictor evaluate both
// kinds through the same calls.
#pragma once

#include <cstddef>
#include <optional>

#include "basis/cc_spline.hpp"
#include "basis/cr_spline.hpp"
#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

class MarginTable {
 public:
  // Knots must pass check_margin_knots for bs.
  MarginTable(MarginBasis bs, const Vector& knots);
  // k for a cr margin, k - 1 for a cyclic one.
  std::size_t num_functions() const { return cr_ ? cr_->num_knots() : cc_->num_functions(); }
  void eval_row(double x, double* out) const {
    if (cr_) cr_->eval_row(x, out);
    else cc_->eval_row(x, out);
  }

 private:
  std::optional<CrBasisTable> cr_;
  std::optional<CcBasisTable> cc_;
};

// check_knots or check_cc_knots.
Status check_margin_knots(MarginBasis bs, const VectorView& knots);
// Number of basis functions of a margin with these (valid) knots.
std::size_t margin_functions(MarginBasis bs, std::size_t num_knots);
// The margin's raw penalty: cr_penalty or cc_penalty.
Matrix margin_penalty(MarginBasis bs, const VectorView& knots);

}  // namespace zelvo
