#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "vorn/api.h"

// The clock-and-sleep service: every wait of the product goes through it so
// that tests can drive time instead of sleeping for real.
class VORN_API CClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using steady_point = std::chrono::steady_clock::time_point;
  virtual ~CClock() = default;
  virtual time_point now() = 0;
  virtual steady_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Waits on cv until pred holds or d has passed on this clock; returns pred().
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                        std::chrono::milliseconds d, const std::function<bool()>& pred) = 0;

  // --- timed work of the core service plug-ins
  // Waits on cv until pred holds or this clock reaches tp; returns pred().
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                          const std::function<bool()>& pred) = 0;
  // Longest real time an asynchronous timer sleeps before it looks at this
  // clock again, given the time it still has to wait on this clock.
  virtual std::chrono::milliseconds timer_slice(std::chrono::milliseconds remaining) = 0;
  // The same, naming the timer that looks: a clock that tests drive can tell
  // which timers have seen its latest time.
  virtual std::chrono::milliseconds timer_slice_for(const void* /*timer*/,
                                                    std::chrono::milliseconds remaining) {
    return timer_slice(remaining);
  }
  // The timer's wait has ended: expired when this clock reached its time.
  virtual void timer_ended(const void* /*timer*/, bool /*expired*/) {}
};
using CClockPtr = std::shared_ptr<CClock>;
