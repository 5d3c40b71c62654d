// The extension module _zelvo_native: the functions fit and fit_additive,
// the FittedGam class, and module initialisation.
//
// Every argument is converted and checked, in parameter order, before the
// core is called; the core then runs on the caller's thread without the
// interpreter lock, and a Ctrl-C on the main thread stops it
// (python/released.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fit/entry.hpp"
#include "numerics/blas_threads.hpp"
#include "numerics/parallel.hpp"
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
  if (!convert_numbers(object, function, "sp", owned)) return false;
  if (object != nullptr && object != Py_None) out = VectorView(owned);
  return true;
}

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

// Every argument of fit and fit_additive; each function takes a subset, in
// its own order (kFitParams, kFitAdditiveParams).
enum Arg : std::size_t {
  kFamilyName, kX, kY, kTerms, kWeights, kK, kDesign,
  kTheta, kNu, kSigma2, kTweedieP, kTweediePhi, kR, kTau, kElfSigma, kElfLambda,
  kOffset, kSp, kMethod, kSelect, kArgCount
};

constexpr const char* kArgNames[kArgCount] = {
    "family_name", "x",   "y",   "terms",     "weights",    "k",      "design", "theta",  "nu",     "sigma2",
    "tweedie_p",   "tweedie_phi", "r", "tau", "elf_sigma", "elf_lambda", "offset", "sp", "method", "select"};

// A function's parameters in signature order, the first `required` of them
// required.
struct Signature {
  const char* function;
  std::size_t required;
  std::vector<Arg> params;
};

const Signature kFitSignature{
    "fit", 3, {kFamilyName, kX, kY, kWeights, kK, kDesign, kTheta, kNu, kSigma2, kTweedieP, kTweediePhi, kR,
               kTau, kElfSigma, kElfLambda, kOffset, kSp, kMethod}};
const Signature kFitAdditiveSignature{
    "fit_additive", 4, {kFamilyName, kX, kY, kTerms, kWeights, kOffset, kSp, kMethod, kTheta, kNu, kSigma2,
                        kTweedieP, kTweediePhi, kR, kTau, kElfSigma, kElfLambda, kSelect}};

// The converted arguments of one call; absent ones keep their defaults.
struct FitArgs {
  std::string_view family_name;
  MatrixArg x;
  VectorArg y;
  std::vector<TermSpec> terms;
  std::vector<std::vector<TermSpec>> multi_terms;  // one list per linear predictor
  VectorArg weights_arg;
  std::optional<VectorView> weights;
  std::uint64_t k = kDefaultK;
  std::string_view design = "cr";
  FamilyArgs family_args;
  VectorArg offset_arg;
  Vector sp_values;
  FitOptions options;
  bool select = false;
};

// Converts one argument object (null when omitted) into out.
bool convert_arg(Arg arg, PyObject* o, const char* fn, FitArgs& out) {
  FamilyArgs& f = out.family_args;
  switch (arg) {
    case kFamilyName: return convert_text(o, fn, "family_name", out.family_name);
    case kX: return convert_matrix(o, fn, "x", out.x);
    case kY: return convert_vector(o, fn, "y", out.y);
    case kTerms: return convert_term_lists(o, out.terms, out.multi_terms);
    case kWeights: return convert_optional_vector(o, fn, "weights", out.weights_arg, out.weights);
    case kK: return o == nullptr || convert_unsigned(o, fn, "k", out.k);
    case kDesign: return o == nullptr || convert_text(o, fn, "design", out.design);
    case kTheta: return convert_optional_float(o, fn, "theta", f.theta);
    case kNu: return convert_optional_float(o, fn, "nu", f.nu);
    case kSigma2: return convert_optional_float(o, fn, "sigma2", f.sigma2);
    case kTweedieP: return convert_optional_float(o, fn, "tweedie_p", f.tweedie_p);
    case kTweediePhi: return convert_optional_float(o, fn, "tweedie_phi", f.tweedie_phi);
    case kR: return convert_optional_unsigned(o, fn, "r", f.r);
    case kTau: return convert_optional_float(o, fn, "tau", f.tau);
    case kElfSigma: return convert_optional_float(o, fn, "elf_sigma", f.elf_sigma);
    case kElfLambda: return convert_optional_float(o, fn, "elf_lambda", f.elf_lambda);
    case kOffset: return convert_optional_vector(o, fn, "offset", out.offset_arg, out.options.offset);
    case kSp: return convert_optional_sp(o, fn, out.sp_values, out.options.sp);
    case kMethod: return convert_method(o, fn, out.options.criterion);
    case kSelect: {
      const int truth = o == nullptr ? 0 : PyObject_IsTrue(o);
      out.select = truth == 1;
      return truth >= 0;
    }
    case kArgCount: break;
  }
  return false;
}

// Parses a call by position and keyword against the signature, then
// converts every argument in parameter order; false with the first failure
// raised.
bool parse_fit_args(PyObject* args, PyObject* kwargs, const Signature& signature, FitArgs& out) {
  constexpr std::size_t kMaxParams = 20;
  const std::size_t count = signature.params.size();
  if (count > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "too many parameters in a fit signature");
    return false;
  }
  PyObject* objects[kMaxParams] = {};
  char* keywords[kMaxParams + 1] = {};
  std::string format(signature.required, 'O');
  format += '|';
  format.append(count - signature.required, 'O');
  format += ':';
  format += signature.function;
  for (std::size_t j = 0; j < count; ++j) keywords[j] = const_cast<char*>(kArgNames[signature.params[j]]);
  // Pointers past the signature's count are never written.
  PyObject** slots[kMaxParams];
  for (std::size_t j = 0; j < kMaxParams; ++j) slots[j] = &objects[j];
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords, slots[0], slots[1], slots[2], slots[3],
                                   slots[4], slots[5], slots[6], slots[7], slots[8], slots[9], slots[10], slots[11],
                                   slots[12], slots[13], slots[14], slots[15], slots[16], slots[17], slots[18],
                                   slots[19])) {
    return false;
  }
  for (std::size_t j = 0; j < count; ++j) {
    if (!convert_arg(signature.params[j], objects[j], signature.function, out)) return false;
  }
  return true;
}

PyObject* py_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    FitArgs a;
    if (!parse_fit_args(args, kwargs, kFitSignature, a)) return nullptr;
    // The names outlive their str objects' buffers while the lock is released.
    const std::string family(a.family_name);
    const std::string design_name(a.design);
    bool interrupted = false;
    auto result = run_interruptible(
        [&] { return fit(family, a.x.view, a.y.view, a.weights, a.k, design_name, a.family_args, a.options); },
        interrupted);
    return fitted_or_raise(std::move(result), interrupted);
  });
}

PyObject* py_fit_additive(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    FitArgs a;
    if (!parse_fit_args(args, kwargs, kFitAdditiveSignature, a)) return nullptr;
    const std::string family(a.family_name);
    bool interrupted = false;
    if (!a.multi_terms.empty()) {
      auto result = run_interruptible(
          [&] { return fit_multi(family, a.x.view, a.y.view, a.multi_terms, a.weights, a.options, a.select); },
          interrupted);
      return fitted_or_raise(std::move(result), interrupted);
    }
    auto result = run_interruptible(
        [&] {
          return fit_additive(family, a.x.view, a.y.view, a.terms, a.weights, a.options, a.family_args, a.select);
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
  reserve_blas_buffers_on_every_thread();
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
