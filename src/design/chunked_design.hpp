// The design of a fit whose rows arrive in chunks, built without ever holding
// the model matrix. Every data-dependent quantity of a term is either a set of
// distinct values (knots of a cubic regression spline, levels of a random
// effect) or a sum over the rows (a spline basis's local sums and largest
// absolute row sum). Callers gather those chunk by chunk and hand them to
// design_from_term_data, which finishes the terms exactly as the in-memory
// builders do: given the knots of cr_knots over the merged distinct values
// and statistics accumulated in row order, the penalties and predictor are
// bit-for-bit those of build_cr_design / build_additive_design, and the
// predictor rebuilds the model matrix rows of any chunk.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "basis/cr_spline.hpp"
#include "design/local_rows.hpp"
#include "design/design.hpp"
#include "design/term_spec.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Sums over the rows of one spline column: the local sums of its rows (the
// column sums sum_r B(x_r) follow from them, cr_col_sums_from_local) and
// max_r sum_j |B_j(x_r)|.
struct CrColumnStats {
  Vector bin_sums;          // 4 (k + 1): per local bin, the sums of the four coordinates
  double basis_norm = 0.0;  // largest absolute row sum
};

// Adds the rows of column to stats (bin_sums sized 4 (k + 1) on first use),
// in row order, continuing from the values already there. The column must be
// finite.
void accumulate_cr_stats(const CrBasisTable& table, const VectorView& column, CrColumnStats& stats);

// Adds a partial result (from another chunk) to total: sums added, norms maxed.
void merge_cr_stats(const CrColumnStats& part, CrColumnStats& total);

// What one term learned from the data: knots (cr, cr_stable) or levels (re)
// and, for the splines, the row statistics. Linear and tensor terms are not
// supported by this route.
struct TermData {
  Vector values;  // knots (k) or levels (ascending, bitwise distinct)
  CrColumnStats stats;
};

// A single-smooth design ("cr", "cr_stable" or "re") over column 0, or an
// additive design over terms. model_matrix is left 0 x p.
// InvalidParameter for a term kind the route does not support, or data that
// does not match the terms (wrong count, wrong sizes).
Result<Design> single_design_from_term_data(std::string_view design, const TermData& data);

// The design of a single "cr" or "cr_stable" smooth over column 0 of x, its
// model matrix left 0 x p and its local form (design.local_rows) held
// instead: the knots and the basis norm from one sort of the column, one
// pass over the rows for the local coordinates and their sums, then the
// design from the term data. Penalties, predictor and local form are bit for bit those of build_cr_design /
// build_cr_stable_design. Errors of the knots as cr_knots returns them (a
// non-finite x gives non-finite knots, which it refuses).
Result<Design> single_design_with_local_rows(std::string_view design, const MatrixView& x, std::size_t k);
Result<Design> additive_design_from_term_data(const std::vector<TermSpec>& terms, const std::vector<TermData>& data);

}  // namespace zelvo
