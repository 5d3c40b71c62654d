// Series evaluation of the Tweedie density W(y; p, phi) = sum_{j>=1} W_j,
//   log W_j = j (log z - alpha log y) - lgamma(j + 1) - lgamma(-j alpha),
//   log z = log phi / (1 - p) + alpha log(p - 1) - log(2 - p),
//   alpha = (2 - p) / (1 - p),
// summed outward from the dominant index k = max(floor(y^(2-p)/((2-p) phi)), 1)
// until a term falls below W_k 2^-64, with a cap on the number of terms in
// each direction, and with a stride when the series is very wide, so that a
// huge y stays bounded in time. Term by term, W_j / W_k follows from its
// neighbour by one product: W_{j+1} / W_j = exp(d_j) y^-alpha, with exp(d_j)
// tabulated once per call and y^-alpha once per response, so a walk of a
// few dozen terms costs no exp per term.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <vector>

#include "family/shape_rows.hpp"
#include "family/tweedie.hpp"
#include "numerics/cancel.hpp"
#include "numerics/special.hpp"
#include "numerics/vector_math.hpp"

namespace zelvo {
namespace {

// Terms below W_k * 2^-64 end a walk: cut = log W_k - 64 ln 2. What is
// left beyond is far below the rounding of the sum (W_k at least).
constexpr double kSeriesCut = 44.3614195558365;
// Largest number of terms one walk takes beyond the dominant one, for the
// normalising term and for the gradient.
constexpr std::int64_t kValueWalkCap = 1001;
constexpr std::int64_t kGradientWalkCap = 10000000;
// The y-independent parts of log W_j and d log W_j / dp, and the step
// factors between neighbours, are tabulated for j = 1 .. J + margin (J the
// largest dominant index of the call, the margin kTableMargin plus the
// spread of the walk around J), but never beyond kMaxTableTerms; later
// indices are computed on demand, with the same values.
constexpr std::int64_t kTableMargin = 64;
constexpr std::int64_t kMaxTableTerms = std::int64_t{1} << 16;
// Dominant indices saturate here, far below the overflow of k + walk cap.
constexpr double kMaxDominantIndex = 4.0e18;
// phi is floored here inside the series.
constexpr double kSeriesPhiFloor = 1e-12;
// Step factors exp(x) are formed only for |x| <= kMaxStepLog, so that a
// product of a table factor and a response factor (each within e^+-300)
// neither overflows nor loses the bits of a subnormal; a step outside
// takes exp of the difference of the logs instead.
constexpr double kMaxStepLog = 300.0;
// A walk ends after the first term below W_k 2^-64: exp(-kSeriesCut).
constexpr double kCutRatio = 5.421010862427522e-20;

// exp(x) when |x| <= kMaxStepLog, else NaN (the caller's cue to take logs).
double step_factor(double x) {
  return std::fabs(x) <= kMaxStepLog ? std::exp(x) : std::numeric_limits<double>::quiet_NaN();
}

// The per-call constants and tables shared by all observations.
class SeriesTables {
 public:
  // with_slopes: the table of dB_j/dp too (with_gradient implied).
  SeriesTables(double p, double phi, std::int64_t largest_k, bool with_gradient, bool with_slopes = false)
      : p_(p), phi_(std::max(phi, kSeriesPhiFloor)), with_gradient_(with_gradient || with_slopes),
        with_slopes_(with_slopes) {
    alpha_ = (2.0 - p) / (1.0 - p);
    log_z_ = std::log(phi_) / (1.0 - p) + alpha_ * std::log(p - 1.0) - std::log(2.0 - p);
    const double q = 1.0 - p;
    grad_const_ = 1.0 / (2.0 - p) + (std::log(p - 1.0) + std::log(phi_)) / (q * q) - alpha_ / q;
    // d grad_const / dp, with d alpha / dp = 1/q^2 and d(1/q)/dp = 1/q^2.
    grad_const_slope_ = 1.0 / ((2.0 - p) * (2.0 - p)) + 1.0 / ((p - 1.0) * q * q) +
                        2.0 * (std::log(p - 1.0) + std::log(phi_)) / (q * q * q) - 1.0 / (q * q * q) - alpha_ / (q * q);
    const double spread = std::ceil(12.0 * std::sqrt((p - 1.0) * static_cast<double>(largest_k)));
    const double wanted = static_cast<double>(largest_k) + spread + static_cast<double>(kTableMargin);
    const std::int64_t size = wanted < static_cast<double>(kMaxTableTerms) ? static_cast<std::int64_t>(wanted)
                                                                           : kMaxTableTerms;
    log_w0_.resize(static_cast<std::size_t>(size) + 1);
    up_.resize(static_cast<std::size_t>(size) + 1);
    down_.resize(static_cast<std::size_t>(size) + 1);
    if (with_gradient_) b0_.resize(static_cast<std::size_t>(size) + 1);
    if (with_slopes_) c0_.resize(static_cast<std::size_t>(size) + 1);
    for (std::int64_t j = 1; j <= size; ++j) {
      log_w0_[static_cast<std::size_t>(j)] = compute_log_w0(j);
      if (with_gradient_) b0_[static_cast<std::size_t>(j)] = compute_b0(j);
      if (with_slopes_) c0_[static_cast<std::size_t>(j)] = compute_c0(j);
    }
    for (std::int64_t j = 1; j < size; ++j) {
      const double d = log_w0_[static_cast<std::size_t>(j) + 1] - log_w0_[static_cast<std::size_t>(j)];
      up_[static_cast<std::size_t>(j)] = step_factor(d);
      down_[static_cast<std::size_t>(j) + 1] = step_factor(-d);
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
  // d b0(j) / dp: d^2 log W_j / dp^2 without its y part.
  double c0(std::int64_t j) const {
    return j < static_cast<std::int64_t>(c0_.size()) ? c0_[static_cast<std::size_t>(j)] : compute_c0(j);
  }
  // W_{j+1} / W_j and W_{j-1} / W_j without their y parts (NaN where the
  // step's log is outside +-kMaxStepLog).
  double up(std::int64_t j) const {
    return j + 1 < static_cast<std::int64_t>(up_.size()) ? up_[static_cast<std::size_t>(j)]
                                                         : step_factor(compute_log_w0(j + 1) - compute_log_w0(j));
  }
  double down(std::int64_t j) const {
    return j < static_cast<std::int64_t>(down_.size()) ? down_[static_cast<std::size_t>(j)]
                                                       : step_factor(compute_log_w0(j - 1) - compute_log_w0(j));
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
  // With d psi(-j alpha) / dp = -j psi'(-j alpha) / q^2 and d(1/q^2)/dp = 2/q^3.
  double compute_c0(std::int64_t j) const {
    const double jd = static_cast<double>(j);
    const double q = 1.0 - p_;
    const double x = -jd * alpha_;
    return jd * (-jd * trigamma(x) / (q * q * q * q) + 2.0 * digamma(x) / (q * q * q) + grad_const_slope_);
  }

  double p_, phi_;
  bool with_gradient_, with_slopes_;
  double alpha_ = 0.0, log_z_ = 0.0, grad_const_ = 0.0, grad_const_slope_ = 0.0;
  std::vector<double> log_w0_, b0_, c0_;
  std::vector<double> up_, down_;  // up_[j] = W_{j+1}/W_j, down_[j] = W_{j-1}/W_j, y parts aside
};

// Sums of the weights omega_j = W_j / W_k over the walk and, for the
// gradient, of omega_j j and omega_j b_j.
struct SeriesSums {
  double log_w_dominant = 0.0;  // log W_k
  double weight = 0.0;
  double value_weight = 0.0;  // weight over the steps within the value walk's cap
  double weight_j = 0.0;  // sum of omega_j j: times 1/(1 - p), that of omega_j a_j
  double weight_b = 0.0;
  // For the slopes, with delta = j - k, beta = B_j - B_k (B_j = d log W_j / dp)
  // and C_j = dB_j / dp: the sums of omega times delta, delta^2, beta,
  // beta^2, delta beta and C.
  double weight_d = 0.0, weight_dd = 0.0, weight_beta = 0.0, weight_bb = 0.0, weight_db = 0.0, weight_c = 0.0;
};

// Index stride of a walk around k. log W_j is close to a parabola in j with
// curvature 1/((p - 1) k), so the terms above the cut span about
// sqrt(2 * 44.4 (p - 1) k) < 12 sqrt((p - 1) k) indices on each side of k
// (the bound the stride is set by). Up to kWalkTerms of them
// the walk visits every index; beyond that it visits every stride-th index
// and counts each visited term stride times. The terms then vary smoothly
// over a stride, so the sum stays accurate while the work stays bounded.
constexpr double kWalkTerms = 1000.0;
std::int64_t walk_stride(const SeriesTables& t, std::int64_t k) {
  const double spread = 12.0 * std::sqrt(-t.one_minus_p() * static_cast<double>(k));
  if (!(spread > kWalkTerms)) return 1;
  return static_cast<std::int64_t>(std::ceil(spread / kWalkTerms));
}

// Accumulates the weight omega_j = W_j / W_k of index j into s.
struct SeriesAccumulator {
  const SeriesTables& t;
  double b_y_part;  // the y part of d log W_j / dp per index j
  bool with_gradient;
  std::int64_t value_cap;
  SeriesSums& s;
  // With the slopes: the dominant index, B_k and the y part of C_j per index j.
  bool with_slopes = false;
  std::int64_t k = 0;
  double b_k = 0.0;
  double c_y_part = 0.0;

  void add(std::int64_t j, std::int64_t step, double omega) const {
    const double jd = static_cast<double>(j);
    s.weight += omega;
    if (step <= value_cap) s.value_weight += omega;
    if (with_gradient) {
      const double b = t.b0(j) + jd * b_y_part;
      s.weight_j += omega * jd;
      s.weight_b += omega * b;
      if (with_slopes) {
        const double delta = static_cast<double>(j - k);
        const double beta = b - b_k;
        s.weight_d += omega * delta;
        s.weight_dd += omega * delta * delta;
        s.weight_beta += omega * beta;
        s.weight_bb += omega * beta * beta;
        s.weight_db += omega * delta * beta;
        s.weight_c += omega * (t.c0(j) + jd * c_y_part);
      }
    }
  }
};

// The walk with stride 1: each weight from its neighbour's by the step
// factor (up or down) times y^-alpha or y^alpha; where either factor is
// out of range (NaN) the weight is exp(log W_j - log W_k) instead.
void walk_by_steps(const SeriesTables& t, double y_part, std::int64_t k, std::int64_t walk_cap,
                   const SeriesAccumulator& acc) {
  SeriesSums& s = acc.s;
  const double y_up = step_factor(y_part);
  const double y_down = step_factor(-y_part);
  const auto by_logs = [&](std::int64_t j) {
    return std::exp(t.log_w0(j) + static_cast<double>(j) * y_part - s.log_w_dominant);
  };
  acc.add(k, 0, 1.0);
  double omega = 1.0;
  for (std::int64_t step = 1; step <= walk_cap; ++step) {
    const std::int64_t j = k + step;
    const double next = omega * (t.up(j - 1) * y_up);
    omega = next >= 0.0 ? next : by_logs(j);
    acc.add(j, step, omega);
    if (!(omega >= kCutRatio)) break;  // a NaN term ends the walk too
  }
  omega = 1.0;
  for (std::int64_t step = 1; step <= walk_cap && k - step >= 1; ++step) {
    const std::int64_t j = k - step;
    const double next = omega * (t.down(j + 1) * y_down);
    omega = next >= 0.0 ? next : by_logs(j);
    acc.add(j, step, omega);
    if (!(omega >= kCutRatio)) break;
  }
}

// Walks up from k and down from k - stride around the dominant index k of
// y > 0 (log_y = log y), each for at most walk_cap steps past k.
// value_weight sums the weights of the steps up to value_cap (none when it
// is negative): the weight of a walk capped there, added in the same order.
SeriesSums walk_series(const SeriesTables& t, double log_y, std::int64_t k, std::int64_t walk_cap,
                       bool with_gradient, std::int64_t value_cap, bool with_slopes = false) {
  const double y_part = -t.alpha() * log_y;  // per index j
  const double q = t.one_minus_p();
  const std::int64_t stride = walk_stride(t, k);
  SeriesSums s;
  s.log_w_dominant = t.log_w0(k) + static_cast<double>(k) * y_part;
  SeriesAccumulator acc{t, -log_y / (q * q), with_gradient || with_slopes, value_cap, s};
  if (with_slopes) {
    acc.with_slopes = true;
    acc.k = k;
    acc.b_k = t.b0(k) + static_cast<double>(k) * acc.b_y_part;
    acc.c_y_part = -2.0 * log_y / (q * q * q);
  }
  if (stride == 1) {
    walk_by_steps(t, y_part, k, walk_cap, acc);
    return s;
  }
  // A wide series: every stride-th index, each weight counted stride times.
  const double count = static_cast<double>(stride);
  const double cut = s.log_w_dominant - kSeriesCut;
  auto add = [&](std::int64_t j, std::int64_t step) {
    const double log_w = t.log_w0(j) + static_cast<double>(j) * y_part;
    acc.add(j, step, count * std::exp(log_w - s.log_w_dominant));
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

// The dominant index grows with y, so the largest is that of the largest y.
std::int64_t largest_dominant_index(const SeriesTables& probe, const VectorView& y) {
  double largest_y = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) largest_y = std::max(largest_y, y[i]);  // NaN never raises it
  return largest_y > 0.0 ? probe.dominant_index(largest_y) : 1;
}

// Tables sized for the largest dominant index among the responses.
SeriesTables tables_for(const VectorView& y, double p, double phi, bool with_gradient, bool with_slopes = false) {
  const SeriesTables probe(p, phi, 0, false);
  return SeriesTables(p, phi, largest_dominant_index(probe, y), with_gradient, with_slopes);
}

// The saturated terms of the rows [begin, begin + rows) with y > 0, part +
// log value_weight (the logs taken over the block), added to total in row
// order, as tweedie_saturated_terms forms and tweedie_saturated_loglik adds
// them.
void add_saturated_terms(const VectorView& y, std::size_t begin, std::size_t rows, const double* part,
                         double* value_weight, double& total) {
  for (std::size_t r = 0; r < rows; ++r) {
    if (!(y[begin + r] > 0.0)) value_weight[r] = 1.0;
  }
  log_rows(value_weight, value_weight, rows);
  for (std::size_t r = 0; r < rows; ++r) {
    if (y[begin + r] > 0.0) total += part[r] + value_weight[r];
  }
}

// One response's part of the slopes of a and b (see TweedieSeriesSums)
// from the moments of its walk: with A_j = j/q = d log W_j / d log phi,
//   da/dlog phi = Var A,  da/dp = db/dlog phi = Cov(A, B) + E[j]/q^2,
//   db/dp = Var B + E[C].
void add_series_slopes(const SeriesSums& s, std::int64_t k, double q, double inverse_weight,
                       TweedieSeriesSums& out) {
  const double mean_d = s.weight_d * inverse_weight;
  const double mean_beta = s.weight_beta * inverse_weight;
  const double var_d = s.weight_dd * inverse_weight - mean_d * mean_d;
  const double var_b = s.weight_bb * inverse_weight - mean_beta * mean_beta;
  const double cov = s.weight_db * inverse_weight - mean_d * mean_beta;
  const double cross = (cov + (static_cast<double>(k) + mean_d) / q) / q;
  out.a_slope[0] += var_d / (q * q);
  out.a_slope[1] += cross;
  out.b_slope[0] += cross;
  out.b_slope[1] += var_b + s.weight_c * inverse_weight;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows between two cancellation checks of the per-row series loops.
constexpr std::size_t kCancelCheckRows = 256;

// A series sum can cost thousands of terms per row, so the row loops ask
// whether the fit is being cancelled; a cancelled sum returns NaN, which the
// solvers reject, and their next check ends the fit.
bool stop_requested(std::size_t row) { return row % kCancelCheckRows == 0 && cancellation_requested(); }

// log y and y^(2-p) = exp((2-p) log y) of up to kCancelCheckRows rows
// from begin, through the array exp and log (rows with y <= 0 or NaN get
// log 1: they take no walk).
struct RowPowers {
  double log_y[kCancelCheckRows];
  double y2[kCancelCheckRows];

  RowPowers(const VectorView& y, std::size_t begin, std::size_t rows, double p) {
    for (std::size_t i = 0; i < rows; ++i) log_y[i] = y[begin + i] > 0.0 ? y[begin + i] : 1.0;
    log_rows(log_y, log_y, rows);
    for (std::size_t i = 0; i < rows; ++i) y2[i] = (2.0 - p) * log_y[i];
    exp_rows(y2, y2, rows);
  }
};

}  // namespace

double tweedie_log_series(double y, double p, double phi) {
  const SeriesTables t(p, phi, SeriesTables(p, phi, 0, false).dominant_index(y), false);
  const SeriesSums s = walk_series(t, y, kValueWalkCap, false);
  return s.log_w_dominant + std::log(s.weight);
}

Vector tweedie_saturated_terms(const VectorView& y, double p, double phi) {
  const SeriesTables t = tables_for(y, p, phi, false);
  Vector terms(y.size, 0.0);
  for (std::size_t begin = 0; begin < y.size; begin += kCancelCheckRows) {
    if (stop_requested(begin)) return Vector(y.size, kNaN);
    const std::size_t rows = std::min(kCancelCheckRows, y.size - begin);
    const RowPowers powers(y, begin, rows, p);
    double weight[kCancelCheckRows];
    for (std::size_t r = 0; r < rows; ++r) {
      weight[r] = 1.0;
      if (!(y[begin + r] > 0.0)) continue;
      const double log_y = powers.log_y[r];
      const double y2 = powers.y2[r];
      const SeriesSums s = walk_series(t, log_y, t.dominant_index_from_power(y2), kValueWalkCap, false, -1);
      // With the exponent of the density at mu = y, y^(2-p) / ((1-p)(2-p) phi).
      terms[begin + r] = s.log_w_dominant - log_y + y2 / ((1.0 - p) * (2.0 - p) * t.phi());
      weight[r] = s.weight;
    }
    log_rows(weight, weight, rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (y[begin + r] > 0.0) terms[begin + r] += weight[r];
    }
  }
  return terms;
}

double tweedie_saturated_loglik(const VectorView& y, double p, double phi) {
  double total = 0.0;
  for (double term : tweedie_saturated_terms(y, p, phi)) total += term;
  return total;
}

TweedieSeriesSums tweedie_series_sums(const VectorView& y, double p, double phi_in, bool with_saturated,
                                      bool with_slopes) {
  const SeriesTables t = tables_for(y, p, phi_in, true, with_slopes);
  const double phi = t.phi();
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  // (1/q - 1/r), (1/q^2 - 1/r^2) and (1/q^3 - 1/r^3) of the y^(2-p) terms.
  const double c1 = 1.0 / q - 1.0 / r;
  const double c2 = 1.0 / (q * q) - 1.0 / (r * r);
  const double c3 = 1.0 / (q * q * q) - 1.0 / (r * r * r);
  const double inverse_phi = 1.0 / phi;
  TweedieSeriesSums out;
  if (with_slopes) {
    out.has_slopes = true;
    out.p = p;
    out.log_phi = std::log(phi);
  }
  for (std::size_t begin = 0; begin < y.size; begin += kCancelCheckRows) {
    if (stop_requested(begin)) return TweedieSeriesSums{kNaN, kNaN, kNaN, kNaN, kNaN};
    const std::size_t rows = std::min(kCancelCheckRows, y.size - begin);
    const RowPowers powers(y, begin, rows, p);
    double saturated_part[kCancelCheckRows], value_weight[kCancelCheckRows];
    for (std::size_t row = 0; row < rows; ++row) {
      if (!(y[begin + row] > 0.0)) continue;
      // log y and y^(2-p) serve the walk (its dominant index) and the sums.
      const double log_y = powers.log_y[row];
      const double y2 = powers.y2[row];
      const std::int64_t k = t.dominant_index_from_power(y2);
      const SeriesSums s =
          walk_series(t, log_y, k, kGradientWalkCap, true, with_saturated ? kValueWalkCap : -1, with_slopes);
      const double inverse_weight = 1.0 / s.weight;
      out.a += s.weight_j * inverse_weight / q;
      out.b += s.weight_b * inverse_weight;
      const double y2_phi = y2 * inverse_phi;
      out.t += y2_phi * c1;
      out.t_prime += y2_phi * (c2 - log_y * c1);
      if (with_slopes) {
        add_series_slopes(s, k, q, inverse_weight, out);
        // d t_prime / dp; dt/dp is t_prime, and both scale as 1/phi.
        out.t_prime_slope += y2_phi * (log_y * (log_y * c1 - 2.0 * c2) + 2.0 * c3);
      }
      if (with_saturated) {
        // The parts of the term of tweedie_saturated_terms, whose logs are
        // taken together below.
        saturated_part[row] = s.log_w_dominant - log_y + y2 / ((1.0 - p) * (2.0 - p) * phi);
        value_weight[row] = s.value_weight;
      }
    }
    if (with_saturated) add_saturated_terms(y, begin, rows, saturated_part, value_weight, out.saturated);
  }
  return out;
}

TweedieSeriesSums tweedie_series_sums_near(const TweedieSeriesSums& at, double p, double phi) {
  if (!at.has_slopes) {
    std::fputs("tweedie_series_sums_near called with sums taken without their slopes\n", stderr);
    std::abort();
  }
  const double d_log_phi = std::log(std::max(phi, kSeriesPhiFloor)) - at.log_phi;
  const double d_p = p - at.p;
  TweedieSeriesSums out;
  out.a = at.a + at.a_slope[0] * d_log_phi + at.a_slope[1] * d_p;
  out.b = at.b + at.b_slope[0] * d_log_phi + at.b_slope[1] * d_p;
  out.t = at.t - at.t * d_log_phi + at.t_prime * d_p;
  out.t_prime = at.t_prime - at.t_prime * d_log_phi + at.t_prime_slope * d_p;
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
  double sum_dd = 0.0;
  const double* prior = w ? w->data() : nullptr;
  // The row loop reads y contiguously.
  const Vector y_copy = y.stride == 1 ? Vector() : y.to_vector();
  const double* y_rows = y.stride == 1 ? y.data : y_copy.data();
  for (std::size_t begin = 0; begin < y.size; begin += kCancelCheckRows) {
    if (stop_requested(begin)) return {kNaN, kNaN};
    const std::size_t rows = std::min(kCancelCheckRows, y.size - begin);
    sum_dd = tweedie_deviance_p_slope(p, y_rows + begin, prior ? prior + begin : nullptr, mu.data() + begin, rows,
                                      sum_dd);
  }
  const double n = static_cast<double>(y.size);
  const double null_dim = n - n_minus_null_dim;
  const double d_log_phi = sums.t - 0.5 * null_dim - penalised_deviance / (2.0 * phi) - sums.a;
  const double d_theta_p = (p - 1.0) * (2.0 - p) * (sum_dd / (2.0 * phi) - sums.t_prime - sums.b);
  return {d_log_phi, d_theta_p};
}

}  // namespace zelvo

namespace zelvo {

Tweedie Tweedie::prepared_for(const VectorView& y) const {
  Tweedie f = *this;
  f.rows.reset();
  f.powers.reset();
  if (y.stride != 1 || y.size == 0) return f;
  auto table = std::make_shared<PreparedRows>();
  table->y_begin = y.data;
  table->num_rows = y.size;
  table->log_y.resize(y.size);
  tweedie_log_y(y.data, table->log_y.data(), y.size);
  f.rows = std::move(table);
  f.powers = std::make_shared<RowPowers>();
  return f;
}

const double* Tweedie::y_powers_of(const double* y, std::size_t n) const {
  if (!rows || !powers) return nullptr;
  // Addresses compared as integers: y need not point into the table's array.
  const auto begin = reinterpret_cast<std::uintptr_t>(rows->y_begin);
  const auto at = reinterpret_cast<std::uintptr_t>(y);
  if (at < begin || (at - begin) % sizeof(double) != 0) return nullptr;
  const std::size_t first = (at - begin) / sizeof(double);
  if (first > rows->num_rows || n > rows->num_rows - first) return nullptr;
  RowPowers& table = *powers;
  std::call_once(table.once, [&] {
    table.y_power.resize(rows->num_rows);
    tweedie_y_powers(p, rows->log_y.data(), table.y_power.data(), rows->num_rows);
  });
  return table.y_power.data() + first;
}

}  // namespace zelvo
