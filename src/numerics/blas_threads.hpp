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
// previous count afterwards. The count is one setting for the whole
// process, and calls on several threads overlap (each runs without the
// interpreter lock): the first guard to arrive saves and lowers the count,
// the last to leave restores it, so no call ever sees the count raised
// under it while another is still running.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

// Makes the BLAS library map its work buffer now (one small product on the
// calling thread): called once at start-up, so that a fit run later under
// a memory limit never asks the BLAS library for it (which, failing, ends
// the process rather than reporting an error).
void reserve_blas_buffers();

// The BLAS library's current thread count, and setting it.
int blas_thread_count();
void set_blas_thread_count(int count);

}  // namespace zelvo
