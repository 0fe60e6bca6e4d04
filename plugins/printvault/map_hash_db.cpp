/*
 * Files nodes under a 64-bit key and settles key collisions by comparing the full hash. Readers
 * share the lock, while add, remove, clear and the pruning step of a lookup hold it alone. Null
 * nodes and nodes without a hash are not filed.
 */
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
    // Returning false keeps the entry: other readers may be in the index under the shared lock, so
    // expiry is just noted.
    index_.visit(key, [&](Entry& entry) {
      if (auto node = entry.node.lock()) {
        if (node->file_hash == wanted) result->push_back(std::move(node));
      } else {
        expired = true;
      }
      return false;
    });
  }
  if (expired) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    // The lock was let go in between, so expiry is tested afresh.
    index_.visit(key, [](Entry& entry) { return entry.node.expired(); });
  }
  return result;
}

void CMapHashDB::add(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  const std::uint64_t key = key_of(node->file_hash);
  std::unique_lock<std::shared_mutex> lock(lock_);
  index_.visit(key, [](Entry& entry) { return entry.node.expired(); });
  index_.add(key).node = node;
}

void CMapHashDB::remove(const CHashNodePtr& node) {
  if (!enabled_ || !has_hash_text(node)) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  bool found = false;
  index_.visit(key_of(node->file_hash), [&](Entry& entry) {
    // A node added twice loses one entry per call.
    if (found) return false;
    auto live = entry.node.lock();
    if (live == node) found = true;
    return !live || live == node;
  });
}

void CMapHashDB::clear() {
  if (!enabled_) return;
  std::unique_lock<std::shared_mutex> lock(lock_);
  index_.clear();
}

std::size_t CMapHashDB::stored_count(const std::string& hash) {
  const CNodeHash wanted(hash);
  std::shared_lock<std::shared_mutex> lock(lock_);
  std::size_t count = 0;
  index_.visit(key_of(wanted), [&](Entry& entry) {
    auto node = entry.node.lock();
    // An expired entry has no hash left to compare, so it counts for any text with this key.
    if (!node || node->file_hash == wanted) ++count;
    return false;
  });
  return count;
}
