#pragma once
// Lines of the web-container modules that tell an operator a request was
// served without its check (no engine, no configuration, no answer): the
// first at once, then at most one per window, counting those left out.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::webcontainer {

class RateLimitedLine {
 public:
  explicit RateLimitedLine(std::chrono::milliseconds window = std::chrono::seconds(60)) : window_(window) {}

  // The line to write now, or nothing while the window of the last one lasts.
  std::optional<std::string> note(std::chrono::steady_clock::time_point now, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (written_ && now - last_ < window_) {
      ++left_out_;
      return std::nullopt;
    }
    std::string out = line;
    if (left_out_) out += " (" + std::to_string(left_out_) + " more like it since the last line)";
    written_ = true;
    last_ = now;
    left_out_ = 0;
    return out;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds window_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t left_out_ = 0;
};

// One RateLimitedLine per distinct text: the engine's error lines repeat on
// every request while, say, its configuration cannot be read.
class RateLimitedLines {
 public:
  explicit RateLimitedLines(std::chrono::milliseconds window = std::chrono::seconds(60)) : window_(window) {}

  std::optional<std::string> note(std::chrono::steady_clock::time_point now, const std::string& line) {
    std::shared_ptr<RateLimitedLine> limiter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (limiters_.size() >= kMaxTexts && !limiters_.count(line)) limiters_.clear();
      auto& slot = limiters_[line];
      if (!slot) slot = std::make_shared<RateLimitedLine>(window_);
      limiter = slot;
    }
    return limiter->note(now, line);
  }

 private:
  static constexpr std::size_t kMaxTexts = 256;
  std::mutex mutex_;
  std::chrono::milliseconds window_;
  std::map<std::string, std::shared_ptr<RateLimitedLine>> limiters_;
};

}  // namespace vorn::webcontainer
