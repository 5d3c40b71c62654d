// Input checks shared by every fit route (in-memory, additive, chunked,
// Dask, ordered categorical, quantile, shape families). Each check is a
// small named function called once from the common entry checks, so a new
// route gets it by calling those.
//
// Every failure is InvalidParameter with a message naming the argument, the
// offending value (and row) and what to do.
#pragma once

#include <cstddef>
#include <optional>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// A prior weight says how many times a row counts: a negative one would
// subtract the row from the fit (its curvature too), which no family's
// likelihood defines. The first negative weight is reported with its row:
// "weights must be >= 0; got {w} at row {i}: a prior weight counts how much a
// row weighs, so leave the row out (or give it weight 0) instead".
// A weight above 1e150 is refused too: the weighted sums of squares would
// overflow ("weights must be at most 1e150; ...").
Status check_weights_nonnegative(const VectorView& weights);

// A single row is refused before any design is built, with a message that
// says so ("x has a single row: ...") rather than one about knots.
Status check_not_single_row(std::size_t num_rows);

struct FamilyArgs;

// The starting values of the shape families and the quantile level, checked
// against finite ranges before any data is read. A starting value far from
// any value the data could support leaves the joint optimiser dozens of
// steps from the optimum (it then fails to converge), and a tau next to 0 or
// 1 makes the loss scale 1 / (4 tau (1 - tau)) overflow. The ranges:
//   theta in [1e-6, 1e6] (negbin), nu in (2, 1e6] (tdist),
//   tau in [1e-4, 1 - 1e-4] (quantile).
// Absent arguments are not checked (their defaults lie inside the ranges).
Status check_family_arg_ranges(const FamilyArgs& args);

// The starting values whose units are those of y: sigma2 (tdist, units of
// y^2) within a factor 1e12 of the variance of y, and tweedie_phi (units of
// y^(2 - p)) within a factor 1e12 of var(y) / mean(y)^p at the starting
// power p. A y without spread (or without a positive mean) skips the check.
Status check_scaled_shape_starts(const FamilyArgs& args, const VectorView& y);

// The quantile loss scale elf_sigma and width elf_lambda, when the caller
// fixes them (a positive finite value), must lie within a factor 1e8 of
// the automatic value sigma_auto computed from the data; anything else
// makes the loss flat or overflowing at the data's scale.
Status check_elf_scales(double elf_sigma, double elf_lambda, double sigma_auto);

}  // namespace zelvo
