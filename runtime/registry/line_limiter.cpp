#include "vorn/line_limiter.h"

namespace vorn {

CLineLimiter::KindState& CLineLimiter::kind_state(const std::string& group, const std::string& kind,
                                                  clock::time_point now) {
  // The group, then the kind: the group-less count is also the one the
  // groups beyond the bound share.
  std::string key = group;
  key.push_back('\0');
  key.append(kind);
  if (!group.empty() && !kinds_.count(key) && kinds_.size() >= most_keys_) {
    std::erase_if(kinds_,
                  [&](const auto& e) { return now - e.second.since >= interval_ && e.second.left_out == 0; });
    if (kinds_.size() >= most_keys_) key = std::string(1, '\0') + kind;
  }
  return kinds_[key];
}

bool CLineLimiter::due(const std::string& peer, const std::string& kind, clock::time_point now,
                       std::uint64_t& left_out, const std::string& group) {
  left_out = 0;
  std::string key;
  key.reserve(peer.size() + kind.size() + 1);
  key.append(peer).push_back('\0');
  key.append(kind);
  vorn::Lock lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end() && keys_.size() >= most_keys_) {
    // Pairs quiet for a whole interval, with nothing left out, need no state.
    std::erase_if(keys_,
                  [&](const auto& e) { return now - e.second.last >= interval_ && e.second.left_out == 0; });
  }
  bool first = false;
  State* st = &overflow_;
  if (it != keys_.end()) {
    st = &it->second;
  } else if (keys_.size() < most_keys_) {
    st = &keys_.try_emplace(key).first->second;
    first = true;
  } else {
    first = !overflow_used_;
    overflow_used_ = true;
  }
  if (!first && now - st->last < interval_) {
    ++st->left_out;
    return false;
  }
  std::uint64_t kind_left_out = 0;
  if (most_per_kind_) {
    KindState& k = kind_state(group, kind, now);
    if (k.written == 0 || now - k.since >= interval_) {
      k.since = now;
      k.written = 0;
    }
    if (k.written >= most_per_kind_) {
      // The peer's own spell goes on: its next line, when the kind has room,
      // counts this one.
      ++k.left_out;
      if (first && st != &overflow_) keys_.erase(key);
      if (st == &overflow_) overflow_used_ = false;
      return false;
    }
    ++k.written;
    kind_left_out = k.left_out;
    k.left_out = 0;
  }
  left_out = st->left_out + kind_left_out;
  st->left_out = 0;
  st->last = now;
  return true;
}

std::string CLineLimiter::left_out_text(std::uint64_t left_out) {
  return left_out ? " [lines left out since the last one]=" + std::to_string(left_out) : std::string();
}

}  // namespace vorn
