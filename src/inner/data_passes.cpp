#include "inner/data_passes.hpp"

#include <algorithm>
#include <cassert>

#include "inner/fit_context.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

// Runs body(t, begin, end) for every task of a pass over n rows; the tasks
// never fail.
template <class Body>
void for_each_task(std::size_t n, const Body& body) {
  const Status status = parallel_for(pass_task_count(n), [&](std::size_t t) -> Status {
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

}  // namespace

InMemoryPasses::InMemoryPasses(const FitContext& ctx) : ctx_(ctx) {}

std::size_t InMemoryPasses::num_rows() const { return ctx_.model_matrix.rows(); }

std::size_t InMemoryPasses::num_coefs() const { return ctx_.model_matrix.cols(); }

GaussianStatistics InMemoryPasses::gaussian_statistics() const {
  const std::size_t n = num_rows(), p = num_coefs();
  const std::size_t tasks = pass_task_count(n);
  std::vector<GramAccumulator> parts(tasks, GramAccumulator(p, true));
  std::vector<double> squares(tasks, 0.0);
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<double> w(end - begin), wr(end - begin);
    double ss = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double r = ctx_.offset ? ctx_.y[i] - (*ctx_.offset)[i] : ctx_.y[i];
      const double wi = ctx_.weights ? (*ctx_.weights)[i] : 1.0;
      w[i - begin] = wi;
      wr[i - begin] = wi * r;
      ss += wi * r * r;
    }
    squares[t] = ss;
    parts[t].add(ctx_.model_matrix.row(begin), end - begin, w.data(), wr.data());
  });
  GaussianStatistics stats;
  stats.gram = Matrix(p, p, 0.0);
  reduce_in_order(parts, stats.gram, &stats.cross);
  for (double ss : squares) stats.response_ss += ss;
  return stats;
}

double InMemoryPasses::residual_pass(const Vector& beta, Vector* eta, Vector* cross) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const std::size_t tasks = pass_task_count(n);
  std::vector<double> squares(tasks, 0.0);
  std::vector<Vector> crosses(cross ? tasks : 0);
  if (eta) eta->resize(n);
  for_each_task(n, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<double> local(eta ? 0 : end - begin);
    double* e = eta ? eta->data() + begin : local.data();
    block_times(ctx_.model_matrix.row(begin), end - begin, p, beta, e);
    std::vector<double> wr(cross ? end - begin : 0);
    double ss = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      if (ctx_.offset) e[i - begin] += (*ctx_.offset)[i];
      const double r = ctx_.y[i] - e[i - begin];
      const double wi = ctx_.weights ? (*ctx_.weights)[i] : 1.0;
      ss += wi * r * r;
      if (cross) wr[i - begin] = wi * r;
    }
    squares[t] = ss;
    if (cross) crosses[t] = transposed_times(ctx_.model_matrix.row(begin), end - begin, p, wr.data());
  });
  double total = 0.0;
  for (double ss : squares) total += ss;
  if (cross) {
    cross->assign(p, 0.0);
    for (const Vector& part : crosses)
      for (std::size_t j = 0; j < p; ++j) (*cross)[j] += part[j];
  }
  return total;
}

void InMemoryPasses::linear_predictor(const Vector& beta, Vector& eta) const {
  model_times(ctx_.model_matrix, beta, eta);
  add_offset(ctx_, eta);
}

Matrix InMemoryPasses::weighted_gram(const Vector& w, const Vector* z, Vector* cross) const {
  if (z == nullptr || !ctx_.offset) return weighted_gram_cross(ctx_.model_matrix, w, z, cross);
  const Vector target = minus_offset(ctx_, *z);
  return weighted_gram_cross(ctx_.model_matrix, w, &target, cross);
}

void InMemoryPasses::row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const {
  const std::size_t n = num_rows(), p = num_coefs(), k = d.cols();
  // [M | D], p x (p + k): one product per block gives both.
  Matrix md(p, p + k);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) md(i, j) = m(i, j);
    for (std::size_t c = 0; c < k; ++c) md(i, p + c) = d(i, c);
  }
  quad.assign(n, 0.0);
  lin.assign(k, Vector(n, 0.0));
  if (p == 0) return;
  for_each_task(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    const Matrix product = block_product(ctx_.model_matrix.row(begin), end - begin, p, md);
    for (std::size_t i = begin; i < end; ++i) {
      const double* x = ctx_.model_matrix.row(i);
      const double* row = product.row(i - begin);
      double q = 0.0;
      for (std::size_t j = 0; j < p; ++j) q += x[j] * row[j];
      quad[i] = q;
      for (std::size_t c = 0; c < k; ++c) lin[c][i] = row[p + c];
    }
  });
}

void InMemoryPasses::pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram,
                                PirlsPassState& state) const {
  const std::size_t n = num_rows(), p = num_coefs();
  const Matrix& x = ctx_.model_matrix;
  state.eta.resize(n);
  state.mu.resize(n);
  state.w.resize(n);
  state.z.resize(n);
  const std::size_t tasks = pass_task_count(n);
  std::vector<RowTotals> totals(tasks);
  std::vector<GramAccumulator> parts;
  if (with_gram) parts.assign(tasks, GramAccumulator(p, true));
  for_each_task(n, [&](std::size_t t, std::size_t task_begin, std::size_t task_end) {
    std::vector<double> wz(with_gram ? kBlockRows : 0);
    RowTotals task_totals;
    // Block by block, so that the rows a block's products read are still
    // in cache for the next product.
    for (std::size_t begin = task_begin; begin < task_end; begin += kBlockRows) {
      const std::size_t end = std::min(task_end, begin + kBlockRows);
      double* eta = state.eta.data() + begin;
      if (beta) {
        block_times(x.row(begin), end - begin, p, *beta, eta);
        if (ctx_.offset)
          for (std::size_t i = begin; i < end; ++i) eta[i - begin] += (*ctx_.offset)[i];
      }
      // Without the Gram, the working quantities are not needed either.
      double* w = with_gram ? state.w.data() + begin : nullptr;
      double* z = with_gram ? state.z.data() + begin : nullptr;
      kernel.evaluate(begin, end, eta, state.mu.data() + begin, w, z, task_totals);
      if (!with_gram) continue;
      for (std::size_t i = begin; i < end; ++i) {
        const double target = ctx_.offset ? z[i - begin] - (*ctx_.offset)[i] : z[i - begin];
        wz[i - begin] = w[i - begin] * target;
      }
      parts[t].add(x.row(begin), end - begin, w, wz.data());
    }
    totals[t] = task_totals;
  });
  state.totals = add_in_order(totals);
  if (with_gram) {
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
