// The design build against one X'X pass over the model matrix it produces.
//
//   zelvo_design_bench            n = 1e6: "cr" k = 10, "cr" k = 20, an additive
//                                 model of three "cr" terms, a tensor term and a
//                                 random effect with 20 levels
//   zelvo_design_bench N          the same at n = N
//
// Prints, per design, the knot placement alone (for smooth designs), the
// whole build, and X'X of the model matrix by dsyrk on one BLAS thread (what
// NumPy's X.T @ X does); the best of a few repetitions each, in process CPU
// time (one thread throughout), so that a busy machine inflates the figures
// less than it would wall time.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "basis/cr_spline.hpp"
#include "design/term_spec.hpp"
#include "design/design.hpp"
#include "numerics/blas.hpp"

namespace {

using zelvo::Matrix;

constexpr int kRepeats = 5;

double best_seconds(const std::function<void()>& work) {
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const std::clock_t start = std::clock();
    work();
    best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  }
  return best;
}

double gram_seconds(const Matrix& x) {
  const int n = static_cast<int>(x.rows()), p = static_cast<int>(x.cols());
  std::vector<double> gram(static_cast<std::size_t>(p) * p);
  return best_seconds([&] {
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, p, n, 1.0, x.data(), p, 0.0, gram.data(), p);
  });
}

void report(const char* name, const Matrix& x_data, double knot_seconds,
            const std::function<zelvo::Result<zelvo::Design>()>& build) {
  auto design = build();
  if (!design.ok()) {
    std::fprintf(stderr, "%s: %s\n", name, design.error().display().c_str());
    std::exit(1);
  }
  const double build_seconds = best_seconds([&] { (void)build(); });
  const double xtx = gram_seconds(design.value().model_matrix);
  std::printf("%-22s n=%-8zu p=%-4zu knots %7.1f ms  build %7.1f ms  X'X %6.1f ms  build/X'X %5.2f\n", name,
              x_data.rows(), design.value().model_matrix.cols(), knot_seconds * 1e3, build_seconds * 1e3, xtx * 1e3,
              build_seconds / xtx);
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::strtod(argv[1], nullptr)) : 1000000;
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(n, 3);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = unit(gen);
    x(r, 1) = unit(gen);
    x(r, 2) = std::floor(unit(gen) * 20.0);
  }
  const zelvo::MatrixView xv(x);
  const double knots = best_seconds([&] { (void)zelvo::cr_knots(xv.column(0), 10); });
  report("cr k=10", x, knots, [&] { return zelvo::build_cr_design(xv, 10); });
  report("cr k=20", x, knots, [&] { return zelvo::build_cr_design(xv, 20); });
  const std::vector<zelvo::TermSpec> three = {zelvo::CrTerm{0, 10}, zelvo::CrTerm{1, 10}, zelvo::CrTerm{2, 10}};
  report("additive 3 x cr k=10", x, 3 * knots, [&] { return zelvo::build_additive_design(xv, three); });
  const std::vector<zelvo::TermSpec> tensor = {zelvo::TensorTerm{0, 1, 5, 5}};
  report("te 5 x 5", x, 2 * knots, [&] { return zelvo::build_additive_design(xv, tensor); });
  const zelvo::MatrixView levels(x.data() + 2, n, 1, 3, 1);
  report("re 20 levels", x, 0.0, [&] { return zelvo::build_re_design(levels); });
  return 0;
}
