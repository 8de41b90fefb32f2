// Orderings for tests of threads that must not depend on how fast a thread
// runs: a latch that holds its first arrivals until all have come, and a
// wait for a flag that another thread raises.
#ifndef QUILLON_TESTS_CPP_THREAD_SYNC_H_
#define QUILLON_TESTS_CPP_THREAD_SYNC_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace quillon {
namespace test {

// The first `count` callers of Arrive() wait until all `count` have
// arrived; later callers pass at once. So `count` work items in hand at the
// same time are held by `count` different threads.
class Latch {
 public:
  explicit Latch(std::size_t count) : remaining_(count) {}

  void Arrive() {
    std::unique_lock<std::mutex> lock(lock_);
    if (remaining_ == 0) {
      return;
    }
    if (--remaining_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_arrived_;
  std::size_t remaining_;
};

// Waits until `flag` is raised by another thread. For flags the library
// owns (a stop signal), which offer no condition variable; the waiting
// thread yields its core meanwhile.
inline void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) {
    std::this_thread::yield();
  }
}

// Waits until `counter` reaches at least `value`.
inline void WaitFor(const std::atomic<std::size_t>& counter,
                    std::size_t value) {
  while (counter.load() < value) {
    std::this_thread::yield();
  }
}

}  // namespace test
}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_THREAD_SYNC_H_
