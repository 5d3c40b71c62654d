#include "numerics/blas_threads.hpp"

#include <mutex>
#include <vector>

#include "numerics/blas.hpp"

namespace zelvo {
namespace {

// The guards alive in the process and the count the first of them found.
std::mutex guard_mutex;
int live_guards = 0;
int saved_count = 1;

}  // namespace

int blas_thread_count() { return openblas_get_num_threads(); }

namespace {

// Side of the warm-up product.
constexpr int kWarmDim = 256;

}  // namespace

void reserve_blas_buffers() {
  // OpenBLAS maps its work buffer on a thread's first product and keeps it
  // for reuse; if that mapping fails (a memory limit reached during a fit)
  // it ends the process instead of reporting. One small product while
  // memory is plentiful maps the buffer every later call reuses.
  // The product must be large enough to skip the library's small-matrix
  // path, which uses no buffer.
  const SingleThreadedBlas single_threaded;
  const std::vector<double> a(kWarmDim * kWarmDim, 1.0);
  std::vector<double> c(kWarmDim * kWarmDim, 0.0);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kWarmDim, kWarmDim, kWarmDim, 1.0, a.data(), kWarmDim,
              a.data(), kWarmDim, 0.0, c.data(), kWarmDim);
}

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
