#include "numerics/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace zelvo {
namespace {

// Restores the default thread count when a test ends.
class ParallelTest : public ::testing::Test {
 protected:
  void TearDown() override { set_num_threads(0); }
};

TEST_F(ParallelTest, EveryTaskRunsOnceForAnyThreadCount) {
  for (std::size_t threads : {1, 2, 4, 7}) {
    set_num_threads(threads);
    EXPECT_EQ(num_threads(), threads);
    for (std::size_t count : {0, 1, 3, 100}) {
      std::vector<std::atomic<int>> runs(count);
      const Status status = parallel_for(count, [&](std::size_t i) -> Status {
        runs[i].fetch_add(1);
        return Ok{};
      });
      ASSERT_TRUE(status.ok());
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;
    }
  }
}

// Tasks 5, 9 and 40 fail: every thread count must report task 5's error,
// and every task below 5 must still have run.
TEST_F(ParallelTest, LowestFailingTaskWins) {
  for (std::size_t threads : {1, 3, 8}) {
    set_num_threads(threads);
    std::vector<std::atomic<int>> runs(64);
    const Status status = parallel_for(runs.size(), [&](std::size_t i) -> Status {
      runs[i].fetch_add(1);
      if (i == 5 || i == 9 || i == 40) return ZelvoError::invalid_parameter("task " + std::to_string(i));
      return Ok{};
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "task 5") << threads << " threads";
    for (std::size_t i = 0; i <= 5; ++i) EXPECT_EQ(runs[i].load(), 1);
  }
}

// Threads the system refuses to start leave the pool with the workers it
// got (none, when the first start fails): every task still runs once, the
// workers that did start take part, and the thread count says what the pool
// now uses.
TEST_F(ParallelTest, RefusedThreadStartsLeaveTheWorkersThatStarted) {
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t allowed : {0, 1, 2}) {
    set_num_threads(4);
    limit_thread_starts(allowed);
    std::vector<std::atomic<int>> runs(200);
    std::atomic<bool> left_caller{false};
    const Status status = parallel_for(runs.size(), [&](std::size_t i) -> Status {
      runs[i].fetch_add(1);
      if (std::this_thread::get_id() != caller) {
        left_caller = true;
      } else if (allowed > 0) {
        // The caller holds its task until a worker has run one (or 10 s
        // pass), however late the workers are scheduled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!left_caller && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      return Ok{};
    });
    limit_thread_starts(std::nullopt);
    ASSERT_TRUE(status.ok());
    for (auto& r : runs) EXPECT_EQ(r.load(), 1) << allowed << " starts allowed";
    EXPECT_EQ(num_threads(), allowed + 1);
    EXPECT_EQ(left_caller.load(), allowed > 0) << allowed << " starts allowed";
  }
}

// A loop inside a task runs on that task's thread and does not deadlock.
TEST_F(ParallelTest, NestedLoopsRunSerially) {
  set_num_threads(4);
  std::vector<std::atomic<int>> runs(8 * 8);
  const Status status = parallel_for(8, [&](std::size_t i) -> Status {
    return parallel_for(8, [&](std::size_t j) -> Status {
      runs[i * 8 + j].fetch_add(1);
      return Ok{};
    });
  });
  ASSERT_TRUE(status.ok());
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// Under FitsOneAtATime whole fits run in order on the calling thread, the
// first failure ending the loop, while each fit's own loops still use the
// pool; the scope ends with its block.
TEST_F(ParallelTest, FitsOneAtATimeRunsFitsInOrderAndTheirPassesInParallel) {
  set_num_threads(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  std::atomic<bool> pass_left_caller{false};
  {
    const FitsOneAtATime scope;
    const Status status = parallel_fits(6, [&](std::size_t i) -> Status {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
      const Status pass = parallel_for(64, [&](std::size_t) -> Status {
        if (std::this_thread::get_id() != caller) pass_left_caller = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return Ok{};
      });
      if (!pass.ok()) return pass;
      if (i == 3) return ZelvoError::invalid_parameter("fit 3");
      return Ok{};
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "fit 3");
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(pass_left_caller.load());
  std::atomic<bool> fit_left_caller{false};
  const Status status = parallel_fits(64, [&](std::size_t) -> Status {
    if (std::this_thread::get_id() != caller) fit_left_caller = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return Ok{};
  });
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(fit_left_caller.load());
}

TEST_F(ParallelTest, ZeroRestoresTheDefault) {
  set_num_threads(0);
  const std::size_t fallback = num_threads();
  EXPECT_GE(fallback, 1u);
  set_num_threads(3);
  set_num_threads(0);
  EXPECT_EQ(num_threads(), fallback);
}

}  // namespace
}  // namespace zelvo
