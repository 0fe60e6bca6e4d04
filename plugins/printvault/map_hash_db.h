#pragma once
// The index from hash text to the file nodes that carry it. It holds weak
// pointers only: nodes that leave the tree expire in it and are pruned when
// an operation meets them.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/hash_db.h"

class CMapHashDB {
 public:
  using NodeList = std::vector<CHashNodePtr>;

  // A disabled index does nothing and finds nothing.
  explicit CMapHashDB(bool enabled) : enabled_(enabled) {}

  // The live nodes filed under the text, in the order they were added.
  std::shared_ptr<NodeList> lookup(const std::string& hash);
  void add(const CHashNodePtr& node);
  void remove(const CHashNodePtr& node);
  void clear();
  bool enabled() const { return enabled_; }
  // Entries filed under the text, expired ones included.
  std::size_t stored_count(const std::string& hash);

 private:

  // The map's key is the first bytes of the hash only: the nodes under it
  // are told apart by their own hash, which a node keeps while it is filed.
  static std::uint64_t key_of(const CNodeHash& hash) noexcept { return hash.hash_code(); }

  const bool enabled_;
  std::shared_mutex lock_;
  // One entry a file, those of a key one after another in the order they came.
  std::unordered_multimap<std::uint64_t, std::weak_ptr<CHashNode>> index_;
};
