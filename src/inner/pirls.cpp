/*
 * Defines the two out-of-line helpers of the PIRLS template and instantiates pirls for the six
 * standard families, matching the extern declarations so other translation units link to these
 * copies instead of instantiating their own. fallback_factor builds the prior-weighted Hessian
 * that is factored when no step was ever accepted; wrap_factor_error prefixes in-loop
 * factorisation failures.
 */
#include "inner/pirls_impl.hpp"

namespace zelvo {
namespace pirls_detail {

Result<Matrix> fallback_factor(const FitContext& ctx, const Matrix& s_lambda) {
  // The vector of ones is built only without prior weights; otherwise it stays empty and is never
  // read.
  const Vector ones = ctx.weights ? Vector{} : Vector(ctx.y.size(), 1.0);
  Matrix h = ContextPasses(ctx)->weighted_gram(ctx.weights ? *ctx.weights : ones, nullptr, nullptr);
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
  // delta = 1e-12 * max(1, max_i |H_ii|), a NaN diagonal entry never raising the maximum.
  double largest = 1.0;
  for (std::size_t i = 0; i < h.rows(); ++i) {
    if (std::fabs(h(i, i)) > largest) largest = std::fabs(h(i, i));
  }
  // Example: a largest diagonal of 4e6 gives delta = 4e-6; if every |H_ii| is at most 1, delta is
  // 1e-12.
  const double delta = 1e-12 * largest;
  for (std::size_t i = 0; i < h.rows(); ++i) h(i, i) += delta;
  auto factor = cholesky_lower(h);
  if (!factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + factor.error().text());
  return std::move(factor).value();
}

ZelvoError wrap_factor_error(ZelvoError error) {
  // Other error kinds pass through unchanged, so only singular-system failures gain the prefix.
  if (error.kind() != ZelvoError::Kind::SingularSystem) return error;
  return ZelvoError::singular_system("PIRLS factor: " + error.message());
}

}  // namespace pirls_detail

template Result<InnerFit> pirls<Poisson>(const FitContext&, const Poisson&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<QuasiPoisson>(const FitContext&, const QuasiPoisson&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<Bernoulli>(const FitContext&, const Bernoulli&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<QuasiBinomial>(const FitContext&, const QuasiBinomial&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<Gamma>(const FitContext&, const Gamma&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<InverseGaussian>(const FitContext&, const InverseGaussian&, const VectorView&, const WarmStart*);

}  // namespace zelvo
