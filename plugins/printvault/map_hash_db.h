#pragma once
// The index from hash text to the file nodes that carry it. It holds weak
// pointers only: nodes that leave the tree expire in it and are pruned when
// an operation meets them.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vorn/hash_db.h"
#include "vorn/keyed_store.h"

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

  struct Entry {
    std::uint64_t key = 0;
    std::weak_ptr<CHashNode> node;
  };

  const bool enabled_;
  std::shared_mutex lock_;
  // One entry a file, those of a key in the order they came.
  vorn::KeyedStore<Entry> index_;
};
