#include "map_hash_db.h"

#include <mutex>

namespace {
bool has_hash_text(const CHashNodePtr& node) {
  return node && !node->file_hash.empty();
}
}  // namespace

std::shared_ptr<CMapHashDB::NodeList> CMapHashDB::lookup(const std::string& hash) {
  auto result = std::make_shared<NodeList>();
  if (!enabled_ || hash.empty()) return result;
  const CNodeHash wanted(hash);
  const std::uint64_t key = key_of(wanted);
  bool expired = false;
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    auto [it, end] = index_.equal_range(key);
    for (; it != end; ++it) {
      if (auto node = it->second.lock()) {
        if (node->file_hash == wanted) result->push_back(std::move(node));
      } else {
        expired = true;
      }
    }
  }
  if (expired) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    auto [it, end] = index_.equal_range(key);
    while (it != end) it = it->second.expired() ? index_.erase(it) : std::next(it);
  }
  return result;
}

void CMapHashDB::add(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  const std::uint64_t key = key_of(node->file_hash);
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto [it, end] = index_.equal_range(key);
  auto last = index_.end();
  while (it != end) {
    if (it->second.expired()) {
      it = index_.erase(it);
    } else {
      last = it;
      ++it;
    }
  }
  // A hint of an equal key files the entry right after it: after those there.
  if (last != index_.end())
    index_.emplace_hint(last, key, node);
  else
    index_.emplace(key, node);
}

void CMapHashDB::remove(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto [it, end] = index_.equal_range(key_of(node->file_hash));
  while (it != end) {
    auto live = it->second.lock();
    if (!live) {
      it = index_.erase(it);
    } else if (live == node) {
      index_.erase(it);
      break;
    } else {
      ++it;
    }
  }
}

void CMapHashDB::clear() {
  if (!enabled_) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  index_.clear();
}

std::size_t CMapHashDB::stored_count(const std::string& hash) {
  const CNodeHash wanted(hash);
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto [it, end] = index_.equal_range(key_of(wanted));
  std::size_t count = 0;
  for (; it != end; ++it) {
    auto node = it->second.lock();
    if (!node || node->file_hash == wanted) ++count;
  }
  return count;
}
