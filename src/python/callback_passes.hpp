// CallbackPasses: the data passes of a fit whose rows live outside this
// process's model matrix (blocks read from disk, partitions on a Dask
// cluster). The row work is done by a Python object with the methods
//   linear_predictor(beta) -> eta (n; X beta + offset)
//   weighted_gram(w, z) -> (X' diag(w) X, X' diag(w) z or None when z is None)
//   gaussian_statistics() -> (X'WX, X'W(y - o), (y - o)'W(y - o))
//   row_products(M, D) -> (x_i' M x_i for every row (n), (X D)' (k x n))
// and the per-row work of the family (the solver's kernel) runs here.
//
// The fit runs with the interpreter lock released, possibly on several pool
// threads; every call into Python takes the lock and one mutex, so the
// handler sees one call at a time. The pass interface has no error path:
// the first Python exception is kept, every later pass returns NaN without
// calling Python (which ends the fit quickly), and the caller must ask
// failed() after the fit and re-raise the kept exception instead of
// returning the fit.
#pragma once

#include <Python.h>

#include <mutex>
#include <optional>
#include <vector>

#include "inner/data_passes.hpp"
#include "numerics/matrix.hpp"

namespace zelvo::python {

class CallbackPasses final : public DataPasses {
 public:
  // handler is borrowed and must outlive this object, as must the views
  // (y, prior weights and offset of the fit, n rows each).
  CallbackPasses(PyObject* handler, std::size_t num_coefs, VectorView y, std::optional<VectorView> weights,
                 std::optional<VectorView> offset);
  ~CallbackPasses() override;

  std::size_t num_rows() const override { return y_.size; }
  std::size_t num_coefs() const override { return num_coefs_; }
  GaussianStatistics gaussian_statistics() const override;
  double residual_pass(const Vector& beta, Vector* eta, Vector* cross) const override;
  void linear_predictor(const Vector& beta, Vector& eta) const override;
  Matrix weighted_gram(const Vector& w, const Vector* z, Vector* cross) const override;
  void row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const override;
  void pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram, PirlsPassState& state) const override;

  // With the interpreter lock held, after the fit: true when a pass failed;
  // then restore_error() sets the kept exception as the current one.
  bool failed() const;
  void restore_error() const;

 private:
  double weight(std::size_t i) const { return weights_ ? (*weights_)[i] : 1.0; }
  double offset(std::size_t i) const { return offset_ ? (*offset_)[i] : 0.0; }
  // Calls handler.method(*args) (args a new tuple reference, stolen) and
  // returns its result, or null with the error kept. Lock held by the caller.
  PyObject* call(const char* method, PyObject* args) const;
  bool keep_error() const;

  PyObject* handler_;
  std::size_t num_coefs_;
  VectorView y_;
  std::optional<VectorView> weights_, offset_;
  mutable std::mutex mutex_;
  mutable PyObject* error_type_ = nullptr;
  mutable PyObject* error_value_ = nullptr;
  mutable PyObject* error_traceback_ = nullptr;
};

}  // namespace zelvo::python
