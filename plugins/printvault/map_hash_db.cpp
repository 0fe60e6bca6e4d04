#include "map_hash_db.h"

#include <algorithm>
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
    auto it = index_.find(key);
    if (it == index_.end()) return result;
    for (auto& weak : it->second) {
      if (auto node = weak.lock()) {
        if (node->file_hash == wanted) result->push_back(std::move(node));
      } else {
        expired = true;
      }
    }
  }
  if (expired) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      std::erase_if(it->second, [](const std::weak_ptr<CHashNode>& w) { return w.expired(); });
      if (it->second.empty()) index_.erase(it);
    }
  }
  return result;
}

void CMapHashDB::add(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto& entries = index_[key_of(node->file_hash)];
  std::erase_if(entries, [](const std::weak_ptr<CHashNode>& w) { return w.expired(); });
  // Most contents are held by one file: no room kept for more.
  if (entries.capacity() == entries.size()) entries.reserve(entries.size() + 1);
  entries.push_back(node);
}

void CMapHashDB::remove(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto it = index_.find(key_of(node->file_hash));
  if (it == index_.end()) return;
  auto& entries = it->second;
  for (auto e = entries.begin(); e != entries.end();) {
    auto live = e->lock();
    if (!live) {
      e = entries.erase(e);
    } else if (live == node) {
      entries.erase(e);
      break;
    } else {
      ++e;
    }
  }
  if (entries.empty()) index_.erase(it);
}

void CMapHashDB::clear() {
  if (!enabled_) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  index_.clear();
}

std::size_t CMapHashDB::stored_count(const std::string& hash) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  const CNodeHash wanted(hash);
  auto it = index_.find(key_of(wanted));
  if (it == index_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(), [&](const auto& weak) {
    auto node = weak.lock();
    return !node || node->file_hash == wanted;
  }));
}
