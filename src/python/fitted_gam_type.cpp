// The FittedGam class. Each instance owns one heap-allocated FittedGam record
// that nothing changes after construction; every attribute access and method
// result is a new Python object built from it. Predictions and
// (de)serialisation of large inputs run without the interpreter lock
// (python/released.hpp): the record is immutable and its instance is held by
// the caller for the call.
#include "python/fitted_gam_type.hpp"

#include <memory>
#include <variant>
#include <string>
#include <utility>

#include "fit/fit_outcome.hpp"
#include "fit/persistence.hpp"
#include "fit/predict.hpp"
#include "numerics/format.hpp"
#include "python/convert.hpp"
#include "python/docstrings.hpp"
#include "python/family_docs.hpp"
#include "python/errors.hpp"
#include "python/memory_pressure.hpp"
#include "python/numpy_bridge.hpp"
#include "python/released.hpp"

namespace zelvo::python {
namespace {

// The instance layout: the Python header followed by the record pointer that dealloc deletes.
struct FittedGamObject {
  PyObject_HEAD
  FittedGam* record;  // owned; never null for a constructed instance
};

// Only the header is set here. ready_fitted_gam_type fills the remaining slots and must run before
// any instance is made.
PyTypeObject fitted_gam_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Default confidence level of predict_ci and predict_diff.
constexpr double kDefaultLevel = 0.95;

// These estimates count only the doubles' payload, not container overhead.
std::size_t bytes_of(const Vector& v) { return v.size() * sizeof(double); }
std::size_t bytes_of(const Matrix& m) { return m.size() * sizeof(double); }

// Sums the arrays of whichever alternative the predictor holds. std::visit needs an overload for
// every alternative of the variant. By and Additive predictors recurse and add sizeof(Predictor)
// per child, and Linear holds no arrays, so it counts 0.
std::size_t bytes_of(const Predictor& predictor) {
  struct Visitor {
    std::size_t operator()(const CrPredictor& p) const { return bytes_of(p.knots) + bytes_of(p.centring); }
    std::size_t operator()(const RePredictor& p) const { return bytes_of(p.levels); }
    std::size_t operator()(const CrStablePredictor& p) const {
      return bytes_of(p.knots) + bytes_of(p.centring) + bytes_of(p.reparam_v);
    }
    std::size_t operator()(const TensorPredictor& p) const {
      return bytes_of(p.knots_a) + bytes_of(p.knots_b) + bytes_of(p.xp_a) + bytes_of(p.xp_b) + bytes_of(p.centring) +
             bytes_of(p.knots_c) + bytes_of(p.xp_c);
    }
    std::size_t operator()(const LinearPredictor&) const { return 0; }
    std::size_t operator()(const CcPredictor& p) const { return bytes_of(p.knots) + bytes_of(p.centring); }
    std::size_t operator()(const TpPredictor& p) const {
      return bytes_of(p.points) + bytes_of(p.radial) + bytes_of(p.centring);
    }
    std::size_t operator()(const ByPredictor& p) const {
      std::size_t total = bytes_of(p.levels);
      for (const Predictor& smooth : p.smooths) total += sizeof(Predictor) + bytes_of(smooth);
      return total;
    }
    std::size_t operator()(const AdditivePredictor& p) const {
      std::size_t total = 0;
      for (const Predictor& term : p.term_predictors) total += sizeof(Predictor) + bytes_of(term);
      for (const auto& cols : p.cols_used) total += cols.size() * sizeof(std::size_t);
      // Each (first, end) range counts as two size_t.
      return total + p.term_col_ranges.size() * 2 * sizeof(std::size_t);
    }
  };
  return std::visit(Visitor{}, predictor.value);
}

// An estimate of the heap memory one record holds, for the collector hint.
std::size_t bytes_of(const FittedGam& r) {
  // Extra predictors are counted like nested ones. The three level_vcov arrays are added only when
  // level_vcov is present.
  std::size_t extra = 0;
  for (const Predictor& p : r.extra_predictors) extra += sizeof(Predictor) + bytes_of(p);
  return sizeof(FittedGam) + bytes_of(r.beta) + bytes_of(r.rho) + bytes_of(r.lambda) + bytes_of(r.edf_per_term) +
         bytes_of(r.vcov) + bytes_of(r.shape_params) + bytes_of(r.predictor) + extra +
         (r.level_vcov ? bytes_of(r.level_vcov->level_variance) + bytes_of(r.level_vcov->level_part) +
                             bytes_of(r.level_vcov->dense_block)
                       : 0);
}

// No type check is made. self must be a FittedGamObject, which holds for the getters and methods
// registered on this type.
const FittedGam& record_of(PyObject* self) { return *reinterpret_cast<FittedGamObject*>(self)->record; }

// Whether a prediction over `rows` rows is large enough to run without the
// lock; its work grows like rows times coefficients.
bool worth_releasing(const FittedGam& fit, std::size_t rows) {
  // An empty beta counts as one coefficient, which avoids dividing by zero. With 200 coefficients,
  // the threshold is kReleaseLockFromWork / 200 rows, rounded down by integer division.
  const std::size_t p = fit.beta.empty() ? 1 : fit.beta.size();
  return rows >= kReleaseLockFromWork / p;
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---- attributes ----

template <Vector FittedGam::*Field>
PyObject* get_vector(PyObject* self, void*) {
  // Vector getters go through guarded, so a C++ exception while building the array becomes a
  // Python exception.
  return guarded([&] { return new_array(record_of(self).*Field); });
}

template <double FittedGam::*Field>
PyObject* get_double(PyObject* self, void*) {
  // Scalar getters call the C API constructor directly, without guarded; null on failure.
  return PyFloat_FromDouble(record_of(self).*Field);
}

template <std::uint64_t FittedGam::*Field>
PyObject* get_count(PyObject* self, void*) {
  // The 64-bit count becomes a Python int without narrowing.
  return PyLong_FromUnsignedLongLong(record_of(self).*Field);
}

PyObject* get_converged(PyObject* self, void*) { return PyBool_FromLong(record_of(self).converged ? 1 : 0); }

// Derived from the record on every access rather than stored in it.
PyObject* get_num_predictors(PyObject* self, void*) {
  return PyLong_FromSize_t(num_linear_predictors(record_of(self)));
}

// Every entry is read-only (null setter), and several have no docstring. shape_params's doc comes
// from the registry-filled docstring when this array is initialised. The all-null entry ends the
// table.
PyGetSetDef fitted_gam_getset[] = {
    {"beta", get_vector<&FittedGam::beta>, nullptr, nullptr, nullptr},
    {"rho", get_vector<&FittedGam::rho>, nullptr, doc::k_rho, nullptr},
    {"lambda", get_vector<&FittedGam::lambda>, nullptr, doc::k_lambda, nullptr},
    {"edf_per_term", get_vector<&FittedGam::edf_per_term>, nullptr, doc::k_edf_per_term, nullptr},
    {"scale", get_double<&FittedGam::scale>, nullptr, nullptr, nullptr},
    {"edf_total", get_double<&FittedGam::edf_total>, nullptr, nullptr, nullptr},
    {"n", get_count<&FittedGam::n>, nullptr, nullptr, nullptr},
    {"n_iters", get_count<&FittedGam::n_iters>, nullptr, nullptr, nullptr},
    {"converged", get_converged, nullptr, nullptr, nullptr},
    {"reml_value", get_double<&FittedGam::reml_value>, nullptr, nullptr, nullptr},
    {"shape_params", get_vector<&FittedGam::shape_params>, nullptr, shape_params_docstring(), nullptr},
    {"num_predictors", get_num_predictors, nullptr, doc::k_num_predictors, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods ----

template <class T>
PyObject* array_or_raise(Result<T>&& result) {
  // Null with the mapped exception on a core error, otherwise a new array from the value.
  if (!result.ok()) return raise_error(result.error());
  return new_array(result.value());
}

PyObject* interval_tuple(const IntervalResult& interval) {
  // Each array is owned by a PyRef, so an early return drops those already built.
  PyRef mean = PyRef::steal(new_array(interval.mean));
  if (!mean) return nullptr;
  PyRef lo = PyRef::steal(new_array(interval.lo));
  if (!lo) return nullptr;
  PyRef hi = PyRef::steal(new_array(interval.hi));
  if (!hi) return nullptr;
  // After PyTuple_Pack adds its references, the PyRefs drop theirs, leaving the tuple as sole
  // owner.
  return PyTuple_Pack(3, mean.get(), lo.get(), hi.get());  // adds its own references
}

PyObject* method_vcov(PyObject* self, PyObject*) {
  // The covariance matrix is computed from the record on each call.
  return guarded([&] { return new_array(vcov(record_of(self))); });
}

// A list of (first, end) column pairs. New reference.
PyObject* ranges_list(const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // "n" converts Py_ssize_t, so both bounds become Python ints.
    PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(ranges[i].first),
                                   static_cast<Py_ssize_t>(ranges[i].second));
    if (pair == nullptr) return nullptr;
    // On failure, pair is released and the partly filled list is dropped by its PyRef.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
  }
  return list.release();
}

PyObject* method_term_col_ranges(PyObject* self, PyObject*) {
  return guarded([&] { return ranges_list(term_col_ranges(record_of(self))); });
}

// evaluate_lpmatrix takes x_new alone.
PyObject* method_evaluate_lpmatrix(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // x_new is the only accepted argument, positional or by keyword.
    static char* keywords[] = {const_cast<char*>("x_new"), nullptr};
    PyObject* x_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:evaluate_lpmatrix", keywords, &x_object)) return nullptr;
    MatrixArg x_new;
    if (!convert_matrix(x_object, "evaluate_lpmatrix", "x_new", x_new)) return nullptr;
    const FittedGam& fit = record_of(self);
    // The row count decides whether the lock is released. The callable reads only the immutable
    // record and the converted view, which stays alive in x_new until this lambda returns.
    return array_or_raise(run_released(worth_releasing(fit, x_new.view.rows),
                                       [&] { return evaluate_lpmatrix(fit, x_new.view); }));
  });
}

// The linear predictors of a family with several: predictor_lpmatrix(x_new,
// predictor), predictor_coef_ranges(), predictor_term_col_ranges(predictor).
PyObject* method_predictor_lpmatrix(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("x_new"), const_cast<char*>("predictor"), nullptr};
    PyObject* x_object = nullptr;
    PyObject* k_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:predictor_lpmatrix", keywords, &x_object, &k_object)) {
      return nullptr;
    }
    // The predictor index is converted before x_new, so a bad index is reported first. This call
    // always runs with the lock held, whatever its size.
    std::uint64_t k = 0;
    MatrixArg x_new;
    if (!convert_unsigned(k_object, "predictor_lpmatrix", "predictor", k) ||
        !convert_matrix(x_object, "predictor_lpmatrix", "x_new", x_new)) {
      return nullptr;
    }
    const FittedGam& fit = record_of(self);
    // The core's Result carries any failure for index k, and array_or_raise maps it.
    return array_or_raise(evaluate_lpmatrix_of(fit, static_cast<std::size_t>(k), x_new.view));
  });
}

PyObject* method_predictor_coef_ranges(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const FittedGam& fit = record_of(self);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // One range is built per linear predictor, in order. The first failing predictor aborts the
    // loop with its error, and nothing partial is returned.
    for (std::size_t k = 0; k < num_linear_predictors(fit); ++k) {
      auto range = predictor_coef_range(fit, k);
      if (!range.ok()) return raise_error(range.error());
      ranges.push_back(range.value());
    }
    return ranges_list(ranges);
  });
}

PyObject* method_predictor_term_col_ranges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("predictor"), nullptr};
    PyObject* k_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predictor_term_col_ranges", keywords, &k_object)) {
      return nullptr;
    }
    std::uint64_t k = 0;
    if (!convert_unsigned(k_object, "predictor_term_col_ranges", "predictor", k)) return nullptr;
    // The index is passed to the core, and any failure comes back in the Result.
    auto ranges = predictor_term_col_ranges(record_of(self), static_cast<std::size_t>(k));
    if (!ranges.ok()) return raise_error(ranges.error());
    return ranges_list(ranges.value());
  });
}

// predict and predict_response share their parsing: x_new and an optional offset.
template <class Core>
PyObject* call_with_x_new_offset(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                 const char* function, Core core) {
  // The format string comes from the caller so parse errors name the right method, while both
  // methods share the keywords x_new and offset.
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("x_new"), const_cast<char*>("offset"), nullptr};
    PyObject* x_object = nullptr;
    PyObject* offset_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &x_object, &offset_object)) return nullptr;
    MatrixArg x_new;
    VectorArg offset_arg;
    std::optional<VectorView> offset;
    if (!convert_matrix(x_object, function, "x_new", x_new) ||
        !convert_optional_vector(offset_object, function, "offset", offset_arg, offset)) {
      return nullptr;
    }
    const FittedGam& fit = record_of(self);
    return array_or_raise(
        run_released(worth_releasing(fit, x_new.view.rows), [&] { return core(fit, x_new.view, offset); }));
  });
}

PyObject* method_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_x_new_offset(
      self, args, kwargs, "O|O:predict", "predict",
      [](const FittedGam& fit, const MatrixView& x, const std::optional<VectorView>& offset) {
        return predict(fit, x, offset);
      });
}

PyObject* method_predict_response(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_x_new_offset(
      self, args, kwargs, "O|O:predict_response", "predict_response",
      [](const FittedGam& fit, const MatrixView& x, const std::optional<VectorView>& offset) {
        return predict_response(fit, x, offset);
      });
}

PyObject* method_predict_ci(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("x_new"), const_cast<char*>("level"), const_cast<char*>("scale"),
                               const_cast<char*>("offset"), nullptr};
    PyObject* x_object = nullptr;
    PyObject* level_object = nullptr;
    PyObject* scale_object = nullptr;
    PyObject* offset_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:predict_ci", keywords, &x_object, &level_object,
                                     &scale_object, &offset_object)) {
      return nullptr;
    }
    MatrixArg x_new;
    // These defaults hold when level or scale is omitted; each is converted only when given.
    double level = kDefaultLevel;
    std::string_view scale = "response";
    if (!convert_matrix(x_object, "predict_ci", "x_new", x_new)) return nullptr;
    if (level_object != nullptr && !convert_float(level_object, "predict_ci", "level", level)) return nullptr;
    if (scale_object != nullptr && !convert_text(scale_object, "predict_ci", "scale", scale)) return nullptr;
    VectorArg offset_arg;
    std::optional<VectorView> offset;
    if (!convert_optional_vector(offset_object, "predict_ci", "offset", offset_arg, offset)) return nullptr;
    // scale is checked after every argument converts, so a conversion error in offset is reported
    // before an invalid scale value.
    if (scale != "link" && scale != "response") {
      // For example, scale="log" gives a message ending in quoted("log").
      const std::string message = "scale must be 'link' or 'response', got " + quoted(scale);
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    const FittedGam& fit = record_of(self);
    // A std::string copy of scale is made while the lock is still held, and the released call uses
    // only that copy.
    const std::string scale_name(scale);
    auto result = run_released(worth_releasing(fit, x_new.view.rows),
                               [&] { return predict_ci(fit, x_new.view, level, scale_name, offset); });
    if (!result.ok()) return raise_error(result.error());
    return interval_tuple(result.value());
  });
}

PyObject* method_predict_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("x_a"), const_cast<char*>("x_b"), const_cast<char*>("level"),
                               nullptr};
    PyObject* a_object = nullptr;
    PyObject* b_object = nullptr;
    PyObject* level_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:predict_diff", keywords, &a_object, &b_object,
                                     &level_object)) {
      return nullptr;
    }
    MatrixArg x_a;
    MatrixArg x_b;
    double level = kDefaultLevel;
    if (!convert_matrix(a_object, "predict_diff", "x_a", x_a)) return nullptr;
    if (!convert_matrix(b_object, "predict_diff", "x_b", x_b)) return nullptr;
    if (level_object != nullptr && !convert_float(level_object, "predict_diff", "level", level)) return nullptr;
    const FittedGam& fit = record_of(self);
    // The release decision uses the combined row count of x_a and x_b.
    auto result = run_released(worth_releasing(fit, x_a.view.rows + x_b.view.rows),
                               [&] { return predict_diff(fit, x_a.view, x_b.view, level); });
    if (!result.ok()) return raise_error(result.error());
    return interval_tuple(result.value());
  });
}

PyObject* method_serialize(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const FittedGam& fit = record_of(self);
    // Uses the record's byte estimate against the same threshold constant that predictions compare
    // rows with.
    auto frame = run_released(bytes_of(fit) >= kReleaseLockFromWork, [&] { return serialize(fit); });
    if (!frame.ok()) return raise_error(frame.error());
    const auto& bytes = frame.value();
    // The frame's bytes are copied into a new bytes object; the frame itself is freed when this
    // lambda returns.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// Registered with METH_CLASS, so the first argument is the class. It is unused, and the result is
// always a FittedGam.
PyObject* method_deserialize(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("bytes"), nullptr};
    PyObject* bytes_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:deserialize", keywords, &bytes_object)) return nullptr;
    BytesArg frame;
    if (!convert_bytes(bytes_object, "deserialize", "bytes", frame)) return nullptr;
    auto record =
        run_released(frame.size >= kReleaseLockFromWork, [&] { return deserialize(frame.data, frame.size); });
    if (!record.ok()) return raise_error(record.error());
    // wrap_fitted_gam takes ownership of the decoded record.
    return wrap_fitted_gam(std::move(record).value());
  });
}

PyObject* method_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Pickling stores (FittedGam.deserialize, (frame,)), so unpickling calls deserialize on the
    // serialised bytes.
    PyRef frame = PyRef::steal(method_serialize(self, nullptr));
    if (!frame) return nullptr;
    // Read from the type object, so this is the bound class method.
    PyRef loader = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&fitted_gam_type), "deserialize"));
    if (!loader) return nullptr;
    // "O" adds references, so the PyRefs drop theirs on return.
    return Py_BuildValue("(O(O))", loader.get(), frame.get());
  });
}

PyMethodDef fitted_gam_methods[] = {
    {"vcov", method_vcov, METH_NOARGS, doc::k_vcov},
    {"term_col_ranges", method_term_col_ranges, METH_NOARGS, doc::k_term_col_ranges},
    {"evaluate_lpmatrix", as_cfunction(method_evaluate_lpmatrix), METH_VARARGS | METH_KEYWORDS,
     doc::k_evaluate_lpmatrix},
    {"predictor_lpmatrix", as_cfunction(method_predictor_lpmatrix), METH_VARARGS | METH_KEYWORDS,
     doc::k_predictor_lpmatrix},
    {"predictor_coef_ranges", method_predictor_coef_ranges, METH_NOARGS, doc::k_predictor_coef_ranges},
    {"predictor_term_col_ranges", as_cfunction(method_predictor_term_col_ranges), METH_VARARGS | METH_KEYWORDS,
     doc::k_predictor_term_col_ranges},
    {"predict", as_cfunction(method_predict), METH_VARARGS | METH_KEYWORDS, doc::k_predict},
    {"predict_response", as_cfunction(method_predict_response), METH_VARARGS | METH_KEYWORDS,
     doc::k_predict_response},
    {"predict_ci", as_cfunction(method_predict_ci), METH_VARARGS | METH_KEYWORDS, doc::k_predict_ci},
    {"predict_diff", as_cfunction(method_predict_diff), METH_VARARGS | METH_KEYWORDS, doc::k_predict_diff},
    {"serialize", method_serialize, METH_NOARGS, doc::k_serialize},
    {"deserialize", as_cfunction(method_deserialize), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     doc::k_deserialize},
    {"__reduce__", method_reduce, METH_NOARGS, doc::k_reduce},
    {nullptr, nullptr, 0, nullptr},
};

// ---- lifecycle ----

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  // With tp_new refusing, Python code cannot create an instance with a null record; instances come
  // only from wrap_fitted_gam.
  PyErr_SetString(PyExc_TypeError,
                  "cannot create 'zelvo._zelvo_native.FittedGam' instances directly; use fit, fit_additive or "
                  "FittedGam.deserialize");
  return nullptr;
}

void dealloc(PyObject* self) {
  // Frees the record first, then the object itself; PyObject_Del matches the PyObject_New in
  // wrap_fitted_gam.
  delete reinterpret_cast<FittedGamObject*>(self)->record;
  PyObject_Del(self);
}

}  // namespace

PyObject* wrap_fitted_gam(FittedGam&& record) {
  // The record moves into a unique_ptr first. If PyObject_New fails, the unique_ptr frees it and
  // null is returned, with the interpreter's MemoryError set.
  auto owned = std::make_unique<FittedGam>(std::move(record));
  FittedGamObject* object = PyObject_New(FittedGamObject, &fitted_gam_type);
  if (object == nullptr) return nullptr;
  // Ownership passes to the object only once the object exists.
  object->record = owned.release();
  // The size estimate of object and record is handed to report_memory_pressure.
  report_memory_pressure(sizeof(FittedGamObject) + bytes_of(*object->record));
  return reinterpret_cast<PyObject*>(object);
}

PyObject* wrap_fit_result(Result<FittedGam>&& result) {
  if (!result.ok()) return raise_error(result.error());
  // There are three gates in order: a core error, then check_fit_outcome, which can reject a fit
  // the core returned, then the exact-fit warning.
  if (auto status = check_fit_outcome(result.value()); !status.ok()) return raise_error(status.error());
  if (result.value().status == FitStatus::ExactFit &&
      !warn_exact_fit("the model reproduces y exactly (no residual variation): the fit returned is exact, with every "
                      "smooth in its unpenalised part and scale 0; the smoothing parameters were not estimated")) {
    // When the warning has been turned into an exception, the record is discarded and that
    // exception stays set.
    return nullptr;
  }
  return wrap_fitted_gam(std::move(result).value());
}

// Fills the slots and readies the type. It returns the static type object as PyObject* with no
// reference added, or null with an exception when PyType_Ready fails.
PyObject* ready_fitted_gam_type() {
  fitted_gam_type.tp_name = "zelvo._zelvo_native.FittedGam";
  fitted_gam_type.tp_basicsize = sizeof(FittedGamObject);
  fitted_gam_type.tp_itemsize = 0;
  // Only Py_TPFLAGS_DEFAULT: without Py_TPFLAGS_BASETYPE the class cannot be subclassed in Python,
  // and without GC flags instances are not tracked by the collector.
  fitted_gam_type.tp_flags = Py_TPFLAGS_DEFAULT;
  fitted_gam_type.tp_doc = doc::k_class;
  fitted_gam_type.tp_methods = fitted_gam_methods;
  fitted_gam_type.tp_getset = fitted_gam_getset;
  // Refusing construction keeps the record-never-null rule of FittedGamObject.
  fitted_gam_type.tp_new = refuse_construction;
  fitted_gam_type.tp_dealloc = dealloc;
  if (PyType_Ready(&fitted_gam_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&fitted_gam_type);
}

}  // namespace zelvo::python
