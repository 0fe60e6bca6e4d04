#pragma once
// Nothing another process does may end the daemon (the kernel would let every
// operation through): what a thread's loop throws is logged, at a bounded
// rate, and the loop is entered again, a moment later so that a fault that
// comes back at once cannot spin.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vorn/line_limiter.h"

namespace vorn::shield {

namespace thread_guard_detail {
struct FaultLog {
  std::mutex mutex;
  std::function<void(const std::string&)> log;
  vorn::CLineLimiter lines;
};
inline FaultLog& fault_log() {
  static FaultLog f;
  return f;
}
}  // namespace thread_guard_detail

// Where the threads tell what they caught: the daemon's log while it runs,
// standard error without one.
inline void set_fault_log(std::function<void(const std::string&)> log) {
  auto& f = thread_guard_detail::fault_log();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.log = std::move(log);
}

// The line of a fault of the named thread, bounded per thread and text;
// nothing it meets goes further.
inline void tell_fault(const char* thread, const char* what) noexcept {
  try {
    auto& f = thread_guard_detail::fault_log();
    std::uint64_t left_out = 0;
    if (!f.lines.due(thread, what, std::chrono::steady_clock::now(), left_out)) return;
    const std::string line = std::string("The ") + thread + " went on after a fault: " + what + "." +
                             vorn::CLineLimiter::left_out_text(left_out);
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.log) return f.log(line);
    std::fprintf(stderr, "vornshield: %s\n", line.c_str());
  } catch (...) {
  }
}

// Runs loop until it returns; whatever it throws is told and loop runs again.
inline void run_guarded(const char* thread, const std::function<void()>& loop) {
  for (;;) {
    try {
      loop();
      return;
    } catch (const std::exception& e) {
      tell_fault(thread, e.what());
    } catch (...) {
      tell_fault(thread, "an exception of no known type");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::shield
