// FittedGam: the result record of every fit. Immutable after assembly; read by
// prediction, persistence and the Python class.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "design/predictor.hpp"
#include "family/link.hpp"
#include "fit/level_covariance.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// How a fit ended, beside converged: Ok for an ordinary fit; ExactFit when
// the model reproduces y exactly and the fit is the unpenalised limit with
// scale 0 (fit/exact_fit.hpp). Set by the fit drivers and read by the caller
// to tell the user; it is not part of the saved model.
enum class FitStatus { Ok, ExactFit };

struct FittedGam {
  Vector beta;                 // p
  Vector rho;                  // m, log smoothing parameters in penalty order
  Vector lambda;               // m, exp(rho)
  double scale = 1.0;
  double edf_total = 0.0;
  Vector edf_per_term;         // m
  std::uint64_t n = 0;
  std::uint64_t n_iters = 0;
  bool converged = false;
  double reml_value = 0.0;
  Predictor predictor;
  Matrix vcov;                 // p x p, scale * A^{-1}; empty when level_vcov holds it
  LinkKind link_kind = LinkKind::Identity;
  Vector shape_params;         // empty for the seven standard families
  // The predictors of linear predictors 2 ... K of a family with several
  // (family/multi_family.hpp); empty for one. beta and vcov are then joint,
  // the blocks in predictor order, each as wide as its predictor's matrix.
  std::vector<Predictor> extra_predictors;
  FitStatus status = FitStatus::Ok;
  // The covariance of a model whose random-effect block is too wide to hold
  // vcov densely (saved as the optional frame member "level_vcov").
  std::optional<LevelCovariance> level_vcov;
};

}  // namespace zelvo
