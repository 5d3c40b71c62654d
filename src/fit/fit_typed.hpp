// The typed fit of the seven standard families (the standard strategy of the
// fit driver): request checks, context, REML smoothing-parameter selection
// from rho = 0, final inner fit, edf, scale, covariance, assembly of the
// FittedGam; and the request checks and context every fit path shares.
#pragma once

#include <cstddef>
#include <optional>

#include "design/design.hpp"
#include "family/standard.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "inner/fit_context.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The seven standard families as the string-keyed entries select them.
enum class StandardFamily { Gaussian, Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, Gamma, InverseGaussian };

// Calls fn with the family value that the enum names.
template <class Fn>
decltype(auto) with_standard_family(StandardFamily kind, Fn&& fn) {
  switch (kind) {
    case StandardFamily::Gaussian: return fn(Gaussian{});
    case StandardFamily::Poisson: return fn(Poisson{});
    case StandardFamily::QuasiPoisson: return fn(QuasiPoisson{});
    case StandardFamily::Bernoulli: return fn(Bernoulli{});
    case StandardFamily::QuasiBinomial: return fn(QuasiBinomial{});
    case StandardFamily::Gamma: return fn(Gamma{});
    case StandardFamily::InverseGaussian: return fn(InverseGaussian{});
  }
  return fn(Gaussian{});
}

// The copied inputs of one fit, shared by every pipeline: the model matrix,
// penalties and their ranks, log pseudo-determinants, overlap groups and
// null-space dimension move out of the design (the driver owns it); y, the
// weights and the offset are copied; the inner settings are the defaults.
FitContext context_from_design(Design& design, const VectorView& y, const std::optional<VectorView>& weights,
                               const std::optional<VectorView>& offset);

// Row count, weight length, offset length, "x has no rows" and "weights are
// all zero", in that order.
Status check_row_counts(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                        const std::optional<VectorView>& offset = {});

// The response checks every fit path shares, after the row counts: the
// family's response domain (domain(y), a Status), then finite y, weights
// and offset. The domain check first keeps its own message for values such
// as a NaN Bernoulli response; what passes it must still be finite.
template <class Domain>
Status check_request(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                     const std::optional<VectorView>& offset, const Domain& domain) {
  ZELVO_TRY(check_row_counts(n_rows, y, weights, offset));
  ZELVO_TRY(domain(y));
  return check_finite_data(y, weights, offset);
}

// check_request with the standard family's response domain.
Status check_fit_request(StandardFamily family, std::size_t n_rows, const VectorView& y,
                         const std::optional<VectorView>& weights, const std::optional<VectorView>& offset = {});

// Takes ownership of the design; its predictor moves into the result. After
// the request checks, options.sp is checked against the design's number of
// penalties; the outer iteration then runs over the free smoothing
// parameters only (none free: no iteration, n_iters 0).
Result<FittedGam> fit_typed(StandardFamily family, Design design, std::size_t n_rows, const VectorView& y,
                            const std::optional<VectorView>& weights, const FitOptions& options = {});

}  // namespace zelvo
