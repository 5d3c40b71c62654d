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

enum class MarginBasis { Cr };

struct TensorPredictor {
  std::size_t col_a = 0;
  std::size_t col_b = 0;
  MarginBasis bs_a = MarginBasis::Cr;
  MarginBasis bs_b = MarginBasis::Cr;
  Vector knots_a;   // k_a
  Vector knots_b;   // k_b
  Matrix xp_a;      // k_a x k_a
  Matrix xp_b;      // k_b x k_b
  Matrix centring;  // (k_a k_b) x (k_a k_b - 1)
  bool operator==(const TensorPredictor&) const = default;
};

// A parametric term: the input column itself enters the model matrix as one
// unpenalised column (no centring). It stores nothing: the column comes from
// the additive predictor's cols_used.
struct LinearPredictor {
  bool operator==(const LinearPredictor&) const = default;
};

struct Predictor;

struct AdditivePredictor {
  std::vector<Predictor> term_predictors;  // Cr, Re, CrStable, Tensor or Linear, term order
  std::vector<std::vector<std::size_t>> cols_used;
  std::vector<std::pair<std::size_t, std::size_t>> term_col_ranges;  // (first, last_exclusive)
  bool operator==(const AdditivePredictor&) const;
};

// Tagged union, variants in this order: Cr, Re, CrStable, Additive, Tensor, Linear.
struct Predictor {
  using Variant =
      std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor, TensorPredictor, LinearPredictor>;
  Variant value;

  Predictor() = default;
  template <class T>
  Predictor(T v) : value(std::move(v)) {}  // NOLINT: implicit from each record
  bool operator==(const Predictor& other) const { return value == other.value; }
};

inline bool AdditivePredictor::operator==(const AdditivePredictor& o) const {
  return term_predictors == o.term_predictors && cols_used == o.cols_used && term_col_ranges == o.term_col_ranges;
}

// Model matrix (n x p, column 0 all 1.0) at x (n x d, any strides).
// Evaluated at the training x it reproduces the fitted model matrix exactly.
Result<Matrix> evaluate_predictor(const Predictor& predictor, const MatrixView& x);

}  // namespace zelvo
