// exp and log over arrays, four lanes at a time, for the per-row work of
// the inner solvers. Within about one unit in the last place of the C
// library's results; arguments outside the range where the polynomial
// forms hold (huge or tiny exp arguments, log of zero, negative, subnormal,
// infinite or NaN values) take the C library's own exp and log, so every
// special value is the same as there. The result depends on the argument
// alone (not on n or on the position in the array).
#pragma once

#include <cstddef>

namespace zelvo {

// out[i] = exp(x[i]) for i < n; out may be x.
void exp_rows(const double* x, double* out, std::size_t n);

// out[i] = log(x[i]) for i < n; out may be x.
void log_rows(const double* x, double* out, std::size_t n);

// out[i] = log1p(x[i]) for i < n; out may be x. From u = 1 + x rounded:
// log(u) - ((u - 1) - x) / u, which corrects the rounding of u to first
// order (x itself where u is 1); x <= -1, huge, infinite or NaN take the C
// library's log1p.
void log1p_rows(const double* x, double* out, std::size_t n);

}  // namespace zelvo
