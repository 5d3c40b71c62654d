// Cooperative cancellation of long computations.
//
// A caller that can be interrupted (the extension module, on Ctrl-C)
// installs a CancellationScope on the thread that runs the computation,
// giving it a poll hook. The solvers call cancellation_requested() or
// check_cancelled() where stopping leaves nothing half-done: between inner
// fits and at the top of each solver iteration. Stopping is an ordinary
// error return (ZelvoError::Kind::Cancelled), so every buffer is released on
// the way out as for any other failure.
//
// Once raised, the flag stays raised for the life of the scope: a loop that
// takes one failed evaluation for a rejected trial still stops at its next
// check. Without a scope every check answers "no" (C++ tests, embedders that
// do not cancel).
//
// Threads: the thread that installed the scope calls the hook, at most once
// per poll interval (a steady clock throttles it, so checks are cheap enough
// for any loop). Worker threads that do part of the same computation call no
// hook; a CancellationWorker on such a thread makes its checks read the
// scope's flag. Neither the scope nor this file knows about Python.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "numerics/result.hpp"

namespace zelvo {

// The installing thread calls its poll hook at most once per interval.
inline constexpr std::chrono::milliseconds kCancellationPollInterval{50};

class CancellationScope {
 public:
  // The hook answers true when the computation should stop; it runs on the
  // installing thread only. An empty hook is allowed: the scope then stops
  // only through cancel().
  using Poll = std::function<bool()>;

  // Installs the scope for the current thread until destruction (scopes
  // nest: the previous one is reinstated).
  explicit CancellationScope(Poll poll = {},
                             std::chrono::steady_clock::duration poll_interval = kCancellationPollInterval);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // Raises the flag; callable from any thread.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether the flag is raised (no polling); callable from any thread.
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  friend bool cancellation_requested();
  // Calls the hook when the interval has passed since the last call.
  void poll_when_due();

  Poll poll_;
  std::chrono::steady_clock::duration poll_interval_;
  std::chrono::steady_clock::time_point next_poll_;
  std::atomic<bool> cancelled_{false};
  CancellationScope* previous_scope_;
  bool previous_polls_;
};

// Lets a worker thread's checks see `scope` (null: none) for its lifetime;
// they read its flag and never call its hook. The scope must outlive it.
class CancellationWorker {
 public:
  explicit CancellationWorker(CancellationScope* scope) noexcept;
  ~CancellationWorker();
  CancellationWorker(const CancellationWorker&) = delete;
  CancellationWorker& operator=(const CancellationWorker&) = delete;

 private:
  CancellationScope* previous_scope_;
  bool previous_polls_;
};

// The scope the current thread's checks consult (null without one); what a
// thread pool hands to its workers.
CancellationScope* current_cancellation_scope() noexcept;

// True once the computation should stop. On the installing thread this may
// call the poll hook; elsewhere it only reads the flag.
bool cancellation_requested();

// Ok, or ZelvoError::cancelled() once cancellation_requested().
Status check_cancelled();

}  // namespace zelvo
