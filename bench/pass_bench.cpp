// One PIRLS pass (eta, the family's rows, X'WX and X'Wz) and one weighted
// Gram against one plain X'X (dsyrk over the whole matrix), per width.
//
//   zelvo_pass_bench [N [P]]     default N = 1000000, widths 10, 28, 48, 64
//
// Run with ZELVO_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 for one-thread figures.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "family/standard.hpp"
#include "inner/fit_context.hpp"
#include "inner/pirls_impl.hpp"
#include "inner/small_gram.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/blas.hpp"

namespace {

using namespace zelvo;
using Clock = std::chrono::steady_clock;

// Best of a few repetitions, in milliseconds.
template <class Body>
double best_ms(const Body& body) {
  // Wall time here, unlike a CPU clock, so other threads' work shows in the figures and a busy
  // machine inflates them.
  double best = 1e300;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

template <Family F>
double pass_ms(const FitContext& ctx, const F& family, const Vector& beta) {
  const InMemoryPasses passes(ctx);
  const pirls_detail::FamilyRows<F> rows(ctx, family);
  PirlsPassState state;
  return best_ms([&] { passes.pirls_pass(&beta, rows, true, state); });
}

void run(std::size_t n, std::size_t p) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FitContext ctx;
  ctx.model_matrix = Matrix(n, p);
  // Entries lie in [-0.5, 0.5); y below holds counts 0, 1 or 2.
  for (double& v : ctx.model_matrix.storage()) v = unit(gen) - 0.5;
  ctx.y = Vector(n);
  for (std::size_t i = 0; i < n; ++i) ctx.y[i] = std::floor(3.0 * unit(gen));
  // w lies in [0.5, 1.5), so sqrt(w) below is always defined.
  Vector beta(p, 0.1), w(n);
  for (double& v : w) v = 0.5 + unit(gen);

  Matrix xtx(p, p, 0.0);
  const double plain = best_ms([&] {
    // With row-major storage and CblasTrans this forms the p x p product X'X and writes only its
    // lower triangle; beta 0 overwrites xtx.
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, static_cast<int>(p), static_cast<int>(n), 1.0,
                ctx.model_matrix.data(), static_cast<int>(p), 0.0, xtx.data(), static_cast<int>(p));
  });
  // Null z and cross ask for the weighted Gram alone.
  const double gram = best_ms([&] { weighted_gram_cross(ctx.model_matrix, w, nullptr, nullptr); });
  // The two block kernels on the same 512-row blocks: sqrt(w)-scaled copy
  // and dsyrk, against the tiled loop.
  std::vector<double> buf(kBlockRows * p);
  const double* x = ctx.model_matrix.data();
  const double copy_syrk = best_ms([&] {
    // The last block is short when kBlockRows does not divide n: at n = 1000000 there are 1953
    // full blocks of 512 rows and one of 64.
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t rows = std::min(kBlockRows, n - b);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < p; ++j) buf[i * p + j] = x[(b + i) * p + j] * std::sqrt(w[b + i]);
      // Beta 1.0 adds each block into xtx, which is not reset between blocks or repetitions; only
      // the time is used.
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, static_cast<int>(p), static_cast<int>(rows), 1.0,
                  buf.data(), static_cast<int>(p), 1.0, xtx.data(), static_cast<int>(p));
    }
  });
  const double tiled = best_ms([&] {
    for (std::size_t b = 0; b < n; b += kBlockRows)
      small_gram_add(x + b * p, std::min(kBlockRows, n - b), p, w.data() + b, nullptr, xtx.data(), nullptr);
  });
  std::printf("p=%3zu  blocks: copy+dsyrk %7.2f ms  tiled %7.2f ms\n", p, copy_syrk, tiled);
  const double poisson = pass_ms(ctx, Poisson{}, beta);
  // Recoding y to 0/1 overwrites the Poisson counts, so it must follow the Poisson pass.
  for (std::size_t i = 0; i < n; ++i) ctx.y[i] = ctx.y[i] > 0.0 ? 1.0 : 0.0;
  const double bernoulli = pass_ms(ctx, Bernoulli{}, beta);
  std::printf("p=%3zu  X'X %7.2f ms  X'WX %7.2f ms  poisson pass %7.2f ms (%.1fx)  bernoulli pass %7.2f ms (%.1fx)\n",
              p, plain, gram, poisson, poisson / plain, bernoulli, bernoulli / plain);
}

}  // namespace

int main(int argc, char** argv) {
  // atof then truncation, so an argument such as 1e6 is accepted.
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atof(argv[1])) : 1000000;
  if (argc > 2) {
    // A width given on the command line runs that width only.
    run(n, static_cast<std::size_t>(std::atoi(argv[2])));
    return 0;
  }
  for (std::size_t p : {10, 28, 48, 64}) run(n, p);
  return 0;
}
