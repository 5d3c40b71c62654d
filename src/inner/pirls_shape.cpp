// PIRLS instances of the families with estimated shape parameters.
#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "inner/pirls_impl.hpp"

namespace zelvo {

template Result<InnerFit> pirls<NegBin>(const FitContext&, const NegBin&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<TDist>(const FitContext&, const TDist&, const VectorView&, const WarmStart*);
template Result<InnerFit> pirls<Tweedie>(const FitContext&, const Tweedie&, const VectorView&, const WarmStart*);

}  // namespace zelvo
