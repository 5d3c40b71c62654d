// PIRLS: penalised iteratively re-weighted least squares, the inner solver of
// every family without a closed form. Computes beta(rho) for fixed log
// smoothing parameters, starting afresh on every call.
//
// One instance per family type (the family's per-observation formulas are
// inlined into the loops). The standard families are instantiated in
// pirls.cpp; a new family includes inner/pirls_impl.hpp and instantiates
// pirls<NewFamily> in its own translation unit.
#pragma once

#include "family/family.hpp"
#include "family/standard.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Never modifies the context. Failure: a factorisation of the penalised
// Hessian inside the loop (SingularSystem "PIRLS factor: Cholesky failed:
// ..."), or of the fallback Hessian when no step was ever accepted
// (SingularSystem "Cholesky failed: ..."). Hitting the iteration cap or an
// exhausted step halving is reported through InnerFit::converged.
// From a warm start the first step is held to the same descent test as
// every later one; a warm fit that does not converge is run again from the
// family's start, so a warm start never decides whether a fit converges.
template <Family F>
Result<InnerFit> pirls(const FitContext& ctx, const F& family, const VectorView& rho,
                       const WarmStart* warm = nullptr);

extern template Result<InnerFit> pirls<Poisson>(const FitContext&, const Poisson&, const VectorView&, const WarmStart*);
extern template Result<InnerFit> pirls<QuasiPoisson>(const FitContext&, const QuasiPoisson&, const VectorView&, const WarmStart*);
extern template Result<InnerFit> pirls<Bernoulli>(const FitContext&, const Bernoulli&, const VectorView&, const WarmStart*);
extern template Result<InnerFit> pirls<QuasiBinomial>(const FitContext&, const QuasiBinomial&, const VectorView&, const WarmStart*);
extern template Result<InnerFit> pirls<Gamma>(const FitContext&, const Gamma&, const VectorView&, const WarmStart*);
extern template Result<InnerFit> pirls<InverseGaussian>(const FitContext&, const InverseGaussian&,
                                                        const VectorView&, const WarmStart*);

}  // namespace zelvo
