// Running core work without the interpreter lock.
//
// Fits, predictions and (de)serialisation of large inputs give up the lock
// while the core computes, so that other Python threads run meanwhile (and
// fits in separate threads run in parallel). The rules that make this safe:
//  - every argument is converted before the lock is released: the work
//    reads only C++ values and the memory of arrays and bytes objects that
//    the calling function holds references to (MatrixArg, VectorArg,
//    BytesArg), or the immutable record of the FittedGam a method was
//    called on (its caller holds self for the call);
//  - the work calls no Python API at all; results become Python objects,
//    and errors Python exceptions, after the lock is back;
//  - the work writes to nothing a Python object owns.
// A fit is also interruptible: on the main thread the core's cancellation
// checks (numerics/cancel.hpp) run the interpreter's signal handlers every
// kCancellationPollInterval, with the lock taken back for the moment.
#pragma once

#include <cstddef>
#include <utility>

#include "numerics/cancel.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// Calls that touch fewer elements than this (rows times coefficients, or
// bytes of a frame) keep the lock: they take microseconds, and taking a
// contended lock back can take milliseconds.
inline constexpr std::size_t kReleaseLockFromWork = std::size_t{1} << 16;

// Gives up the interpreter lock for its lifetime and takes it back on
// destruction (also when an exception leaves the scope).
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs fn with the lock held, then gives it up again.
  template <class Fn>
  decltype(auto) holding(Fn&& fn) {
    PyEval_RestoreThread(state_);
    const Regive regive{*this};
    return std::forward<Fn>(fn)();
  }

 private:
  struct Regive {
    ReleasedLock& lock;
    ~Regive() { lock.state_ = PyEval_SaveThread(); }
  };
  PyThreadState* state_;
};

// Runs work() without the lock when release is true, with it otherwise.
template <class Work>
auto run_released(bool release, Work&& work) {
  if (!release) return std::forward<Work>(work)();
  const ReleasedLock released;
  return std::forward<Work>(work)();
}

// Whether the calling thread is the interpreter's main thread, the only one
// that runs signal handlers. Call with the lock held; never fails (false
// when it cannot tell).
bool on_main_thread();

// Runs the signal handlers of signals that arrived meanwhile; true when one
// raised (its exception is then set). Call on the main thread with the lock
// held.
bool run_signal_handlers();

// Looks up what on_main_thread and run_signal_handlers need, once, at module
// initialisation. Never fails.
void init_thread_identity();

// Runs work() (a fit) without the lock and interruptibly. On the main
// thread the work's cancellation checks run the signal handlers; when one
// raises (KeyboardInterrupt on Ctrl-C) the work stops at its next check and
// interrupted is set: the handler's exception is then pending, whatever the
// work returned. On other threads nothing polls and the work runs to its end.
template <class Work>
auto run_interruptible(Work&& work, bool& interrupted) {
  const bool runs_signal_handlers = on_main_thread();
  ReleasedLock released;
  CancellationScope::Poll poll;
  if (runs_signal_handlers) {
    poll = [&released] { return released.holding(run_signal_handlers); };
  }
  const CancellationScope scope(std::move(poll));
  auto result = std::forward<Work>(work)();
  interrupted = scope.cancelled();
  return result;
}

}  // namespace zelvo::python
