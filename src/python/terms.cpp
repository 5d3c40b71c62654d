// Parsing the terms list of fit_additive into typed TermSpec values. Names
// of bases exist only here; the core receives the typed terms.
#include <string>

#include "basis/tp_spline.hpp"
#include "fit/entry.hpp"
#include "numerics/format.hpp"
#include "python/convert.hpp"

namespace zelvo::python {
namespace {

// Basis dimension of a thin-plate term that gives none: a surface needs
// more functions than a curve.
constexpr std::size_t kDefaultTpK = 30;

// (col, basis, k): no term kind reads more.
// The most items a term tuple of each basis reads; more would be silently
// dropped and fit another model than the one asked for.
Py_ssize_t max_term_items(std::string_view basis) {
  if (basis == "by") return 7;   // ((col, by_col), "by", k, bs, factor, share, period)
  if (basis == "te" || basis == "ti") return 5;  // (cols, "te", ks, bs, periods)
  if (basis == "cc") return 4;   // (col, "cc", k, period)
  return 3;                      // (col, basis, k)
}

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

// Element `index` of a tuple term when present and not None, else nullptr (borrowed).
PyObject* optional_item(PyObject* item, Py_ssize_t index) {
  if (PyTuple_Size(item) <= index) return nullptr;
  PyObject* value = PyTuple_GetItem(item, index);
  return value == Py_None ? nullptr : value;
}

// None or a (lo, hi) pair of numbers.
bool convert_period(PyObject* object, const std::string& subject, Period& out) {
  if (object == nullptr || object == Py_None) return true;
  if (!PyTuple_Check(object) || PyTuple_Size(object) != 2) {
    return raise_value_error(subject + " period must be None or a (lo, hi) tuple");
  }
  out.given = true;
  return convert_float(PyTuple_GetItem(object, 0), subject.c_str(), "period lo", out.lo) &&
         convert_float(PyTuple_GetItem(object, 1), subject.c_str(), "period hi", out.hi);
}

bool convert_margin_basis(PyObject* object, const std::string& subject, MarginBasis& out) {
  if (!PyUnicode_Check(object)) return raise_value_error(subject + " margin basis must be 'cr' or 'cc'");
  const char* text = PyUnicode_AsUTF8(object);
  if (text == nullptr) return false;
  const std::string_view bs(text);
  if (bs == "cr") out = MarginBasis::Cr;
  else if (bs == "cc") out = MarginBasis::Cc;
  else return raise_value_error(subject + " margin basis must be 'cr' or 'cc'; got " + quoted(bs));
  return true;
}

// ((col_a, col_b[, col_c]), "te" | "ti"[, (k_a, k_b[, k_c])[, (bs_a, ...)[, (period_a, ...)]]])
bool parse_tensor_term(PyObject* item, std::size_t i, bool interaction_only, std::vector<TermSpec>& out) {
  TensorTerm term{0, 0, kDefaultK, kDefaultK};
  term.k_c = kDefaultK;
  term.interaction_only = interaction_only;
  PyObject* cols = PyTuple_GetItem(item, 0);  // borrowed from item
  if (!PyTuple_Check(cols)) return raise_value_error(tensor_prefix(i) + " first element must be a (col_a, col_b) tuple");
  const Py_ssize_t num_margins = PyTuple_Size(cols);
  if (num_margins != 2 && num_margins != 3) {
    return raise_value_error(tensor_prefix(i) + " cols tuple must have 2 or 3 elements; got " +
                             std::to_string(num_margins));
  }
  term.has_c = num_margins == 3;
  const std::string subject = "fit_additive() tensor term " + std::to_string(i);
  if (!convert_pair(cols, subject + " col_a", subject + " col_b", term.col_a, term.col_b)) return false;
  if (term.has_c && !convert_element(PyTuple_GetItem(cols, 2), subject + " col_c", term.col_c)) return false;
  if (PyObject* ks = optional_item(item, 2)) {
    if (!PyTuple_Check(ks)) return raise_value_error(tensor_prefix(i) + " k must be a (k_a, k_b) tuple");
    if (PyTuple_Size(ks) != num_margins) {
      return raise_value_error(tensor_prefix(i) + " k tuple must have exactly " + std::to_string(num_margins) +
                               " elements");
    }
    if (!convert_pair(ks, subject + " k_a", subject + " k_b", term.k_a, term.k_b)) return false;
    if (term.has_c && !convert_element(PyTuple_GetItem(ks, 2), subject + " k_c", term.k_c)) return false;
  }
  TensorMarginOptions* opts[3] = {&term.opt_a, &term.opt_b, &term.opt_c};
  if (PyObject* bs = optional_item(item, 3)) {
    if (!PyTuple_Check(bs) || PyTuple_Size(bs) != num_margins) {
      return raise_value_error(tensor_prefix(i) + " bs must be a tuple of one basis per margin");
    }
    for (Py_ssize_t j = 0; j < num_margins; ++j) {
      if (!convert_margin_basis(PyTuple_GetItem(bs, j), subject, opts[j]->bs)) return false;
    }
  }
  if (PyObject* periods = optional_item(item, 4)) {
    if (!PyTuple_Check(periods) || PyTuple_Size(periods) != num_margins) {
      return raise_value_error(tensor_prefix(i) + " periods must be a tuple of one period (or None) per margin");
    }
    for (Py_ssize_t j = 0; j < num_margins; ++j) {
      if (!convert_period(PyTuple_GetItem(periods, j), subject, opts[j]->period)) return false;
    }
  }
  out.emplace_back(term);
  return true;
}

// ((col, other_col), basis, ...): the two-column terms.
//   "by": (k[, smooth basis 'cr' | 'cc' | 're'[, factor[, share[, period]]]])
//   "re": random slopes of other_col per level of col
//   "fs": (k) one curve of col per level of other_col
//   "tp": (k) an isotropic thin-plate smooth of the two columns
bool parse_two_column_term(PyObject* item, std::size_t i, std::string_view basis, std::vector<TermSpec>& out) {
  PyObject* cols = PyTuple_GetItem(item, 0);
  if (PyTuple_Size(cols) != 2) {
    return raise_value_error(term_prefix(i) + " cols tuple must have exactly 2 elements for basis " + quoted(basis));
  }
  const std::string subject = "fit_additive() term " + std::to_string(i);
  std::size_t a = 0, b = 0, k = kDefaultK;
  if (!convert_pair(cols, subject + " col", subject + " by col", a, b)) return false;
  if (basis == "re") {
    out.emplace_back(ByTerm{a, b, BySmooth::Re, 0, Period{}, false, false});
    return true;
  }
  if (PyObject* k_object = optional_item(item, 2)) {
    if (!convert_element(k_object, subject + " k", k)) return false;
  }
  if (basis == "fs") {
    out.emplace_back(FsTerm{a, b, k});
    return true;
  }
  if (basis == "tp") {
    out.emplace_back(TpTerm{a, b, optional_item(item, 2) != nullptr ? k : kDefaultTpK, kTpMaxPoints});
    return true;
  }
  if (basis != "by") {
    return raise_value_error(term_prefix(i) + " with two columns takes basis 'by', 're', 'fs' or 'tp'; got " +
                             quoted(basis));
  }
  ByTerm term{a, b, BySmooth::Cr, k, Period{}, false, false};
  if (PyObject* smooth = optional_item(item, 3)) {
    const char* text = PyUnicode_Check(smooth) ? PyUnicode_AsUTF8(smooth) : nullptr;
    const std::string_view name = text == nullptr ? std::string_view() : std::string_view(text);
    if (name == "cr") term.smooth = BySmooth::Cr;
    else if (name == "cc") term.smooth = BySmooth::Cc;
    else if (name == "re") term.smooth = BySmooth::Re;
    else return raise_value_error(term_prefix(i) + " by smooth must be 'cr', 'cc' or 're'");
  }
  if (PyObject* factor = optional_item(item, 4)) {
    const int truth = PyObject_IsTrue(factor);
    if (truth < 0) return false;
    term.factor = truth == 1;
  }
  if (PyObject* share = optional_item(item, 5)) {
    const int truth = PyObject_IsTrue(share);
    if (truth < 0) return false;
    term.share_sp = truth == 1;
  }
  if (!convert_period(optional_item(item, 6), subject, term.period)) return false;
  if (term.factor && term.smooth == BySmooth::Re) {
    return raise_value_error(term_prefix(i) + " a factor by needs a 'cr' or 'cc' smooth");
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
  if (basis == "cc") {  // (col, "cc"[, k[, (lo, hi)]])
    CcTerm term{static_cast<std::size_t>(col), kDefaultK, Period{}};
    const std::string subject = "fit_additive() term " + std::to_string(i);
    if (PyObject* k_object = optional_item(item, 2)) {
      if (!convert_element(k_object, subject + " k", term.k)) return false;
    }
    if (!convert_period(optional_item(item, 3), subject, term.period)) return false;
    out.emplace_back(term);
    return true;
  }
  return raise_value_error(term_prefix(i) + " basis must be 'cr', 'cr_stable', 'cc', 're', 'te', 'ti', 'by', 'fs' or 'tp'; got " +
                           quoted(basis));
}

bool parse_term(PyObject* item, std::size_t i, std::vector<TermSpec>& out) {
  if (!PyTuple_Check(item)) return raise_not_a_tuple(item, i);
  if (PyTuple_Size(item) < 2) return raise_value_error(term_prefix(i) + " tuple must have at least 2 elements");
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
  if (PyTuple_Size(item) > max_term_items(basis)) {
    return raise_value_error(term_prefix(i) + " tuple has " + std::to_string(PyTuple_Size(item)) +
                             " elements; a " + std::string(basis) + " term takes at most " +
                             std::to_string(max_term_items(basis)) +
                             " (see the terms of fit_additive's docstring)");
  }
  if (basis == "te" || basis == "ti") return parse_tensor_term(item, i, basis == "ti", out);
  if (PyTuple_Check(PyTuple_GetItem(item, 0)) && basis != "cr" && basis != "cr_stable" && basis != "cc" &&
      basis != "linear") {
    return parse_two_column_term(item, i, basis, out);
  }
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
