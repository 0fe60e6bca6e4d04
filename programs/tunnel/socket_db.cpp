/*
 * Holds the connections of both sides in two mirrored groups behind one mutex. A new connection
 * starts out free. Pairing takes it and a free one of the other group out of the free maps and
 * records each as the other's partner. Lookups that find a partner need just the shared lock,
 * while changes take the exclusive one. Removing a connection shuts its partner down but leaves
 * the partner's own entries until that one is removed too.
 */
#include "socket_db.h"

#include <mutex>

namespace {
void shut_down(const CIpcPeerPtr& connection) {
  if (connection) connection->ipc_peer_shutdown();
}
}  // namespace

std::uint32_t CSocketDB::add(bool is_back, SocketRecord record, bool pair_at_once) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Group& g = group(is_back);
  record.index = ++g.counter;
  const Key key = record.connection.get();
  // The record is copied here and moved into free below, so its index must be set before.
  if (g.all.emplace(key, record).second) {
    g.free.emplace(key, std::move(record));
    if (pair_at_once) pair_locked(is_back, key);
  }
  return static_cast<std::uint32_t>(g.all.size());
}

PairResult CSocketDB::pair_locked(bool is_back, Key key) {
  Group& mine = group(is_back);
  Group& other = group(!is_back);
  auto self = mine.free.find(key);
  if (self == mine.free.end()) return {PairStatus::PAIR_NO_RECORD, {}};
  if (other.free.empty()) return {PairStatus::PAIR_NONE_FREE, {}};
  // The map is ordered by pointer, so this is the lowest address, not the longest waiting.
  auto partner = other.free.begin();
  mine.pairs.emplace(key, partner->second);
  other.pairs.emplace(partner->first, self->second);
  PairResult result{PairStatus::PAIR_NEW, partner->second};
  other.free.erase(partner);
  mine.free.erase(self);
  return result;
}

PairResult CSocketDB::find_or_pair(bool is_back, const CIpcPeerPtr& connection) {
  const Key key = connection.get();
  {
    // A shared lock cannot be upgraded, so it is released before the exclusive one is taken.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const Group& mine = group(is_back);
    if (auto it = mine.pairs.find(key); it != mine.pairs.end()) return {PairStatus::PAIR_ALREADY, it->second};
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Group& mine = group(is_back);
  // Another lookup may have paired it between the two locks.
  if (auto it = mine.pairs.find(key); it != mine.pairs.end()) return {PairStatus::PAIR_ALREADY, it->second};
  return pair_locked(is_back, key);
}

std::uint32_t CSocketDB::index_of(const CIpcPeerPtr& connection) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const Key key = connection.get();
  for (const Group* g : {&back_, &front_})
    if (auto it = g->all.find(key); it != g->all.end()) return it->second.index;
  return 0;
}

void CSocketDB::remove(bool is_back, const CIpcPeerPtr& connection) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Group& g = group(is_back);
  const Key key = connection.get();
  if (auto it = g.pairs.find(key); it != g.pairs.end()) {
    shut_down(it->second.connection);
    g.pairs.erase(it);
  }
  g.all.erase(key);
  g.free.erase(key);
}

void CSocketDB::clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (Group* g : {&back_, &front_}) {
    for (auto& [key, record] : g->all) shut_down(record.connection);
    g->all.clear();
    g->free.clear();
    // A partner removed earlier is missing from all but still stands here.
    for (auto& [key, partner] : g->pairs) shut_down(partner.connection);
    g->pairs.clear();
    g->counter = 0;
  }
}
