#pragma once
// Waits on annotated mutexes that the lock analysis sees (see
// thread_annotations.h), and a lock that is let go and taken again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "vorn/clock.h"
#include "vorn/thread_annotations.h"

namespace vorn {

// A lock released and taken again within its scope (around work done without it).
class VORN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) VORN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() VORN_RELEASE() {
    if (held_) m_.unlock();
  }
  void unlock() VORN_RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() VORN_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable waited on with an annotated mutex the caller holds. As
// LevelDB's port::CondVar, it takes no predicate: the caller tests its
// condition in a loop in the function that holds the lock, where the analysis
// sees every access (a predicate lambda is analysed as a function of its own,
// knowing of no lock).
class CondVar {
 public:
  void wait(Mutex& m) VORN_REQUIRES(m) {
    Adopted a(m);
    cv_.wait(a.lock);
  }
  // False once the deadline has passed.
  template <class Clock, class Duration>
  bool wait_until(Mutex& m, const std::chrono::time_point<Clock, Duration>& deadline) VORN_REQUIRES(m) {
    Adopted a(m);
    return cv_.wait_until(a.lock, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }
  // For a wait that must take a std::condition_variable (the clock's).
  std::condition_variable& native() { return cv_; }

 private:
  // The caller's hold of m, lent to the wait and left held at the end.
  struct Adopted {
    explicit Adopted(Mutex& m) : lock(m.native(), std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// The clock's timed wait on an annotated mutex the caller holds. The clock
// calls pred with m held: a lambda marked VORN_REQUIRES(that mutex) has its
// body checked as such. Returns pred().
template <class Pred>
bool clock_wait_for(CClock& clock, CondVar& cv, Mutex& m, std::chrono::milliseconds d, Pred&& pred)
    VORN_REQUIRES(m) {
  std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
  struct Keep {
    std::unique_lock<std::mutex>& lock;
    ~Keep() { lock.release(); }
  } keep{lock};
  return clock.wait_for(cv.native(), lock, d, std::function<bool()>(std::forward<Pred>(pred)));
}

}  // namespace vorn
