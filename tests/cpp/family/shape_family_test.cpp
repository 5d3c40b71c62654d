// The negative binomial, scaled t and Tweedie families: densities against
// SciPy, the Tweedie series against its own normalisation, the analytic
// Tweedie shape gradient against central differences, and the family
// operations that the solvers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tdist_start.hpp"
#include "family/tweedie.hpp"
#include "numerics/special.hpp"

namespace zelvo {
namespace {

double one_obs_saturated(const auto& family, double y) {
  const Vector v{y};
  return family.saturated_loglik(VectorView(v), 1.0);
}

// Reference values printed by tests/reference/shape_density_reference.py.
struct NegBinRef {
  double y, mu, theta, logpmf;
};
const NegBinRef kNegBinRefs[] = {
    {0.0, 0.3, 0.2, -0.183258146374831},
    {0.0, 0.3, 1.5, -0.27348233519093207},
    {0.0, 0.3, 30.0, -0.29850992559504275},
    {0.0, 0.3, 10000.0, -0.2999955000887905},
    {0.0, 2.5, 0.2, -0.5205379370888767},
    {0.0, 2.5, 1.5, -1.4712438795175893},
    {0.0, 2.5, 30.0, -2.401281230206091},
    {0.0, 2.5, 10000.0, -2.4996875520734148},
    {0.0, 40.0, 0.2, -1.060660981611815},
    {0.0, 40.0, 1.5, -4.980342478692732},
    {0.0, 40.0, 30.0, -25.41893581161611},
    {0.0, 40.0, 10000.0, -39.920212695374495},
    {1.0, 0.3, 0.2, -2.303521682574922},
    {1.0, 0.3, 1.5, -1.6597766963108223},
    {1.0, 0.3, 30.0, -1.5124330607741436},
    {1.0, 0.3, 10000.0, -1.5039983039637974},
    {1.0, 2.5, 0.2, -2.2069368906591054},
    {1.0, 2.5, 1.5, -1.5357824006551604},
    {1.0, 2.5, 30.0, -1.5650332060054706},
    {1.0, 2.5, 10000.0, -1.5836467889495651},
    {1.0, 40.0, 0.2, -2.6750864355569544},
    {1.0, 40.0, 1.5, -4.6116913437072835},
    {1.0, 40.0, 30.0, -22.577354217889376},
    {1.0, 40.0, 10000.0, -36.23532526252513},
    {3.0, 0.3, 0.2, -4.146153482176733},
    {3.0, 0.3, 1.5, -4.866001403625463},
    {3.0, 0.3, 30.0, -5.634710456399846},
    {3.0, 0.3, 10000.0, -5.703463405955091},
    {3.0, 2.5, 0.2, -3.181839525001192},
    {3.0, 2.5, 1.5, -2.0984954280051635},
    {3.0, 2.5, 30.0, -1.5869682828717293},
    {3.0, 2.5, 10000.0, -1.5430247569431472},
    {3.0, 40.0, 0.2, -3.5060420706488626},
    {3.0, 40.0, 1.5, -4.308025058811248},
    {3.0, 40.0, 30.0, -18.588622155703405},
    {3.0, 40.0, 10000.0, -30.657009891067688},
    {17.0, 0.3, 0.2, -12.662661364108201},
    {17.0, 0.3, 1.5, -29.17436874769269},
    {17.0, 0.3, 30.0, -50.56509609358504},
    {17.0, 0.3, 10000.0, -54.259524090036564},
    {17.0, 2.5, 0.2, -5.624243250114587},
    {17.0, 2.5, 1.5, -7.902281012319924},
    {17.0, 2.5, 30.0, -17.814957688740822},
    {17.0, 2.5, 10000.0, -20.418475503040654},
    {17.0, 40.0, 0.2, -4.940816801011008},
    {17.0, 40.0, 1.5, -4.04715545740374},
    {17.0, 40.0, 30.0, -6.741941588206895},
    {17.0, 40.0, 10000.0, -10.768607261008},
    {250.0, 0.3, 0.2, -133.83121677245634},
    {250.0, 0.3, 1.5, -445.33033894264213},
    {250.0, 0.3, 30.0, -1063.5379796559998},
    {250.0, 0.3, 10000.0, -1432.2589957191676},
    {250.0, 2.5, 0.2, -25.702350905704794},
    {250.0, 2.5, 1.5, -116.08914049138906},
    {250.0, 2.5, 30.0, -553.0979611156805},
    {250.0, 2.5, 10000.0, -904.4477960214388},
    {250.0, 40.0, 0.2, -8.249099043955418},
    {250.0, 40.0, 1.5, -11.300825059809386},
    {250.0, 40.0, 30.0, -74.78222331556191},
    {250.0, 40.0, 10000.0, -249.65665373336128},
};

struct TRef {
  double y, mu, nu, sigma2, logpdf;
};
const TRef kTRefs[] = {
    {-28.75, 1.25, 2.1, 0.04, -13.807959962281357},
    {-28.75, 1.25, 2.1, 1.0, -10.431608140028107},
    {-28.75, 1.25, 2.1, 9.0, -8.153122815783659},
    {-28.75, 1.25, 3.0, 0.04, -17.237034185128685},
    {-28.75, 1.25, 3.0, 1.0, -12.41510937912126},
    {-28.75, 1.25, 3.0, 9.0, -9.171734537414672},
    {-28.75, 1.25, 5.0, 0.04, -24.595346296499425},
    {-28.75, 1.25, 5.0, 1.0, -16.564110682852203},
    {-28.75, 1.25, 5.0, 9.0, -11.200799190893102},
    {-28.75, 1.25, 30.0, 0.04, -101.94962001528883},
    {-28.75, 1.25, 30.0, 1.0, -54.154071994898615},
    {-28.75, 1.25, 30.0, 9.0, -24.75410718034508},
    {-28.75, 1.25, 1000.0, 0.04, -1579.388461406361},
    {-28.75, 1.25, 1000.0, 1.0, -322.167058562447},
    {-28.75, 1.25, 1000.0, 9.0, -49.72054581389609},
    {0.25, 1.25, 2.1, 0.04, -3.3891231688897534},
    {0.25, 1.25, 2.1, 1.0, -1.6379570759122941},
    {0.25, 1.25, 2.1, 9.0, -2.2128135810802503},
    {0.25, 1.25, 3.0, 0.04, -3.858635380203598},
    {0.25, 1.25, 3.0, 1.0, -1.5762529945270716},
    {0.25, 1.25, 3.0, 9.0, -2.1722364266333694},
    {0.25, 1.25, 5.0, 0.04, -4.734460084304789},
    {0.25, 1.25, 5.0, 1.0, -1.5155842594365883},
    {0.25, 1.25, 5.0, 9.0, -2.13316859787916},
    {0.25, 1.25, 30.0, 0.04, -8.71293736828464},
    {0.25, 1.25, 30.0, 1.0, -1.4355125791352066},
    {0.25, 1.25, 30.0, 9.0, -2.083183973207513},
    {0.25, 1.25, 1000.0, 0.04, -11.668403222210221},
    {0.25, 1.25, 1000.0, 1.0, -1.4194384498716939},
    {0.25, 1.25, 1000.0, 9.0, -2.073408843665267},
    {1.25, 1.25, 2.1, 0.04, 0.5751512250024773},
    {1.25, 1.25, 2.1, 1.0, -1.034286687431623},
    {1.25, 1.25, 2.1, 9.0, -2.1328989760997326},
    {1.25, 1.25, 3.0, 0.04, 0.6085490628105905},
    {1.25, 1.25, 3.0, 1.0, -1.0008888496235098},
    {1.25, 1.25, 3.0, 9.0, -2.0995011382916196},
    {1.25, 1.25, 5.0, 0.04, 0.640818323379376},
    {1.25, 1.25, 5.0, 1.0, -0.9686195890547242},
    {1.25, 1.25, 5.0, 9.0, -2.067231877722834},
    {1.25, 1.25, 30.0, 0.04, 0.6821675870552524},
    {1.25, 1.25, 30.0, 1.0, -0.9272703253788479},
    {1.25, 1.25, 30.0, 9.0, -2.0258826140469575},
    {1.25, 1.25, 1000.0, 0.04, 0.6902493792707147},
    {1.25, 1.25, 1000.0, 1.0, -0.9191885331633856},
    {1.25, 1.25, 1000.0, 9.0, -2.0178008218314956},
    {1.75, 1.25, 2.1, 0.04, -1.5643512759042724},
    {1.75, 1.25, 2.1, 1.0, -1.208627561742993},
    {1.75, 1.25, 2.1, 9.0, -2.153267206119373},
    {1.75, 1.25, 3.0, 0.04, -1.6434734629018577},
    {1.75, 1.25, 3.0, 1.0, -1.1609742649705825},
    {1.75, 1.25, 3.0, 9.0, -2.1179344485014675},
    {1.75, 1.25, 5.0, 0.04, -1.79197232526961},
    {1.75, 1.25, 5.0, 1.0, -1.1149900815630203},
    {1.75, 1.25, 5.0, 9.0, -2.08385241884968},
    {1.75, 1.25, 30.0, 0.04, -2.2510834073419383},
    {1.75, 1.25, 30.0, 1.0, -1.055901769006622},
    {1.75, 1.25, 30.0, 9.0, -2.0402278256215727},
    {1.75, 1.25, 1000.0, 0.04, -2.4281407709226404},
    {1.75, 1.25, 1000.0, 1.0, -1.0442978951446678},
    {1.75, 1.25, 1000.0, 9.0, -2.031703406518713},
    {5.25, 1.25, 2.1, 0.04, -7.569732152216992},
    {5.25, 1.25, 2.1, 1.0, -4.372947307422347},
    {5.25, 1.25, 2.1, 9.0, -3.083552582171049},
    {5.25, 1.25, 3.0, 0.04, -9.192099483746556},
    {5.25, 1.25, 3.0, 1.0, -4.692542230620171},
    {5.25, 1.25, 3.0, 9.0, -3.0302276376700865},
    {5.25, 1.25, 5.0, 0.04, -12.54252914063794},
    {5.25, 1.25, 5.0, 1.0, -5.273873164922692},
    {5.25, 1.25, 5.0, 9.0, -2.9798660009318083},
    {5.25, 1.25, 30.0, 0.04, -40.58794373183927},
    {5.25, 1.25, 30.0, 1.0, -7.552652555196412},
    {5.25, 1.25, 30.0, 9.0, -2.9182153172798637},
    {5.25, 1.25, 1000.0, 0.04, -167.71410504964638},
    {5.25, 1.25, 1000.0, 1.0, -8.863799785886606},
    {5.25, 1.25, 1000.0, 9.0, -2.90678862216002},
};

// l_s - d/2 is the log density up to the terms the family drops: for the
// negative binomial -lgamma(y + 1); the scaled t drops nothing.
TEST(ShapeFamilyDensity, NegBinMatchesScipyNbinom) {
  for (const NegBinRef& r : kNegBinRefs) {
    const NegBin f{r.theta};
    const double ours = one_obs_saturated(f, r.y) - 0.5 * f.unit_deviance(r.y, r.mu) - std::lgamma(r.y + 1.0);
    EXPECT_NEAR(ours, r.logpmf, 1e-10 * std::max(1.0, std::fabs(r.logpmf)))
        << "y=" << r.y << " mu=" << r.mu << " theta=" << r.theta;
  }
}

TEST(ShapeFamilyDensity, TDistMatchesScipyT) {
  for (const TRef& r : kTRefs) {
    const TDist f{r.nu, r.sigma2};
    const double ours = one_obs_saturated(f, r.y) - 0.5 * f.unit_deviance(r.y, r.mu);
    EXPECT_NEAR(ours, r.logpdf, 1e-10 * std::max(1.0, std::fabs(r.logpdf)))
        << "y=" << r.y << " mu=" << r.mu << " nu=" << r.nu << " sigma2=" << r.sigma2;
  }
}

// ---------------------------------------------------------------- Tweedie

// 8-point Gauss-Legendre on [-1, 1].
constexpr double kGlNodes[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
constexpr double kGlWeights[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};

// Quadrature nodes and weights in u = log y over [a, b] in panels of width h.
void add_panels(double a, double b, double h, Vector& u, Vector& wt) {
  const auto panels = static_cast<std::size_t>(std::ceil((b - a) / h));
  const double width = (b - a) / static_cast<double>(panels);
  for (std::size_t k = 0; k < panels; ++k) {
    const double mid = a + (static_cast<double>(k) + 0.5) * width;
    for (int i = 0; i < 4; ++i)
      for (int sgn : {-1, 1}) {
        u.push_back(mid + sgn * kGlNodes[i] * width / 2.0);
        wt.push_back(kGlWeights[i] * width / 2.0);
      }
  }
}

// P(Y = 0) + the integral over y > 0 of exp(ls(y) - d(y, mu) / (2 phi)).
double tweedie_total_mass(double p, double phi, double mu) {
  const double sd_y = std::sqrt(phi * std::pow(mu, p));
  const double sd_u = std::max(sd_y / mu, 1e-3);
  const double centre = std::log(mu);
  const double jump_scale = phi * (p - 1.0) * std::pow(mu, p - 1.0);
  const double top = std::log(mu + 60.0 * sd_y + 120.0 * jump_scale);
  const double fine_lo = centre - 40.0 * sd_u, fine_hi = std::min(centre + 40.0 * sd_u, top);
  Vector u, wt;
  // Below the bulk the density falls like the power y^((2-p)/(p-1)) (the
  // first series term): smooth in u, but reaching far down when p is near 2.
  add_panels(fine_lo - 32.0 * (p - 1.0) / (2.0 - p), fine_lo, 0.1, u, wt);
  add_panels(fine_lo, fine_hi, std::min(0.05, sd_u / 3.0), u, wt);
  if (top > fine_hi) add_panels(fine_hi, top, 0.05, u, wt);
  Vector y(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) y[i] = std::exp(u[i]);
  const Vector ls = tweedie_saturated_terms(VectorView(y), p, phi);
  const Tweedie f{p, phi};
  double total = std::exp(-std::pow(mu, 2.0 - p) / (phi * (2.0 - p)));
  for (std::size_t i = 0; i < y.size(); ++i) {
    total += wt[i] * std::exp(ls[i] - f.unit_deviance(y[i], mu) / (2.0 * phi) + u[i]);
  }
  return total;
}

TEST(TweedieSeries, DensityIntegratesToOne) {
  for (double p : {1.05, 1.3, 1.5, 1.8, 1.95})
    for (double phi : {0.01, 0.1, 1.0, 10.0, 100.0})
      for (double mu : {0.5, 100.0}) {
        EXPECT_NEAR(tweedie_total_mass(p, phi, mu), 1.0, 1e-8) << "p=" << p << " phi=" << phi << " mu=" << mu;
      }
}

TEST(TweedieSeries, DominantIndexInTheThousandsStaysAccurate) {
  // phi = 0.01: k = y^(2-p) / ((2-p) phi) near y = mu is 2000 (p = 1.5) and
  // 8358 (p = 1.05) at mu = 100; at mu = 1e6 and p = 1.5 it is 2e5, where
  // the walk visits every fourth index.
  for (const auto& [p, mu] : {std::pair{1.05, 100.0}, std::pair{1.5, 100.0}, std::pair{1.5, 1e6}}) {
    const double k = std::floor(std::pow(mu, 2.0 - p) / ((2.0 - p) * 0.01));
    EXPECT_GT(k, 1000.0);
    EXPECT_NEAR(tweedie_total_mass(p, 0.01, mu), 1.0, 1e-8) << "p=" << p << " mu=" << mu;
  }
}

TEST(TweedieSeries, ZeroAndMissingResponsesContributeNothing) {
  const Vector y{0.0, -0.0, NAN, 0.0};
  const Vector mu{0.5, 1.0, 2.0, 3.0};
  EXPECT_EQ(tweedie_saturated_loglik(VectorView(y), 1.4, 0.7), 0.0);
  // With y = 0 the only shape dependence left is that of the deviance and the phi terms.
  const Vector zeros{0.0, 0.0};
  const Vector m{0.5, 2.0};
  const Vector g = tweedie_shape_gradient(VectorView(zeros), std::nullopt, m, 1.4, 0.7, 3.0, 2.0);
  EXPECT_DOUBLE_EQ(g[0], -0.0 * 0.5 - 3.0 / (2.0 * 0.7));
}

TEST(TweedieSeries, HugeResponseStaysFiniteAndBounded) {
  const Vector y{1e12, 3.0};
  for (double p : {1.05, 1.5, 1.95}) {
    const double ls = tweedie_saturated_loglik(VectorView(y), p, 1e-3);
    EXPECT_TRUE(std::isfinite(ls)) << "p=" << p;
    const Vector g = tweedie_shape_gradient(VectorView(y), std::nullopt, Vector{1e12, 3.0}, p, 1e-3, 10.0, 1.0);
    EXPECT_TRUE(std::isfinite(g[0]) && std::isfinite(g[1])) << "p=" << p;
  }
}

// log W(y; p, phi) summed term by term in long double from std::lgammal,
// over every index where a term can matter: an independent route to the
// series (no tables, no step factors, no stride).
long double long_double_log_series(double y, double p, double phi) {
  const long double alpha = (2.0L - p) / (1.0L - p);
  const long double log_z = std::log(static_cast<long double>(phi)) / (1.0L - p) +
                            alpha * std::log(static_cast<long double>(p) - 1.0L) - std::log(2.0L - p);
  const long double y_part = -alpha * std::log(static_cast<long double>(y));
  const double k = std::max(1.0, std::floor(std::pow(y, 2.0 - p) / ((2.0 - p) * phi)));
  const double half_width = 40.0 * std::sqrt((p - 1.0) * k) + 200.0;
  const auto lo = static_cast<std::int64_t>(std::max(1.0, k - half_width));
  const auto hi = static_cast<std::int64_t>(k + half_width);
  std::vector<long double> logs;
  long double largest = -INFINITY;
  for (std::int64_t j = lo; j <= hi; ++j) {
    const long double jd = static_cast<long double>(j);
    const long double v = jd * (log_z + y_part) - std::lgammal(jd + 1.0L) - std::lgammal(-jd * alpha);
    logs.push_back(v);
    largest = std::max(largest, v);
  }
  long double sum = 0.0L;
  for (long double v : logs) sum += std::exp(v - largest);
  return largest + std::log(sum);
}

// The size of the terms log W_k is the sum of, at the dominant index k: the
// scale of the rounding of any route that forms log W_k.
double log_series_scale(double y, double p, double phi) {
  const double alpha = (2.0 - p) / (1.0 - p);
  const double k = std::max(1.0, std::floor(std::pow(y, 2.0 - p) / ((2.0 - p) * phi)));
  const double log_z = std::log(phi) / (1.0 - p) + alpha * std::log(p - 1.0) - std::log(2.0 - p);
  return 1.0 + k * (std::fabs(log_z) + std::fabs(alpha * std::log(y))) + std::fabs(std::lgamma(k + 1.0)) +
         std::fabs(std::lgamma(-k * alpha));
}

// The walk takes each term from its neighbour by a product of step factors
// (or, out of their range, from the logs): against the long-double sum over
// p near 1 and 2, phi from 1e-3 to 1e3, y from 1e-8 to 1e8 (dominant
// indices from 1 to about 1e5, stride 1 and strided walks), the log
// agrees to the rounding of its terms.
TEST(TweedieSeries, LogSeriesMatchesALongDoubleSum) {
  for (double p : {1.01, 1.05, 1.3, 1.5, 1.8, 1.95, 1.99})
    for (double phi : {1e-3, 0.05, 1.0, 30.0, 1e3})
      for (double y : {1e-8, 1e-3, 0.2, 1.0, 7.0, 300.0, 1e5, 1e8}) {
        const double k = std::pow(y, 2.0 - p) / ((2.0 - p) * phi);
        if (k > 2e5) continue;  // the long-double sum would take millions of terms
        const double want = static_cast<double>(long_double_log_series(y, p, phi));
        const double got = tweedie_log_series(y, p, phi);
        EXPECT_NEAR(got, want, 200.0 * 2.2e-16 * log_series_scale(y, p, phi))
            << "y=" << y << " p=" << p << " phi=" << phi << " k=" << k;
      }
}

// The slopes of a and b (and of t_prime) that the sums carry, against
// central differences of the sums in log phi and p, over responses with
// short and long walks.
TEST(TweedieSeries, SumSlopesMatchCentralDifferences) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit;
  Vector y(120);
  for (double& v : y) v = unit(gen) < 0.25 ? 0.0 : std::exp(3.0 * unit(gen) - 1.5);
  y[0] = 400.0;  // a dominant index in the thousands at phi = 0.05
  y[1] = 1e-6;
  const double h = 1e-5;
  for (double p : {1.06, 1.45, 1.93})
    for (double phi : {0.05, 0.8, 6.0}) {
      const TweedieSeriesSums at = tweedie_series_sums(VectorView(y), p, phi, false, true);
      ASSERT_TRUE(at.has_slopes);
      const auto sums = [&](double dp, double dlog_phi) {
        return tweedie_series_sums(VectorView(y), p + dp, phi * std::exp(dlog_phi), false);
      };
      const TweedieSeriesSums phi_up = sums(0.0, h), phi_down = sums(0.0, -h);
      const TweedieSeriesSums p_up = sums(h, 0.0), p_down = sums(-h, 0.0);
      const auto check = [&](double analytic, double up, double down, const char* what) {
        const double fd = (up - down) / (2.0 * h);
        EXPECT_NEAR(analytic, fd, 1e-6 * (1.0 + std::fabs(fd))) << what << " p=" << p << " phi=" << phi;
      };
      check(at.a_slope[0], phi_up.a, phi_down.a, "da/dlog phi");
      check(at.a_slope[1], p_up.a, p_down.a, "da/dp");
      check(at.b_slope[0], phi_up.b, phi_down.b, "db/dlog phi");
      check(at.b_slope[1], p_up.b, p_down.b, "db/dp");
      check(-at.t, phi_up.t, phi_down.t, "dt/dlog phi");
      check(at.t_prime, p_up.t, p_down.t, "dt/dp");
      check(at.t_prime_slope, p_up.t_prime, p_down.t_prime, "dt'/dp");
    }
}

// The criterion terms that depend on (log phi, theta_p) with beta, mu and the
// penalised Hessian frozen: P / (2 phi) - (M_p / 2) log(2 pi phi) - l_s, with
// P = lambda b'Sb + D(p) and D recomputed at the frozen means.
double frozen_criterion(const Vector& y, const Vector& w, const Vector& mu, double penalty, double null_dim,
                        double log_phi, double theta_p) {
  const double phi = std::exp(log_phi);
  const double p = 1.0 + 1.0 / (1.0 + std::exp(-theta_p));
  const Tweedie f{p, phi};
  double d = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) d += w[i] * f.unit_deviance(y[i], mu[i]);
  return (penalty + d) / (2.0 * phi) - 0.5 * null_dim * std::log(2.0 * M_PI * phi) -
         tweedie_saturated_loglik(VectorView(y), p, phi);
}

TEST(TweedieSeries, AnalyticShapeGradientMatchesCentralDifferences) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit;
  const std::size_t n = 300;
  Vector y(n), mu(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    mu[i] = std::exp(2.0 * unit(gen) - 0.5);
    y[i] = unit(gen) < 0.3 ? 0.0 : mu[i] * std::exp(unit(gen) - 0.5) * 1.3;
    w[i] = 0.5 + unit(gen);
  }
  y[0] = 400.0;  // a dominant index in the hundreds at small phi
  const double penalty = 4.2, null_dim = 1.0;
  for (double p : {1.1, 1.45, 1.9})
    for (double phi : {0.05, 0.8, 6.0}) {
      const double log_phi = std::log(phi), theta_p = std::log((p - 1.0) / (2.0 - p));
      const Tweedie f{p, phi};
      double d = 0.0;
      for (std::size_t i = 0; i < n; ++i) d += w[i] * f.unit_deviance(y[i], mu[i]);
      const Vector g = f.analytic_shape_score_gradient(VectorView(y), w, mu, penalty + d, n - null_dim);
      const double h = 1e-5;
      const double fd_phi = (frozen_criterion(y, w, mu, penalty, null_dim, log_phi + h, theta_p) -
                             frozen_criterion(y, w, mu, penalty, null_dim, log_phi - h, theta_p)) / (2 * h);
      const double fd_p = (frozen_criterion(y, w, mu, penalty, null_dim, log_phi, theta_p + h) -
                           frozen_criterion(y, w, mu, penalty, null_dim, log_phi, theta_p - h)) / (2 * h);
      EXPECT_NEAR(g[0], fd_phi, 1e-6 * std::max(1.0, std::fabs(fd_phi))) << "p=" << p << " phi=" << phi;
      EXPECT_NEAR(g[1], fd_p, 1e-6 * std::max(1.0, std::fabs(fd_p))) << "p=" << p << " phi=" << phi;
    }
}

// The terms kept per shape value give what the separate calls give, bit for
// bit, including responses whose series walk is long.
TEST(TweedieSeries, ShapeTermsGiveTheSeparateCallsBits) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> unit;
  Vector y(200), mu(200);
  for (std::size_t i = 0; i < y.size(); ++i) {
    mu[i] = std::exp(2.0 * unit(gen));
    y[i] = unit(gen) < 0.3 ? 0.0 : mu[i] * std::exp(unit(gen) - 0.5);
  }
  y[1] = 1e7;  // thousands of terms at small phi
  const Vector w(y.size(), 1.5);
  for (double p : {1.05, 1.5, 1.95})
    for (double phi : {1e-3, 0.9, 20.0}) {
      const Tweedie f{p, phi};
      const Tweedie::ShapeTerms terms = f.shape_terms(VectorView(y));
      EXPECT_EQ(f.saturated_loglik(terms), tweedie_saturated_loglik(VectorView(y), p, phi)) << p << " " << phi;
      EXPECT_EQ(f.analytic_shape_score_gradient(terms, VectorView(y), w, mu, 3.0, 190.0),
                f.analytic_shape_score_gradient(VectorView(y), w, mu, 3.0, 190.0))
          << p << " " << phi;
    }
}

// ------------------------------------------------------ family operations

// Summed over the distinct counts, the normalising term and its theta
// derivative agree with the row-by-row sums; a value prepared for other
// data sums row by row.
TEST(ShapeFamilyOps, NegBinNormalisingTermsOverDistinctCounts) {
  std::mt19937_64 gen(9);
  std::poisson_distribution<int> counts(4.0);
  Vector y(5000);
  for (double& v : y) v = counts(gen);
  y[7] = 2.5;  // a non-integral response
  y[8] = 1e5;
  for (double theta : {0.2, 3.0, 5e4}) {
    const NegBin plain{theta};
    const NegBin prepared = plain.prepared_for(VectorView(y));
    ASSERT_TRUE(prepared.response_counts);
    // Either order of summation is within about n eps of the sum of the
    // terms' magnitudes (the theta derivative's terms are all positive).
    const double tolerance = 2.0 * static_cast<double>(y.size()) * 2.2e-16;
    double magnitude = 0.0;
    for (double v : y) magnitude += std::fabs(plain.saturated_term(v));
    const double want = plain.saturated_loglik(VectorView(y), 1.0);
    EXPECT_NEAR(prepared.saturated_loglik(VectorView(y), 1.0), want, tolerance * magnitude) << theta;
    const double want_g = plain.saturated_loglik_gradient(VectorView(y))[0];
    EXPECT_NEAR(prepared.saturated_loglik_gradient(VectorView(y))[0], want_g, tolerance * std::fabs(want_g)) << theta;
    // The decoded values keep the counts; other data of the same length is summed row by row.
    const Vector s{std::log(2.0 * theta)};
    EXPECT_EQ(prepared.with_shape(VectorView(s)).response_counts, prepared.response_counts);
    const Vector other(y.size(), 1.0);
    EXPECT_EQ(prepared.saturated_loglik(VectorView(other), 1.0), plain.saturated_loglik(VectorView(other), 1.0));
  }
}

// A Tweedie value prepared for y forms each shape value's y^(2-p) once and
// reads it for y's rows (any run of them, from any thread); its deviance and
// working rows are those of the unprepared value bit for bit, and so are
// they for other data (never read through y's table).
TEST(ShapeFamilyOps, TweediePreparedRowsMatchTheRowsFormedEachPass) {
  std::mt19937_64 gen(11);
  std::gamma_distribution<double> size(0.7, 2.0);
  std::normal_distribution<double> noise(0.0, 1.5);
  const std::size_t n = 1000;
  Vector y(n), eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = i % 3 == 0 ? 0.0 : size(gen);
    eta[i] = noise(gen);
  }
  y[5] = 1e-300;
  y[6] = 1e300;
  eta[7] = -800.0;  // a floored mean
  const Tweedie prepared_start = Tweedie{1.5, 1.0}.prepared_for(VectorView(y));
  for (double theta_p : {-3.0, 0.0, 2.5}) {
    const Vector s{0.3, theta_p};
    const Tweedie plain = Tweedie{}.with_shape(VectorView(s));
    const Tweedie prepared = prepared_start.with_shape(VectorView(s));
    ASSERT_EQ(prepared.p, plain.p);
    const Vector copy = y;
    EXPECT_EQ(prepared.y_powers_of(copy.data(), n), nullptr);
    for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, n}, {37, 256}, {n - 3, 3}}) {
      ASSERT_NE(prepared.y_powers_of(y.data() + first, count), nullptr);
      for (const double* rows : {static_cast<const double*>(y.data()), copy.data()}) {
        Vector mu_a(count), dev_a(count), scratch_a(count), w_a(count), z_a(count);
        Vector mu_b(count), dev_b(count), scratch_b(count), w_b(count), z_b(count);
        plain.mean_and_deviance_rows(rows + first, eta.data() + first, mu_a.data(), dev_a.data(), scratch_a.data(),
                                     count);
        plain.working_rows(rows + first, nullptr, eta.data() + first, mu_a.data(), w_a.data(), z_a.data(), count);
        prepared.mean_and_deviance_rows(rows + first, eta.data() + first, mu_b.data(), dev_b.data(),
                                        scratch_b.data(), count);
        prepared.working_rows_after_mean(rows + first, nullptr, eta.data() + first, mu_b.data(), scratch_b.data(),
                                         w_b.data(), z_b.data(), count);
        EXPECT_EQ(mu_a, mu_b);
        EXPECT_EQ(dev_a, dev_b);
        EXPECT_EQ(w_a, w_b);
        EXPECT_EQ(z_a, z_b);
      }
    }
  }
}

// ------------------------------------------------------ pilot starts

// Gamma-Poisson counts with means mu and overdispersion theta.
Vector negbin_counts(const Vector& mu, double theta, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Vector y(mu.size());
  for (std::size_t i = 0; i < mu.size(); ++i) {
    std::gamma_distribution<double> rate(theta, mu[i] / theta);
    y[i] = static_cast<double>(std::poisson_distribution<long>(rate(gen))(gen));
  }
  return y;
}

Vector varying_means(std::size_t n) {
  Vector mu(n);
  for (std::size_t i = 0; i < n; ++i) mu[i] = std::exp(0.5 + std::sin(6.0 * static_cast<double>(i) / n));
  return mu;
}

// The moment estimate of theta from known means: near the truth (its
// sampling error at n = 40000 is a few percent), the upper end of its range
// for Poisson counts, a row of weight 2 counted as two rows, and theta kept
// when the caller gave it.
TEST(PilotStart, NegBinMomentEstimateOfTheta) {
  const Vector mu = varying_means(40000);
  for (double theta : {0.5, 3.0, 20.0}) {
    const Vector y = negbin_counts(mu, theta, 5);
    NegBin start{2.0};
    start.theta_from_data = true;
    const NegBin got = start.start_from_pilot(VectorView(y), std::nullopt, mu);
    EXPECT_NEAR(std::log(got.theta), std::log(theta), 0.1) << "theta " << theta << " estimate " << got.theta;
    EXPECT_FALSE(got.wants_pilot_start());
    NegBin given{2.0};
    EXPECT_EQ(given.start_from_pilot(VectorView(y), std::nullopt, mu).theta, 2.0);
  }
  std::mt19937_64 gen(6);
  Vector poisson(mu.size());
  for (std::size_t i = 0; i < mu.size(); ++i) poisson[i] = std::poisson_distribution<long>(mu[i])(gen);
  NegBin start{2.0};
  start.theta_from_data = true;
  EXPECT_GT(start.start_from_pilot(VectorView(poisson), std::nullopt, mu).theta, 50.0);

  const Vector m3{1.0, 2.0, 4.0}, y3{0.0, 5.0, 9.0}, w3{1.0, 2.0, 1.0};
  const Vector m4{1.0, 2.0, 2.0, 4.0}, y4{0.0, 5.0, 5.0, 9.0};
  const double weighted = start.start_from_pilot(VectorView(y3), VectorView(w3), m3).theta;
  EXPECT_NEAR(weighted, start.start_from_pilot(VectorView(y4), std::nullopt, m4).theta, 1e-12 * weighted);
}

// t errors with scale sigma2 and nu degrees of freedom.
Vector t_errors(std::size_t n, double nu, double sigma2, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::student_t_distribution<double> t(nu);
  Vector r(n);
  for (double& v : r) v = std::sqrt(sigma2) * t(gen);
  return r;
}

// Maximum likelihood on the residuals (mu = 0 here) recovers both
// parameters to their sampling error at n = 8192 (about 0.03 in log sigma2
// and 0.12 in log(nu - 2) at nu = 4); a given nu is kept and sigma2 then
// solves the likelihood equation at it; rows of weight 0 are left out
// whatever their residual; all-zero residuals give the start back.
TEST(PilotStart, TDistResidualEstimates) {
  const std::size_t n = kTDistPilotRows;
  const Vector zero(n, 0.0);
  for (const auto& [nu, sigma2] : std::vector<std::pair<double, double>>{{3.0, 0.09}, {4.0, 2.0}, {10.0, 1.0}}) {
    const Vector y = t_errors(n, nu, sigma2, 7);
    const TDistShape got = tdist_pilot_shape(VectorView(y), std::nullopt, zero, {5.0, 1.0}, true, true);
    EXPECT_NEAR(std::log(got.sigma2), std::log(sigma2), 0.12) << nu << " " << sigma2 << ": " << got.sigma2;
    EXPECT_NEAR(std::log(got.nu - 2.0), std::log(nu - 2.0), nu > 6.0 ? 0.8 : 0.4) << nu << ": " << got.nu;

    const TDistShape at_nu = tdist_pilot_shape(VectorView(y), std::nullopt, zero, {nu, 1.0}, true, false);
    EXPECT_EQ(at_nu.nu, nu);
    double score = 0.0;
    for (double r : y) score += (nu + 1.0) * r * r / (nu * at_nu.sigma2 + r * r);
    EXPECT_NEAR(score / static_cast<double>(n), 1.0, 1e-5);
  }

  // Zero-weight outliers appended: up to kTDistPilotRows rows every row is
  // read, so both calls read the same residuals of positive weight.
  const Vector base = t_errors(n - 10, 4.0, 1.0, 8);
  Vector y = base, w(n - 10, 1.0), mu(n, 0.0);
  for (int i = 0; i < 10; ++i) {
    y.push_back(1e6 * (i + 1));
    w.push_back(0.0);
  }
  const TDistShape plain = tdist_pilot_shape(VectorView(base), std::nullopt, Vector(n - 10, 0.0), {5.0, 1.0}, true, true);
  const TDistShape weighted = tdist_pilot_shape(VectorView(y), VectorView(w), mu, {5.0, 1.0}, true, true);
  EXPECT_EQ(plain.nu, weighted.nu);
  EXPECT_EQ(plain.sigma2, weighted.sigma2);

  const TDistShape none = tdist_pilot_shape(VectorView(zero), std::nullopt, zero, {5.0, 0.5}, true, true);
  EXPECT_EQ(none.nu, 5.0);
  EXPECT_EQ(none.sigma2, 0.5);
}

TEST(ShapeFamilyOps, NegBinZeroResponseAndWorkingWeight) {
  const NegBin f{2.5};
  EXPECT_DOUBLE_EQ(f.unit_deviance(0.0, 1.5), 2.0 * 2.5 * std::log((1.5 + 2.5) / 2.5));
  EXPECT_EQ(one_obs_saturated(f, 0.0), 0.0);
  const WorkingPair wz = f.working_weight_and_response(3.0, 2.0, std::log(1.5), 1.5);
  EXPECT_NEAR(wz.weight, 2.0 * 1.5 * 1.5 / (1.5 + 1.5 * 1.5 / 2.5), 1e-14);
  EXPECT_NEAR(wz.response, std::log(1.5) + 1.5 / 1.5, 1e-14);
  // The floors keep mu = 0 finite.
  const WorkingPair at_zero = f.working_weight_and_response(0.0, 1.0, -800.0, 0.0);
  EXPECT_TRUE(std::isfinite(at_zero.weight) && std::isfinite(at_zero.response));
  EXPECT_TRUE(std::isfinite(f.unit_deviance(2.0, 0.0)));
}

TEST(ShapeFamilyOps, NegBinApproachesPoissonAsThetaGrows) {
  const NegBin f{1e15};
  const double y = 4.0, mu = 2.5;
  EXPECT_NEAR(f.unit_deviance(y, mu), 2.0 * (y * std::log(y / mu) - (y - mu)), 1e-12);
  EXPECT_NEAR(f.variance(mu), mu, 1e-8);
  // So does l_s: to sum (y log y - y) - sum lgamma(y + 1) (the Poisson
  // normalising term), with the lgamma difference taken without cancellation.
  const Vector ys{0.0, 1.0, 4.0, 250.0};
  double poisson = 0.0;
  for (double v : ys) poisson += v > 0 ? v * std::log(v) - v : 0.0;
  EXPECT_NEAR(f.saturated_loglik(VectorView(ys), 1.0), poisson, 1e-9);  // the O(1/theta) terms are below 1e-10 here
}

TEST(ShapeFamilyOps, TDistDownWeightsOutliersAndItsDevianceGrowsLogarithmically) {
  const TDist f{4.0, 0.5};
  const WorkingPair near = f.working_weight_and_response(1.1, 1.0, 1.0, 1.0);
  const WorkingPair far = f.working_weight_and_response(101.0, 1.0, 1.0, 1.0);
  EXPECT_NEAR(near.weight, 5.0 / (4.0 * 0.5 + 0.01), 1e-14);
  EXPECT_LT(far.weight, near.weight / 4000.0);
  EXPECT_EQ(far.response, 101.0);
  EXPECT_NEAR(f.unit_deviance(101.0, 1.0), 5.0 * std::log1p(1e4 / 2.0), 1e-12);
  // Start: mu0 = (y + ybar) / 2 with the unweighted mean of the response.
  const Vector y{1.0, 2.0, 6.0};
  EXPECT_DOUBLE_EQ(f.prepared_for(VectorView(y)).initial_mean(6.0), 4.5);
}

TEST(ShapeFamilyOps, ShapeCoordinatesRoundTripAndTweedieClamps) {
  const NegBin nb{3.5};
  const Vector s_nb = nb.shape_coordinates();
  EXPECT_NEAR(nb.with_shape(VectorView(s_nb)).theta, 3.5, 1e-14);
  const TDist t{2.5, 0.3};
  const Vector s_t = t.shape_coordinates();
  EXPECT_NEAR(s_t[1], std::log(0.5), 1e-15);
  const TDist back = t.with_shape(VectorView(s_t));
  EXPECT_NEAR(back.nu, 2.5, 1e-14);
  EXPECT_NEAR(back.sigma2, 0.3, 1e-14);
  const Tweedie tw{1.5, 1.0};
  EXPECT_EQ(tw.shape_coordinates()[1], 0.0);
  const Vector far{-40.0, 50.0};
  const Tweedie clamped = tw.with_shape(VectorView(far));
  EXPECT_EQ(clamped.p, 1.95);
  EXPECT_EQ(clamped.phi, 1e-6);
  const Vector low{0.0, -50.0};
  EXPECT_EQ(tw.with_shape(VectorView(low)).p, 1.05);
}

TEST(ShapeFamilyOps, ResponseChecksNameTheFamilyAndRow) {
  const Vector y{1.0, 2.0, 0.0, -0.5, -1.0};
  EXPECT_EQ(NegBin{}.validate_response(VectorView(y)).error().message(), "NegBin requires y \u2265 0; got y=-0.5 at row 3");
  EXPECT_EQ(Tweedie{}.validate_response(VectorView(y)).error().message(), "Tweedie requires y \u2265 0; got y=-0.5 at row 3");
  EXPECT_TRUE(TDist{}.validate_response(VectorView(y)).ok());
  const Vector nan_y{NAN, 1.0};
  EXPECT_TRUE(NegBin{}.validate_response(VectorView(nan_y)).ok());
}

}  // namespace
}  // namespace zelvo
