// VectorPool: the n-vectors that the many fits of one criterion (the
// evaluations of an outer iteration and their difference fits) allocate and
// drop, handed from one fit to the next. A fresh vector of a few megabytes
// costs its first touch of every page (a page fault and the kernel clearing
// it) and a fill; one taken back from the pool costs neither.
//
// Any number of threads may take and give at once. What a taken vector
// holds is unspecified: the taker writes every entry before reading it, so
// results never depend on which vector it got.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "numerics/matrix.hpp"

namespace zelvo {

class VectorPool {
 public:
  // A vector of size n: a kept one when one has the capacity, else a new one.
  Vector take(std::size_t n);
  // Keeps v for a later take; beyond kMaxKept vectors v is freed instead.
  void give(Vector&& v);

 private:
  // The Hessian's difference fits of a few threads each hold a handful.
  static constexpr std::size_t kMaxKept = 32;
  std::mutex mutex_;
  std::vector<Vector> kept_;
};

// pool->take(n), or a new vector when there is no pool.
inline Vector take_vector(VectorPool* pool, std::size_t n) { return pool ? pool->take(n) : Vector(n); }
// pool->give(v) when there is a pool; v is left empty either way.
inline void give_vector(VectorPool* pool, Vector& v) {
  if (pool && !v.empty()) pool->give(std::move(v));
  v = Vector();
}

}  // namespace zelvo
