#include "numerics/cancel.hpp"

#include <utility>

namespace zelvo {
namespace {

// The scope this thread's checks consult, and whether this thread installed
// it (and so may call its hook).
thread_local CancellationScope* t_scope = nullptr;
thread_local bool t_polls = false;

}  // namespace

CancellationScope::CancellationScope(Poll poll, std::chrono::steady_clock::duration poll_interval)
    : poll_(std::move(poll)),
      poll_interval_(poll_interval),
      next_poll_(std::chrono::steady_clock::now() + poll_interval),
      previous_scope_(std::exchange(t_scope, this)),
      previous_polls_(std::exchange(t_polls, true)) {}

CancellationScope::~CancellationScope() {
  t_scope = previous_scope_;
  t_polls = previous_polls_;
}

void CancellationScope::poll_when_due() {
  if (!poll_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return;
  if (poll_()) cancel();
  // From the end of the call: a slow hook never runs back to back.
  next_poll_ = std::chrono::steady_clock::now() + poll_interval_;
}

CancellationWorker::CancellationWorker(CancellationScope* scope) noexcept
    : previous_scope_(std::exchange(t_scope, scope)), previous_polls_(std::exchange(t_polls, false)) {}

CancellationWorker::~CancellationWorker() {
  t_scope = previous_scope_;
  t_polls = previous_polls_;
}

CancellationScope* current_cancellation_scope() noexcept { return t_scope; }

bool cancellation_requested() {
  CancellationScope* scope = t_scope;
  if (scope == nullptr) return false;
  if (t_polls && !scope->cancelled()) scope->poll_when_due();
  return scope->cancelled();
}

Status check_cancelled() {
  if (cancellation_requested()) return ZelvoError::cancelled();
  return Ok{};
}

}  // namespace zelvo
