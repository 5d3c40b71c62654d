#include "inner/small_gram.hpp"

#include <cstring>

#include "numerics/hot_clones.hpp"

// Every function taking or returning a vector type here is inlined into its
// caller, so the ABI note about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelvo {
namespace {

// Four doubles; on a baseline build the compiler splits it into two SSE2
// registers, on an AVX2 clone it is one register.
typedef double Lane4 __attribute__((vector_size(32)));
constexpr std::size_t kTile = 4;

__attribute__((always_inline)) inline void load4(Lane4& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Columns of tile t: it owns [owned_begin, owned_end) and loads the four
// columns from load_begin (moved back into range for the last, partial
// tile, so every tile is a full four wide; p >= 4).
struct TileCols {
  std::size_t owned_begin, owned_end, load_begin;
};

inline TileCols tile_cols(std::size_t t, std::size_t p) {
  const std::size_t begin = t * kTile;
  const std::size_t end = begin + kTile < p ? begin + kTile : p;
  return {begin, end, begin + kTile <= p ? begin : p - kTile};
}

// Adds the entries a 4-row tile owns, on or below the diagonal.
inline void add_owned(const Lane4* acc, const TileCols& jc, const TileCols& kc, std::size_t p, double* gram) {
  for (std::size_t a = 0; a < kTile; ++a) {
    const std::size_t j = jc.load_begin + a;
    if (j < jc.owned_begin) continue;
    for (std::size_t b = 0; b < kTile; ++b) {
      const std::size_t k = kc.load_begin + b;
      if (k < kc.owned_begin || k > j) continue;
      gram[j * p + k] += acc[a][b];
    }
  }
}

// K column tiles (from kt0) against one 4-row tile of X' diag(w) X over all
// rows: 4K independent accumulators keep the FMA units busy, and each row
// loads its K column vectors once for all four of its weighted j values.
template <std::size_t K>
__attribute__((always_inline)) inline void gram_panel(const double* x, std::size_t rows, std::size_t p,
                                                       const double* w, const TileCols& jc, std::size_t kt0,
                                                       double* gram) {
  Lane4 acc[kTile * K];
  for (Lane4& a : acc) a = Lane4{0, 0, 0, 0};
  TileCols kc[K];
  for (std::size_t c = 0; c < K; ++c) kc[c] = tile_cols(kt0 + c, p);
  const std::size_t j0 = jc.load_begin;
  for (std::size_t i = 0; i < rows; ++i) {
    const double* r = x + i * p;
    const double wi = w[i];
    const double a0 = wi * r[j0], a1 = wi * r[j0 + 1], a2 = wi * r[j0 + 2], a3 = wi * r[j0 + 3];
    for (std::size_t c = 0; c < K; ++c) {
      Lane4 xk;
      load4(xk, r + kc[c].load_begin);
      acc[c * kTile + 0] += a0 * xk;
      acc[c * kTile + 1] += a1 * xk;
      acc[c * kTile + 2] += a2 * xk;
      acc[c * kTile + 3] += a3 * xk;
    }
  }
  for (std::size_t c = 0; c < K; ++c) add_owned(acc + c * kTile, jc, kc[c], p, gram);
}

__attribute__((always_inline)) inline void cross_tile(const double* x, std::size_t rows, std::size_t p,
                                                       const double* wz, const TileCols& kc, double* cross) {
  Lane4 acc = {0, 0, 0, 0};
  const std::size_t k0 = kc.load_begin;
  for (std::size_t i = 0; i < rows; ++i) {
    Lane4 xk;
    load4(xk, x + i * p + k0);
    acc += wz[i] * xk;
  }
  for (std::size_t b = 0; b < kTile; ++b)
    if (k0 + b >= kc.owned_begin) cross[k0 + b] += acc[b];
}

// Fewer columns than one tile: plain loops, same per-row products.
void narrow_gram_add(const double* x, std::size_t rows, std::size_t p, const double* w, const double* wz,
                     double* gram, double* cross) {
  double acc[kTile][kTile] = {};
  double acc_cross[kTile] = {};
  for (std::size_t i = 0; i < rows; ++i) {
    const double* r = x + i * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double a = w[i] * r[j];
      for (std::size_t k = 0; k <= j; ++k) acc[j][k] += a * r[k];
      if (cross) acc_cross[j] += wz[i] * r[j];
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k <= j; ++k) gram[j * p + k] += acc[j][k];
    if (cross) cross[j] += acc_cross[j];
  }
}

}  // namespace

ZELVO_HOT_CLONES void small_gram_add(const double* x, std::size_t rows, std::size_t p, const double* w,
                                    const double* wz, double* gram, double* cross) {
  if (p < kTile) {
    narrow_gram_add(x, rows, p, w, wz, gram, cross);
    return;
  }
  const std::size_t tiles = (p + kTile - 1) / kTile;
  for (std::size_t jt = 0; jt < tiles; ++jt) {
    const TileCols jc = tile_cols(jt, p);
    // Column tiles 0..jt, three at a time (twelve accumulators).
    std::size_t kt = 0;
    for (; kt + 3 <= jt + 1; kt += 3) gram_panel<3>(x, rows, p, w, jc, kt, gram);
    if (jt + 1 - kt == 2) gram_panel<2>(x, rows, p, w, jc, kt, gram);
    if (jt + 1 - kt == 1) gram_panel<1>(x, rows, p, w, jc, kt, gram);
    if (cross) cross_tile(x, rows, p, wz, jc, cross);
  }
}

}  // namespace zelvo
