#pragma once
// Lines that others can provoke at will (refusals of their connections and
// commands, their connections themselves) are written at most once an
// interval for each peer and kind; the line that ends a quiet spell counts
// those left out, so an operator still sees how much happened and the log
// cannot be filled by a stranger. Many peers (an address or a process each)
// can be bounded too: with most_per_kind, at most that many lines of one kind
// an interval, whoever the peers.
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
  // most_per_kind: 0 leaves the lines of a kind bounded per peer alone.
  explicit CLineLimiter(std::chrono::milliseconds interval = std::chrono::minutes(1),
                        std::size_t most_keys = 1024, std::size_t most_per_kind = 0)
      : interval_(interval), most_keys_(most_keys), most_per_kind_(most_per_kind) {}

  // Whether a line of this kind about this peer is due at now; left_out then
  // holds the lines of that peer and kind not written since its last line,
  // and those of the kind left out by its bound since its last line.
  // Beyond most_keys peer-and-kind pairs that are not quiet, new ones share
  // one count, so that many peers cannot make the state grow.
  // group: whom the peer acts for; the bound of a kind is counted for each
  // group (beyond most_keys of them, the further ones share one count).
  bool due(const std::string& peer, const std::string& kind, clock::time_point now, std::uint64_t& left_out,
           const std::string& group = {});

  // " [lines left out since the last one]=N" for N > 0, else empty.
  static std::string left_out_text(std::uint64_t left_out);

 private:
  struct State {
    clock::time_point last;
    std::uint64_t left_out = 0;
  };
  const std::chrono::milliseconds interval_;
  const std::size_t most_keys_;
  const std::size_t most_per_kind_;
  vorn::Mutex mutex_;
  std::map<std::string, State> keys_ VORN_GUARDED_BY(mutex_);
  // Shared by the pairs beyond the bound.
  State overflow_ VORN_GUARDED_BY(mutex_);
  bool overflow_used_ VORN_GUARDED_BY(mutex_) = false;
  // The lines each kind wrote in its current interval, for each group.
  // Kinds are the program's own words, few and fixed; groups are bounded by
  // most_keys.
  struct KindState {
    clock::time_point since;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };
  KindState& kind_state(const std::string& group, const std::string& kind, clock::time_point now)
      VORN_REQUIRES(mutex_);
  std::map<std::string, KindState> kinds_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn
