// The work queue shared by the two drivers that start threads: the
// repetitions of one fit and the samples of the bootstrap test. Each worker
// takes indices from its own atomic counter; this file holds what they have
// in common: starting and joining the threads, and carrying the first
// failure of any worker back to the calling thread.
#ifndef QUILLON_MODEL_WORKER_THREADS_H_
#define QUILLON_MODEL_WORKER_THREADS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quillon {

// Asked by the calling thread, and only by it, whether the caller wants the
// work abandoned (the host's user interrupt, say). An empty check never asks.
using StopCheck = std::function<bool()>;

// How long the calling thread waits for the workers between two checks.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};

// The failure that ends work abandoned at the caller's request. Workers
// raise it when they see the stop signal in the middle of a fit.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("the computation was interrupted") {}
};

// The first failure of any worker, and the stop signal it raises for the
// others. A worker checks is_stopping() between items of work, so the others
// finish the item in hand and take no further one.
class WorkerErrors {
 public:
  // Only the first caller's failure is kept; every caller raises the stop.
  void Keep(std::exception_ptr error) noexcept {
    if (!has_error_.test_and_set()) {
      first_error_ = std::move(error);
    }
    is_stopping_.store(true);
  }

  bool is_stopping() const noexcept { return is_stopping_.load(); }

  // The stop signal itself, for fitters that look at it once per iteration.
  const std::atomic<bool>& stop_flag() const noexcept { return is_stopping_; }

  // Called once every worker has been joined, so first_error_ is settled.
  void RethrowFirst() const {
    if (first_error_) {
      std::rethrow_exception(first_error_);
    }
  }

 private:
  std::atomic<bool> is_stopping_{false};
  std::atomic_flag has_error_ = ATOMIC_FLAG_INIT;
  std::exception_ptr first_error_;
};

// Runs `work` on n_thread workers. Nothing may escape a started thread (that
// would end the process), so every worker's failure goes to `errors`; once
// all started threads are joined, the first one is rethrown here. A thread
// that cannot be started counts as a failure like any other. n_thread = 0
// asks for SIZE_MAX handles and fails with the standard length error before
// any work starts.
//
// Without a stop check the workers are n_thread - 1 started threads and the
// calling thread. With one, all n_thread workers are started threads and the
// calling thread only waits, asking the check every kStopCheckInterval; a
// yes is kept as an Interrupted failure, which stops the workers at their
// next step.
template <typename Work>
void RunWorkers(std::size_t n_thread, WorkerErrors& errors, Work& work,
                const StopCheck& should_stop = StopCheck()) {
  std::vector<std::thread> threads(n_thread - 1);
  const bool is_supervised = static_cast<bool>(should_stop);
  if (is_supervised) {
    threads.emplace_back();
  }
  std::mutex done_lock;
  std::condition_variable done_signal;
  std::size_t n_done = 0;
  auto guarded = [&]() noexcept {
    try {
      work();
    } catch (...) {
      errors.Keep(std::current_exception());
    }
    if (is_supervised) {
      std::lock_guard<std::mutex> lock(done_lock);
      ++n_done;
      done_signal.notify_one();
    }
  };
  std::size_t n_started = 0;
  try {
    for (; n_started < threads.size(); ++n_started) {
      threads[n_started] = std::thread(guarded);
    }
  } catch (...) {
    errors.Keep(std::current_exception());
  }
  if (is_supervised) {
    bool has_asked_stop = false;
    std::unique_lock<std::mutex> lock(done_lock);
    while (!done_signal.wait_for(lock, kStopCheckInterval,
                                 [&] { return n_done == n_started; })) {
      if (has_asked_stop) {
        continue;
      }
      lock.unlock();
      // The workers must be joined whatever the check does, so its own
      // failure is kept like a worker's.
      try {
        if (should_stop()) {
          has_asked_stop = true;
          errors.Keep(std::make_exception_ptr(Interrupted()));
        }
      } catch (...) {
        has_asked_stop = true;
        errors.Keep(std::current_exception());
      }
      lock.lock();
    }
  } else if (!errors.is_stopping()) {
    guarded();
  }
  for (std::size_t t = 0; t < n_started; ++t) {
    threads[t].join();
  }
  errors.RethrowFirst();
}

}  // namespace quillon

#endif  // QUILLON_MODEL_WORKER_THREADS_H_
