// The vector pool hands kept storage back instead of allocating, in the
// size asked for, and allocates when nothing kept is large enough.
#include "numerics/vector_pool.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(VectorPool, TakeReusesGivenStorageAtTheRequestedSize) {
  VectorPool pool;
  Vector v(1000, 1.0);
  const double* storage = v.data();
  give_vector(&pool, v);
  EXPECT_TRUE(v.empty());  // given away
  Vector smaller = pool.take(600);
  EXPECT_EQ(smaller.data(), storage);
  EXPECT_EQ(smaller.size(), 600u);
  // Nothing kept now: a fresh vector.
  const Vector fresh = pool.take(600);
  EXPECT_NE(fresh.data(), storage);
  EXPECT_EQ(fresh.size(), 600u);
  // A kept vector too small for the request is left for a later one.
  pool.give(std::move(smaller));
  const Vector larger = pool.take(5000);
  EXPECT_EQ(larger.size(), 5000u);
  EXPECT_EQ(pool.take(1000).data(), storage);  // capacity 1000 still kept
}

TEST(VectorPool, WithoutAPoolVectorsAreAllocatedAndFreed) {
  Vector v = take_vector(nullptr, 7);
  EXPECT_EQ(v.size(), 7u);
  give_vector(nullptr, v);
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace zelvo
