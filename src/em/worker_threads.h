// The work queue shared by the two drivers that start threads: the
// repetitions of one fit and the samples of the bootstrap test. Each worker
// takes indices from its own atomic counter; this file holds what they have
// in common: starting and joining the threads, and carrying the first
// failure of any worker back to the calling thread.
#ifndef QUILLON_EM_WORKER_THREADS_H_
#define QUILLON_EM_WORKER_THREADS_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace quillon {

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

// Runs `work` on n_thread workers: n_thread - 1 started threads and the
// calling thread, which works too. Nothing may escape a started thread (that
// would end the process), so every worker's failure goes to `errors`; once
// all started threads are joined, the first one is rethrown here. A thread
// that cannot be started counts as a failure like any other. n_thread = 0
// asks for SIZE_MAX handles and fails with the standard length error before
// any work starts.
template <typename Work>
void RunWorkers(std::size_t n_thread, WorkerErrors& errors, Work& work) {
  std::vector<std::thread> threads(n_thread - 1);
  auto guarded = [&errors, &work]() noexcept {
    try {
      work();
    } catch (...) {
      errors.Keep(std::current_exception());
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
  if (!errors.is_stopping()) {
    guarded();
  }
  for (std::size_t t = 0; t < n_started; ++t) {
    threads[t].join();
  }
  errors.RethrowFirst();
}

}  // namespace quillon

#endif  // QUILLON_EM_WORKER_THREADS_H_
