// A fit whose thread pool cannot start its threads (a process or memory
// limit) completes on the threads it has, with the results of any other
// thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "../design/design_fixtures.hpp"
#include "fit/entry.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

class ThreadFallbackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    limit_thread_starts(std::nullopt);
    set_num_threads(0);
  }

  // Poisson counts over two smooths and a random effect: three smoothing
  // parameters, so the criterion's Hessian runs six inner fits side by side,
  // over enough rows for the passes to split into blocks.
  static Result<FittedGam> fit_counts() {
    const std::size_t n = 3000;
    const Matrix x = testing::sample_x(n, 3, 11);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = std::floor(std::exp(0.5 + 0.3 * std::sin(x(i, 0)) + 0.2 * x(i, 2)) * (1.0 + std::fmod(7.3 * i, 1.0)));
    }
    const std::vector<TermSpec> terms{CrTerm{0, 8}, ReTerm{1}, CrTerm{2, 6}};
    return fit_additive("poisson", x, y, terms, std::nullopt);
  }
};

TEST_F(ThreadFallbackTest, AFitWhoseThreadsCannotStartMatchesTheSerialFit) {
  set_num_threads(1);
  const Result<FittedGam> serial = fit_counts();
  ASSERT_TRUE(serial.ok()) << serial.error().display();
  for (std::size_t allowed : {0, 1}) {
    set_num_threads(4);
    limit_thread_starts(allowed);
    const Result<FittedGam> fallback = fit_counts();
    limit_thread_starts(std::nullopt);
    ASSERT_TRUE(fallback.ok()) << fallback.error().display();
    EXPECT_EQ(num_threads(), allowed + 1);
    EXPECT_EQ(fallback.value().beta, serial.value().beta) << allowed << " thread starts allowed";
    EXPECT_EQ(fallback.value().rho, serial.value().rho) << allowed << " thread starts allowed";
    EXPECT_EQ(fallback.value().reml_value, serial.value().reml_value);
    EXPECT_EQ(fallback.value().vcov, serial.value().vcov);
  }
}

}  // namespace
}  // namespace zelvo
