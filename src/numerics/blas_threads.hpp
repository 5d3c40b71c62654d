// The BLAS thread count during native calls.
//
// A threaded BLAS splits a product (X'WX, X beta) into blocks by thread
// count and adds the partial sums in a different order for different
// counts, so the same fit on the same data would differ in the last digits
// between machines or settings (OPENBLAS_NUM_THREADS). Native calls run
// their BLAS work on one thread instead: results depend only on the data.
// The library's BLAS is reached only through this file for its threading,
// so a differently named BLAS build needs changes here alone.
#pragma once

namespace zelvo {

// Sets the BLAS thread count to 1 for its lifetime and restores the
// previous count afterwards. Not thread-safe against BLAS calls running
// concurrently on other threads (the callers hold the interpreter lock).
class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  int previous_;
};

// The BLAS library's current thread count, and setting it.
int blas_thread_count();
void set_blas_thread_count(int count);

}  // namespace zelvo
