// Cancellation scopes, and fits that stop at a cancellation wherever it
// lands: every fit path returns Cancelled, never a result or another error.
#include "numerics/cancel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "fit/entry.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

constexpr std::chrono::steady_clock::duration kEveryCheck{0};
constexpr std::chrono::hours kNever{24};

TEST(Cancellation, NoScopeNeverCancels) {
  EXPECT_FALSE(cancellation_requested());
  EXPECT_TRUE(check_cancelled().ok());
}

TEST(Cancellation, HookAnswerIsStickyAndBecomesTheCancelledError) {
  int calls = 0;
  const CancellationScope scope([&] { return ++calls == 2; }, kEveryCheck);
  EXPECT_FALSE(cancellation_requested());
  const Status status = check_cancelled();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ZelvoError::Kind::Cancelled);
  EXPECT_EQ(status.error().display(), "computation cancelled");
  // Raised once, the flag stays raised without asking the hook again.
  EXPECT_TRUE(cancellation_requested());
  EXPECT_EQ(calls, 2);
}

TEST(Cancellation, HookIsThrottledByThePollInterval) {
  int calls = 0;
  const CancellationScope scope([&] { return ++calls > 0; }, kNever);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(cancellation_requested());
  EXPECT_EQ(calls, 0);
  const auto interval = std::chrono::milliseconds(20);
  int timed_calls = 0;
  const CancellationScope timed([&] { ++timed_calls; return false; }, interval);
  const auto end = std::chrono::steady_clock::now() + 5 * interval;
  while (std::chrono::steady_clock::now() < end) (void)cancellation_requested();
  EXPECT_GE(timed_calls, 2);
  EXPECT_LE(timed_calls, 5);
}

TEST(Cancellation, ScopesNestAndRestore) {
  const CancellationScope outer;
  EXPECT_EQ(current_cancellation_scope(), &outer);
  {
    const CancellationScope inner([] { return true; }, kEveryCheck);
    EXPECT_TRUE(cancellation_requested());
  }
  EXPECT_EQ(current_cancellation_scope(), &outer);
  EXPECT_FALSE(cancellation_requested());
}

TEST(Cancellation, WorkersSeeTheFlagButNeverCallTheHook) {
  const std::thread::id owner = std::this_thread::get_id();
  bool hook_ran_elsewhere = false;
  CancellationScope scope([&] { hook_ran_elsewhere |= std::this_thread::get_id() != owner; return false; },
                          kEveryCheck);
  bool unadopted = true, before = true, after = false, restored = true;
  std::thread worker([&] {
    unadopted = cancellation_requested();
    {
      const CancellationWorker adopt(&scope);
      before = cancellation_requested();
      scope.cancel();
      after = cancellation_requested();
    }
    restored = cancellation_requested();
  });
  worker.join();
  EXPECT_FALSE(unadopted);
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_FALSE(restored);
  EXPECT_FALSE(hook_ran_elsewhere);
  EXPECT_TRUE(check_cancelled().error().kind() == ZelvoError::Kind::Cancelled);
}

// One fit path per inner solver: closed form, PIRLS, the shape-aware joint
// criterion, full Newton and Armijo.
struct FitCase {
  std::string name;
  std::string family;
  FamilyArgs args;
};

std::string case_name(const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; }

struct Data {
  Matrix x;
  Vector y;
};

// Seeded data every family accepts: counts 1..5 along a smooth curve.
Data count_data(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  Data d{Matrix(n, 1), Vector(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    d.x(i, 0) = t;
    d.y[i] = std::round(std::clamp(3.0 + 1.5 * std::sin(6.0 * t) + 2.0 * jitter(rng), 1.0, 5.0));
  }
  return d;
}

class CancelledFitTest : public ::testing::TestWithParam<FitCase> {
 protected:
  void TearDown() override { set_num_threads(0); }
  Result<FittedGam> run(const Data& d) const {
    return fit(GetParam().family, d.x, d.y, std::nullopt, kDefaultK, "cr", GetParam().args);
  }
};

// Cancels at the n-th check for every n the uncancelled fit reaches: the
// cancellation lands in every loop of the path once (outer steps, line
// search trials, finite-difference columns, inner iterations). On one
// thread, so that every check polls and the count of polls is the same in
// every run (tasks that workers run check the flag without polling).
TEST_P(CancelledFitTest, StopsWithCancelledWhereverTheRequestLands) {
  set_num_threads(1);
  const Data d = count_data(120);
  int checks = 0;
  {
    const CancellationScope counting([&] { ++checks; return false; }, kEveryCheck);
    const auto uncancelled = run(d);
    ASSERT_TRUE(uncancelled.ok()) << uncancelled.error().display();
  }
  ASSERT_GT(checks, 0) << "the fit path never checks for cancellation";
  const int stride = std::max(1, checks / 40);  // about 40 landing points per path
  for (int at = 1; at <= checks; at += stride) {
    int calls = 0;
    const CancellationScope scope([&] { return ++calls == at; }, kEveryCheck);
    const auto result = run(d);
    ASSERT_FALSE(result.ok()) << "cancelled at check " << at << " of " << checks << " yet returned a fit";
    EXPECT_EQ(result.error().kind(), ZelvoError::Kind::Cancelled)
        << "at check " << at << ": " << result.error().display();
    EXPECT_EQ(calls, at) << "checks went on polling after the cancellation";
  }
}

// With workers, a request raised on the calling thread stops the tasks
// that workers run too: the fit still ends Cancelled.
TEST_P(CancelledFitTest, StopsWithCancelledOnSeveralThreads) {
  set_num_threads(4);
  const Data d = count_data(120);
  for (int at : {1, 2, 5}) {
    int calls = 0;
    const CancellationScope scope([&] { return ++calls == at; }, kEveryCheck);
    const auto result = run(d);
    ASSERT_FALSE(result.ok()) << "cancelled at check " << at << " yet returned a fit";
    EXPECT_EQ(result.error().kind(), ZelvoError::Kind::Cancelled) << result.error().display();
  }
}

FamilyArgs ocat_args() {
  FamilyArgs a;
  a.r = 5;
  return a;
}

INSTANTIATE_TEST_SUITE_P(Paths, CancelledFitTest,
                         ::testing::Values(FitCase{"GaussianClosedForm", "gaussian", {}},
                                           FitCase{"PoissonPirls", "poisson", {}},
                                           FitCase{"NegbinShapeAware", "negbin", {}},
                                           FitCase{"OcatFullNewton", "ocat", ocat_args()},
                                           FitCase{"QuantileArmijo", "elf", {}}),
                         case_name);

}  // namespace
}  // namespace zelvo
