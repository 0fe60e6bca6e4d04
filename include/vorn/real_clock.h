/*
 * Declares a CClock whose readings, sleeps and condition waits sit behind virtual calls, so
 * callers holding a CClock need not know which clock runs.
 */
#pragma once
#include "vorn/utility.h"

// The clock of a running product: real time, real sleeps.
class CRealClock : public CClock {
 public:
  time_point now() override;
  steady_point steady_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                std::chrono::milliseconds d, const std::function<bool()>& pred) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                  const std::function<bool()>& pred) override;
  // The whole remainder is one slice, with no cap: 90000 ms left gives 90000 ms, and zero or a
  // negative value passes through unchanged.
  std::chrono::milliseconds timer_slice(std::chrono::milliseconds remaining) override { return remaining; }
};
