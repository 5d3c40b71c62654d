#include "numerics/blas_threads.hpp"

#include <mutex>

#include "numerics/blas.hpp"

namespace zelvo {
namespace {

// The guards alive in the process and the count the first of them found.
std::mutex guard_mutex;
int live_guards = 0;
int saved_count = 1;

}  // namespace

int blas_thread_count() { return openblas_get_num_threads(); }

void set_blas_thread_count(int count) { openblas_set_num_threads(count); }

SingleThreadedBlas::SingleThreadedBlas() {
  const std::lock_guard<std::mutex> lock(guard_mutex);
  if (live_guards++ > 0) return;
  saved_count = blas_thread_count();
  if (saved_count != 1) set_blas_thread_count(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
  const std::lock_guard<std::mutex> lock(guard_mutex);
  if (--live_guards > 0) return;
  if (saved_count != 1) set_blas_thread_count(saved_count);
}

}  // namespace zelvo
