#pragma once
// A clock that moves only when a test advances it. Sleepers and timed waits
// wake as soon as the time they wait for has been reached.
//
// The clock knows who waits on it (a thread in sleep_for or wait_for, an
// asynchronous timer), so a test can wait for the event that proves a
// negative: after an advance, settled() holds once every wait that was
// running has looked at the new time and either waits on, or ended, or, if
// the advance ended it, has begun its next wait (its work done).
//
// A wait never lasts for ever: one that has waited the real-time limit
// (300 s, or VORN_MANUAL_CLOCK_LIMIT_S) while nobody advanced the clock ends
// the test process with a message, instead of hanging until the test
// runner's time-out.
#include <atomic>
#include <map>
#include <thread>

#include "vorn/utility.h"

namespace vorn::testing {

class ManualClock : public CClock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)));
  time_point now() override;
  steady_point steady_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d,
                const std::function<bool()>& pred) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                  const std::function<bool()>& pred) override;
  // Timers look at this clock every millisecond of real time.
  std::chrono::milliseconds timer_slice(std::chrono::milliseconds remaining) override;
  std::chrono::milliseconds timer_slice_for(const void* timer, std::chrono::milliseconds remaining) override;
  void timer_ended(const void* timer, bool expired) override;

  void advance(std::chrono::milliseconds d);
  // Number of threads currently sleeping or waiting on this clock.
  int waiters() const { return waiters_.load(); }
  // Blocks (really) until at least n threads wait on this clock; throws when
  // they do not within the limit of eventually().
  void await_waiters(int n);
  // How many sleeps and timed waits have begun so far: a test that advances
  // the clock once per wait can tell a new wait from one still ending.
  int waits_started() const { return waits_started_.load(); }
  // Waits and timers that ended because this clock reached their time.
  std::uint64_t expirations();
  // Every wait running at the last advance has seen its time (see above).
  bool settled();
  // Blocks (really) until settled(); throws when it does not come within the
  // limit of eventually().
  void await_settled();

 private:
  // One thread's sleep or wait, or one timer.
  struct Wait {
    bool active = false;
    std::uint64_t seen = 0;        // the advance it last looked at
    std::uint64_t started = 0;     // the advance its current wait began after
    std::uint64_t expired_at = 0;  // the advance that ended it (0: none)
  };
  using Key = std::uintptr_t;
  static Key thread_key();
  std::chrono::milliseconds elapsed();
  // Under mutex_.
  void begin_locked(Key key);
  void end_locked(Key key, bool expired);
  void check_real_time(std::chrono::steady_clock::time_point since, std::chrono::milliseconds d);

  std::mutex mutex_;
  std::condition_variable moved_;
  time_point start_;
  std::chrono::milliseconds offset_{0};
  std::uint64_t generation_ = 1;
  std::chrono::steady_clock::time_point last_advance_ = std::chrono::steady_clock::now();
  std::map<Key, Wait> waits_;
  std::map<Key, Wait> at_advance_;  // the waits running at the last advance
  std::uint64_t expirations_ = 0;
  std::atomic<int> waiters_{0};
  std::atomic<int> waits_started_{0};
};

// Real time with pauses a thousand times shorter: a 5-s pause between
// attempts takes 5 ms, while time stamps stay real.
class QuickClock : public CClock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  steady_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(shorter(d)); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d,
                const std::function<bool()>& pred) override {
    return cv.wait_for(lk, shorter(d), pred);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lk, tp, pred);
  }
  std::chrono::milliseconds timer_slice(std::chrono::milliseconds r) override { return r; }

 private:
  static std::chrono::microseconds shorter(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d) / 1000 + std::chrono::microseconds(50);
  }
};

}  // namespace vorn::testing
