// The per-row work of the ordered categorical family: the shape-row
// derivatives of the exact shape gradient and the array forms of the
// full-Newton pass (ocat.hpp). Compiled, like the other row files, at -O3
// without contraction into fused multiply-adds (CMakeLists.txt), so that
// the flat loops vectorise and every clone rounds as the scalar code does.
#include <algorithm>
#include <cmath>

#include "family/ocat.hpp"
#include "numerics/hot_clones.hpp"
#include "numerics/vector_math.hpp"

namespace zelvo {

namespace {

// Rows per chunk of the array forms: their buffers live on the stack.
constexpr std::size_t kChunkRows = 256;

// f, f' and f'' of the logistic density at a cut point minus eta, from the
// tail t = e^{-|x|} already at hand and r = 1/(1+t); all 0 at an infinite
// argument (t = 0): f = t r^2, f' = -+(t - t^2) r^3, f'' = t (t^2 - 4t + 1) r^4.
struct DensityTerms {
  double f = 0.0, f1 = 0.0, f2 = 0.0;
};

inline DensityTerms density_terms(double x, double t) {
  const double r = 1.0 / (1.0 + t);
  const double r2 = r * r;
  const double v = (t - t * t) * r2 * r;
  return {t * r2, x > 0.0 ? -v : v, t * (t * t - 4.0 * t + 1.0) * r2 * r2};
}

// One row's place between its cut points: u = alpha_{k-1} - eta,
// d = alpha_k - eta and their tails a, b.
struct RowPlace {
  std::size_t k;
  double u, d, a, b;
};

// With G = -log P, P = F(B - eta) - F(A - eta) for the cut points A below and
// B above, and subscripts for partial derivatives (e for eta):
//   P_e = f(A-e) - f(B-e), P_A = -f(A-e), P_B = f(B-e),
//   P_ee = f'(B-e) - f'(A-e), P_eA = f'(A-e), P_eB = -f'(B-e),
//   P_eee = f''(A-e) - f''(B-e), P_eeA = -f''(A-e), P_eeB = f''(B-e);
//   G_a = -P_a/P, G_ea = -P_ea/P + P_e P_a/P^2,
//   G_ee = -P_ee/P + P_e^2/P^2, G_eee = -P_eee/P + 3 P_ee P_e/P^2 - 2 P_e^3/P^3,
//   G_eea = -P_eea/P + (P_ee P_a + 2 P_ea P_e)/P^2 - 2 P_e^2 P_a/P^3.
// The terms of the row are w times these; a free cut point is one of
// alpha_2 ... alpha_{R-1} (row parameter cut - 2).
struct ShapeRowTerms {
  double gee = 0.0, geee = 0.0;
  // For the cut point below (0) and above (1): G_a, G_ea, G_eea.
  double ga[2] = {0.0, 0.0}, gea[2] = {0.0, 0.0}, geea[2] = {0.0, 0.0};
};

inline ShapeRowTerms shape_row_terms(const RowPlace& r) {
  const DensityTerms lo = density_terms(r.u, r.a);
  const DensityTerms hi = density_terms(r.d, r.b);
  const double p = ocat_interval_probability(r.u, r.d, r.a, r.b);
  const double ip = 1.0 / p;
  const double pe = lo.f - hi.f;
  const double pee = hi.f1 - lo.f1;
  const double peee = lo.f2 - hi.f2;
  const double ge = pe * ip;  // -G_e
  ShapeRowTerms t;
  t.gee = -pee * ip + ge * ge;
  t.geee = -peee * ip + 3.0 * pee * ge * ip - 2.0 * ge * ge * ge;
  const double pa[2] = {-lo.f, hi.f}, pea[2] = {lo.f1, -hi.f1}, peea[2] = {-lo.f2, hi.f2};
  for (int s = 0; s < 2; ++s) {
    t.ga[s] = -pa[s] * ip;
    t.gea[s] = (-pea[s] + ge * pa[s]) * ip;
    t.geea[s] = (-peea[s] + (pee * pa[s] + 2.0 * pea[s] * pe) * ip - 2.0 * ge * ge * pa[s]) * ip;
  }
  return t;
}

inline double prior_at(const double* w, std::size_t i) { return w ? w[i] : 1.0; }

}  // namespace

ShapeRowDerivatives Ocat::shape_row(double y, double w, double eta, double, double* dl, double* cross,
                                    double* dw) const {
  const std::size_t free_cuts = n_cats_ - 2;
  for (std::size_t j = 0; j < free_cuts; ++j) dl[j] = cross[j] = dw[j] = 0.0;
  const std::size_t k = category(y);
  const double u = cuts_[k - 1] - eta;
  const double d = cuts_[k] - eta;
  const ShapeRowTerms t = shape_row_terms({k, u, d, logistic_tail(u), logistic_tail(d)});
  const std::size_t cut[2] = {k - 1, k};
  for (int s = 0; s < 2; ++s) {
    if (cut[s] < 2 || cut[s] > n_cats_ - 1) continue;
    dl[cut[s] - 2] = w * t.ga[s];
    cross[cut[s] - 2] = w * t.gea[s];
    dw[cut[s] - 2] = w * t.geea[s];
  }
  return {w * t.gee, w * t.geee};
}

double Ocat::shape_row_weights(double y, double w, double eta, double mu, double* dw) const {
  const std::size_t free_cuts = n_cats_ - 2;
  for (std::size_t j = 0; j < free_cuts; ++j) dw[j] = 0.0;
  const std::size_t k = category(y);
  const double u = cuts_[k - 1] - eta;
  const double d = cuts_[k] - eta;
  (void)mu;
  const ShapeRowTerms t = shape_row_terms({k, u, d, logistic_tail(u), logistic_tail(d)});
  const std::size_t cut[2] = {k - 1, k};
  for (int s = 0; s < 2; ++s) {
    if (cut[s] >= 2 && cut[s] <= n_cats_ - 1) dw[cut[s] - 2] = w * t.geea[s];
  }
  return w * t.geee;
}

namespace ocat_rows_detail {

// For the rows of one chunk (n <= kChunkRows): the category (from the
// prepared table when there is one, else from y), u and d, and their tails
// through the array exp.
ZELVO_HOT_CLONES void place_rows(const double* __restrict cuts, std::size_t n_cats, const double* __restrict y,
                                 const std::uint32_t* __restrict categories, const double* __restrict eta,
                                 std::size_t n, std::size_t* __restrict k, double* __restrict u,
                                 double* __restrict d, double* __restrict a, double* __restrict b) {
  if (categories) {
    for (std::size_t i = 0; i < n; ++i) k[i] = categories[i];
  } else {
    const double top = static_cast<double>(n_cats);
    // category(): round, NaN and values below 1 to 1, above R to R.
    // (fmax takes 1 for NaN.)
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::size_t>(std::fmin(std::fmax(std::round(y[i]), 1.0), top));
  }
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = cuts[k[i] - 1] - eta[i];
    d[i] = cuts[k[i]] - eta[i];
    // An infinite end's tail is 0; it enters the array exp as 0 (its result
    // replaced below), so that the four lanes it shares with finite rows
    // stay on the fast path.
    a[i] = std::isinf(u[i]) ? 0.0 : -std::fabs(u[i]);
    b[i] = std::isinf(d[i]) ? 0.0 : -std::fabs(d[i]);
  }
  exp_rows(a, a, n);
  exp_rows(b, b, n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = std::isinf(u[i]) ? 0.0 : a[i];
    b[i] = std::isinf(d[i]) ? 0.0 : b[i];
  }
}

// P, P' = f(u) - f(d) and f'(u) - f'(d) of each row, as interval_terms.
ZELVO_HOT_CLONES void interval_rows(const double* __restrict u, const double* __restrict d,
                                           const double* __restrict a, const double* __restrict b, std::size_t n,
                                           double* __restrict p, double* __restrict dp,
                                           double* __restrict curvature) {
  if (!dp) {
    for (std::size_t i = 0; i < n; ++i) p[i] = ocat_interval_probability(u[i], d[i], a[i], b[i]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const OcatIntervalTerms t = ocat_interval_terms(u[i], d[i], a[i], b[i]);
    p[i] = t.p;
    dp[i] = t.dp;
    curvature[i] = t.curvature;
  }
}

// Calls row_fn(row, category, shape terms) for rows [0, n) in order, a
// chunk at a time: the chunk's rows placed among the cuts at eta first, so
// that their tails go through the array exp together.
template <class RowFn>
void for_each_shape_row(const double* cuts, std::size_t n_cats, const double* y, const std::uint32_t* categories,
                        const double* eta, std::size_t n, RowFn&& row_fn) {
  for (std::size_t begin = 0; begin < n; begin += kChunkRows) {
    const std::size_t m = std::min(n - begin, kChunkRows);
    std::size_t k[kChunkRows];
    double u[kChunkRows], d[kChunkRows], a[kChunkRows], b[kChunkRows];
    place_rows(cuts, n_cats, y + begin, categories ? categories + begin : nullptr, eta + begin, m, k, u, d, a, b);
    for (std::size_t i = 0; i < m; ++i) row_fn(begin + i, k[i], shape_row_terms({k[i], u[i], d[i], a[i], b[i]}));
  }
}

}  // namespace ocat_rows_detail

using namespace ocat_rows_detail;

void Ocat::deviance_rows(const double* y, const double* eta, std::size_t n, double* dev, double* g,
                         double* h) const {
  const std::uint32_t* categories = categories_of(y, n);
  for (std::size_t begin = 0; begin < n; begin += kChunkRows) {
    const std::size_t m = std::min(n - begin, kChunkRows);
    std::size_t k[kChunkRows];
    double u[kChunkRows], d[kChunkRows], a[kChunkRows], b[kChunkRows];
    place_rows(cuts_.data(), n_cats_, y + begin, categories ? categories + begin : nullptr, eta + begin, m, k, u,
               d, a, b);
    double* p = dev + begin;
    double dp[kChunkRows], curvature[kChunkRows];
    interval_rows(u, d, a, b, m, p, g ? dp : nullptr, g ? curvature : nullptr);
    if (g) {
      for (std::size_t i = 0; i < m; ++i) {
        const IntervalTerms terms{p[i], dp[i], curvature[i]};
        const DevianceDerivatives dd = terms.derivatives();
        g[begin + i] = dd.first;
        h[begin + i] = dd.second;
      }
    }
    log_rows(p, p, m);
    for (std::size_t i = 0; i < m; ++i) p[i] *= -2.0;
  }
}

void Ocat::shape_and_weight_rows(const double* y, const double* w, const double* eta, std::size_t n,
                                 double* dl_sum, double* const* cross, double* weight_eta,
                                 double* const* dw) const {
  const std::size_t free_cuts = n_cats_ - 2;
  for_each_shape_row(cuts_.data(), n_cats_, y, categories_of(y, n), eta, n,
                     [&](std::size_t row, std::size_t k, const ShapeRowTerms& t) {
                       const double wi = prior_at(w, row);
                       for (std::size_t j = 0; j < free_cuts; ++j) cross[j][row] = dw[j][row] = 0.0;
                       const std::size_t cut[2] = {k - 1, k};
                       for (int s = 0; s < 2; ++s) {
                         if (cut[s] < 2 || cut[s] > n_cats_ - 1) continue;
                         dl_sum[cut[s] - 2] += wi * t.ga[s];
                         cross[cut[s] - 2][row] = wi * t.gea[s];
                         dw[cut[s] - 2][row] = wi * t.geea[s];
                       }
                       weight_eta[row] = wi * t.geee;
                     });
}

}  // namespace zelvo
