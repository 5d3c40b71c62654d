/*
 * Builds LinalgFailure and ZelvoError values through named factories that set only the fields
 * their kind uses, zeroing the rest, and renders each as user-visible text with the shared number
 * formatters.
 */
#include "numerics/error.hpp"

#include "numerics/format.hpp"

namespace zelvo {

// Only the shape is kept; the return code stays 0.
LinalgFailure LinalgFailure::not_square(std::int32_t rows, std::int32_t cols) {
  return LinalgFailure(Kind::NotSquare, rows, cols, 0);
}
// Takes LAPACK's negative info, e.g. -4 for the fourth argument.
LinalgFailure LinalgFailure::lapack_invalid_value(std::int32_t return_code) {
  return LinalgFailure(Kind::LapackInvalidValue, 0, 0, return_code);
}
LinalgFailure LinalgFailure::lapack_computational_failure(std::int32_t return_code) {
  return LinalgFailure(Kind::LapackComputationalFailure, 0, 0, return_code);
}
LinalgFailure LinalgFailure::invalid_shape() { return LinalgFailure(Kind::InvalidShape, 0, 0, 0); }

std::string LinalgFailure::text() const {
  switch (kind_) {
    case Kind::NotSquare:
      return "Not square: rows(" + format_number(rows_) + ") != cols(" + format_number(cols_) + ")";
    // Widening to int64 before negating avoids overflow for the most negative int32; a return code
    // of -4 reads "Invalid value for LAPACK subroutine 4-th argument".
    case Kind::LapackInvalidValue:
      // LAPACK reports the offending argument as -info.
      return "Invalid value for LAPACK subroutine " + format_number(-static_cast<std::int64_t>(return_code_)) +
             "-th argument";
    case Kind::LapackComputationalFailure:
      return "Computational failure in LAPACK subroutine: return_code = " + format_number(return_code_);
    case Kind::InvalidShape:
      return "Invalid shape";
  }
  // Reached only for a value outside the enum; it falls back to the InvalidShape text.
  return "Invalid shape";
}

ZelvoError ZelvoError::invalid_parameter(std::string message) {
  return ZelvoError(Kind::InvalidParameter, std::move(message), 0, 0.0);
}
ZelvoError ZelvoError::singular_system(std::string message) {
  return ZelvoError(Kind::SingularSystem, std::move(message), 0, 0.0);
}
// No message: display builds the text from iters and grad_norm.
ZelvoError ZelvoError::not_converged(std::uint64_t iters, double grad_norm) {
  return ZelvoError(Kind::NotConverged, std::string(), iters, grad_norm);
}
ZelvoError ZelvoError::linalg(std::string message) { return ZelvoError(Kind::Linalg, std::move(message), 0, 0.0); }
ZelvoError ZelvoError::cancelled() { return ZelvoError(Kind::Cancelled, std::string(), 0, 0.0); }
ZelvoError ZelvoError::non_finite_result(std::string message) {
  return ZelvoError(Kind::NonFiniteResult, std::move(message), 0, 0.0);
}

std::string ZelvoError::display() const {
  switch (kind_) {
    case Kind::InvalidParameter: return "invalid parameter: " + message_;
    case Kind::SingularSystem: return "singular system: " + message_;
    case Kind::NotConverged:
      // For example, 200 iterations with a grad norm of 1.5e-7 read "solver did not converge after
      // 200 iterations (last grad norm = 1.500e-7)".
      return "solver did not converge after " + format_number(iters_) + " iterations (last grad norm = " +
             format_scientific3(grad_norm_) + ")";
    case Kind::Linalg: return "linalg failure: " + message_;
    case Kind::Cancelled: return "computation cancelled";
    case Kind::NonFiniteResult: return "non-finite result: " + message_;
  }
  // Reached only for a kind outside the enum; the bare message is returned.
  return message_;
}

}  // namespace zelvo
