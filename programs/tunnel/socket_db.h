#pragma once
// The connections one redirect policy relays: per side (back-end, front-end)
// the registered ones, the free ones and who is paired with whom.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "net_data_base.h"
#include "vorn/ipc.h"

struct SocketRecord {
  // The link the connection is reached through (a server connection's
  // listening link, a client connection's own link).
  CIpcLinkPtr link;
  // Its identity is the connection's key everywhere in the table.
  CIpcPeerPtr connection;
  std::uint32_t index = 0;
};

enum class PairStatus : std::uint32_t {
  PAIR_ALREADY = 1,    // had a partner already
  PAIR_NEW = 2,        // was free and has just been paired
  PAIR_NONE_FREE = 3,  // is free, but the other side has no free connection
  PAIR_NO_RECORD = 4,  // neither paired nor free (never registered, or removed)
};

struct PairResult {
  PairStatus status = PairStatus::PAIR_NO_RECORD;
  // Empty unless the status is PAIR_ALREADY or PAIR_NEW.
  SocketRecord record;
};

class CSocketDB : public CNetDataBase {
 public:
  explicit CSocketDB(const CGlobalClsPtr& registry) : CNetDataBase(registry) {}

  // Registers the connection in its group; the group's index counter
  // advances (also for a connection already there, which keeps its first
  // entry). The number of connections in the group afterwards. With
  // pair_at_once it is paired in the same step with a free connection of
  // the other group when there is one, so that it is never seen free while
  // another connection waits for a partner.
  std::uint32_t add(bool is_back, SocketRecord record, bool pair_at_once = false);
  // The partner of a back-end connection from the front-end group, or of a
  // front-end connection from the back-end group.
  PairResult pair_from_back(const CIpcPeerPtr& connection) { return find_or_pair(true, connection); }
  PairResult pair_from_front(const CIpcPeerPtr& connection) { return find_or_pair(false, connection); }
  // Its index (back-end group first); 0 when it is in neither group.
  std::uint32_t index_of(const CIpcPeerPtr& connection) const;
  // Forgets a closed connection and shuts its partner down.
  void remove(bool is_back, const CIpcPeerPtr& connection);
  // Shuts every registered connection and partner down and starts afresh.
  void clear();

  PairResult find_or_pair(bool is_back, const CIpcPeerPtr& connection);

 private:
  using Key = const CIpcPeer*;
  struct Group {
    std::map<Key, SocketRecord> all;
    std::map<Key, SocketRecord> free;
    std::map<Key, SocketRecord> pairs;  // connection -> its partner
    std::atomic<std::uint32_t> counter{0};
  };
  Group& group(bool is_back) { return is_back ? back_ : front_; }
  // Pairs a free connection of its group with the first free one of the
  // other group, under the table's lock.
  PairResult pair_locked(bool is_back, Key key);

  mutable std::shared_mutex mutex_;
  Group back_;
  Group front_;
};
using CSocketDBPtr = std::shared_ptr<CSocketDB>;
