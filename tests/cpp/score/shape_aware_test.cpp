// The joint smoothing and shape criterion and the shape-aware fit driver.
#include "score/shape_aware.hpp"

#include <gtest/gtest.h>

#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/shape_fit.hpp"
#include "score/shape_fixtures.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

TEST(ShapeAwareFit, NegBinRecoversTheta) {
  const Vector x = uniform_x(2000, 11);
  const Vector y = simulate_negbin(truth_at(x, 0, 1.0), 3.0, 12);
  auto gam = fit_shape_aware(NegBin{2.0}, cr_design(x, 10), x.size(), VectorView(y), std::nullopt);
  ASSERT_TRUE(gam.ok()) << gam.error().display();
  const FittedGam& g = gam.value();
  ASSERT_EQ(g.shape_params.size(), 1u);
  EXPECT_DOUBLE_EQ(g.scale, std::exp(g.shape_params[0]));
  EXPECT_NEAR(g.scale, 3.0, 0.6);
  EXPECT_TRUE(g.converged);
  std::cout << "theta " << g.scale << " rho " << g.rho[0] << " iters " << g.n_iters << "\n";
}

}  // namespace
}  // namespace zelvo
namespace zelvo {
namespace {
using namespace zelvo::testing;
TEST(ShapeAwareTmp, TDistAndTweedie) {
  const Vector x = uniform_x(2000, 11);
  const Vector yt = simulate_t(truth_at(x, 0), 5.0, 0.25, 13);
  auto gt = fit_shape_aware(TDist{5.0, 1.0}, cr_design(x, 10), x.size(), VectorView(yt), std::nullopt);
  ASSERT_TRUE(gt.ok()) << gt.error().display();
  std::cout << "t sigma2 " << gt.value().scale << " nu " << 2 + std::exp(gt.value().shape_params[1]) << " conv " << gt.value().converged << " it " << gt.value().n_iters << "\n";
  const Vector yw = simulate_tweedie(truth_at(x, 0), 1.4, 0.8, 14);
  auto gw = fit_shape_aware(Tweedie{1.5, 1.0}, cr_design(x, 10), x.size(), VectorView(yw), std::nullopt);
  ASSERT_TRUE(gw.ok()) << gw.error().display();
  const auto& s = gw.value().shape_params;
  std::cout << "tw phi " << gw.value().scale << " p " << 1 + 1 / (1 + std::exp(-s[1])) << " conv " << gw.value().converged << " it " << gw.value().n_iters << "\n";
}
}  // namespace
}  // namespace zelvo
