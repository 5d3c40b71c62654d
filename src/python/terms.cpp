// Parsing the terms list of fit_additive into typed TermSpec values. Names
// of bases exist only here; the core receives the typed terms.
#include <string>

#include "fit/entry.hpp"
#include "numerics/format.hpp"
#include "python/convert.hpp"

namespace zelvo::python {
namespace {

// (col, basis, k): no term kind reads more.
constexpr Py_ssize_t kMaxTermItems = 3;

bool raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

std::string term_prefix(std::size_t i) { return "fit_additive: term " + std::to_string(i); }
std::string tensor_prefix(std::size_t i) { return "fit_additive: tensor term " + std::to_string(i); }

bool raise_not_a_tuple(PyObject* item, std::size_t i) {
  PyRef repr = PyRef::steal(PyObject_Repr(item));
  if (!repr) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (text == nullptr) return false;
  return raise_value_error(term_prefix(i) + " must be a tuple; got " + std::string(text, static_cast<std::size_t>(size)));
}

bool convert_element(PyObject* object, const std::string& subject, std::size_t& out) {
  std::uint64_t value = 0;
  if (!convert_index(object, subject.c_str(), value)) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

// (k_a, k_b) or (col_a, col_b): a tuple of exactly two unsigned integers.
bool convert_pair(PyObject* pair, const std::string& subject_a, const std::string& subject_b, std::size_t& a,
                  std::size_t& b) {
  return convert_element(PyTuple_GetItem(pair, 0), subject_a, a) &&
         convert_element(PyTuple_GetItem(pair, 1), subject_b, b);
}

bool parse_tensor_term(PyObject* item, std::size_t i, std::vector<TermSpec>& out) {
  TensorTerm term{0, 0, kDefaultK, kDefaultK};
  PyObject* cols = PyTuple_GetItem(item, 0);  // borrowed from item
  if (!PyTuple_Check(cols)) return raise_value_error(tensor_prefix(i) + " first element must be a (col_a, col_b) tuple");
  if (PyTuple_Size(cols) != 2) return raise_value_error(tensor_prefix(i) + " cols tuple must have exactly 2 elements");
  const std::string subject = "fit_additive() tensor term " + std::to_string(i);
  if (!convert_pair(cols, subject + " col_a", subject + " col_b", term.col_a, term.col_b)) return false;
  if (PyTuple_Size(item) >= 3) {
    PyObject* ks = PyTuple_GetItem(item, 2);
    if (!PyTuple_Check(ks)) return raise_value_error(tensor_prefix(i) + " k must be a (k_a, k_b) tuple");
    if (PyTuple_Size(ks) != 2) return raise_value_error(tensor_prefix(i) + " k tuple must have exactly 2 elements");
    if (!convert_pair(ks, subject + " k_a", subject + " k_b", term.k_a, term.k_b)) return false;
  }
  out.emplace_back(term);
  return true;
}

bool parse_univariate_term(PyObject* item, std::size_t i, std::string_view basis, std::vector<TermSpec>& out) {
  std::uint64_t col = 0;
  if (!convert_index(PyTuple_GetItem(item, 0), "column index", col)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return raise_value_error("fit_additive: univariate term " + std::to_string(i) +
                             " first element must be an integer column index");
  }
  const bool is_cr = basis == "cr";
  if (is_cr || basis == "cr_stable") {
    std::size_t k = kDefaultK;
    if (PyTuple_Size(item) >= 3 && !convert_element(PyTuple_GetItem(item, 2), "fit_additive() term " + std::to_string(i) + " k", k)) {
      return false;
    }
    if (is_cr) {
      out.emplace_back(CrTerm{static_cast<std::size_t>(col), k});
    } else {
      out.emplace_back(CrStableTerm{static_cast<std::size_t>(col), k});
    }
    return true;
  }
  if (basis == "re") {  // a third element is ignored
    out.emplace_back(ReTerm{static_cast<std::size_t>(col)});
    return true;
  }
  if (basis == "linear") {  // likewise
    out.emplace_back(LinearTerm{static_cast<std::size_t>(col)});
    return true;
  }
  return raise_value_error(term_prefix(i) + " basis must be 'cr', 'cr_stable', 're', or 'te'; got " + quoted(basis));
}

bool parse_term(PyObject* item, std::size_t i, std::vector<TermSpec>& out) {
  if (!PyTuple_Check(item)) return raise_not_a_tuple(item, i);
  if (PyTuple_Size(item) < 2) return raise_value_error(term_prefix(i) + " tuple must have at least 2 elements");
  if (PyTuple_Size(item) > kMaxTermItems) {
    // Silently dropping items would fit another model than the one asked for.
    return raise_value_error(term_prefix(i) + " tuple has " + std::to_string(PyTuple_Size(item)) +
                             " elements; a term is (col, basis) or (col, basis, k), with (col_a, col_b) and (k_a, "
                             "k_b) for 'te'");
  }
  PyObject* basis_object = PyTuple_GetItem(item, 1);
  if (!PyUnicode_Check(basis_object)) {
    PyErr_Format(PyExc_TypeError, "fit_additive() term %zu basis must be str, not %.200s", i,
                 Py_TYPE(basis_object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(basis_object, &size);
  if (text == nullptr) return false;
  const std::string_view basis(text, static_cast<std::size_t>(size));
  if (basis == "te") return parse_tensor_term(item, i, out);
  return parse_univariate_term(item, i, basis, out);
}

}  // namespace

bool convert_terms(PyObject* object, std::vector<TermSpec>& out) {
  if (!PyList_Check(object)) {
    PyErr_Format(PyExc_TypeError, "fit_additive() argument 'terms' must be list, not %.200s", Py_TYPE(object)->tp_name);
    return false;
  }
  // A private snapshot: converting an element may run Python code (__index__,
  // __repr__) that could otherwise change the caller's list under us.
  PyRef items = PyRef::steal(PyList_GetSlice(object, 0, PY_SSIZE_T_MAX));
  if (!items) return false;
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Borrowed from the snapshot, which we own for the whole loop.
    if (!parse_term(PyList_GetItem(items.get(), i), static_cast<std::size_t>(i), out)) return false;
  }
  return true;
}

}  // namespace zelvo::python
