// InnerFit: the result of one inner solve at fixed smoothing parameters,
// shared by PIRLS and the closed-form Gaussian fit.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "numerics/matrix.hpp"

namespace zelvo {

// Observed-information correction reported by the InverseGaussian PIRLS
// instance and used by the REML gradient, one component per smoothing
// parameter: d log|H| / d rho_k = penalty_traces[k] + sum_i a_i b_i c_ki.
struct ObservedInfo {
  Vector weight_derivative;            // a_i = dW^B_i / d eta_i
  Vector leverage;                     // b_i = x_i' M x_i
  std::vector<Vector> eta_derivatives;  // c_k = X d_k, d_k = -M (lambda_k S_k beta) = d beta / d rho_k
  Vector penalty_traces;               // tr(M lambda_k S_k)
};

// Where an inner fit starts instead of the family's own start: the
// converged coefficients of a fit at nearby smoothing parameters and their
// eta = X beta + offset (so the first pass needs no product with X). The
// referenced vectors belong to the caller and outlive the fit.
// What a pass over the rows at a fit's final eta computed: X'WX and X'W(z - o)
// at its working weights and the weighted deviance, with the finiteness flag.
struct PassAtEta {
  Matrix gram;
  Vector cross;
  double deviance = 0.0;
  bool finite = true;
};

struct WarmStart {
  const Vector& beta;
  const Vector& eta;
  // The pass at eta, when the fit that made it was of the same family and
  // data (only the smoothing parameters differ, which no per-row quantity
  // reads): the first pass of the warm fit would compute it again, bit for bit.
  const PassAtEta* pass = nullptr;
};

struct InnerFit {
  std::optional<double> log_det_hessian;
  Vector beta;
  Vector eta;
  Vector mu;
  // The working weights and responses of the last solve, from the solvers
  // that keep them; PIRLS keeps only their X'WX in working_gram (n-vectors
  // per fit add up when several fits run at once on large data).
  Vector working_weights;
  Vector working_response;
  std::optional<Matrix> working_gram;  // X' diag(W) X at those weights, when kept
  Matrix hessian_chol;  // lower Cholesky factor of X'WX + S_lambda, no ridge
  double deviance = 0;
  double working_rss = 0;  // sum W (z - eta)^2, from the solvers that keep W and z
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t iterations = 0;
  std::optional<ObservedInfo> observed_info;
  // PIRLS: the pass at the final eta, when its last accepted step made one.
  std::optional<PassAtEta> final_pass;
  bool converged = false;
};

}  // namespace zelvo
