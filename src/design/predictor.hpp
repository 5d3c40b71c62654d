// Predictor: the part of a fitted model that rebuilds the model matrix at new
// inputs. It stores exactly what the design builders derived from the
// training x (knots, levels, centring and rotation matrices, column
// assignments), owns all its arrays and is immutable once built.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct CrPredictor {
  Vector knots;     // k, strictly increasing
  Matrix centring;  // k x (k-1), the sum-to-zero transform Z
  bool operator==(const CrPredictor&) const = default;
};

struct RePredictor {
  Vector levels;  // L, ascending, bitwise distinct
  bool operator==(const RePredictor&) const = default;
};

struct CrStablePredictor {
  Vector knots;
  Matrix centring;   // k x (k-1)
  Matrix reparam_v;  // (k-1) x (k-1)
  bool operator==(const CrStablePredictor&) const = default;
};

// A tensor margin's basis: a cubic regression spline, or its cyclic form.
enum class MarginBasis { Cr, Cc };

// Cyclic cubic regression spline: k knots spanning one period (the last knot
// is the first one a period later), k - 1 basis functions.
struct CcPredictor {
  Vector knots;     // k >= 4, strictly increasing; period = knots[k-1] - knots[0]
  Matrix centring;  // (k-1) x (k-2), the sum-to-zero transform Z
  bool operator==(const CcPredictor&) const = default;
};

// Each margin's basis (k_a functions for a cr margin, k_a - 1 for a cc one)
// is multiplied by its xp, which has one row per basis function and at most
// as many columns: the identity for a full tensor product, the margin's own
// sum-to-zero transform for an interaction-only one.
struct TensorPredictor {
  std::size_t col_a = 0;
  std::size_t col_b = 0;
  MarginBasis bs_a = MarginBasis::Cr;
  MarginBasis bs_b = MarginBasis::Cr;
  Vector knots_a;   // k_a
  Vector knots_b;   // k_b
  Matrix xp_a;      // k_a x k_a
  Matrix xp_b;      // k_b x k_b
  Matrix centring;  // (m_a m_b [m_c]) x w, m_j the columns of xp_j: the whole term's transform
  // An optional third margin, present when knots_c is not empty.
  std::size_t col_c = 0;
  MarginBasis bs_c = MarginBasis::Cr;
  Vector knots_c;
  Matrix xp_c;
  bool has_third_margin() const { return !knots_c.empty(); }
  bool operator==(const TensorPredictor&) const = default;
};

// A parametric term: the input column itself enters the model matrix as one
// unpenalised column (no centring). It stores nothing: the column comes from
// the additive predictor's cols_used.
struct LinearPredictor {
  bool operator==(const LinearPredictor&) const = default;
};

// Thin-plate regression spline of two columns (a, b) (basis/tp_spline.hpp):
// raw basis row [1, a, b, kernel values to the points * radial], times the
// centring. The term reads two columns, a then b.
struct TpPredictor {
  Matrix points;    // u x 2: the distinct training points, or the seeded subset, the basis is built on
  Matrix radial;    // u x (k - 3): kernel row to the points -> kernel basis functions
  Matrix centring;  // k x w, w <= k - 1: the sum-to-zero transform (and any side constraints)
  bool operator==(const TpPredictor&) const = default;
};

struct Predictor;

// A smooth multiplied by a second column z (its "by" variable). With no
// levels, one smooth and the block is smooth(x) * z (a varying coefficient;
// a random-effect smooth of a group column gives random slopes of z). With
// levels, a factor by: one smooth per level, and the block of level l is
// smooth_l(x) where z equals level l and zero elsewhere. The term reads two
// columns, x then z.
struct ByPredictor {
  Vector levels;                  // ascending, bitwise distinct; empty for a numeric by
  std::vector<Predictor> smooths;  // Cr, Cc or Re; one, or one per level
  bool operator==(const ByPredictor&) const;
};

struct AdditivePredictor {
  std::vector<Predictor> term_predictors;  // Cr, Re, CrStable, Tensor or Linear, term order
  std::vector<std::vector<std::size_t>> cols_used;
  std::vector<std::pair<std::size_t, std::size_t>> term_col_ranges;  // (first, last_exclusive)
  bool operator==(const AdditivePredictor&) const;
};

// Tagged union, variants in this order: Cr, Re, CrStable, Additive, Tensor, Linear, Cc, By, Tp.
struct Predictor {
  using Variant = std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor, TensorPredictor,
                               LinearPredictor, CcPredictor, ByPredictor, TpPredictor>;
  Variant value;

  Predictor() = default;
  template <class T>
  Predictor(T v) : value(std::move(v)) {}  // NOLINT: implicit from each record
  bool operator==(const Predictor& other) const { return value == other.value; }
};

inline bool ByPredictor::operator==(const ByPredictor& o) const {
  return levels == o.levels && smooths == o.smooths;
}

inline bool AdditivePredictor::operator==(const AdditivePredictor& o) const {
  return term_predictors == o.term_predictors && cols_used == o.cols_used && term_col_ranges == o.term_col_ranges;
}

// Model matrix (n x p, column 0 all 1.0) at x (n x d, any strides).
// Evaluated at the training x it reproduces the fitted model matrix exactly.
Result<Matrix> evaluate_predictor(const Predictor& predictor, const MatrixView& x);

}  // namespace zelvo
