// One Poisson PIRLS pass over a built design, with X'WX from the local form
// of the model matrix against the model-matrix Gram, and the local tables
// alone against the model-matrix Gram alone (CPU time of this thread).
//
//   zelvo_local_gram_bench [N [CASE]]   default N = 1000000 (tensors at N / 10),
//                                       every case unless one is named
//
// Run with ZELVO_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 for one-thread figures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "design/design.hpp"
#include "design/term_spec.hpp"
#include "family/standard.hpp"
#include "inner/fit_context.hpp"
#include "inner/local_gram.hpp"
#include "inner/pirls_impl.hpp"
#include "inner/weighted_products.hpp"

namespace {

using namespace zelvo;

// Counts only the calling thread's CPU time, so work handed to other threads is left out of every
// figure; hence the advice to run on one thread.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * static_cast<double>(ts.tv_sec) + 1e-6 * static_cast<double>(ts.tv_nsec);
}

// Best of a few repetitions, in CPU milliseconds.
template <class Body>
double best_ms(const Body& body) {
  // Starts above any real time so the first repetition always replaces it; the smallest of the
  // five runs is kept.
  double best = 1e300;
  for (int r = 0; r < 5; ++r) {
    const double start = cpu_ms();
    body();
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

// Reads whatever ctx holds when called: run calls it once with local_rows set and once after
// clearing it, so the two pass figures differ in that field alone.
double pass_ms(const FitContext& ctx, const Vector& beta) {
  const InMemoryPasses passes(ctx);
  const pirls_detail::FamilyRows<Poisson> rows(ctx, Poisson{});
  PirlsPassState state;
  return best_ms([&] { passes.pirls_pass(&beta, rows, true, state); });
}

// Case name from the second argument; empty runs every case.
std::string only;

void run(const std::string& name, std::size_t n, const std::vector<TermSpec>& terms) {
  if (!only.empty() && only != name) return;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(n, 3);
  // Fills all three columns even for cases whose terms read fewer of them.
  for (double& v : x.storage()) v = unit(gen);
  Result<Design> built = build_additive_design(x.view(), terms);
  // A case whose design fails to build is reported and skipped; the remaining cases still run.
  if (!built.ok()) {
    std::printf("%s: %s\n", name.c_str(), built.error().message().c_str());
    return;
  }
  Design design = std::move(built).value();
  FitContext ctx;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.local_rows = design.local_rows;
  const std::size_t p = ctx.model_matrix.cols();
  ctx.y = Vector(n);
  // Counts 0, 1 or 2 as Poisson responses.
  for (std::size_t i = 0; i < n; ++i) ctx.y[i] = std::floor(3.0 * unit(gen));
  Vector beta(p, 0.0), w(n), wz(n);
  beta[0] = 0.2;
  for (std::size_t i = 0; i < n; ++i) {
    // Weights lie in [0.5, 1.5), so all are positive; wz is w times a uniform fraction.
    w[i] = 0.5 + unit(gen);
    wz[i] = w[i] * unit(gen);
  }
  const double local_pass = pass_ms(ctx, beta);
  const double dense_gram = best_ms([&] {
    Vector cross;
    weighted_gram_cross(ctx.model_matrix, w, &wz, &cross);
  });
  double local_gram_only = 0.0;
  bool pays = false;
  if (ctx.local_rows) {
    const LocalRows& local = *ctx.local_rows;
    LocalGramLayout layout;
    // Without a layout the local figure stays 0 and pays stays false, printed as "(dense)".
    if (local_gram_layout(local, true, layout)) {
      pays = local_gram_pays(local, layout, pass_task_count(n));
      local_gram_only = best_ms([&] {
        // One table per task, allocated inside the timed body, so allocation counts toward the
        // local figure.
        std::vector<LocalGramTables> parts(pass_task_count(n), LocalGramTables(layout, true));
        for (std::size_t t = 0; t < parts.size(); ++t) {
          // Task t covers rows [begin, end); the weight pointers are offset by begin to match.
          const std::size_t begin = pass_task_begin(t), end = pass_task_end(t, n);
          parts[t].add(local, begin, end - begin, w.data() + begin, wz.data() + begin);
        }
        Matrix gram;
        Vector cross;
        finalise_local_gram(local, layout, parts, gram, &cross);
      });
    }
  }
  // Clearing local_rows makes the next pass read the model matrix.
  ctx.local_rows = nullptr;
  const double dense_pass = pass_ms(ctx, beta);
  std::printf("%-16s n=%8zu p=%3zu  pass: model matrix %8.2f ms, %s %8.2f ms | X'WX alone: model matrix %8.2f ms, "
              "local %8.2f ms\n",
              name.c_str(), n, p, dense_pass, pays ? "local" : "(dense)", local_pass, dense_gram, local_gram_only);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atof(argv[1])) : 1000000;
  if (argc > 2) only = argv[2];
  run("cr(10)", n, {CrTerm{0, 10}});
  run("3 x cr(10)", n, {CrTerm{0, 10}, CrTerm{1, 10}, CrTerm{2, 10}});
  run("cr(20)", n, {CrTerm{0, 20}});
  // Tensor cases run at a tenth of n.
  run("te(10,10)", n / 10, {TensorTerm{0, 1, 10, 10}});
  run("te(5,5)+linear", n / 10, {TensorTerm{0, 1, 5, 5}, LinearTerm{2}});
  return 0;
}
