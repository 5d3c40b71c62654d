// X' diag(w) X and X' (wz) for a block of rows with few columns, without
// BLAS: a register-tiled loop reads each row straight from cache, with no
// scaled copy of the block and none of dsyrk's packing, which dominate for
// narrow blocks. The summation order is fixed by the block alone.
#pragma once

#include <cstddef>

namespace zelvo {

// Blocks up to this many columns go through small_gram_add; wider ones
// through dsyrk, whose packing then pays for itself.
constexpr std::size_t kSmallGramMaxCols = 48;

// gram (row-major p x p) += X' diag(w) X on its lower triangle (the upper
// one is not touched) and, when cross is non-null, cross += X' wz, for the
// rows [0, rows) of the row-major block x with p columns. Each row adds
// (w_i x_ij) x_ik: a negative weight subtracts, a NaN weight makes the sums
// NaN. A zero weight adds zeros, so the caller routes blocks that hold one
// elsewhere when skipped rows must stay skipped (a non-finite x there).
void small_gram_add(const double* x, std::size_t rows, std::size_t p, const double* w, const double* wz,
                    double* gram, double* cross);

}  // namespace zelvo
