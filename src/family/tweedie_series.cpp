// Series evaluation of the Tweedie density W(y; p, phi) = sum_{j>=1} W_j,
//   log W_j = j (log z - alpha log y) - lgamma(j + 1) - lgamma(-j alpha),
//   log z = log phi / (1 - p) + alpha log(p - 1) - log(2 - p),
//   alpha = (2 - p) / (1 - p),
// summed outward from the dominant index k = max(floor(y^(2-p)/((2-p) phi)), 1)
// until a term falls below W_k 2^-104, with a cap on the number of terms in
// each direction, and with a stride when the series is very wide, so that a
// huge y stays bounded in time.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "family/tweedie.hpp"
#include "numerics/cancel.hpp"
#include "numerics/special.hpp"

namespace zelvo {
namespace {

// Terms below W_k * 2^-104 end a walk: cut = log W_k - 104 ln 2.
constexpr double kSeriesCut = 72.0873067782343;
// Largest number of terms one walk takes beyond the dominant one, for the
// normalising term and for the gradient.
constexpr std::int64_t kValueWalkCap = 1001;
constexpr std::int64_t kGradientWalkCap = 10000000;
// The y-independent parts of log W_j and d log W_j / dp are tabulated for
// j = 1 .. J + kTableMargin (J the largest dominant index of the call), but
// never beyond kMaxTableTerms; later indices are computed on demand.
constexpr std::int64_t kTableMargin = 64;
constexpr std::int64_t kMaxTableTerms = std::int64_t{1} << 16;
// Dominant indices saturate here, far below the overflow of k + walk cap.
constexpr double kMaxDominantIndex = 4.0e18;
// phi is floored here inside the series.
constexpr double kSeriesPhiFloor = 1e-12;

// The per-call constants and tables shared by all observations.
class SeriesTables {
 public:
  SeriesTables(double p, double phi, std::int64_t largest_k, bool with_gradient)
      : p_(p), phi_(std::max(phi, kSeriesPhiFloor)), with_gradient_(with_gradient) {
    alpha_ = (2.0 - p) / (1.0 - p);
    log_z_ = std::log(phi_) / (1.0 - p) + alpha_ * std::log(p - 1.0) - std::log(2.0 - p);
    const double q = 1.0 - p;
    grad_const_ = 1.0 / (2.0 - p) + (std::log(p - 1.0) + std::log(phi_)) / (q * q) - alpha_ / q;
    const std::int64_t size = std::min(largest_k + kTableMargin, kMaxTableTerms);
    log_w0_.resize(static_cast<std::size_t>(size) + 1);
    if (with_gradient_) b0_.resize(static_cast<std::size_t>(size) + 1);
    for (std::int64_t j = 1; j <= size; ++j) {
      log_w0_[static_cast<std::size_t>(j)] = compute_log_w0(j);
      if (with_gradient_) b0_[static_cast<std::size_t>(j)] = compute_b0(j);
    }
  }

  double phi() const { return phi_; }
  double alpha() const { return alpha_; }
  double one_minus_p() const { return 1.0 - p_; }

  // j log z - lgamma(j + 1) - lgamma(-j alpha): log W_j without its y part.
  double log_w0(std::int64_t j) const {
    return j < static_cast<std::int64_t>(log_w0_.size()) ? log_w0_[static_cast<std::size_t>(j)] : compute_log_w0(j);
  }
  // d log W_j / dp without its y part.
  double b0(std::int64_t j) const {
    return j < static_cast<std::int64_t>(b0_.size()) ? b0_[static_cast<std::size_t>(j)] : compute_b0(j);
  }

  std::int64_t dominant_index(double y) const { return dominant_index_from_power(std::pow(y, 2.0 - p_)); }
  // The same from y^(2-p).
  std::int64_t dominant_index_from_power(double y_power) const {
    const double jmax = std::floor(y_power / ((2.0 - p_) * phi_));
    if (!(jmax < kMaxDominantIndex)) return static_cast<std::int64_t>(kMaxDominantIndex);
    return std::max<std::int64_t>(static_cast<std::int64_t>(jmax), 1);
  }

 private:
  double compute_log_w0(std::int64_t j) const {
    const double jd = static_cast<double>(j);
    return jd * log_z_ - zelvo::lgamma(jd + 1.0) - zelvo::lgamma(-jd * alpha_);
  }
  double compute_b0(std::int64_t j) const {
    const double jd = static_cast<double>(j);
    const double q = 1.0 - p_;
    return jd * (digamma(-jd * alpha_) / (q * q) + grad_const_);
  }

  double p_, phi_;
  bool with_gradient_;
  double alpha_ = 0.0, log_z_ = 0.0, grad_const_ = 0.0;
  std::vector<double> log_w0_, b0_;
};

// Sums of the weights omega_j = W_j / W_k over the walk and, for the
// gradient, of omega_j a_j and omega_j b_j.
struct SeriesSums {
  double log_w_dominant = 0.0;  // log W_k
  double weight = 0.0;
  double value_weight = 0.0;  // weight over the steps within the value walk's cap
  double weight_a = 0.0;
  double weight_b = 0.0;
};

// Index stride of a walk around k. log W_j is close to a parabola in j with
// curvature 1/((p - 1) k), so the terms above the cut span about
// 12 sqrt((p - 1) k) indices on each side of k. Up to kWalkTerms of them
// the walk visits every index; beyond that it visits every stride-th index
// and counts each visited term stride times. The terms then vary smoothly
// over a stride, so the sum stays accurate while the work stays bounded.
constexpr double kWalkTerms = 1000.0;
std::int64_t walk_stride(const SeriesTables& t, std::int64_t k) {
  const double spread = 12.0 * std::sqrt(-t.one_minus_p() * static_cast<double>(k));
  if (!(spread > kWalkTerms)) return 1;
  return static_cast<std::int64_t>(std::ceil(spread / kWalkTerms));
}

// Walks up from k and down from k - stride around the dominant index k of
// y > 0 (log_y = log y), each for at most walk_cap steps past k.
// value_weight sums the weights of the steps up to value_cap (none when it
// is negative): the weight of a walk capped there, added in the same order.
SeriesSums walk_series(const SeriesTables& t, double log_y, std::int64_t k, std::int64_t walk_cap,
                       bool with_gradient, std::int64_t value_cap) {
  const double y_part = -t.alpha() * log_y;  // per index j
  const double q = t.one_minus_p();
  const double b_y_part = -log_y / (q * q);
  const std::int64_t stride = walk_stride(t, k);
  const double count = static_cast<double>(stride);
  SeriesSums s;
  s.log_w_dominant = t.log_w0(k) + static_cast<double>(k) * y_part;
  const double cut = s.log_w_dominant - kSeriesCut;
  auto add = [&](std::int64_t j, std::int64_t step) {
    const double jd = static_cast<double>(j);
    const double log_w = t.log_w0(j) + jd * y_part;
    const double omega = count * std::exp(log_w - s.log_w_dominant);
    s.weight += omega;
    if (step <= value_cap) s.value_weight += omega;
    if (with_gradient) {
      s.weight_a += omega * (jd / q);
      s.weight_b += omega * (t.b0(j) + jd * b_y_part);
    }
    return log_w;
  };
  for (std::int64_t step = 0; step <= walk_cap; ++step) {
    if (!(add(k + step * stride, step) >= cut)) break;  // a NaN term ends the walk too
  }
  for (std::int64_t step = 1; step <= walk_cap && k - step * stride >= 1; ++step) {
    if (!(add(k - step * stride, step) >= cut)) break;
  }
  return s;
}

// The same from y.
SeriesSums walk_series(const SeriesTables& t, double y, std::int64_t walk_cap, bool with_gradient,
                       std::int64_t value_cap = -1) {
  return walk_series(t, std::log(y), t.dominant_index(y), walk_cap, with_gradient, value_cap);
}

std::int64_t largest_dominant_index(const SeriesTables& probe, const VectorView& y) {
  std::int64_t largest = 1;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (y[i] > 0.0) largest = std::max(largest, probe.dominant_index(y[i]));
  }
  return largest;
}

// Tables sized for the largest dominant index among the responses.
SeriesTables tables_for(const VectorView& y, double p, double phi, bool with_gradient) {
  const SeriesTables probe(p, phi, 0, false);
  return SeriesTables(p, phi, largest_dominant_index(probe, y), with_gradient);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows between two cancellation checks of the per-row series loops.
constexpr std::size_t kCancelCheckRows = 256;

// A series sum can cost thousands of terms per row, so the row loops ask
// whether the fit is being cancelled; a cancelled sum returns NaN, which the
// solvers reject, and their next check ends the fit.
bool stop_requested(std::size_t row) { return row % kCancelCheckRows == 0 && cancellation_requested(); }

// y^(2-p) / ((1-p)(2-p) phi): the exponent of the density at mu = y.
double saturated_exponent(double y, double p, double phi) {
  return std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p) * phi);
}

}  // namespace

double tweedie_log_series(double y, double p, double phi) {
  const SeriesTables t(p, phi, SeriesTables(p, phi, 0, false).dominant_index(y), false);
  const SeriesSums s = walk_series(t, y, kValueWalkCap, false);
  return s.log_w_dominant + std::log(s.weight);
}

Vector tweedie_saturated_terms(const VectorView& y, double p, double phi) {
  const SeriesTables t = tables_for(y, p, phi, false);
  Vector terms(y.size, 0.0);
  for (std::size_t i = 0; i < y.size; ++i) {
    if (stop_requested(i)) return Vector(y.size, kNaN);
    const double yi = y[i];
    if (!(yi > 0.0)) continue;
    const SeriesSums s = walk_series(t, yi, kValueWalkCap, false);
    terms[i] = s.log_w_dominant + std::log(s.weight) - std::log(yi) + saturated_exponent(yi, p, t.phi());
  }
  return terms;
}

double tweedie_saturated_loglik(const VectorView& y, double p, double phi) {
  double total = 0.0;
  for (double term : tweedie_saturated_terms(y, p, phi)) total += term;
  return total;
}

TweedieSeriesSums tweedie_series_sums(const VectorView& y, double p, double phi_in, bool with_saturated) {
  const SeriesTables t = tables_for(y, p, phi_in, true);
  const double phi = t.phi();
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  TweedieSeriesSums out;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (stop_requested(i)) return TweedieSeriesSums{kNaN, kNaN, kNaN, kNaN, kNaN};
    const double yi = y[i];
    if (!(yi > 0.0)) continue;
    // log y and y^(2-p) serve the walk (its dominant index) and the sums.
    const double log_y = std::log(yi);
    const double y2 = std::pow(yi, 2.0 - p);
    const SeriesSums s = walk_series(t, log_y, t.dominant_index_from_power(y2), kGradientWalkCap, true,
                                     with_saturated ? kValueWalkCap : -1);
    out.a += s.weight_a / s.weight;
    out.b += s.weight_b / s.weight;
    out.t += y2 * (1.0 / q - 1.0 / r) / phi;
    out.t_prime += y2 / phi * (1.0 / (q * q) - 1.0 / (r * r) - log_y * (1.0 / q - 1.0 / r));
    if (with_saturated) {
      // saturated_exponent(yi, p, phi) from y^(2-p) at hand.
      out.saturated += s.log_w_dominant + std::log(s.value_weight) - log_y + y2 / ((1.0 - p) * (2.0 - p) * phi);
    }
  }
  return out;
}

Vector tweedie_shape_gradient(const VectorView& y, const std::optional<Vector>& w, const Vector& mu, double p,
                              double phi_in, double penalised_deviance, double n_minus_null_dim) {
  return tweedie_shape_gradient(tweedie_series_sums(y, p, phi_in, false), y, w, mu, p, phi_in, penalised_deviance,
                                n_minus_null_dim);
}

Vector tweedie_shape_gradient(const TweedieSeriesSums& sums, const VectorView& y, const std::optional<Vector>& w,
                              const Vector& mu, double p, double phi_in, double penalised_deviance,
                              double n_minus_null_dim) {
  const double phi = std::max(phi_in, kSeriesPhiFloor);
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  double sum_dd = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (stop_requested(i)) return {kNaN, kNaN};
    const double yi = y[i];
    const double m = floor_mean(mu[i]);
    const double log_m = std::log(m);
    const double m1 = std::pow(m, 1.0 - p);
    const double m2 = std::pow(m, 2.0 - p);
    // dd/dp of the unit deviance; every y-power term is 0 for y <= 0.
    double dd = 2.0 * (-log_m * m2 / r + m2 / (r * r));
    if (yi > 0.0) {
      const double log_y = std::log(yi);
      const double y2 = std::pow(yi, 2.0 - p);
      dd = 2.0 * ((log_m * yi * m1 - y2 * log_y) / q + (y2 - yi * m1) / (q * q) + (y2 * log_y - log_m * m2) / r -
                  (y2 - m2) / (r * r));
    }
    sum_dd += w ? (*w)[i] * dd : dd;
  }
  const double n = static_cast<double>(y.size);
  const double null_dim = n - n_minus_null_dim;
  const double d_log_phi = sums.t - 0.5 * null_dim - penalised_deviance / (2.0 * phi) - sums.a;
  const double d_theta_p = (p - 1.0) * (2.0 - p) * (sum_dd / (2.0 * phi) - sums.t_prime - sums.b);
  return {d_log_phi, d_theta_p};
}

}  // namespace zelvo
