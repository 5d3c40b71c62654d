/*
 * Reuses vectors under one mutex: take removes a kept vector with enough capacity, and give keeps
 * returned ones up to the cap.
 */
#include "numerics/vector_pool.hpp"

#include <utility>

namespace zelvo {

Vector VectorPool::take(std::size_t n) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Newest first; the first one large enough wins.
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].capacity() < n) continue;
      Vector out = std::move(kept_[i]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      out.resize(n);
      return out;
    }
  }
  return Vector(n);
}

void VectorPool::give(Vector&& v) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(v));
}

}  // namespace zelvo
