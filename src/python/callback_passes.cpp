#include "python/callback_passes.hpp"

#include <limits>
#include <utility>

#include "numerics/cancel.hpp"
#include "python/numpy_bridge.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kFn = "data passes";

#if defined(PYPY_VERSION)
// On PyPy the passes run on the thread that called the fit, which holds the
// interpreter lock throughout (see _fit_passes).
class GilScope {
 public:
  GilScope() = default;
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  // The handler's Python code may call back into the core (a block's
  // products): those checks read the fit's flag but never run the signal
  // handlers from inside the handler.
  CancellationWorker quiet_{current_cancellation_scope()};
};
#else
// The interpreter lock for one scope, from any thread.
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
  // The handler's Python code may call back into the core (a block's
  // products) with the lock held: a check there that polled would take
  // the lock it already holds. Those checks read the fit's flag only.
  CancellationWorker quiet_{current_cancellation_scope()};
};
#endif

bool copy_vector(PyObject* object, const char* name, std::size_t size, Vector& out) {
  VectorArg arg;
  if (!convert_vector(object, kFn, name, arg)) return false;
  if (arg.view.size != size) {
    PyErr_Format(PyExc_ValueError, "%s: %s has %zu entries, expected %zu", kFn, name, arg.view.size, size);
    return false;
  }
  out = arg.view.to_vector();
  return true;
}

bool copy_matrix(PyObject* object, const char* name, std::size_t size, Matrix& out) {
  MatrixArg arg;
  if (!convert_matrix(object, kFn, name, arg)) return false;
  if (arg.view.rows != size || arg.view.cols != size) {
    PyErr_Format(PyExc_ValueError, "%s: %s must be %zu x %zu", kFn, name, size, size);
    return false;
  }
  out = Matrix(size, size);
  for (std::size_t r = 0; r < size; ++r)
    for (std::size_t c = 0; c < size; ++c) out(r, c) = arg.view(r, c);
  return true;
}

void fill_nan(Vector& v, std::size_t size) { v.assign(size, kNaN); }

}  // namespace

CallbackPasses::CallbackPasses(PyObject* handler, std::size_t num_coefs, VectorView y,
                               std::optional<VectorView> weights, std::optional<VectorView> offset)
    : handler_(handler), num_coefs_(num_coefs), y_(y), weights_(weights), offset_(offset) {}

CallbackPasses::~CallbackPasses() {
  if (error_type_ == nullptr && error_value_ == nullptr && error_traceback_ == nullptr) return;
  GilScope gil;
  Py_XDECREF(error_type_);
  Py_XDECREF(error_value_);
  Py_XDECREF(error_traceback_);
}

bool CallbackPasses::keep_error() const {
  if (error_type_ == nullptr) {
    // The fit cannot succeed any more: stop it at its next check rather
    // than run its remaining iterations on NaN sums.
    if (CancellationScope* scope = current_cancellation_scope()) scope->cancel();
    PyErr_Fetch(&error_type_, &error_value_, &error_traceback_);
    if (error_type_ == nullptr) {  // a null result without an exception set
      error_type_ = PyExc_RuntimeError;
      Py_INCREF(error_type_);
      error_value_ = PyUnicode_FromString("a data pass returned no result");
    }
  } else {
    PyErr_Clear();
  }
  return false;
}

PyObject* CallbackPasses::call(const char* method, PyObject* args) const {
  PyRef owned_args = PyRef::steal(args);
  if (error_type_ != nullptr) return nullptr;
  if (!owned_args) return keep_error(), nullptr;
  PyRef function = PyRef::steal(PyObject_GetAttrString(handler_, method));
  if (!function) return keep_error(), nullptr;
  PyObject* result = PyObject_CallObject(function.get(), owned_args.get());
  if (result == nullptr) keep_error();
  return result;
}

bool CallbackPasses::failed() const { return error_type_ != nullptr; }

void CallbackPasses::restore_error() const {
  PyErr_Restore(error_type_, error_value_, error_traceback_);
  error_type_ = error_value_ = error_traceback_ = nullptr;
}

void CallbackPasses::linear_predictor(const Vector& beta, Vector& eta) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  GilScope gil;
  PyRef result = PyRef::steal(call("linear_predictor", Py_BuildValue("(N)", new_array(beta))));
  if (!result || !copy_vector(result.get(), "linear_predictor()", num_rows(), eta)) {
    if (result) keep_error();
    fill_nan(eta, num_rows());
  }
}

Matrix CallbackPasses::weighted_gram(const Vector& w, const Vector* z, Vector* cross) const {
  // The callers' z is on the eta scale; X' diag(w) explains z - offset.
  std::optional<Vector> target;
  if (z != nullptr) {
    target = *z;
    for (std::size_t i = 0; i < target->size(); ++i) (*target)[i] -= offset(i);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  GilScope gil;
  PyObject* z_object = target ? new_array(*target) : (Py_INCREF(Py_None), Py_None);
  PyRef result = PyRef::steal(call("weighted_gram", Py_BuildValue("(NN)", new_array(w), z_object)));
  Matrix gram;
  bool ok = result && PyTuple_Check(result.get()) && PyTuple_Size(result.get()) == 2;
  if (result && !ok) PyErr_SetString(PyExc_TypeError, "data passes: weighted_gram() must return a pair");
  ok = ok && copy_matrix(PyTuple_GetItem(result.get(), 0), "weighted_gram() gram", num_coefs_, gram);
  if (ok && cross != nullptr) {
    ok = copy_vector(PyTuple_GetItem(result.get(), 1), "weighted_gram() cross", num_coefs_, *cross);
  }
  if (!ok) {
    if (result) keep_error();
    gram = Matrix(num_coefs_, num_coefs_, kNaN);
    if (cross != nullptr) fill_nan(*cross, num_coefs_);
  }
  return gram;
}

GaussianStatistics CallbackPasses::gaussian_statistics() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  GilScope gil;
  PyRef result = PyRef::steal(call("gaussian_statistics", PyTuple_New(0)));
  GaussianStatistics stats;
  bool ok = result && PyTuple_Check(result.get()) && PyTuple_Size(result.get()) == 3;
  if (result && !ok) PyErr_SetString(PyExc_TypeError, "data passes: gaussian_statistics() must return a triple");
  ok = ok && copy_matrix(PyTuple_GetItem(result.get(), 0), "gram", num_coefs_, stats.gram) &&
       copy_vector(PyTuple_GetItem(result.get(), 1), "cross", num_coefs_, stats.cross);
  if (ok) {
    stats.response_ss = PyFloat_AsDouble(PyTuple_GetItem(result.get(), 2));
    ok = !(stats.response_ss == -1.0 && PyErr_Occurred());
  }
  if (!ok) {
    if (result) keep_error();
    stats.gram = Matrix(num_coefs_, num_coefs_, kNaN);
    fill_nan(stats.cross, num_coefs_);
    stats.response_ss = kNaN;
  }
  return stats;
}

void CallbackPasses::row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const {
  const std::size_t n = num_rows(), k = d.cols();
  const std::lock_guard<std::mutex> lock(mutex_);
  GilScope gil;
  PyRef result = PyRef::steal(call("row_products", Py_BuildValue("(NN)", new_array(m), new_array(d))));
  bool ok = result && PyTuple_Check(result.get()) && PyTuple_Size(result.get()) == 2;
  if (result && !ok) PyErr_SetString(PyExc_TypeError, "data passes: row_products() must return a pair");
  ok = ok && copy_vector(PyTuple_GetItem(result.get(), 0), "row_products() quad", n, quad);
  MatrixArg lin_arg;
  ok = ok && convert_matrix(PyTuple_GetItem(result.get(), 1), kFn, "row_products() lin", lin_arg);
  if (ok && (lin_arg.view.rows != k || lin_arg.view.cols != n)) {
    PyErr_Format(PyExc_ValueError, "%s: row_products() lin must be %zu x %zu", kFn, k, n);
    ok = false;
  }
  lin.assign(k, Vector(n, ok ? 0.0 : kNaN));
  if (!ok) {
    if (result) keep_error();
    fill_nan(quad, n);
    return;
  }
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t i = 0; i < n; ++i) lin[c][i] = lin_arg.view(c, i);
}

double CallbackPasses::residual_pass(const Vector& beta, Vector* eta_out, Vector* cross) const {
  Vector eta;
  linear_predictor(beta, eta);
  const std::size_t n = num_rows();
  Vector r(n), w(n);
  double rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = y_[i] - eta[i];  // eta holds the offset: r = y - o - X beta
    w[i] = weight(i);
    rss += w[i] * r[i] * r[i];
  }
  if (cross != nullptr) {
    // weighted_gram subtracts the offset from its z; hand it r + o.
    for (std::size_t i = 0; i < n; ++i) r[i] += offset(i);
    weighted_gram(w, &r, cross);
  }
  if (eta_out != nullptr) *eta_out = std::move(eta);
  return rss;
}

void CallbackPasses::pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram,
                                PirlsPassState& state) const {
  const std::size_t n = num_rows();
  if (beta != nullptr) linear_predictor(*beta, state.eta);
  // The handler takes whole vectors: without keep_rows they are this
  // pass's own.
  Vector local_mu, local_w, local_z;
  Vector& mu = state.keep_rows ? state.mu : local_mu;
  Vector& w = state.keep_rows ? state.w : local_w;
  Vector& z = state.keep_rows ? state.z : local_z;
  mu.resize(n);
  if (with_gram) {
    w.resize(n);
    z.resize(n);
  }
  state.totals = RowTotals{};
  kernel.evaluate(0, n, state.eta.data(), mu.data(), with_gram ? w.data() : nullptr, with_gram ? z.data() : nullptr,
                  state.totals);
  if (with_gram) state.gram = weighted_gram(w, &z, &state.cross);
}

}  // namespace zelvo::python
