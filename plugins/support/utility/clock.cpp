/*
 * Serves real time and real waiting straight from the standard library. The waits return the
 * predicate's value at the end, so false means the time ran out.
 */
#include "vorn/real_clock.h"

#include <thread>

CClock::time_point CRealClock::now() { return std::chrono::system_clock::now(); }

CClock::steady_point CRealClock::steady_now() { return std::chrono::steady_clock::now(); }

void CRealClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool CRealClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                          std::chrono::milliseconds d, const std::function<bool()>& pred) {
  return cv.wait_for(lk, d, pred);
}

// tp is wall-clock time, so setting the system clock can move the deadline.
bool CRealClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                            const std::function<bool()>& pred) {
  return cv.wait_until(lk, tp, pred);
}
