#include "inner/data_passes.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

#include "inner/fit_context.hpp"
#include "inner/local_gram.hpp"
#include "inner/local_row_products.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/cancel.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

// Runs body(t, begin, end) for every task of a pass over n rows; the tasks
// never fail. Once cancellation is requested the remaining tasks are
// skipped, so a Ctrl-C is answered within one task of rows however wide the
// model matrix: the pass's sums are then incomplete, and the solver that
// asked for them stops at its next check (a cancelled fit reports no value).
template <class Body>
void for_each_task(std::size_t n, const Body& body) {
  const Status status = parallel_for(pass_task_count(n), [&](std::size_t t) -> Status {
    if (cancellation_requested()) return Ok{};
    body(t, pass_task_begin(t), pass_task_end(t, n));
    return Ok{};
  });
  assert(status.ok());
  (void)status;
}

RowTotals add_in_order(const std::vector<RowTotals>& parts) {
  RowTotals total;
  for (const RowTotals& part : parts) {
    total.deviance += part.deviance;
    total.finite = total.finite && part.finite;
  }
  return total;
}

// The local form of a pass that forms X'WX (and X'Wz with cross), when it
// has one and it pays (see inner/local_gram.hpp); layout receives its tables.
const LocalRows* paying_local_rows(const LocalRows* local, bool with_cross, std::size_t tasks,
                                   LocalGramLayout& layout) {
  if (local == nullptr || !local_gram_layout(*local, with_cross, layout)) return nullptr;
  return local_gram_pays(*local, layout, tasks) ? local : nullptr;
}

}  // namespace

std::vector<Vector> DataPasses::transposed_products(const std::vector<Vector>& v) const {
  const std::size_t n = num_rows();
  const Vector ones(n, 1.0), zeros(n, 0.0);
  std::vector<Vector> out(v.size());
  if (v.empty()) return out;
  // weighted_gram forms X'(z - o): X'v = X'(v - o) - X'(0 - o).
  Vector offset_part;
  weighted_gram(ones, &zeros, &offset_part);
  for (std::size_t c = 0; c < v.size(); ++c) {
    weighted_gram(ones, &v[c], &out[c]);
    for (std::size_t j = 0; j < out[c].size(); ++j) out[c][j] -= offset_part[j];
  }
  return out;
}

InMemoryPasses::InMemoryPasses(const FitContext& ctx) : ctx_(ctx) {}

std::size_t InMemoryPasses::num_rows() const { return ctx_.model_matrix.rows(); }

std::size_t InMemoryPasses::num_coefs() const { return ctx_.model_matrix.cols(); }

PassRows InMemoryPasses::rows() const {
  PassRows out{VectorView(ctx_.y), std::nullopt, std::nullopt};
  if (ctx_.weights) out.weights = VectorView(*ctx_.weights);
  if (ctx_.offset) out.offset = VectorView(*ctx_.offset);
  return out;
}

const LocalRows* InMemoryPasses::local_rows() const {
  const LocalRows* local = ctx_.local_rows.get();
  const bool matches = local != nullptr && local->num_rows == ctx_.model_matrix.rows() &&
                       local->num_coefs == ctx_.model_matrix.cols();
  return matches ? local : nullptr;
}

const LocalRows& TaskPasses::task_local_rows(std::size_t begin, std::size_t, LocalRows&, std::size_t& first,
                                             bool) const {
  first = begin;
  return *local_rows();
}

const double* InMemoryPasses::task_rows(std::size_t begin, std::size_t, Matrix&) const {
  return ctx_.model_matrix.row(begin);
}

GaussianStatistics TaskPasses::gaussian_statistics() const {
  const std::size_t n = num_rows(), p = num_coefs();
  const PassRows data = rows();
  const std::size_t tasks = pass_task_count(n);
  LocalGramLayout layout;
  const LocalRows* local = paying_local_rows(local_rows(), true, tasks, layout);
  std::vector<GramAccumulator> parts(local ? 0 : tasks, GramAccumulator(p, true));
  std::vector<LocalGramTables> local_parts(local ? tasks : 0, LocalGramTables(layout, true));
  std::vector<double> squares(tasks, 0.0);
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<double> w(end - begin), wr(end - begin);
    double ss = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double r = data.offset ? data.y[i] - (*data.offset)[i] : data.y[i];
      const double wi = data.weight(i);
      w[i - begin] = wi;
      wr[i - begin] = wi * r;
      ss += wi * r * r;
    }
    squares[t] = ss;
    if (local) {
      LocalRows scratch;
      std::size_t first = 0;
      const LocalRows& task_local = task_local_rows(begin, end, scratch, first, false);
      local_parts[t].add(task_local, first, end - begin, w.data(), wr.data());
      return;
    }
    Matrix scratch;
    parts[t].add(task_rows(begin, end, scratch), end - begin, w.data(), wr.data());
  });
  GaussianStatistics stats;
  if (local) {
    finalise_local_gram(*local, layout, local_parts, stats.gram, &stats.cross);
  } else {
    stats.gram = Matrix(p, p, 0.0);
    reduce_in_order(parts, stats.gram, &stats.cross);
  }
  for (double ss : squares) stats.response_ss += ss;
  return stats;
}

double TaskPasses::residual_pass(const Vector& beta, Vector* eta, Vector* cross) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const PassRows data = rows();
  const std::size_t tasks = pass_task_count(n);
  // X beta and X'(w r) from the local form when it reads fewer values per
  // row than the model matrix (see linear_predictor).
  const LocalRows* local = local_rows();
  std::optional<LocalLinearPredictor> local_eta;
  if (local && local_linear_predictor_pays(*local)) local_eta.emplace(*local, beta);
  std::vector<double> squares(tasks, 0.0);
  std::vector<Vector> crosses(cross && !local_eta ? tasks : 0);
  std::vector<LocalCrossTables> local_crosses(cross && local_eta ? tasks : 0, local_eta ? LocalCrossTables(*local)
                                                                                          : LocalCrossTables());
  if (eta) eta->resize(n);
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<double> own(eta ? 0 : end - begin);
    double* e = eta ? eta->data() + begin : own.data();
    LocalRows local_scratch;
    Matrix scratch;
    std::size_t first = 0;
    const LocalRows* task_local = local_eta ? &task_local_rows(begin, end, local_scratch, first, false) : nullptr;
    const double* x = local_eta ? nullptr : task_rows(begin, end, scratch);
    if (local_eta) local_eta->rows(*task_local, first, end - begin, e);
    else block_times(x, end - begin, p, beta, e);
    std::vector<double> wr(cross ? end - begin : 0);
    double ss = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      if (data.offset) e[i - begin] += (*data.offset)[i];
      const double r = data.y[i] - e[i - begin];
      const double wi = data.weight(i);
      ss += wi * r * r;
      if (cross) wr[i - begin] = wi * r;
    }
    squares[t] = ss;
    if (!cross) return;
    if (local_eta) local_crosses[t].add(*task_local, first, end - begin, wr.data());
    else crosses[t] = transposed_times(x, end - begin, p, wr.data());
  });
  double total = 0.0;
  for (double ss : squares) total += ss;
  if (cross && local_eta) {
    finalise_local_cross(*local, local_crosses, *cross);
  } else if (cross) {
    cross->assign(p, 0.0);
    for (const Vector& part : crosses) {
      if (part.size() != p) continue;  // a task skipped by a cancellation
      for (std::size_t j = 0; j < p; ++j) (*cross)[j] += part[j];
    }
  }
  return total;
}

void TaskPasses::linear_predictor(const Vector& beta, Vector& eta) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const PassRows data = rows();
  // A spline term's row reads its 4 (or 16) coordinates whatever its width.
  const LocalRows* local = local_rows();
  std::optional<LocalLinearPredictor> local_eta;
  if (local && local_linear_predictor_pays(*local)) local_eta.emplace(*local, beta);
  eta.resize(n);
  for_each_task(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (local_eta) {
      LocalRows local_scratch;
      std::size_t first = 0;
      const LocalRows& task_local = task_local_rows(begin, end, local_scratch, first, false);
      local_eta->rows(task_local, first, end - begin, eta.data() + begin);
    } else {
      Matrix scratch;
      block_times(task_rows(begin, end, scratch), end - begin, p, beta, eta.data() + begin);
    }
    if (data.offset)
      for (std::size_t i = begin; i < end; ++i) eta[i] += (*data.offset)[i];
  });
}

Matrix TaskPasses::weighted_gram(const Vector& w, const Vector* z, Vector* cross) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const PassRows data = rows();
  const bool with_cross = z != nullptr && cross != nullptr;
  Matrix gram(p, p, 0.0);
  if (cross) cross->assign(p, 0.0);
  if (p == 0 || n == 0) return gram;
  // From the local form's tables where that pays, as the PIRLS passes do.
  const std::size_t tasks = pass_task_count(n);
  LocalGramLayout layout;
  const LocalRows* local = paying_local_rows(local_rows(), with_cross, tasks, layout);
  std::vector<GramAccumulator> parts(local ? 0 : tasks, GramAccumulator(p, with_cross));
  std::vector<LocalGramTables> local_parts(local ? tasks : 0, LocalGramTables(layout, with_cross));
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<double> wz(with_cross ? end - begin : 0);
    if (with_cross) {
      // X beta explains z - offset.
      for (std::size_t i = begin; i < end; ++i) {
        const double target = data.offset ? (*z)[i] - (*data.offset)[i] : (*z)[i];
        wz[i - begin] = w[i] * target;
      }
    }
    if (local) {
      LocalRows scratch;
      std::size_t first = 0;
      const LocalRows& task_local = task_local_rows(begin, end, scratch, first, false);
      local_parts[t].add(task_local, first, end - begin, w.data() + begin, with_cross ? wz.data() : nullptr);
      return;
    }
    Matrix scratch;
    parts[t].add(task_rows(begin, end, scratch), end - begin, w.data() + begin, with_cross ? wz.data() : nullptr);
  });
  if (local) {
    finalise_local_gram(*local, layout, local_parts, gram, with_cross ? cross : nullptr);
  } else {
    reduce_in_order(parts, gram, with_cross ? cross : nullptr);
  }
  return gram;
}

void TaskPasses::row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const {
  const std::size_t n = num_rows(), p = num_coefs(), k = d.cols();
  // [M | D], p x (p + k): one product per block gives both.
  Matrix md(p, p + k);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) md(i, j) = m(i, j);
    for (std::size_t c = 0; c < k; ++c) md(i, p + c) = d(i, c);
  }
  // In place: vectors of the right size keep their storage.
  quad.assign(n, 0.0);
  lin.resize(k);
  for (Vector& v : lin) v.assign(n, 0.0);
  if (p == 0) return;
  // From the local form's small tables where that pays.
  const std::optional<LocalRowProducts> local =
      local_rows() ? LocalRowProducts::make(*local_rows(), m, d) : std::nullopt;
  if (local) {
    for_each_task(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      LocalRows scratch;
      std::size_t first = 0;
      const LocalRows& task_local = task_local_rows(begin, end, scratch, first, false);
      std::vector<double*> lin_rows(k);
      for (std::size_t c = 0; c < k; ++c) lin_rows[c] = lin[c].data() + begin;
      local->rows(task_local, first, end - begin, quad.data() + begin, lin_rows);
    });
    return;
  }
  for_each_task(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    Matrix scratch;
    const double* rows_x = task_rows(begin, end, scratch);
    const Matrix product = block_product(rows_x, end - begin, p, md);
    for (std::size_t i = begin; i < end; ++i) {
      const double* x = rows_x + (i - begin) * p;
      const double* row = product.row(i - begin);
      double q = 0.0;
      for (std::size_t j = 0; j < p; ++j) q += x[j] * row[j];
      quad[i] = q;
      for (std::size_t c = 0; c < k; ++c) lin[c][i] = row[p + c];
    }
  });
}

std::vector<Vector> TaskPasses::transposed_products(const std::vector<Vector>& v) const {
  const std::size_t n = num_rows(), p = num_coefs(), k = v.size();
  std::vector<Vector> out(k, Vector(p, 0.0));
  if (p == 0 || n == 0 || k == 0) return out;
  // From the local form when it reads fewer values per row (see residual_pass).
  const LocalRows* local = local_rows();
  if (local && local_linear_predictor_pays(*local)) {
    std::vector<std::vector<LocalCrossTables>> tables(
        k, std::vector<LocalCrossTables>(pass_task_count(n), LocalCrossTables(*local)));
    for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
      LocalRows scratch;
      std::size_t first = 0;
      const LocalRows& task_local = task_local_rows(begin, end, scratch, first, false);
      for (std::size_t c = 0; c < k; ++c) tables[c][t].add(task_local, first, end - begin, v[c].data() + begin);
    });
    for (std::size_t c = 0; c < k; ++c) finalise_local_cross(*local, tables[c], out[c]);
    return out;
  }
  std::vector<std::vector<Vector>> parts(pass_task_count(n));
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    Matrix scratch;
    const double* x = task_rows(begin, end, scratch);
    parts[t].reserve(k);
    for (std::size_t c = 0; c < k; ++c) parts[t].push_back(transposed_times(x, end - begin, p, v[c].data() + begin));
  });
  // A task skipped by a cancellation leaves its part empty; the caller's
  // next cancellation check ends the fit.
  for (const std::vector<Vector>& part : parts) {
    if (part.size() != k) continue;
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t j = 0; j < p; ++j) out[c][j] += part[c][j];
  }
  return out;
}

void TaskPasses::pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram,
                            PirlsPassState& state) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const PassRows data = rows();
  const bool keep = state.keep_rows;
  state.eta.resize(n);
  if (keep) {
    state.mu.resize(n);
    state.w.resize(n);
    state.z.resize(n);
  }
  const std::size_t tasks = pass_task_count(n);
  std::vector<RowTotals> totals(tasks);
  LocalGramLayout layout;
  const LocalRows* local_form = with_gram ? paying_local_rows(local_rows(), true, tasks, layout) : nullptr;
  std::optional<LocalLinearPredictor> local_eta;
  if (beta && local_rows() && local_linear_predictor_pays(*local_rows())) local_eta.emplace(*local_rows(), *beta);
  std::vector<GramAccumulator> parts;
  std::vector<LocalGramTables> local_parts;
  if (local_form) local_parts.assign(tasks, LocalGramTables(layout, true));
  else if (with_gram) parts.assign(tasks, GramAccumulator(p, true));
  // A source that builds its rows builds only the ones the task reads (a
  // task that reads neither still asks for its model-matrix rows, as a
  // source may give back its pages there).
  const bool reads_local = (beta && local_eta) || local_form;
  const bool reads_rows = (beta && !local_eta) || (with_gram && !local_form) || !reads_local;
  for_each_task(n, [&](std::size_t t, std::size_t task_begin, std::size_t task_end) {
    LocalRows local_scratch;
    std::size_t first = 0;
    const LocalRows* task_local =
        reads_local ? &task_local_rows(task_begin, task_end, local_scratch, first, reads_rows) : nullptr;
    Matrix scratch;
    const double* task_x = reads_rows ? task_rows(task_begin, task_end, scratch) : nullptr;
    std::vector<double> wz(with_gram ? kBlockRows : 0);
    // mu, w and z of one block when the state does not keep them.
    std::vector<double> local(keep ? 0 : 3 * kBlockRows);
    RowTotals task_totals;
    // Block by block, so that the rows a block's products read are still
    // in cache for the next product.
    for (std::size_t begin = task_begin; begin < task_end; begin += kBlockRows) {
      // A task of a wide term takes a few hundred milliseconds: a cancelled
      // pass stops between its blocks, its partial sums unused (the
      // solver's next check ends the fit).
      if (begin > task_begin && cancellation_requested()) break;
      const std::size_t end = std::min(task_end, begin + kBlockRows);
      const double* x = task_x ? task_x + (begin - task_begin) * p : nullptr;
      const std::size_t local_begin = first + (begin - task_begin);
      double* eta = state.eta.data() + begin;
      if (beta) {
        if (local_eta) local_eta->rows(*task_local, local_begin, end - begin, eta);
        else block_times(x, end - begin, p, *beta, eta);
        if (data.offset)
          for (std::size_t i = begin; i < end; ++i) eta[i - begin] += (*data.offset)[i];
      }
      // Without the Gram, the working quantities are not needed either.
      double* mu = keep ? state.mu.data() + begin : local.data();
      double* w = !with_gram ? nullptr : keep ? state.w.data() + begin : local.data() + kBlockRows;
      double* z = !with_gram ? nullptr : keep ? state.z.data() + begin : local.data() + 2 * kBlockRows;
      kernel.evaluate(begin, end, eta, mu, w, z, task_totals);
      if (!with_gram) continue;
      for (std::size_t i = begin; i < end; ++i) {
        const double target = data.offset ? z[i - begin] - (*data.offset)[i] : z[i - begin];
        wz[i - begin] = w[i - begin] * target;
      }
      if (local_form) local_parts[t].add(*task_local, local_begin, end - begin, w, wz.data());
      else parts[t].add(x, end - begin, w, wz.data());
    }
    totals[t] = task_totals;
  });
  state.totals = add_in_order(totals);
  if (local_form) {
    finalise_local_gram(*local_form, layout, local_parts, state.gram, &state.cross);
  } else if (with_gram) {
    state.gram = Matrix(p, p, 0.0);
    reduce_in_order(parts, state.gram, &state.cross);
  }
}

ContextPasses::ContextPasses(const FitContext& ctx) {
  if (ctx.passes) {
    passes_ = ctx.passes.get();
  } else {
    local_.emplace(ctx);
    passes_ = &*local_;
  }
}

}  // namespace zelvo
