// Times Gaussian and Poisson "cr" (k = 10) fits at n = 1e4, 1e5, 1e6.
//
//   zelvo_engine_bench                  every family and size in this process
//   zelvo_engine_bench poisson 1000000  one fit; its peak RSS is then the fit's
//
// Prints the design build time, the fit time, the outer iteration count and
// the process's peak resident set size next to the model matrix size.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "design/design.hpp"
#include "fit/fit_typed.hpp"

namespace {

using zelvo::Matrix;
using zelvo::StandardFamily;
using zelvo::Vector;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int run(StandardFamily family, const char* name, std::size_t n) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 0.3);
  Matrix x(n, 1);
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = unit(gen);
    const double eta = 0.5 + std::sin(2.0 * M_PI * x(i, 0));
    y[i] = family == StandardFamily::Gaussian ? eta + normal(gen)
                                             : std::poisson_distribution<int>(std::exp(eta))(gen);
  }
  const auto build_start = Clock::now();
  auto design = zelvo::build_cr_design(x, 10);
  const double build_seconds = seconds_since(build_start);
  if (!design.ok()) {
    std::fprintf(stderr, "design failed: %s\n", design.error().display().c_str());
    return 1;
  }
  const double matrix_mb = static_cast<double>(design.value().model_matrix.size()) * 8.0 / (1024.0 * 1024.0);
  const auto fit_start = Clock::now();
  auto fit = zelvo::fit_typed(family, std::move(design).value(), n, y, std::nullopt);
  const double fit_seconds = seconds_since(fit_start);
  if (!fit.ok()) {
    std::fprintf(stderr, "fit failed: %s\n", fit.error().display().c_str());
    return 1;
  }
  std::printf("%-8s n=%-8zu design %.3fs  fit %.3fs  outer iters %llu  rho %.3f  model matrix %.1f MB  peak RSS %.1f MB\n",
              name, n, build_seconds, fit_seconds, static_cast<unsigned long long>(fit.value().n_iters),
              fit.value().rho[0], matrix_mb, peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const std::string name = argv[1];
    const std::size_t n = std::strtoull(argv[2], nullptr, 10);
    return run(name == "poisson" ? StandardFamily::Poisson : StandardFamily::Gaussian, name.c_str(), n);
  }
  for (const std::size_t n : {10000u, 100000u, 1000000u}) {
    if (run(StandardFamily::Gaussian, "gaussian", n) != 0) return 1;
    if (run(StandardFamily::Poisson, "poisson", n) != 0) return 1;
  }
  return 0;
}
