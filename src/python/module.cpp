// The extension module _zelvo_native: the functions fit and fit_additive,
// the FittedGam class, and module initialisation.
//
// Every argument is converted and checked, in parameter order, before the
// core is called; the core then runs on the caller's thread without the
// interpreter lock, and a Ctrl-C on the main thread stops it
// (python/released.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fit/entry.hpp"
#include "numerics/blas_threads.hpp"
#include "python/chunked.hpp"
#include "python/convert.hpp"
#include "python/docstrings.hpp"
#include "python/errors.hpp"
#include "python/families.hpp"
#include "python/family_docs.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/memory_pressure.hpp"
#include "python/numpy_bridge.hpp"
#include "python/released.hpp"
#include "python/threads.hpp"

namespace zelvo::python {
namespace {

// interrupted: a signal handler raised during the fit, and its exception
// (KeyboardInterrupt) is pending; whatever the fit returned is dropped.
PyObject* fitted_or_raise(Result<FittedGam>&& result, bool interrupted) {
  if (interrupted) return nullptr;
  return wrap_fit_result(std::move(result));
}

// sp: None (absent), a 1-D float64 ndarray, or a list or tuple of numbers
// (anything float() accepts). The values are copied into `owned`.
bool convert_optional_sp(PyObject* object, const char* function, Vector& owned, std::optional<VectorView>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  if (PyList_Check(object) || PyTuple_Check(object)) {
    PyRef items = PyRef::steal(PySequence_Tuple(object));  // a snapshot the conversions cannot change
    if (!items) return false;
    const Py_ssize_t count = PyTuple_Size(items.get());
    owned.assign(static_cast<std::size_t>(count), 0.0);
    for (Py_ssize_t j = 0; j < count; ++j) {
      const double value = PyFloat_AsDouble(PyTuple_GetItem(items.get(), j));
      if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() argument 'sp' entry %zd must be a number", function, j);
        return false;
      }
      owned[static_cast<std::size_t>(j)] = value;
    }
  } else {
    VectorArg array;
    if (!convert_vector(object, function, "sp", array)) return false;
    owned = array.view.to_vector();
  }
  out = VectorView(owned);
  return true;
}

// offset and sp of fit and fit_additive, converted in that order.
struct OptionArgs {
  VectorArg offset_arg;
  Vector sp_values;
  FitOptions options;
};

// method: None or omitted (REML), or the text "REML" or "ML".
bool convert_method(PyObject* object, const char* function, Criterion& out) {
  out = Criterion::Reml;
  if (object == nullptr || object == Py_None) return true;
  std::string_view name;
  if (!convert_text(object, function, "method", name)) return false;
  auto criterion = criterion_from_name(name);
  if (!criterion.ok()) {
    raise_error(criterion.error());
    return false;
  }
  out = criterion.value();
  return true;
}

bool convert_options(PyObject* offset, PyObject* sp, PyObject* method, const char* function, OptionArgs& out) {
  return convert_optional_vector(offset, function, "offset", out.offset_arg, out.options.offset) &&
         convert_optional_sp(sp, function, out.sp_values, out.options.sp) &&
         convert_method(method, function, out.options.criterion);
}

// The raw objects of fit(), in signature order; null for an omitted argument.
struct FitObjects {
  PyObject* family_name = nullptr;
  PyObject* x = nullptr;
  PyObject* y = nullptr;
  PyObject* weights = nullptr;
  PyObject* k = nullptr;
  PyObject* design = nullptr;
  PyObject* theta = nullptr;
  PyObject* nu = nullptr;
  PyObject* sigma2 = nullptr;
  PyObject* tweedie_p = nullptr;
  PyObject* tweedie_phi = nullptr;
  PyObject* r = nullptr;
  PyObject* tau = nullptr;
  PyObject* elf_sigma = nullptr;
  PyObject* elf_lambda = nullptr;
  PyObject* offset = nullptr;
  PyObject* sp = nullptr;
  PyObject* method = nullptr;
};

// The family arguments of fit and fit_additive, converted in signature order.
struct FamilyObjects {
  PyObject* theta = nullptr;
  PyObject* nu = nullptr;
  PyObject* sigma2 = nullptr;
  PyObject* tweedie_p = nullptr;
  PyObject* tweedie_phi = nullptr;
  PyObject* r = nullptr;
  PyObject* tau = nullptr;
  PyObject* elf_sigma = nullptr;
  PyObject* elf_lambda = nullptr;
};

template <class Objects>
bool convert_family_args(const Objects& o, const char* kFn, FamilyArgs& args) {
  return convert_optional_float(o.theta, kFn, "theta", args.theta) &&
         convert_optional_float(o.nu, kFn, "nu", args.nu) &&
         convert_optional_float(o.sigma2, kFn, "sigma2", args.sigma2) &&
         convert_optional_float(o.tweedie_p, kFn, "tweedie_p", args.tweedie_p) &&
         convert_optional_float(o.tweedie_phi, kFn, "tweedie_phi", args.tweedie_phi) &&
         convert_optional_unsigned(o.r, kFn, "r", args.r) && convert_optional_float(o.tau, kFn, "tau", args.tau) &&
         convert_optional_float(o.elf_sigma, kFn, "elf_sigma", args.elf_sigma) &&
         convert_optional_float(o.elf_lambda, kFn, "elf_lambda", args.elf_lambda);
}

PyObject* py_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {
        const_cast<char*>("family_name"), const_cast<char*>("x"),         const_cast<char*>("y"),
        const_cast<char*>("weights"),     const_cast<char*>("k"),         const_cast<char*>("design"),
        const_cast<char*>("theta"),       const_cast<char*>("nu"),        const_cast<char*>("sigma2"),
        const_cast<char*>("tweedie_p"),   const_cast<char*>("tweedie_phi"), const_cast<char*>("r"),
        const_cast<char*>("tau"),         const_cast<char*>("elf_sigma"), const_cast<char*>("elf_lambda"),
        const_cast<char*>("offset"),      const_cast<char*>("sp"),        const_cast<char*>("method"),
        nullptr};
    FitObjects o;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOOOOOOOOOOOO:fit", keywords, &o.family_name, &o.x, &o.y,
                                     &o.weights, &o.k, &o.design, &o.theta, &o.nu, &o.sigma2, &o.tweedie_p,
                                     &o.tweedie_phi, &o.r, &o.tau, &o.elf_sigma, &o.elf_lambda, &o.offset,
                                     &o.sp, &o.method)) {
      return nullptr;
    }
    std::string_view family_name;
    MatrixArg x;
    VectorArg y;
    VectorArg weights_arg;
    std::optional<VectorView> weights;
    std::uint64_t k = kDefaultK;
    std::string_view design = "cr";
    FamilyArgs family_args;
    OptionArgs options;
    if (!convert_text(o.family_name, "fit", "family_name", family_name) ||
        !convert_matrix(o.x, "fit", "x", x) || !convert_vector(o.y, "fit", "y", y) ||
        !convert_optional_vector(o.weights, "fit", "weights", weights_arg, weights) ||
        (o.k != nullptr && !convert_unsigned(o.k, "fit", "k", k)) ||
        (o.design != nullptr && !convert_text(o.design, "fit", "design", design)) ||
        !convert_family_args(o, "fit", family_args) ||
        !convert_options(o.offset, o.sp, o.method, "fit", options)) {
      return nullptr;
    }
    // The names outlive their str objects' buffers while the lock is released.
    const std::string family(family_name);
    const std::string design_name(design);
    bool interrupted = false;
    auto result = run_interruptible(
        [&] { return fit(family, x.view, y.view, weights, k, design_name, family_args, options.options); },
        interrupted);
    return fitted_or_raise(std::move(result), interrupted);
  });
}

// terms is either one term list, or (for a family with several linear
// predictors) a list of term lists, one per predictor: a list whose first
// element is itself a list. Returns false with a Python error set.
bool convert_term_lists(PyObject* terms_object, std::vector<TermSpec>& terms,
                        std::vector<std::vector<TermSpec>>& multi_terms) {
  if (!PyList_Check(terms_object) || PyList_Size(terms_object) == 0 ||
      !PyList_Check(PyList_GetItem(terms_object, 0))) {
    return convert_terms(terms_object, terms);
  }
  const Py_ssize_t count = PyList_Size(terms_object);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* list = PyList_GetItem(terms_object, k);  // borrowed
    if (!PyList_Check(list)) {
      PyErr_Format(PyExc_ValueError,
                   "fit_additive() argument 'terms': a list of term lists must hold only lists; item %zd is %R", k,
                   list);
      return false;
    }
    std::vector<TermSpec> one;
    if (!convert_terms(list, one)) return false;
    multi_terms.push_back(std::move(one));
  }
  return true;
}

PyObject* py_fit_additive(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {
        const_cast<char*>("family_name"), const_cast<char*>("x"),         const_cast<char*>("y"),
        const_cast<char*>("terms"),       const_cast<char*>("weights"),   const_cast<char*>("offset"),
        const_cast<char*>("sp"),          const_cast<char*>("method"),    const_cast<char*>("theta"),
        const_cast<char*>("nu"),          const_cast<char*>("sigma2"),    const_cast<char*>("tweedie_p"),
        const_cast<char*>("tweedie_phi"), const_cast<char*>("r"),         const_cast<char*>("tau"),
        const_cast<char*>("elf_sigma"),   const_cast<char*>("elf_lambda"), const_cast<char*>("select"),
        nullptr};
    PyObject* family_object = nullptr;
    PyObject* x_object = nullptr;
    PyObject* y_object = nullptr;
    PyObject* terms_object = nullptr;
    PyObject* weights_object = nullptr;
    PyObject* offset_object = nullptr;
    PyObject* sp_object = nullptr;
    PyObject* method_object = nullptr;
    FamilyObjects f;
    PyObject* select_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OOOOOOOOOOOOOO:fit_additive", keywords, &family_object,
                                     &x_object, &y_object, &terms_object, &weights_object, &offset_object,
                                     &sp_object, &method_object, &f.theta, &f.nu, &f.sigma2, &f.tweedie_p,
                                     &f.tweedie_phi, &f.r, &f.tau, &f.elf_sigma, &f.elf_lambda, &select_object)) {
      return nullptr;
    }
    const int select = select_object == nullptr ? 0 : PyObject_IsTrue(select_object);
    if (select < 0) return nullptr;
    FamilyArgs family_args;
    std::string_view family_name;
    MatrixArg x;
    VectorArg y;
    std::vector<TermSpec> terms;
    std::vector<std::vector<TermSpec>> multi_terms;  // one list per linear predictor
    VectorArg weights_arg;
    std::optional<VectorView> weights;
    OptionArgs options;
    if (!convert_text(family_object, "fit_additive", "family_name", family_name) ||
        !convert_matrix(x_object, "fit_additive", "x", x) || !convert_vector(y_object, "fit_additive", "y", y) ||
        !convert_term_lists(terms_object, terms, multi_terms) ||
        !convert_optional_vector(weights_object, "fit_additive", "weights", weights_arg, weights) ||
        !convert_options(offset_object, sp_object, method_object, "fit_additive", options) ||
        !convert_family_args(f, "fit_additive", family_args)) {
      return nullptr;
    }
    const std::string family(family_name);
    bool interrupted = false;
    if (!multi_terms.empty()) {
      auto result = run_interruptible(
          [&] { return fit_multi(family, x.view, y.view, multi_terms, weights, options.options, select == 1); },
          interrupted);
      return fitted_or_raise(std::move(result), interrupted);
    }
    auto result = run_interruptible(
        [&] {
          return fit_additive(family, x.view, y.view, terms, weights, options.options, family_args, select == 1);
        },
        interrupted);
    return fitted_or_raise(std::move(result), interrupted);
  });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef fit_def = {"fit", as_cfunction(py_fit), METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef fit_additive_def = {"fit_additive", as_cfunction(py_fit_additive), METH_VARARGS | METH_KEYWORDS,
                                nullptr};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_zelvo_native",
    "",  // the module docstring is empty
    -1,       // single-phase module without per-interpreter state
    nullptr,  // methods: added after the class, in export order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds one attribute and appends its name to __all__.
bool add_exported(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  PyRef name_object = PyRef::steal(PyUnicode_FromString(name));
  return name_object && PyObject_SetAttr(module, name_object.get(), value) == 0 &&
         PyList_Append(all, name_object.get()) == 0;
}

bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyUnicode_FromString("zelvo._zelvo_native"));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  return function && add_exported(module, all, def->ml_name, function.get());
}

PyObject* create_module() {
  if (!init_numpy_bridge()) return nullptr;
  init_memory_pressure_hint();
  init_thread_identity();
  reserve_blas_buffers();
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // Set explicitly: not every interpreter turns an empty m_doc into "".
  PyRef empty_doc = PyRef::steal(PyUnicode_FromString(""));
  if (!empty_doc || PyObject_SetAttrString(module.get(), "__doc__", empty_doc.get()) != 0) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return nullptr;
  // Attributes in this order: the class, then the two functions.
  PyObject* type = ready_fitted_gam_type();  // borrowed
  if (type == nullptr || !add_exported(module.get(), all.get(), "FittedGam", type)) return nullptr;
  // The docstrings listing families are filled from the registry.
  fit_def.ml_doc = fit_docstring();
  fit_additive_def.ml_doc = fit_additive_docstring();
  if (!add_function(module.get(), all.get(), &fit_def)) return nullptr;
  if (!add_function(module.get(), all.get(), &fit_additive_def)) return nullptr;
  if (!add_function(module.get(), all.get(), set_num_threads_def())) return nullptr;
  if (!add_function(module.get(), all.get(), get_num_threads_def())) return nullptr;
  if (!add_family_functions(module.get(), all.get())) return nullptr;
  if (!add_chunk_functions(module.get())) return nullptr;
  if (!add_error_classes(module.get())) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace zelvo::python

PyMODINIT_FUNC PyInit__zelvo_native() {
  return zelvo::python::guarded([] { return zelvo::python::create_module(); });
}
