/*
 * Swaps a final inner fit's working weights, unpenalised Gram and penalised Hessian factor for
 * those built from information weights, and changes nothing when the penalised matrix cannot be
 * factored.
 */
#include "fit/shape_fit.hpp"

#include <cmath>
#include <string>

#include "design/design.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

void use_information_weights(const FitContext& ctx, const Vector& information, const VectorView& rho,
                             InnerFit& fit) {
  Matrix a = ContextPasses(ctx)->weighted_gram(information, nullptr, nullptr);
  // Copied before S_lambda is added, so working_gram stays the unpenalised X' diag(information) X.
  Matrix gram = a;
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, a.rows());
  for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] += s_lambda.data()[i];
  auto factor = cholesky_lower(a);
  if (!factor.ok()) return;
  fit.hessian_chol = std::move(factor).value();
  fit.working_weights = information;
  fit.working_gram = std::move(gram);
}

}  // namespace zelvo
