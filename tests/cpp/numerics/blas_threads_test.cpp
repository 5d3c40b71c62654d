// The BLAS thread count while guards on several threads overlap.
#include "numerics/blas_threads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zelvo {
namespace {

TEST(SingleThreadedBlas, CountStaysOneUntilTheLastOverlappingGuardLeaves) {
  const int original = blas_thread_count();
  set_blas_thread_count(2);
  const int raised = blas_thread_count();
  if (raised < 2) GTEST_SKIP() << "this BLAS runs on one thread only";

  std::optional<SingleThreadedBlas> first;
  std::thread([&] { first.emplace(); }).join();  // a guard made on another thread
  EXPECT_EQ(blas_thread_count(), 1);
  {
    const SingleThreadedBlas second;
    std::thread([&] { first.reset(); }).join();  // the first call ends while the second runs
    EXPECT_EQ(blas_thread_count(), 1);
  }
  EXPECT_EQ(blas_thread_count(), raised);
  set_blas_thread_count(original);
}

}  // namespace
}  // namespace zelvo
