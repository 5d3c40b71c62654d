/*
 * Builds a block's model-matrix rows from its raw covariates with the predictor and reduces them
 * at once to the sums a chunked fit adds up: the Gaussian cross-products, one PIRLS pass, a
 * weighted Gram, per-row quadratic and linear forms, or eta. The two entries that take a whole
 * RowBlock check its lengths against x before building; the others build first and check their
 * arguments against the built rows, whose column count is p. The built rows are local to each
 * call.
 */
#include "fit/block_sums.hpp"

#include <cmath>
#include <string>

#include "family/standard.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/linalg.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Checks y, then weights, then offset against x's rows and reports the first mismatch, e.g. x of
// 100 rows and y of 99 gives "block y has 99 rows but x has 100".
Status check_block(const RowBlock& block) {
  const std::size_t b = block.x.rows;
  auto mismatch = [&](const char* name, std::size_t size) {
    return ZelvoError::invalid_parameter(std::string("block ") + name + " has " + format_number(std::uint64_t{size}) +
                                         " rows but x has " + format_number(std::uint64_t{b}));
  };
  if (block.y.size != b) return mismatch("y", block.y.size);
  if (block.weights && block.weights->size != b) return mismatch("weights", block.weights->size);
  if (block.offset && block.offset->size != b) return mismatch("offset", block.offset->size);
  return Ok{};
}

// Absent weights count as 1 and an absent offset as 0.
double weight_at(const RowBlock& block, std::size_t i) { return block.weights ? (*block.weights)[i] : 1.0; }
double offset_at(const RowBlock& block, std::size_t i) { return block.offset ? (*block.offset)[i] : 0.0; }

// With beta, eta is X beta plus the offset; without it, eta is the link of each y's initial mean
// and no offset is added. Each row then adds its prior-weighted unit deviance and its working
// weight and response to the sums.
template <Family F>
PirlsSums pirls_sums(const F& family, const Matrix& x, const RowBlock& block, const Vector* beta) {
  const std::size_t b = x.rows();
  Vector eta;
  if (beta != nullptr) {
    model_times(x, *beta, eta);
    for (std::size_t i = 0; i < b; ++i) eta[i] += offset_at(block, i);
  } else {
    eta.resize(b);
    for (std::size_t i = 0; i < b; ++i) eta[i] = family.link(family.initial_mean(block.y[i]));
  }
  PirlsSums sums;
  Vector w(b), target(b);
  for (std::size_t i = 0; i < b; ++i) {
    const double mu = family.inverse_link(eta[i]);
    const double d = family.unit_deviance(block.y[i], mu);
    // Once one eta, mu or deviance is non-finite the flag stays false for the rest of the block.
    sums.finite = sums.finite && std::isfinite(eta[i]) && std::isfinite(mu) && std::isfinite(d);
    sums.deviance += weight_at(block, i) * d;
    const WorkingPair pair = family.working_weight_and_response(block.y[i], weight_at(block, i), eta[i], mu);
    w[i] = pair.weight;
    target[i] = pair.response - offset_at(block, i);  // X beta explains z - offset
  }
  // One call forms both X'WX and X'W(z - o), the cross written through the pointer.
  sums.gram = weighted_gram_cross(x, w, &target, &sums.cross);
  return sums;
}

}  // namespace

Status check_length(const char* name, std::size_t size, std::size_t expected) {
  if (size == expected) return Ok{};
  return ZelvoError::invalid_parameter(std::string(name) + " has " + format_number(std::uint64_t{size}) +
                                       " entries but the block needs " + format_number(std::uint64_t{expected}));
}

Result<Vector> block_linear_predictor(const Predictor& predictor, const MatrixView& x, const VectorView& beta,
                                      const std::optional<VectorView>& offset) {
  // The rows are built first because beta's expected length is the built column count, not
  // anything in x.
  ZELVO_TRY_ASSIGN(const Matrix rows, evaluate_predictor(predictor, x));
  ZELVO_TRY(check_length("beta", beta.size, rows.cols()));
  if (offset) ZELVO_TRY(check_length("offset", offset->size, rows.rows()));
  Vector eta;
  model_times(rows, beta.to_vector(), eta);
  if (offset) {
    for (std::size_t i = 0; i < eta.size(); ++i) eta[i] += (*offset)[i];
  }
  return eta;
}

Result<WeightedGram> block_weighted_gram(const Predictor& predictor, const MatrixView& x, const VectorView& w,
                                         const std::optional<VectorView>& z) {
  ZELVO_TRY_ASSIGN(const Matrix rows, evaluate_predictor(predictor, x));
  ZELVO_TRY(check_length("w", w.size, rows.rows()));
  if (z) ZELVO_TRY(check_length("z", z->size, rows.rows()));
  WeightedGram out;
  const Vector weights = w.to_vector();
  if (z) {
    const Vector target = z->to_vector();
    out.gram = weighted_gram_cross(rows, weights, &target, &out.cross);
  } else {
    out.gram = weighted_gram_cross(rows, weights, nullptr, nullptr);
  }
  return out;
}

Result<RowProducts> block_row_products(const Predictor& predictor, const MatrixView& x, const Matrix& m,
                                       const Matrix& d) {
  ZELVO_TRY_ASSIGN(const Matrix rows, evaluate_predictor(predictor, x));
  const std::size_t b = rows.rows(), p = rows.cols(), k = d.cols();
  // The size reported for M is p when M is p x p, and its entry count otherwise (12 for a 3 x 4
  // M).
  ZELVO_TRY(check_length("M", m.rows() == p && m.cols() == p ? p : m.rows() * m.cols(), p));
  ZELVO_TRY(check_length("D", d.rows(), p));
  const Matrix mx = mat_mul(rows, m);  // row i: x_i' M
  const Matrix dx = mat_mul(rows, d);  // row i: x_i' D
  RowProducts out{Vector(b, 0.0), Matrix(k, b)};
  for (std::size_t i = 0; i < b; ++i) {
    double q = 0.0;
    // Row i of X M dotted with x_i gives x_i' M x_i.
    for (std::size_t j = 0; j < p; ++j) q += mx(i, j) * rows(i, j);
    out.quad[i] = q;
    // lin is stored k x b, so column i holds row i's products with each column of D.
    for (std::size_t c = 0; c < k; ++c) out.lin(c, i) = dx(i, c);
  }
  return out;
}

Result<Matrix> block_model_rows(const Predictor& predictor, const MatrixView& x) {
  return evaluate_predictor(predictor, x);
}

Result<GaussianSums> block_gaussian_sums(const Predictor& predictor, const RowBlock& block) {
  ZELVO_TRY(check_block(block));
  ZELVO_TRY_ASSIGN(const Matrix x, evaluate_predictor(predictor, block.x));
  const std::size_t b = x.rows();
  Vector w(b), r(b);
  GaussianSums sums;
  for (std::size_t i = 0; i < b; ++i) {
    w[i] = weight_at(block, i);
    // The residual from the offset feeds both the cross-product and response_ss, the weighted sum
    // of its squares.
    r[i] = block.y[i] - offset_at(block, i);
    sums.response_ss += w[i] * r[i] * r[i];
  }
  sums.gram = weighted_gram_cross(x, w, &r, &sums.cross);
  return sums;
}

Result<PirlsSums> block_pirls_sums(StandardFamily family, const Predictor& predictor, const RowBlock& block,
                                   const Vector* beta) {
  ZELVO_TRY(check_block(block));
  ZELVO_TRY_ASSIGN(const Matrix x, evaluate_predictor(predictor, block.x));
  // beta is checked only after the build, since p is known only from the built rows.
  if (beta != nullptr && beta->size() != x.cols()) {
    return ZelvoError::invalid_parameter("beta has " + format_number(std::uint64_t{beta->size()}) +
                                         " coefficients but the design has " + format_number(std::uint64_t{x.cols()}));
  }
  // Hands the runtime family tag to the template as its concrete family type.
  return with_standard_family(family, [&](const auto& f) { return pirls_sums(f, x, block, beta); });
}

}  // namespace zelvo
