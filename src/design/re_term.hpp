// Random-effect ("re") term: one indicator column per distinct value
// (level) of an input column, levels told apart by their bit patterns.
#pragma once

#include <cstddef>

#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct ReTermBlock {
  RePredictor predictor;  // levels, ascending, bitwise distinct
};

// Levels of x[:, col] (col < d, checked by the caller), -0.0 read as 0.0;
// InvalidParameter "Re basis: x is empty" when x has no rows, and "Re basis:
// x column {col} is NaN at row {r}; ..." for the first NaN. The indicator block is written
// by write_term_block from the predictor.
Result<ReTermBlock> build_re_term(const MatrixView& x, std::size_t col);

// Index of the level whose bit pattern equals value (-0.0 read as 0.0), or levels.size() when
// none does (a level not seen in training gives an all-zero indicator row).
// levels must be in the order build_re_term produces; otherwise matches may
// be missed, but nothing is read out of bounds.
std::size_t re_level_index(const Vector& levels, double value);

}  // namespace zelvo
