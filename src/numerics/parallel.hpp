// A small thread pool for the independent pieces of work of one fit (the
// inner fits of a finite-difference Hessian, the row blocks of a pass over
// the model matrix).
//
// Results never depend on the thread count: a caller splits its work into
// tasks that depend only on the data (never on how many threads exist),
// every task writes its own output slot, and the caller combines the slots in
// task order afterwards. The pool only decides which thread runs a task.
//
// The thread count defaults to the machine's cores. ZELVO_NUM_THREADS, read
// once at first use, overrides the default; set_num_threads overrides both.
// The calling thread always takes part in the work of a parallel_for (so it
// can keep answering the interpreter's signal checks). A parallel_for called
// from inside a task, or while another thread's parallel_for holds the pool,
// runs its tasks serially on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

#include "numerics/result.hpp"

namespace zelvo {

// The number of threads a parallel_for uses, the caller included (>= 1).
std::size_t num_threads();

// Sets the thread count; 0 restores the default (ZELVO_NUM_THREADS or the
// machine's cores). Waits for a running parallel_for to finish first.
void set_num_threads(std::size_t count);

// Runs task(i) for every i in [0, count) and returns Ok when all succeed.
// When some tasks fail, returns the error of the lowest-index failing task:
// tasks are started in index order, and once task f has failed no task
// above f is started, while every task below f still runs, so the error
// returned is the same for any thread count. Tasks must not throw.
Status parallel_for(std::size_t count, const std::function<Status(std::size_t)>& task);

}  // namespace zelvo
