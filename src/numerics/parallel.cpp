#include "numerics/parallel.hpp"

#include "numerics/blas_threads.hpp"
#include "numerics/cancel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo {
namespace {

// Upper bound on the thread count, whatever the environment asks for.
constexpr std::size_t kMaxThreads = 256;
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// How many more thread starts the system allows (see limit_thread_starts);
// the maximum means no limit.
std::atomic<std::size_t> g_thread_starts_left{std::numeric_limits<std::size_t>::max()};

// Starts a worker thread, or throws what std::thread throws when the system
// cannot start one: std::system_error (EAGAIN under a process or memory
// limit), std::bad_alloc for its bookkeeping.
template <class Fn>
std::thread start_thread(Fn&& fn) {
  std::size_t left = g_thread_starts_left.load();
  while (left != std::numeric_limits<std::size_t>::max() && left > 0 &&
         !g_thread_starts_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::forward<Fn>(fn));
}

// True on a thread while it runs a task: nested loops then run serially.
thread_local bool t_inside_task = false;
// True on a thread inside a FitsOneAtATime scope.
thread_local bool t_fits_one_at_a_time = false;

std::size_t machine_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

std::size_t default_threads() {
  if (const char* text = std::getenv("ZELVO_NUM_THREADS")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::min<std::size_t>(value, kMaxThreads);
  }
  return std::min(machine_threads(), kMaxThreads);
}

// One parallel_for in flight: tasks are claimed by index from next.
struct Job {
  const std::function<Status(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  // The caller's cancellation scope: workers' checks read its flag.
  CancellationScope* scope = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lowest_failure{kNoFailure};
  std::mutex failure_mutex;
  std::optional<ZelvoError> failure;

  void record_failure(std::size_t index, ZelvoError error) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (index < lowest_failure.load()) {
      lowest_failure.store(index);
      failure = std::move(error);
    }
  }

  // Claims and runs tasks until none is left (or every remaining one lies
  // above a failure).
  void work() {
    const bool was_inside = t_inside_task;
    t_inside_task = true;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || i > lowest_failure.load()) break;
      Status status = (*task)(i);
      if (!status.ok()) record_failure(i, std::move(status).error());
    }
    t_inside_task = was_inside;
  }
};

class Pool {
 public:
  ~Pool() { stop_workers(); }

  std::size_t threads() {
    std::lock_guard<std::mutex> lock(run_mutex_);
    ensure_configured();
    return threads_;
  }

  void set_threads(std::size_t count) {
    std::lock_guard<std::mutex> lock(run_mutex_);
    stop_workers();
    threads_ = count == 0 ? default_threads() : std::min(count, kMaxThreads);
    configured_ = true;
  }

  // Runs job on the workers and the caller; false when the pool is busy
  // with another caller's job (the caller then runs the job alone).
  bool run(Job& job) {
    std::unique_lock<std::mutex> run_lock(run_mutex_, std::try_to_lock);
    if (!run_lock.owns_lock()) return false;
    ensure_configured();
    if (threads_ <= 1) return false;
    start_workers();
    if (workers_.empty()) return false;
    // Tasks call BLAS on several threads at once; a threaded BLAS under
    // them would oversubscribe the cores and sum in its own order.
    const SingleThreadedBlas single_threaded_blas;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      busy_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    job.work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  void ensure_configured() {
    if (configured_) return;
    threads_ = default_threads();
    configured_ = true;
  }

  void start_workers() {
    if (workers_.size() + 1 == threads_) return;
    stop_workers();
    stopping_ = false;
    std::size_t current = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = generation_;
    }
    // A worker must know the generation it was born in: it may start
    // running only after run() has already announced the next job.
    // A thread the system cannot start (a process or memory limit) is not a
    // failure of the fit: the pool keeps the workers it has, down to none,
    // and the tasks, claimed by index, run on those and the caller.
    for (std::size_t i = 1; i < threads_; ++i) {
      try {
        workers_.reserve(threads_ - 1);
        workers_.push_back(start_thread([this, current] { worker_loop(current); }));
      } catch (const std::system_error&) {
        threads_ = workers_.size() + 1;
        break;
      } catch (const std::bad_alloc&) {
        threads_ = workers_.size() + 1;
        break;
      }
    }
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void worker_loop(std::size_t seen) {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
      }
      {
        const CancellationWorker cancellation(job->scope);
        job->work();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
      }
      done_.notify_all();
    }
  }

  std::mutex run_mutex_;  // one job at a time; guards threads_ and workers_
  std::size_t threads_ = 1;
  bool configured_ = false;
  std::vector<std::thread> workers_;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  std::size_t busy_ = 0;
  std::size_t generation_ = 0;
  bool stopping_ = false;
};

// Never destroyed: worker threads must not be joined during static
// destruction, after which the process is ending anyway.
Pool* g_pool = nullptr;

// In the child of a fork only the forking thread runs: the parent's workers
// (and any lock one of its threads held) are not there. The child forgets
// that pool without touching it and starts a new one when it needs one.
void new_pool_in_child() { g_pool = new Pool(); }

Pool& pool() {
  static const bool created = [] {
    g_pool = new Pool();
    pthread_atfork(nullptr, nullptr, &new_pool_in_child);
    return true;
  }();
  (void)created;
  return *g_pool;
}

// How long a thread of reserve_blas_buffers_on_every_thread waits for the others.
constexpr auto kReserveWait = std::chrono::milliseconds(500);

}  // namespace

std::size_t num_threads() { return pool().threads(); }

void reserve_blas_buffers_on_every_thread() {
  const std::size_t count = num_threads();
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + kReserveWait;
  // Every thread enters the product only when all have claimed a task, so
  // that they hold their buffers at the same time (a BLAS that lends its
  // buffers from one table then maps as many as a pass uses at once).
  (void)parallel_for(count, [&](std::size_t) -> Status {
    arrived.fetch_add(1);
    while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    reserve_blas_buffers();
    return Ok{};
  });
}

void set_num_threads(std::size_t count) { pool().set_threads(count); }

void limit_thread_starts(std::optional<std::size_t> count) {
  g_thread_starts_left.store(count ? *count : std::numeric_limits<std::size_t>::max());
}

SerialScope::SerialScope() : was_inside_(t_inside_task) { t_inside_task = true; }
SerialScope::~SerialScope() { t_inside_task = was_inside_; }

FitsOneAtATime::FitsOneAtATime() : was_set_(t_fits_one_at_a_time) { t_fits_one_at_a_time = true; }
FitsOneAtATime::~FitsOneAtATime() { t_fits_one_at_a_time = was_set_; }

Status parallel_fits(std::size_t count, const std::function<Status(std::size_t)>& task) {
  if (!t_fits_one_at_a_time) return parallel_for(count, task);
  // parallel_for's contract run serially: the first failure stops the loop.
  for (std::size_t i = 0; i < count; ++i) ZELVO_TRY(task(i));
  return Ok{};
}

Status parallel_for(std::size_t count, const std::function<Status(std::size_t)>& task) {
  Job job;
  job.task = &task;
  job.count = count;
  job.scope = current_cancellation_scope();
  if (count <= 1 || t_inside_task || !pool().run(job)) job.work();
  if (job.failure) return std::move(*job.failure);
  return Ok{};
}

}  // namespace zelvo
