#pragma once
// Lines that others can provoke at will (refusals of their connections and
// commands, their connections themselves) are written at most once an
// interval for each peer and kind; the line that ends a quiet spell counts
// those left out, so an operator still sees how much happened and the log
// cannot be filled by a stranger.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "vorn/thread_annotations.h"

namespace vorn {

class CLineLimiter {
 public:
  using clock = std::chrono::steady_clock;
  explicit CLineLimiter(std::chrono::milliseconds interval = std::chrono::minutes(1),
                        std::size_t most_keys = 1024)
      : interval_(interval), most_keys_(most_keys) {}

  // Whether a line of this kind about this peer is due at now; left_out then
  // holds the lines of that peer and kind not written since its last line.
  // Beyond most_keys peer-and-kind pairs that are not quiet, new ones share
  // one count, so that many peers cannot make the state grow.
  bool due(const std::string& peer, const std::string& kind, clock::time_point now, std::uint64_t& left_out);

  // " [lines left out since the last one]=N" for N > 0, else empty.
  static std::string left_out_text(std::uint64_t left_out);

 private:
  struct State {
    clock::time_point last;
    std::uint64_t left_out = 0;
  };
  const std::chrono::milliseconds interval_;
  const std::size_t most_keys_;
  vorn::Mutex mutex_;
  std::map<std::string, State> keys_ VORN_GUARDED_BY(mutex_);
  // Shared by the pairs beyond the bound.
  State overflow_ VORN_GUARDED_BY(mutex_);
  bool overflow_used_ VORN_GUARDED_BY(mutex_) = false;
};

}  // namespace vorn
