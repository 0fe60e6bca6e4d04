#include "fakes/manual_clock.h"

#include <stdexcept>
#include <thread>

#include "fakes/fakes.h"

namespace vorn::testing {

ManualClock::ManualClock(time_point start) : start_(start) {}

std::chrono::milliseconds ManualClock::elapsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_;
}

CClock::time_point ManualClock::now() { return start_ + elapsed(); }

CClock::steady_point ManualClock::steady_now() { return steady_point(elapsed()); }

void ManualClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto until = offset_ + d;
  ++waits_started_;
  ++waiters_;
  moved_.wait(lock, [&] { return offset_ >= until; });
  --waiters_;
}

bool ManualClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           std::chrono::milliseconds d, const std::function<bool()>& pred) {
  auto until = elapsed() + d;
  ++waits_started_;
  ++waiters_;
  // The caller's condition variable carries its own notifications; the clock's
  // progress is noticed by polling, which keeps the two locks apart.
  while (!pred()) {
    if (elapsed() >= until) {
      --waiters_;
      return pred();
    }
    cv.wait_for(lk, std::chrono::milliseconds(2));
  }
  --waiters_;
  return true;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                             const std::function<bool()>& pred) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(tp - now());
  return wait_for(cv, lk, std::max(d, std::chrono::milliseconds(0)), pred);
}

std::chrono::milliseconds ManualClock::timer_slice(std::chrono::milliseconds remaining) {
  return std::min(remaining, std::chrono::milliseconds(1));
}

void ManualClock::advance(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += d;
  }
  moved_.notify_all();
}

void ManualClock::await_waiters(int n) {
  if (!eventually([&] { return waiters_.load() >= n; }))
    throw std::runtime_error("only " + std::to_string(waiters_.load()) + " of " + std::to_string(n) +
                             " threads wait on the clock");
}

}  // namespace vorn::testing
