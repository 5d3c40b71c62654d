// The one error type of the core, and the failure kind of the LAPACK-backed
// operations. Every fallible operation returns its value or a ZelvoError.
#pragma once

#include <cstdint>
#include <string>

namespace zelvo {

// Why a dense linear-algebra operation failed. Its text is embedded in
// ZelvoError messages by the callers that wrap it.
class LinalgFailure {
 public:
  enum class Kind { NotSquare, LapackInvalidValue, LapackComputationalFailure, InvalidShape };

  static LinalgFailure not_square(std::int32_t rows, std::int32_t cols);
  static LinalgFailure lapack_invalid_value(std::int32_t return_code);
  static LinalgFailure lapack_computational_failure(std::int32_t return_code);
  static LinalgFailure invalid_shape();

  Kind kind() const { return kind_; }
  std::int32_t rows() const { return rows_; }
  std::int32_t cols() const { return cols_; }
  std::int32_t return_code() const { return return_code_; }

  // "Not square: rows(2) != cols(3)", "Invalid value for LAPACK subroutine 4-th argument", ...
  std::string text() const;

 private:
  LinalgFailure(Kind kind, std::int32_t rows, std::int32_t cols, std::int32_t code)
      : kind_(kind), rows_(rows), cols_(cols), return_code_(code) {}
  Kind kind_;
  std::int32_t rows_ = 0;
  std::int32_t cols_ = 0;
  std::int32_t return_code_ = 0;
};

class ZelvoError {
 public:
  // Cancelled: the caller asked the computation to stop (numerics/cancel.hpp);
  // it carries no message of its own.
  // NonFiniteResult: a fit ran to its end but its coefficients, effective
  // degrees of freedom or scale are not finite numbers; it is refused rather
  // than returned.
  enum class Kind { InvalidParameter, SingularSystem, NotConverged, Linalg, Cancelled, NonFiniteResult };

  static ZelvoError invalid_parameter(std::string message);
  static ZelvoError singular_system(std::string message);
  static ZelvoError not_converged(std::uint64_t iters, double grad_norm);
  static ZelvoError linalg(std::string message);
  static ZelvoError cancelled();
  static ZelvoError non_finite_result(std::string message);

  Kind kind() const { return kind_; }
  // The bare message (empty for NotConverged and Cancelled).
  const std::string& message() const { return message_; }
  std::uint64_t iters() const { return iters_; }
  double grad_norm() const { return grad_norm_; }

  // "invalid parameter: ...", "singular system: ...", "solver did not converge after ...",
  // "linalg failure: ...", "computation cancelled", "non-finite result: ...".
  std::string display() const;

 private:
  ZelvoError(Kind kind, std::string message, std::uint64_t iters, double grad_norm)
      : kind_(kind), message_(std::move(message)), iters_(iters), grad_norm_(grad_norm) {}
  Kind kind_;
  std::string message_;
  std::uint64_t iters_ = 0;
  double grad_norm_ = 0.0;
};

}  // namespace zelvo
