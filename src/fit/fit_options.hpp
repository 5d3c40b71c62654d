// What a caller can add to a model beside the data: an offset in the linear
// predictor and smoothing parameters fixed in advance. Both are optional;
// absent, every fit path computes exactly as without them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "inner/data_passes.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The criterion the smoothing parameters minimise: the Laplace-approximate
// restricted likelihood (every coefficient integrated out) or the marginal
// likelihood in which the unpenalised coefficients are estimated, not
// integrated out. Only ML values compare models with different
// unpenalised (parametric) parts.
enum class Criterion { Reml, Ml };

struct FitOptions {
  // n values added to X beta: eta = X beta + offset. Data, not part of the
  // model: it is not stored in the fit, and predictions take their own.
  std::optional<VectorView> offset;
  // One entry per smoothing parameter, in penalty order: a positive entry
  // fixes that lambda, NaN or a negative entry lets it be estimated.
  std::optional<VectorView> sp;
  // Where the passes over the rows go when the model matrix is not held in
  // memory (rows read in blocks, partitions of a cluster); the design's
  // model matrix is then 0 x p. Absent: the design's model matrix.
  std::shared_ptr<const DataPasses> passes;
  Criterion criterion = Criterion::Reml;
};

// The criterion named by the user: "REML" or "ML" (exactly); otherwise
// InvalidParameter "method must be \"REML\" or \"ML\"; got {quoted name}".
Result<Criterion> criterion_from_name(std::string_view name);

// The length check of the offset against the rows of x, after the row-count
// and weight-length checks: "offset length must match x rows; got
// offset.len()={len}, x.nrows()={n_rows}".
Status check_offset_length(std::size_t n_rows, const std::optional<VectorView>& offset);

// Non-finite values are refused at the entry, for every family: y, then the
// weights, then the offset, each from row 0; the first offending row is
// reported as "{name} must be finite; got {value} at row {i}".
Status check_finite_data(const VectorView& y, const std::optional<VectorView>& weights,
                         const std::optional<VectorView>& offset);

}  // namespace zelvo
