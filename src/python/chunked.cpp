#include "python/chunked.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "design/chunked_design.hpp"
#include "family/registry.hpp"
#include "fit/entry.hpp"
#include "fit/block_passes.hpp"
#include "fit/block_sums.hpp"
#include "fit/frame_codec.hpp"
#include "fit/json.hpp"
#include "numerics/parallel.hpp"
#include "python/callback_passes.hpp"
#include "python/convert.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"
#include "python/released.hpp"

namespace zelvo::python {
namespace {

// A predictor as the JSON object the model frame stores it as: the form in
// which a chunked design travels to the workers.
bool parse_predictor(PyObject* object, const char* function, Predictor& out) {
  std::string_view text;
  if (!convert_text(object, function, "predictor", text)) return false;
  json::Reader reader(text);
  if (!frame::read_predictor(reader, out) || !reader.expect_end()) {
    PyErr_Format(PyExc_ValueError, "%s(): predictor is not a valid predictor object", function);
    return false;
  }
  return true;
}

PyObject* new_pair(PyObject* first, PyObject* second) {
  PyRef a = PyRef::steal(first), b = PyRef::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// _chunk_cr_knots(values, k): the knots that the in-memory design places for
// a column whose sorted distinct values are `values`.
PyObject* py_cr_knots(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *values_object, *k_object;
    if (!PyArg_ParseTuple(args, "OO:_chunk_cr_knots", &values_object, &k_object)) return nullptr;
    VectorArg values;
    std::uint64_t k = 0;
    if (!convert_vector(values_object, "_chunk_cr_knots", "values", values) ||
        !convert_unsigned(k_object, "_chunk_cr_knots", "k", k)) {
      return nullptr;
    }
    auto knots = cr_knots(values.view, static_cast<std::size_t>(k));
    if (!knots.ok()) return raise_error(knots.error());
    return new_array(knots.value());
  });
}

// _chunk_cr_stats(knots, column, local_sums, basis_norm) -> (local_sums, basis_norm):
// the spline statistics continued over the rows of column (local_sums: the
// 4 (k + 1) sums of the rows' local coordinates per bin, None to start).
PyObject* py_cr_stats(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *knots_object, *column_object, *sums_object, *norm_object;
    if (!PyArg_ParseTuple(args, "OOOO:_chunk_cr_stats", &knots_object, &column_object, &sums_object, &norm_object)) {
      return nullptr;
    }
    VectorArg knots, column, sums_arg;
    std::optional<VectorView> sums;
    double norm = 0.0;
    if (!convert_vector(knots_object, "_chunk_cr_stats", "knots", knots) ||
        !convert_vector(column_object, "_chunk_cr_stats", "column", column) ||
        !convert_optional_vector(sums_object, "_chunk_cr_stats", "local_sums", sums_arg, sums) ||
        !convert_float(norm_object, "_chunk_cr_stats", "basis_norm", norm)) {
      return nullptr;
    }
    if (auto status = check_knots(knots.view); !status.ok()) return raise_error(status.error());
    const CrBasisTable table(knots.view);
    const std::size_t width = CrBasisTable::kLocalCoords * table.num_local_bins();
    CrColumnStats stats{sums ? sums->to_vector() : Vector(width, 0.0), norm};
    if (stats.bin_sums.size() != width) {
      PyErr_SetString(PyExc_ValueError, "_chunk_cr_stats(): local_sums must have 4 (k + 1) entries for k knots");
      return nullptr;
    }
    accumulate_cr_stats(table, column.view, stats);
    return new_pair(new_array(stats.bin_sums), PyFloat_FromDouble(stats.basis_norm));
  });
}

// One (values, local_sums or None, basis_norm) entry per term.
bool convert_term_data(PyObject* object, std::vector<TermData>& out) {
  PyRef items = PyRef::steal(PySequence_Tuple(object));
  if (!items) return false;
  for (Py_ssize_t t = 0; t < PyTuple_Size(items.get()); ++t) {
    PyObject *values_object, *sums_object, *norm_object;
    if (!PyArg_ParseTuple(PyTuple_GetItem(items.get(), t), "OOO:_chunk_design", &values_object, &sums_object,
                          &norm_object)) {
      return false;
    }
    VectorArg values, sums_arg;
    std::optional<VectorView> sums;
    TermData data;
    if (!convert_vector(values_object, "_chunk_design", "values", values) ||
        !convert_optional_vector(sums_object, "_chunk_design", "local_sums", sums_arg, sums) ||
        !convert_float(norm_object, "_chunk_design", "basis_norm", data.stats.basis_norm)) {
      return false;
    }
    data.values = values.view.to_vector();
    if (sums) data.stats.bin_sums = sums->to_vector();
    out.push_back(std::move(data));
  }
  return true;
}

PyObject* design_tuple(const Design& design) {
  std::string predictor;
  frame::write_predictor(predictor, design.predictor);
  PyRef penalties = PyRef::steal(PyList_New(0));
  PyRef ranks = PyRef::steal(PyList_New(0));
  PyRef log_dets = PyRef::steal(PyList_New(0));
  if (!penalties || !ranks || !log_dets) return nullptr;
  for (std::size_t j = 0; j < design.penalties.size(); ++j) {
    PyRef s = PyRef::steal(new_array(design.penalties[j]));
    PyRef r = PyRef::steal(PyLong_FromSize_t(design.penalty_ranks[j]));
    PyRef l = PyRef::steal(PyFloat_FromDouble(design.penalty_log_dets[j]));
    if (!s || !r || !l || PyList_Append(penalties.get(), s.get()) != 0 || PyList_Append(ranks.get(), r.get()) != 0 ||
        PyList_Append(log_dets.get(), l.get()) != 0) {
      return nullptr;
    }
  }
  return Py_BuildValue("(s#OOOn)", predictor.data(), static_cast<Py_ssize_t>(predictor.size()), penalties.get(),
                       ranks.get(), log_dets.get(), static_cast<Py_ssize_t>(design.penalty_null_dim));
}

// _chunk_design(design, terms, term_data, num_cols) -> (predictor, penalties,
// ranks, log_dets, null_dim): a single-smooth design (design a name, terms
// None) or an additive one (design None, terms as for fit_additive).
PyObject* py_design(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *design_object, *terms_object, *data_object, *cols_object;
    if (!PyArg_ParseTuple(args, "OOOO:_chunk_design", &design_object, &terms_object, &data_object, &cols_object)) {
      return nullptr;
    }
    std::vector<TermData> data;
    std::uint64_t num_cols = 0;
    if (!convert_term_data(data_object, data) || !convert_unsigned(cols_object, "_chunk_design", "num_cols", num_cols)) {
      return nullptr;
    }
    Result<Design> design = ZelvoError::invalid_parameter("_chunk_design: no design");
    if (design_object != Py_None) {
      std::string_view name;
      if (!convert_text(design_object, "_chunk_design", "design", name)) return nullptr;
      if (data.size() != 1) {
        PyErr_SetString(PyExc_ValueError, "_chunk_design(): a single-smooth design takes data for one term");
        return nullptr;
      }
      design = single_design_from_term_data(name, data[0]);
    } else {
      std::vector<TermSpec> terms;
      if (!convert_terms(terms_object, terms)) return nullptr;
      if (terms.empty()) return raise_error(ZelvoError::invalid_parameter("fit_additive: terms list must be non-empty"));
      if (auto status = check_additive_terms(terms, num_cols); !status.ok()) return raise_error(status.error());
      design = additive_design_from_term_data(terms, data);
    }
    if (!design.ok()) return raise_error(design.error());
    return design_tuple(design.value());
  });
}

// _chunk_model_rows(predictor, x): the model-matrix rows at x.
PyObject* py_model_rows(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *predictor_object, *x_object;
    if (!PyArg_ParseTuple(args, "OO:_chunk_model_rows", &predictor_object, &x_object)) return nullptr;
    Predictor predictor;
    MatrixArg x;
    if (!parse_predictor(predictor_object, "_chunk_model_rows", predictor) ||
        !convert_matrix(x_object, "_chunk_model_rows", "x", x)) {
      return nullptr;
    }
    auto rows = block_model_rows(predictor, x.view);
    if (!rows.ok()) return raise_error(rows.error());
    return new_array(rows.value());
  });
}

// The block arguments (predictor, x, y, weights, offset) shared by the sums.
struct BlockArgs {
  Predictor predictor;
  MatrixArg x;
  VectorArg y, weights_arg, offset_arg;
  RowBlock block;
};

bool convert_block(PyObject* const objects[5], const char* function, BlockArgs& out) {
  if (!parse_predictor(objects[0], function, out.predictor) || !convert_matrix(objects[1], function, "x", out.x) ||
      !convert_vector(objects[2], function, "y", out.y) ||
      !convert_optional_vector(objects[3], function, "weights", out.weights_arg, out.block.weights) ||
      !convert_optional_vector(objects[4], function, "offset", out.offset_arg, out.block.offset)) {
    return false;
  }
  out.block.x = out.x.view;
  out.block.y = out.y.view;
  return true;
}

// _block_gaussian_sums(predictor, x, y, weights, offset) -> (X'WX, X'W(y-o), (y-o)'W(y-o)).
PyObject* py_gaussian_sums(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* o[5];
    if (!PyArg_ParseTuple(args, "OOOOO:_block_gaussian_sums", &o[0], &o[1], &o[2], &o[3], &o[4])) return nullptr;
    BlockArgs block;
    if (!convert_block(o, "_block_gaussian_sums", block)) return nullptr;
    auto sums = block_gaussian_sums(block.predictor, block.block);
    if (!sums.ok()) return raise_error(sums.error());
    PyRef gram = PyRef::steal(new_array(sums.value().gram));
    PyRef cross = PyRef::steal(new_array(sums.value().cross));
    if (!gram || !cross) return nullptr;
    return Py_BuildValue("(OOd)", gram.get(), cross.get(), sums.value().response_ss);
  });
}

// The standard family a name selects (the registry's rows of the standard
// criterion, whose inner fits run on the pass layer).
std::optional<StandardFamily> standard_family(std::string_view name) { return standard_family_named(name); }

// The names the pass layer accepts, for its refusal message: "gaussian,
// bernoulli/binomial, ...".
std::string standard_family_names() {
  std::string out;
  for (const FamilyRow& row : family_rows()) {
    if (row.criterion != CriterionKind::Standard) continue;
    if (!out.empty()) out += ", ";
    out += row.name;
    for (std::string_view alias : row.aliases) out += "/" + std::string(alias);
  }
  return out;
}

// _block_pirls_sums(family, predictor, x, y, weights, offset, beta) ->
// (X'WX, X'W(z-o), deviance, finite); beta None: at the starting means.
PyObject* py_pirls_sums(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *family_object, *beta_object;
    PyObject* o[5];
    if (!PyArg_ParseTuple(args, "OOOOOOO:_block_pirls_sums", &family_object, &o[0], &o[1], &o[2], &o[3], &o[4],
                          &beta_object)) {
      return nullptr;
    }
    std::string_view name;
    BlockArgs block;
    VectorArg beta_arg;
    std::optional<VectorView> beta_view;
    if (!convert_text(family_object, "_block_pirls_sums", "family", name) ||
        !convert_block(o, "_block_pirls_sums", block) ||
        !convert_optional_vector(beta_object, "_block_pirls_sums", "beta", beta_arg, beta_view)) {
      return nullptr;
    }
    const std::optional<StandardFamily> family = standard_family(name);
    if (!family) {
      PyErr_Format(PyExc_ValueError, "_block_pirls_sums(): %R is not a standard family", family_object);
      return nullptr;
    }
    std::optional<Vector> beta;
    if (beta_view) beta = beta_view->to_vector();
    auto sums = block_pirls_sums(*family, block.predictor, block.block, beta ? &*beta : nullptr);
    if (!sums.ok()) return raise_error(sums.error());
    PyRef gram = PyRef::steal(new_array(sums.value().gram));
    PyRef cross = PyRef::steal(new_array(sums.value().cross));
    if (!gram || !cross) return nullptr;
    return Py_BuildValue("(OOdO)", gram.get(), cross.get(), sums.value().deviance,
                         sums.value().finite ? Py_True : Py_False);
  });
}

// _block_linear_predictor(predictor, x, beta, offset) -> X beta + offset.
PyObject* py_linear_predictor(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *predictor_object, *x_object, *beta_object, *offset_object;
    if (!PyArg_ParseTuple(args, "OOOO:_block_linear_predictor", &predictor_object, &x_object, &beta_object,
                          &offset_object)) {
      return nullptr;
    }
    constexpr const char* kFn = "_block_linear_predictor";
    Predictor predictor;
    MatrixArg x;
    VectorArg beta, offset_arg;
    std::optional<VectorView> offset;
    if (!parse_predictor(predictor_object, kFn, predictor) || !convert_matrix(x_object, kFn, "x", x) ||
        !convert_vector(beta_object, kFn, "beta", beta) ||
        !convert_optional_vector(offset_object, kFn, "offset", offset_arg, offset)) {
      return nullptr;
    }
    auto eta = block_linear_predictor(predictor, x.view, beta.view, offset);
    if (!eta.ok()) return raise_error(eta.error());
    return new_array(eta.value());
  });
}

// _block_weighted_gram(predictor, x, w, z) -> (X'WX, X'Wz or None).
PyObject* py_weighted_gram(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *predictor_object, *x_object, *w_object, *z_object;
    if (!PyArg_ParseTuple(args, "OOOO:_block_weighted_gram", &predictor_object, &x_object, &w_object, &z_object)) {
      return nullptr;
    }
    constexpr const char* kFn = "_block_weighted_gram";
    Predictor predictor;
    MatrixArg x;
    VectorArg w, z_arg;
    std::optional<VectorView> z;
    if (!parse_predictor(predictor_object, kFn, predictor) || !convert_matrix(x_object, kFn, "x", x) ||
        !convert_vector(w_object, kFn, "w", w) || !convert_optional_vector(z_object, kFn, "z", z_arg, z)) {
      return nullptr;
    }
    auto gram = block_weighted_gram(predictor, x.view, w.view, z);
    if (!gram.ok()) return raise_error(gram.error());
    PyRef g = PyRef::steal(new_array(gram.value().gram));
    if (!g) return nullptr;
    if (!z) return PyTuple_Pack(2, g.get(), Py_None);
    return new_pair(g.release(), new_array(gram.value().cross));
  });
}

// _block_row_products(predictor, x, M, D) -> (quad, lin): x_i' M x_i and
// the rows of lin = (X D)'.
PyObject* py_row_products(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *predictor_object, *x_object, *m_object, *d_object;
    if (!PyArg_ParseTuple(args, "OOOO:_block_row_products", &predictor_object, &x_object, &m_object, &d_object)) {
      return nullptr;
    }
    constexpr const char* kFn = "_block_row_products";
    Predictor predictor;
    MatrixArg x, m, d;
    if (!parse_predictor(predictor_object, kFn, predictor) || !convert_matrix(x_object, kFn, "x", x) ||
        !convert_matrix(m_object, kFn, "M", m) || !convert_matrix(d_object, kFn, "D", d)) {
      return nullptr;
    }
    auto products = block_row_products(predictor, x.view, Matrix(m.view), Matrix(d.view));
    if (!products.ok()) return raise_error(products.error());
    return new_pair(new_array(products.value().quad), new_array(products.value().lin));
  });
}

// The design of _chunk_design's arguments (design name or terms, term data, num_cols).
Result<Design> design_from_args(PyObject* design_object, PyObject* terms_object, std::vector<TermData> data,
                                std::uint64_t num_cols, bool& python_error) {
  python_error = true;
  if (design_object != Py_None) {
    std::string_view name;
    if (!convert_text(design_object, "_chunk_design", "design", name)) return ZelvoError::invalid_parameter("");
    if (data.size() != 1) {
      PyErr_SetString(PyExc_ValueError, "_chunk_design(): a single-smooth design takes data for one term");
      return ZelvoError::invalid_parameter("");
    }
    python_error = false;
    return single_design_from_term_data(name, data[0]);
  }
  std::vector<TermSpec> terms;
  if (!convert_terms(terms_object, terms)) return ZelvoError::invalid_parameter("");
  python_error = false;
  if (terms.empty()) return ZelvoError::invalid_parameter("fit_additive: terms list must be non-empty");
  ZELVO_TRY(check_additive_terms(terms, num_cols));
  return additive_design_from_term_data(terms, data);
}

// The arguments every pass-layer fit takes: (family, design, terms,
// term_data, num_cols, <source>, y, weights, offset, sp).
struct PassFitArgs {
  PyObject* family_object = nullptr;
  std::optional<StandardFamily> family;
  std::optional<Design> design;
  VectorArg y, weights_arg, offset_arg, sp_arg;
  std::optional<VectorView> weights;
  FitOptions options;
};

bool convert_pass_fit_args(const char* fn, PyObject* const objects[10], PassFitArgs& out) {
  std::string_view family_name;
  std::vector<TermData> data;
  std::uint64_t num_cols = 0;
  out.family_object = objects[0];
  if (!convert_text(objects[0], fn, "family", family_name) || !convert_term_data(objects[3], data) ||
      !convert_unsigned(objects[4], fn, "num_cols", num_cols) || !convert_vector(objects[6], fn, "y", out.y) ||
      !convert_optional_vector(objects[7], fn, "weights", out.weights_arg, out.weights) ||
      !convert_optional_vector(objects[8], fn, "offset", out.offset_arg, out.options.offset) ||
      !convert_optional_vector(objects[9], fn, "sp", out.sp_arg, out.options.sp)) {
    return false;
  }
  out.family = standard_family(family_name);
  if (!out.family) {
    PyErr_Format(PyExc_ValueError, "chunked and Dask fits support the standard families (%s); %R needs the in-memory fit",
                 standard_family_names().c_str(), objects[0]);
    return false;
  }
  bool python_error = false;
  Result<Design> design = design_from_args(objects[1], objects[2], std::move(data), num_cols, python_error);
  if (!design.ok()) {
    if (!python_error) raise_error(design.error());
    return false;
  }
  out.design = std::move(design).value();
  return true;
}

// The fit of the converted arguments, the passes already set in options,
// interruptible as an in-memory fit is (see released.hpp): interrupted is
// set when a signal handler raised, its exception then pending. serial:
// keep the passes on this thread and the lock held (they call into Python,
// which PyPy's pool threads cannot).
Result<FittedGam> run_pass_fit(PassFitArgs& args, bool serial, bool& interrupted) {
  const std::size_t n = args.y.view.size;
  // The rows are not held: what the fit keeps per row is its inner fits'
  // state, so those run one at a time (their passes use every thread).
  const FitsOneAtATime one_fit_at_a_time;
  const auto fit = [&] {
    return fit_typed(*args.family, std::move(*args.design), n, args.y.view, args.weights, args.options);
  };
  if (!serial) return run_interruptible(fit, interrupted);
  const SerialScope scope;
  CancellationScope::Poll poll;
  if (on_main_thread()) poll = [] { return run_signal_handlers(); };
  const CancellationScope cancellation(std::move(poll));
  Result<FittedGam> fitted = fit();
  interrupted = cancellation.cancelled();
  return fitted;
}

// _fit_passes(family, design, terms, term_data, num_cols, handler, y, weights, offset, sp):
// the fit of the design built from term_data (as _chunk_design), every pass
// over the rows through handler (see callback_passes.hpp).
PyObject* py_fit_passes(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* objects[10];
    if (!PyArg_ParseTuple(args, "OOOOOOOOOO:_fit_passes", &objects[0], &objects[1], &objects[2], &objects[3],
                          &objects[4], &objects[5], &objects[6], &objects[7], &objects[8], &objects[9])) {
      return nullptr;
    }
    PassFitArgs fit_args;
    if (!convert_pass_fit_args("_fit_passes", objects, fit_args)) return nullptr;
    const std::size_t p = fit_args.design->model_matrix.cols();
    auto passes = std::make_shared<CallbackPasses>(objects[5], p, fit_args.y.view, fit_args.weights,
                                                   fit_args.options.offset);
    fit_args.options.passes = passes;
    bool interrupted = false;
#if defined(PYPY_VERSION)
    Result<FittedGam> fitted = run_pass_fit(fit_args, true, interrupted);
#else
    Result<FittedGam> fitted = run_pass_fit(fit_args, false, interrupted);
#endif
    // A failed pass also stops the fit through its cancellation flag: its
    // own error is the one to report.
    if (passes->failed()) {
      passes->restore_error();
      return nullptr;
    }
    if (interrupted) return nullptr;
    return wrap_fit_result(std::move(fitted));
  });
}

// _fit_blocks(family, design, terms, term_data, num_cols, x, y, weights, offset, sp, drop_pages[, drop_rows]):
// as _fit_passes, the passes building the model-matrix rows natively from
// x (n x d, an array or a memmap; see block_passes.hpp). With drop_pages
// (x a read-only shared file mapping) x's pages are given back after use;
// with drop_rows (y and the given weights and offset such mappings) theirs.
PyObject* py_fit_blocks(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    constexpr const char* kFn = "_fit_blocks";
    PyObject* objects[10];
    int drop_pages = 0, drop_rows = 0;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOOp|p:_fit_blocks", &objects[0], &objects[1], &objects[2], &objects[3],
                          &objects[4], &objects[5], &objects[6], &objects[7], &objects[8], &objects[9],
                          &drop_pages, &drop_rows)) {
      return nullptr;
    }
    PassFitArgs fit_args;
    MatrixArg x;
    if (!convert_pass_fit_args(kFn, objects, fit_args) || !convert_matrix(objects[5], kFn, "x", x)) return nullptr;
    if (x.view.rows != fit_args.y.view.size) {
      PyErr_Format(PyExc_ValueError, "%s(): x has %zu rows but y has %zu", kFn, x.view.rows, fit_args.y.view.size);
      return nullptr;
    }
    // A copy made by the conversion is ordinary memory: never drop its pages.
    const bool same_buffer = x.keep_alive.get() == objects[5];
    const std::size_t p = fit_args.design->model_matrix.cols();
    const bool rows_in_place = fit_args.y.keep_alive.get() == objects[6] &&
                               (objects[7] == Py_None || fit_args.weights_arg.keep_alive.get() == objects[7]) &&
                               (objects[8] == Py_None || fit_args.offset_arg.keep_alive.get() == objects[8]);
    PassRows rows{fit_args.y.view, fit_args.weights, fit_args.options.offset};
    auto passes = std::make_shared<BlockPasses>(fit_args.design->predictor, p, x.view, rows,
                                                drop_pages != 0 && same_buffer, drop_rows != 0 && rows_in_place);
    fit_args.options.passes = passes;
    bool interrupted = false;
    Result<FittedGam> fitted = run_pass_fit(fit_args, false, interrupted);
    if (interrupted) return nullptr;
    if (passes->failed()) {
      PyErr_SetString(PyExc_ValueError, "_fit_blocks(): the design could not rebuild the model matrix at x");
      return nullptr;
    }
    return wrap_fit_result(std::move(fitted));
  });
}

// _drop_pages(array): gives back the pages wholly inside a memmap's buffer
// (the caller vouches that it maps a file read-only and shared).
PyObject* py_drop_pages(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* object;
    if (!PyArg_ParseTuple(args, "O:_drop_pages", &object)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();  // not one contiguous buffer: nothing to give back
      Py_RETURN_NONE;
    }
    drop_buffer_pages(view.buf, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
  });
}

PyMethodDef kChunkMethods[] = {
    {"_fit_passes", py_fit_passes, METH_VARARGS, nullptr},
    {"_fit_blocks", py_fit_blocks, METH_VARARGS, nullptr},
    {"_drop_pages", py_drop_pages, METH_VARARGS, nullptr},
    {"_block_row_products", py_row_products, METH_VARARGS, nullptr},
    {"_block_linear_predictor", py_linear_predictor, METH_VARARGS, nullptr},
    {"_block_weighted_gram", py_weighted_gram, METH_VARARGS, nullptr},
    {"_chunk_cr_knots", py_cr_knots, METH_VARARGS, nullptr},
    {"_chunk_cr_stats", py_cr_stats, METH_VARARGS, nullptr},
    {"_chunk_design", py_design, METH_VARARGS, nullptr},
    {"_chunk_model_rows", py_model_rows, METH_VARARGS, nullptr},
    {"_block_gaussian_sums", py_gaussian_sums, METH_VARARGS, nullptr},
    {"_block_pirls_sums", py_pirls_sums, METH_VARARGS, nullptr},
};

}  // namespace

bool add_chunk_functions(PyObject* module) {
  PyRef module_name = PyRef::steal(PyUnicode_FromString("zelvo._zelvo_native"));
  if (!module_name) return false;
  for (PyMethodDef& def : kChunkMethods) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || PyObject_SetAttrString(module, def.ml_name, function.get()) != 0) return false;
  }
  return true;
}

}  // namespace zelvo::python
