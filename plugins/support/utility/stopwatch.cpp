#include <sstream>

#include "timing.h"

namespace {

class CStopwatchImpl : public CStopwatch {
 public:
  explicit CStopwatchImpl(CClockPtr clock) : clock_(std::move(clock)), start_(clock_->steady_now()) {}
  void stopwatch_restart() override { start_ = clock_->steady_now(); }
  std::uint64_t stopwatch_op1() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - start_).count();
  }
  std::string stopwatch_elapsed_text() override {
    std::uint64_t ms = stopwatch_op1();
    std::ostringstream os;
    os << ms / 1000 << "." << (ms % 1000) / 100 << (ms % 100) / 10 << ms % 10 << "s";
    return os.str();
  }
  std::uint64_t stopwatch_elapsed_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_->steady_now() - start_).count();
  }
  std::string& stopwatch_op9(std::string& out, std::uint64_t count) override {
    std::uint64_t us = stopwatch_elapsed_us();
    std::ostringstream os;
    os << " [time]=" << stopwatch_elapsed_text() << " [speed]=";
    if (us == 0)
      os << "-";
    else
      os << static_cast<std::uint64_t>(static_cast<double>(count) * 1e6 / static_cast<double>(us)) << "/s";
    out = os.str();
    return out;
  }

 private:
  CClockPtr clock_;
  CClock::steady_point start_;
};

}  // namespace

namespace vorn {
std::shared_ptr<CStopwatch> make_stopwatch(CClockPtr clock) { return std::make_shared<CStopwatchImpl>(std::move(clock)); }
}  // namespace vorn
