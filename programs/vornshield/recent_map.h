#pragma once
// A map bounded by dropping what was used least lately, cheaply: entries
// live in a recent and an older half; when the recent half is full it
// becomes the older one and the older one goes. A hit in the older half
// moves the entry back into the recent one. So a map full of entries no one
// asks for any more (files removed, their inodes never seen again) makes
// room for new ones without dropping those in use.
#include <cstddef>
#include <map>
#include <utility>

namespace vorn::shield {

template <class Key, class Value>
class RecentMap {
 public:
  // About `limit` entries at most (an odd limit is rounded up; at least two).
  explicit RecentMap(std::size_t limit) : half_(limit > 2 ? (limit + 1) / 2 : 1) {}

  const Value* find(const Key& key) {
    if (auto it = recent_.find(key); it != recent_.end()) return &it->second;
    auto it = older_.find(key);
    if (it == older_.end()) return nullptr;
    Value value = std::move(it->second);
    older_.erase(it);
    return &put(key, std::move(value));
  }

  Value& put(const Key& key, Value value) {
    if (auto it = recent_.find(key); it != recent_.end()) return it->second = std::move(value);
    older_.erase(key);
    if (recent_.size() >= half_) {
      older_ = std::move(recent_);
      recent_.clear();
    }
    return recent_[key] = std::move(value);
  }

  void erase(const Key& key) {
    recent_.erase(key);
    older_.erase(key);
  }
  void clear() {
    recent_.clear();
    older_.clear();
  }
  std::size_t size() const { return recent_.size() + older_.size(); }

 private:
  std::size_t half_;
  std::map<Key, Value> recent_, older_;
};

}  // namespace vorn::shield
