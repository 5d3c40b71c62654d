#include "numerics/vector_math.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "numerics/hot_clones.hpp"

// Every function taking or returning a vector type here is inlined into its
// caller, so the ABI note about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelvo {
namespace {

typedef double Lane4 __attribute__((vector_size(32)));
typedef std::int64_t Bits4 __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;

// 1.5 * 2^52: adding it rounds a double of magnitude < 2^51 to an integer,
// which then sits in the low bits of the sum's representation.
constexpr double kShifter = 6755399441055744.0;
// ln 2 split so that k * kLn2Hi is exact for |k| < 2^20.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLog2e = 1.44269504088896338700e+00;
// exp takes the polynomial route for |x| <= kExpFastLimit (the result and
// its power of two are then normal).
constexpr double kExpFastLimit = 708.0;
constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kMaxFinite = 1.7976931348623157e+308;

__attribute__((always_inline)) inline Bits4 as_bits(Lane4 v) {
  Bits4 b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
__attribute__((always_inline)) inline Lane4 as_double(Bits4 b) {
  Lane4 v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
__attribute__((always_inline)) inline Lane4 splat(double v) { return Lane4{v, v, v, v}; }
__attribute__((always_inline)) inline void load(Lane4& v, const double* p) { std::memcpy(&v, p, sizeof v); }
__attribute__((always_inline)) inline void store(double* p, const Lane4& v) { std::memcpy(p, &v, sizeof v); }
__attribute__((always_inline)) inline bool all_lanes(Bits4 mask) {
  return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
}

// exp(x) = 2^k exp(r), r = x - k ln 2 with |r| <= ln 2 / 2; exp(r) by its
// Taylor series to r^13 (the next term is below 1e-17 there).
__attribute__((always_inline)) inline Lane4 exp4(Lane4 x) {
  const Lane4 t = x * kLog2e + kShifter;
  const Lane4 k = t - kShifter;
  const Lane4 r = (x - k * kLn2Hi) - k * kLn2Lo;
  Lane4 p = splat(1.0 / 6227020800.0);            // 1/13!
  p = p * r + 1.0 / 479001600.0;                  // 1/12!
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const Bits4 exponent = (as_bits(t) - as_bits(splat(kShifter)) + 1023) << 52;
  return p * as_double(exponent);
}

// log(x) = k ln 2 + log(1 + f), 1 + f in [sqrt(1/2), sqrt(2)); log(1 + f)
// from s = f / (2 + f) with the classic minimax polynomial in s^2.
__attribute__((always_inline)) inline Lane4 log4(Lane4 x) {
  constexpr std::int64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdLL;
  constexpr std::int64_t kOneBits = 0x3ff0000000000000LL;
  constexpr std::int64_t kMantissa = 0x000fffffffffffffLL;
  const Bits4 shifted = as_bits(x) + (kOneBits - kSqrtHalfBits);
  const Bits4 k_int = (shifted >> 52) - 1023;
  const Lane4 m = as_double((shifted & kMantissa) + kSqrtHalfBits);
  const Lane4 k = as_double(k_int + as_bits(splat(kShifter))) - kShifter;
  const Lane4 f = m - 1.0;
  const Lane4 s = f / (2.0 + f);
  const Lane4 z = s * s;
  const Lane4 w = z * z;
  const Lane4 t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
  const Lane4 t2 = z * (6.666666666666735130e-01 +
                        w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
  const Lane4 r = t1 + t2;
  const Lane4 hfsq = 0.5 * f * f;
  return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
}

// One value by the same rule as a full group of four, so that a lane's
// result does not depend on its neighbours.
__attribute__((always_inline)) inline double exp_one(double v) {
  return std::fabs(v) <= kExpFastLimit ? exp4(splat(v))[0] : std::exp(v);
}
__attribute__((always_inline)) inline double log_one(double v) {
  return (v >= kMinNormal && v <= kMaxFinite) ? log4(splat(v))[0] : std::log(v);
}

// log1p over a group of four whose 1 + x are all normal and finite.
__attribute__((always_inline)) inline Lane4 log1p4(Lane4 x) {
  const Lane4 u = 1.0 + x;
  const Lane4 corrected = log4(u) - ((u - 1.0) - x) / u;
  return u == 1.0 ? x : corrected;
}
// 1 + x below this is left to the C library (x near -1, where the
// correction's relative size grows).
constexpr double kLog1pLow = 0x1p-1;
__attribute__((always_inline)) inline bool log1p_fast(double v) { return v >= kLog1pLow - 1.0 && v <= 1e300; }
__attribute__((always_inline)) inline double log1p_one(double v) {
  return log1p_fast(v) ? log1p4(splat(v))[0] : std::log1p(v);
}

}  // namespace

ZELVO_HOT_CLONES void exp_rows(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lane4 v;
    load(v, x + i);
    const Lane4 a = v < 0.0 ? -v : v;  // NaN fails the range test below
    if (all_lanes(a <= kExpFastLimit)) {
      store(out + i, exp4(v));
    } else {
      for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = exp_one(v[l]);
    }
  }
  for (; i < n; ++i) out[i] = exp_one(x[i]);
}

ZELVO_HOT_CLONES void log_rows(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lane4 v;
    load(v, x + i);
    if (all_lanes((v >= kMinNormal) & (v <= kMaxFinite))) {
      store(out + i, log4(v));
    } else {
      for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = log_one(v[l]);
    }
  }
  for (; i < n; ++i) out[i] = log_one(x[i]);
}

ZELVO_HOT_CLONES void log1p_rows(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lane4 v;
    load(v, x + i);
    if (all_lanes((v >= kLog1pLow - 1.0) & (v <= 1e300))) {
      store(out + i, log1p4(v));
    } else {
      for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = log1p_one(v[l]);
    }
  }
  for (; i < n; ++i) out[i] = log1p_one(x[i]);
}

}  // namespace zelvo
