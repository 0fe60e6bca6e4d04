/*
 * Measures the time since construction or the last restart on an injected clock, so the span
 * follows whatever that clock says. The text and speed forms build on the millisecond count; the
 * microsecond count reads the clock itself.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "timing.h"

namespace {

class CStopwatchImpl : public CStopwatch {
 public:
  // clock_ is declared before start_, so it is already set when start_ reads through it; the
  // parameter is moved from by then.
  explicit CStopwatchImpl(CClockPtr clock) : clock_(std::move(clock)), start_(clock_->steady_now()) {}
  void stopwatch_restart() override { start_ = clock_->steady_now(); }
  std::uint64_t stopwatch_elapsed_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - start_).count();
  }
  std::string stopwatch_elapsed_text() override {
    std::uint64_t ms = stopwatch_elapsed_ms();
    std::ostringstream os;
    // Prints three fixed decimals: 12045 ms gives 12, then 0, 4 and 5, so "12.045s".
    os << ms / 1000 << "." << (ms % 1000) / 100 << (ms % 100) / 10 << ms % 10 << "s";
    return os.str();
  }
  std::uint64_t stopwatch_elapsed_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_->steady_now() - start_).count();
  }
  // Objects per second; an elapsed time below one millisecond counts as one.
  std::string& stopwatch_speed_text(std::string& out, std::uint64_t count) override {
    // The floor of one keeps the division below from dividing by zero.
    const std::uint64_t ms = std::max<std::uint64_t>(stopwatch_elapsed_ms(), 1);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f obj/s",
                  static_cast<double>(count) * 1000.0 / static_cast<double>(ms));
    return out = text;
  }

 private:
  CClockPtr clock_;
  CClock::steady_point start_;
};

}  // namespace

namespace vorn {
std::shared_ptr<CStopwatch> make_stopwatch(CClockPtr clock) { return std::make_shared<CStopwatchImpl>(std::move(clock)); }
}  // namespace vorn
