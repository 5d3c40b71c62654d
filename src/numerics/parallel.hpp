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
// A process forked from one whose pool has started gets a pool of its own,
// which starts its workers on its first parallel_for (the parent's workers
// do not exist in the child).
// The calling thread always takes part in the work of a parallel_for (so it
// can keep answering the interpreter's signal checks). A parallel_for called
// from inside a task, or while another thread's parallel_for holds the pool,
// runs its tasks serially on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "numerics/result.hpp"

namespace zelvo {

// The number of threads a parallel_for uses, the caller included (>= 1).
std::size_t num_threads();

// Sets the thread count; 0 restores the default (ZELVO_NUM_THREADS or the
// machine's cores). Waits for a running parallel_for to finish first.
void set_num_threads(std::size_t count);

// For tests of the fallback below: after `count` more thread starts the
// pool's starts fail as a start refused by the system does (nothing: no
// limit, the default). A thread that cannot start (a process or memory
// limit) is not a failure of the fit: the pool keeps the workers it has,
// down to none, num_threads() reports what it then uses, and the results
// are those of any other thread count.
void limit_thread_starts(std::optional<std::size_t> count);

// Runs reserve_blas_buffers (numerics/blas_threads.hpp) on every thread of
// the pool at once, starting its workers: OpenBLAS maps one work buffer per
// thread calling it at the same time, on that call, and ends the process if
// the mapping fails. Called while memory is plentiful (the module's import,
// a change of the thread count), so that a fit under a memory limit only
// reuses the buffers. A thread that has not arrived within a short wait is
// not waited for.
void reserve_blas_buffers_on_every_thread();

// Runs task(i) for every i in [0, count) and returns Ok when all succeed.
// When some tasks fail, returns the error of the lowest-index failing task:
// tasks are started in index order, and once task f has failed no task
// above f is started, while every task below f still runs, so the error
// returned is the same for any thread count. Tasks must not throw.
Status parallel_for(std::size_t count, const std::function<Status(std::size_t)>& task);

// For its lifetime, every parallel_for started on this thread runs its tasks
// inline, in index order, on this thread (as a nested parallel_for does):
// for computations whose passes must stay on the calling thread.
class SerialScope {
 public:
  SerialScope();
  ~SerialScope();
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  bool was_inside_;
};

// parallel_for over work items that are whole inner fits, each holding
// per-row state (a few n-vectors) while it runs. Inside a FitsOneAtATime
// scope on this thread they run one after another, in index order, each
// fit's own passes still spread over the pool: the per-row state is then
// held once rather than once per thread. Same results either way.
Status parallel_fits(std::size_t count, const std::function<Status(std::size_t)>& task);

// For fits whose rows are not held in memory (data read block by block):
// the per-row state of the inner fits is what such a fit keeps, and running
// them side by side gains nothing when every pass already uses all threads.
class FitsOneAtATime {
 public:
  FitsOneAtATime();
  ~FitsOneAtATime();
  FitsOneAtATime(const FitsOneAtATime&) = delete;
  FitsOneAtATime& operator=(const FitsOneAtATime&) = delete;

 private:
  bool was_set_;
};

}  // namespace zelvo
