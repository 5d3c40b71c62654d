#include "numerics/blas_threads.hpp"

#include "numerics/blas.hpp"

namespace zelvo {

int blas_thread_count() { return openblas_get_num_threads(); }

void set_blas_thread_count(int count) { openblas_set_num_threads(count); }

SingleThreadedBlas::SingleThreadedBlas() : previous_(blas_thread_count()) {
  if (previous_ != 1) set_blas_thread_count(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
  if (previous_ != 1) set_blas_thread_count(previous_);
}

}  // namespace zelvo
