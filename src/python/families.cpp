// The family registry and the family statistics, for the Python package:
// families() lists the rows, and the family_* functions compute what the
// results layer reports (variance, deviance, log-likelihood, residuals,
// null deviance, category probabilities, shape standard errors) with the
// core's formulas. Only argument conversion happens here.
#include "python/families.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "family/family_math.hpp"
#include "family/registry.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"

namespace zelvo::python {
namespace {

// New reference: a str from a view.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Sets d[key] = value and drops the reference to value (a new reference or null).
bool set_item(PyObject* d, const char* key, PyObject* value) {
  // Stealing value means the reference is dropped whether or not the insert succeeds. A null value
  // (a failed constructor, with its exception already set) leaves owned empty, so false is
  // returned and PyDict_SetItemString is not called. This lets callers pass text(...) and similar
  // calls straight in. The dict adds its own reference, so after owned goes the dict holds the
  // only one.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(d, key, owned.get()) == 0;
}

// New reference: a tuple of make(item) for every item.
template <class T, class Fn>
PyObject* tuple_of(std::span<const T> items, Fn&& make) {
  // The tuple is sized up front and its slots are filled in order. If make fails partway, out
  // releases the partly filled tuple and null is returned with make's exception still set.
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (std::size_t j = 0; j < items.size(); ++j) {
    PyObject* item = make(items[j]);
    if (item == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals item and does no checks, so it is used only on this fresh tuple,
    // with each slot written exactly once.
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), item);
  }
  return out.release();
}

// New reference: a dict of one family parameter, with name, default and rule as str. The || chain
// stops at the first failing set_item, and d is then released.
PyObject* param_dict(const FamilyParam& p) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !set_item(d.get(), "name", text(p.name)) || !set_item(d.get(), "default", text(p.default_text)) ||
      !set_item(d.get(), "rule", text(p.rule))) {
    return nullptr;
  }
  return d.release();
}

// New reference: a dict of one reported parameter, with name and meaning as str and estimated as
// bool; null on the first failure.
PyObject* reported_dict(const ReportedParam& p) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !set_item(d.get(), "name", text(p.name)) || !set_item(d.get(), "meaning", text(p.meaning)) ||
      !set_item(d.get(), "estimated", PyBool_FromLong(p.estimated))) {
    return nullptr;
  }
  return d.release();
}

// The link of each linear predictor (one entry for a one-predictor family). New reference.
PyObject* predictor_links(const FamilyRow& row) {
  // The count comes from num_predictors(). When predictor_links is empty, every predictor gets
  // row.link. Otherwise predictor k reads predictor_links[k], so a non-empty predictor_links must
  // hold at least count entries.
  const std::size_t count = row.num_predictors();
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!out) return nullptr;
  for (std::size_t k = 0; k < count; ++k) {
    PyObject* item = text(link_name(row.predictor_links.empty() ? row.link : row.predictor_links[k]));
    if (item == nullptr) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), item);
  }
  return out.release();
}

// Keys are added in this order, and the && chain stops at the first failure. The failing step has
// already set its exception, so d is dropped and null returned.
PyObject* row_dict(const FamilyRow& row) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  const bool ok = set_item(d.get(), "name", text(row.name)) &&
                  set_item(d.get(), "aliases", tuple_of(row.aliases, text)) &&
                  set_item(d.get(), "constructor", text(row.constructor)) &&
                  set_item(d.get(), "link", text(link_name(row.link))) &&
                  set_item(d.get(), "parameters", tuple_of(row.params, param_dict)) &&
                  set_item(d.get(), "inner_solver", text(inner_solver_name(row.inner_solver))) &&
                  set_item(d.get(), "criterion", text(criterion_name(row.criterion))) &&
                  set_item(d.get(), "scale", text(scale_kind_name(row.scale))) &&
                  set_item(d.get(), "reported", tuple_of(row.reported, reported_dict)) &&
                  set_item(d.get(), "has_likelihood", PyBool_FromLong(row.has_likelihood)) &&
                  set_item(d.get(), "fits_additive", PyBool_FromLong(row.fits_additive)) &&
                  set_item(d.get(), "num_predictors", PyLong_FromSize_t(row.num_predictors())) &&
                  set_item(d.get(), "predictor_links", predictor_links(row));
  // On success the caller takes over d's reference.
  return ok ? d.release() : nullptr;
}

// A METH_NOARGS handler, so the second argument is always null. It returns a list with one
// row_dict per registry row, in registry order.
PyObject* py_families(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::span<const FamilyRow> rows = family_rows();
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!out) return nullptr;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      PyObject* d = row_dict(rows[j]);
      // On failure the partly filled list is released by out and the exception from row_dict stays
      // set.
      if (d == nullptr) return nullptr;
      // PyList_SET_ITEM steals d; it is only correct on this fresh list, with each index set once.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), d);
    }
    return out.release();
  });
}

// params: None (no parameters), a list or tuple of numbers, or a 1-D float64 ndarray.
bool convert_params(PyObject* object, const char* function, Vector& out) {
  // Passes "params" as the argument name, so conversion errors name it.
  return convert_numbers(object, function, "params", out);
}

// The arrays of one call, all of y's length (mu, weights, offset when given).
bool same_length(const char* function, const char* name, std::size_t expected, std::size_t got) {
  // For example, family_loglik with five y values and four mu values raises: family_loglik()
  // argument 'mu' must have 5 values, one per value of 'y'; got 4.
  if (expected == got) return true;
  PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have %zu values, one per value of 'y'; got %zu", function,
               name, expected, got);
  return false;
}

// The family value of (family_name, params); false with ValueError set.
bool convert_family(PyObject* name_object, PyObject* params_object, const char* function, FamilyValue& out) {
  std::string_view name;
  Vector params;
  // The name and params are converted before the registry is consulted, so a type error in either
  // argument is reported before an unknown family name.
  if (!convert_text(name_object, function, "family_name", name) || !convert_params(params_object, function, params)) {
    return false;
  }
  Result<const FamilyRow*> row = lookup_family(name);
  // raise_error always returns null, so the comparison yields false: the exception is set and the
  // conversion fails in one expression.
  if (!row.ok()) return raise_error(row.error()) != nullptr;
  // family_value checks params against the row and can itself fail with a core error, which
  // raise_error maps.
  Result<FamilyValue> value = family_value(*row.value(), params);
  if (!value.ok()) return raise_error(value.error()) != nullptr;
  out = std::move(value).value();
  return true;
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // The detour through void(*)() turns a three-argument keyword function into the PyCFunction type
  // stored in PyMethodDef. The interpreter calls it with the signature that the METH_KEYWORDS flag
  // selects.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Null with the mapped exception on a core error, otherwise a new array from the vector.
PyObject* vector_or_raise(Result<Vector>&& r) {
  if (!r.ok()) return raise_error(r.error());
  return new_array(r.value());
}

// family_variance(family_name, mu, params=None)
PyObject* py_variance(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // PyArg_ParseTupleAndKeywords takes char**, hence the const_cast. In "OO|O", family_name and
    // mu are required. params stays null when omitted and is passed on to convert_family as null.
    static const char* kw[] = {"family_name", "mu", "params", nullptr};
    PyObject *name, *mu_object, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:family_variance", const_cast<char**>(kw), &name, &mu_object,
                                     &params)) {
      return nullptr;
    }
    FamilyValue family;
    VectorArg mu;
    if (!convert_family(name, params, "family_variance", family) ||
        !convert_vector(mu_object, "family_variance", "mu", mu)) {
      return nullptr;
    }
    // mu.view refers to storage held by the local VectorArg, which outlives this call.
    return vector_or_raise(family_variance(family, mu.view));
  });
}

// The (family, y, mu, weights) arguments shared by the row statistics.
struct RowArgs {
  // The converted family value, shared by every row statistic.
  FamilyValue family;
  // The VectorArg objects own the converted storage; the views in them, and in weights, refer into
  // it.
  VectorArg y, mu, weights_arg;
  // Filled by convert_optional_vector from weights_arg; checked for length only when present.
  std::optional<VectorView> weights;
};

bool convert_rows(PyObject* name, PyObject* params, PyObject* y, PyObject* mu, PyObject* weights, const char* fn,
                  RowArgs& out) {
  // Conversion runs family, y, mu, weights and then the length checks, stopping at the first
  // failure. mu must match y's length, and weights must as well when present.
  return convert_family(name, params, fn, out.family) && convert_vector(y, fn, "y", out.y) &&
         convert_vector(mu, fn, "mu", out.mu) &&
         convert_optional_vector(weights, fn, "weights", out.weights_arg, out.weights) &&
         same_length(fn, "mu", out.y.view.size, out.mu.view.size) &&
         (!out.weights || same_length(fn, "weights", out.y.view.size, out.weights->size));
}

// family_unit_deviance(family_name, y, mu, params=None)
PyObject* py_unit_deviance(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "y", "mu", "params", nullptr};
    PyObject *name, *y, *mu, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:family_unit_deviance", const_cast<char**>(kw), &name, &y,
                                     &mu, &params)) {
      return nullptr;
    }
    RowArgs a;
    // Unit deviance takes no prior weights, so null is passed as the weights object.
    if (!convert_rows(name, params, y, mu, nullptr, "family_unit_deviance", a)) return nullptr;
    // family_unit_deviance returns a plain vector rather than a Result, so it goes straight to
    // new_array.
    return new_array(family_unit_deviance(a.family, a.y.view, a.mu.view));
  });
}

// family_loglik(family_name, y, mu, weights=None, scale=1.0, params=None)
PyObject* py_loglik(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "y", "mu", "weights", "scale", "params", nullptr};
    PyObject *name, *y, *mu, *weights = nullptr, *scale_object = nullptr, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOO:family_loglik", const_cast<char**>(kw), &name, &y, &mu,
                                     &weights, &scale_object, &params)) {
      return nullptr;
    }
    RowArgs a;
    // Stays 1.0 when scale is omitted; convert_float runs only for a given object.
    double scale = 1.0;
    if (!convert_rows(name, params, y, mu, weights, "family_loglik", a) ||
        (scale_object != nullptr && !convert_float(scale_object, "family_loglik", "scale", scale))) {
      return nullptr;
    }
    const std::optional<double> ll = family_loglik(a.family, a.y.view, a.mu.view, a.weights, scale);
    // An empty optional means the family has no log-likelihood, and Python gets None rather than
    // an error.
    if (!ll) Py_RETURN_NONE;
    return PyFloat_FromDouble(*ll);
  });
}

// family_residuals(family_name, kind, y, mu, weights=None, params=None)
PyObject* py_residuals(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "kind", "y", "mu", "weights", "params", nullptr};
    PyObject *name, *kind_object, *y, *mu, *weights = nullptr, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:family_residuals", const_cast<char**>(kw), &name,
                                     &kind_object, &y, &mu, &weights, &params)) {
      return nullptr;
    }
    RowArgs a;
    std::string_view kind;
    // kind is converted first, so a non-str kind fails before the rows are checked. An unknown
    // kind string is only detected after the rows convert, so bad row arguments take precedence
    // over it.
    if (!convert_text(kind_object, "family_residuals", "kind", kind) ||
        !convert_rows(name, params, y, mu, weights, "family_residuals", a)) {
      return nullptr;
    }
    // The four kinds differ in what they use. Response residuals return a plain vector and ignore
    // weights. Deviance and Pearson return a Result and use weights. Working residuals return a
    // Result and ignore weights.
    if (kind == "response") return new_array(response_residuals(a.family, a.y.view, a.mu.view));
    if (kind == "deviance") return vector_or_raise(deviance_residuals(a.family, a.y.view, a.mu.view, a.weights));
    if (kind == "pearson") return vector_or_raise(pearson_residuals(a.family, a.y.view, a.mu.view, a.weights));
    if (kind == "working") return vector_or_raise(latent_working_residuals(a.family, a.y.view, a.mu.view));
    // %R formats the repr of the original kind object, not the converted view.
    PyErr_Format(PyExc_ValueError,
                 "family_residuals() argument 'kind' must be 'response', 'deviance', 'pearson' or 'working'; got %R",
                 kind_object);
    return nullptr;
  });
}

// family_null_deviance(family_name, y, weights=None, offset=None, params=None)
PyObject* py_null_deviance(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "y", "weights", "offset", "params", nullptr};
    PyObject *name, *y_object, *weights = nullptr, *offset_object = nullptr, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:family_null_deviance", const_cast<char**>(kw), &name,
                                     &y_object, &weights, &offset_object, &params)) {
      return nullptr;
    }
    const char* fn = "family_null_deviance";
    FamilyValue family;
    VectorArg y, w_arg, o_arg;
    std::optional<VectorView> w, offset;
    // Here weights and offset are optional vectors that must each match y's length when given.
    // There is no mu, since the intercept-only fit supplies the means.
    if (!convert_family(name, params, fn, family) || !convert_vector(y_object, fn, "y", y) ||
        !convert_optional_vector(weights, fn, "weights", w_arg, w) ||
        !convert_optional_vector(offset_object, fn, "offset", o_arg, offset) ||
        (w && !same_length(fn, "weights", y.view.size, w->size)) ||
        (offset && !same_length(fn, "offset", y.view.size, offset->size))) {
      return nullptr;
    }
    // An empty y is rejected here, after every conversion, so null_deviance always receives at
    // least one value.
    if (y.view.size == 0) {
      PyErr_SetString(PyExc_ValueError, "family_null_deviance() argument 'y' must have at least one value");
      return nullptr;
    }
    return PyFloat_FromDouble(null_deviance(family, y.view, w, offset));
  });
}

// family_category_probabilities(family_name, eta, params)
PyObject* py_category_probabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "eta", "params", nullptr};
    // No '|' in the format, so params is required for the ordered categorical probabilities.
    PyObject *name, *eta_object, *params;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:family_category_probabilities", const_cast<char**>(kw), &name,
                                     &eta_object, &params)) {
      return nullptr;
    }
    FamilyValue family;
    VectorArg eta;
    if (!convert_family(name, params, "family_category_probabilities", family) ||
        !convert_vector(eta_object, "family_category_probabilities", "eta", eta)) {
      return nullptr;
    }
    // A Matrix result with one column per category, per the method table's docstring.
    Result<Matrix> probs = category_probabilities(family, eta.view);
    if (!probs.ok()) return raise_error(probs.error());
    return new_array(probs.value());
  });
}

// family_standard_errors(family_name, y, mu, weights=None, params=None)
PyObject* py_standard_errors(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "y", "mu", "weights", "params", nullptr};
    PyObject *name, *y, *mu, *weights = nullptr, *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:family_standard_errors", const_cast<char**>(kw), &name, &y,
                                     &mu, &weights, &params)) {
      return nullptr;
    }
    RowArgs a;
    if (!convert_rows(name, params, y, mu, weights, "family_standard_errors", a)) return nullptr;
    // An empty optional (no standard errors available) becomes None rather than an error.
    const std::optional<Vector> se = shape_standard_errors(a.family, a.y.view, a.mu.view, a.weights);
    if (!se) Py_RETURN_NONE;
    return new_array(*se);
  });
}

// family_parameters(family_name, shape_params, scale, tau=None, elf_lambda=None)
PyObject* py_parameters(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"family_name", "shape_params", "scale", "tau", "elf_lambda", nullptr};
    // tau and elf_lambda stay null when omitted. convert_optional_float then leaves the matching
    // FamilyArgs field as it was.
    PyObject *name_object, *shape_object, *scale_object, *tau_object = nullptr, *lambda_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:family_parameters", const_cast<char**>(kw), &name_object,
                                     &shape_object, &scale_object, &tau_object, &lambda_object)) {
      return nullptr;
    }
    const char* fn = "family_parameters";
    std::string_view name;
    VectorArg shape;
    // The initial value is always overwritten, because scale is required and is converted before
    // use.
    double scale = 0.0;
    FamilyArgs family_args;
    if (!convert_text(name_object, fn, "family_name", name) || !convert_vector(shape_object, fn, "shape_params", shape) ||
        !convert_float(scale_object, fn, "scale", scale) ||
        !convert_optional_float(tau_object, fn, "tau", family_args.tau) ||
        !convert_optional_float(lambda_object, fn, "elf_lambda", family_args.elf_lambda)) {
      return nullptr;
    }
    Result<const FamilyRow*> row = lookup_family(name);
    if (!row.ok()) return raise_error(row.error());
    // Unlike convert_family, this builds the family from a fitted shape vector and scale through
    // fitted_family, not from params.
    Result<FamilyValue> value = fitted_family(*row.value(), shape.view, scale, family_args);
    if (!value.ok()) return raise_error(value.error());
    const std::vector<NamedValue> named = reported_values(value.value());
    PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(named.size())));
    if (!out) return nullptr;
    for (std::size_t j = 0; j < named.size(); ++j) {
      // In "(s#d)", s# takes a pointer and a length, so the name view need not be null-terminated.
      // Each pair is a (str, float) tuple.
      PyObject* pair = Py_BuildValue("(s#d)", named[j].name.data(), static_cast<Py_ssize_t>(named[j].name.size()),
                                     named[j].value);
      if (pair == nullptr) return nullptr;
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), pair);
    }
    return out.release();
  });
}

// The flags of every function below that takes keyword arguments; families() alone is METH_NOARGS.
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// This table has no sentinel entry: it is only walked by the range-for in add_family_functions.
// PyCFunction_NewEx keeps a pointer to each entry, and static storage keeps the entries alive.
PyMethodDef kFamilyMethods[] = {
    {"families", py_families, METH_NOARGS,
     "families()\n--\n\nThe family registry: one dict per family (name, aliases, constructor, link,\n"
     "parameters, inner_solver, criterion, scale, reported, has_likelihood,\nfits_additive)."},
    {"family_parameters", as_cfunction(py_parameters), kKw,
     "family_parameters(family_name, shape_params, scale, tau=None, elf_lambda=None)\n--\n\n"
     "The fitted family's parameters on their natural scale, as (name, value)\npairs, decoded from a "
     "FittedGam's shape_params and scale (and, for the\nquantile family, the tau and elf_lambda it was fitted with)."},
    {"family_variance", as_cfunction(py_variance), kKw,
     "family_variance(family_name, mu, params=None)\n--\n\nThe variance function V(mu) at every mean."},
    {"family_unit_deviance", as_cfunction(py_unit_deviance), kKw,
     "family_unit_deviance(family_name, y, mu, params=None)\n--\n\n"
     "The unit deviance d(y, mu) of every row, without prior weights."},
    {"family_loglik", as_cfunction(py_loglik), kKw,
     "family_loglik(family_name, y, mu, weights=None, scale=1.0, params=None)\n--\n\n"
     "The log-likelihood at the means mu, or None for a family without one\n(quasi families, the quantile loss)."},
    {"family_residuals", as_cfunction(py_residuals), kKw,
     "family_residuals(family_name, kind, y, mu, weights=None, params=None)\n--\n\n"
     "'response', 'deviance' or 'pearson' residuals of every row; 'working' for the\n"
     "ocat family (its Newton working residuals on the latent scale)."},
    {"family_null_deviance", as_cfunction(py_null_deviance), kKw,
     "family_null_deviance(family_name, y, weights=None, offset=None, params=None)\n--\n\n"
     "The deviance of the intercept-only model with the offset."},
    {"family_category_probabilities", as_cfunction(py_category_probabilities), kKw,
     "family_category_probabilities(family_name, eta, params)\n--\n\n"
     "P(y = k | eta) of an ordered categorical family, one column per category."},
    {"family_standard_errors", as_cfunction(py_standard_errors), kKw,
     "family_standard_errors(family_name, y, mu, weights=None, params=None)\n--\n\n"
     "Standard errors of the estimated shape parameters (None when not available)."},
};

}  // namespace

bool add_family_functions(PyObject* module, PyObject* all) {
  // Given to each function as its module object (the third argument of PyCFunction_NewEx).
  PyRef module_name = PyRef::steal(PyUnicode_FromString("zelvo._zelvo_native"));
  if (!module_name) return false;
  for (PyMethodDef& def : kFamilyMethods) {
    // Both references are owned by PyRef. A failure in either creation, or in setting the
    // attribute, returns false with the exception set, and whatever was made is released.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    PyRef name = PyRef::steal(PyUnicode_FromString(def.ml_name));
    if (!function || !name || PyObject_SetAttr(module, name.get(), function.get()) != 0) return false;
    // families() is public; the statistics serve the package's results layer.
    if (std::string_view(def.ml_name) == "families" && PyList_Append(all, name.get()) != 0) return false;
  }
  return true;
}

}  // namespace zelvo::python
