/*
 * Holds the live connection state of a redirect item and watches over it. Server links and the
 * master peer are guarded by server_mutex_, the client's master link and its two link pools by
 * client_mutex_, and waiting logins, refusal counts and pairing events each have a mutex of their
 * own. Pairing front with back connections is left to one socket table per role. check_thread
 * drops late logins and tests links until stop_links sets stopped_, wakes the pairing waiters and
 * closes the links. reset_links clears connections and pairs without setting stopped_.
 */
#include "net_data_policy.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "vorn/utility.h"

using namespace std::chrono_literals;

namespace {

// A null link gives a null peer, so callers can compare the result without checking the link
// first.
CIpcPeerPtr current_peer(const CIpcLinkPtr& link) {
  CIpcPeerPtr peer;
  if (link) link->ipc_link_current_peer(peer);
  return peer;
}

}  // namespace

CNetDataPolicy::CNetDataPolicy(const CGlobalClsPtr& registry, bool log_heart_beat)
    : CNetDataBase(registry), log_heart_beat_(log_heart_beat) {
  registry_ = registry;
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("Bad util init!");
  server_db_ = std::make_shared<CSocketDB>(registry);
  client_db_ = std::make_shared<CSocketDB>(registry);
}

void CNetDataPolicy::set_server_front_link(const CIpcLinkPtr& front) {
  vorn::Lock lock(server_mutex_);
  server_front_link_ = front;
}

void CNetDataPolicy::set_server_back_link(const CIpcLinkPtr& back) {
  vorn::Lock lock(server_mutex_);
  server_back_link_ = back;
}

CIpcLinkPtr CNetDataPolicy::server_front_link() {
  vorn::Lock lock(server_mutex_);
  return server_front_link_;
}

CIpcLinkPtr CNetDataPolicy::server_back_link() {
  vorn::Lock lock(server_mutex_);
  return server_back_link_;
}

CIpcPeerPtr CNetDataPolicy::server_master() {
  vorn::Lock lock(server_mutex_);
  return server_master_;
}

// Test and assignment happen under one lock, so of two connections logging in together only one
// becomes master. The other gets false until the slot is cleared, as reset_links does.
bool CNetDataPolicy::set_server_master(const CIpcPeerPtr& connection) {
  vorn::Lock lock(server_mutex_);
  if (server_master_) return false;
  server_master_ = connection;
  return true;
}

bool CNetDataPolicy::is_server_master(const CIpcPeerPtr& connection) {
  vorn::Lock lock(server_mutex_);
  // The first test keeps a null connection from matching an empty slot.
  return server_master_ && server_master_ == connection;
}

void CNetDataPolicy::set_client_master_link(const CIpcLinkPtr& link) {
  vorn::Lock lock(client_mutex_);
  client_master_link_ = link;
}

CIpcLinkPtr CNetDataPolicy::client_master_link() {
  vorn::Lock lock(client_mutex_);
  return client_master_link_;
}

// Kept apart from the link itself: check_client_master leaves a link alone until this flag is set.
void CNetDataPolicy::set_master_connected(bool connected) {
  vorn::Lock lock(client_mutex_);
  master_connected_ = connected;
}

void CNetDataPolicy::add_pool_link(bool is_back, const CIpcLinkPtr& link) {
  vorn::Lock lock(client_mutex_);
  (is_back ? client_back_links_ : client_front_links_).push_back(link);
}

PairResult CNetDataPolicy::pair_from_back(bool is_client, const CIpcPeerPtr& connection) {
  return table(is_client)->pair_from_back(connection);
}

PairResult CNetDataPolicy::pair_from_front(bool is_client, const CIpcPeerPtr& connection) {
  return table(is_client)->pair_from_front(connection);
}

void CNetDataPolicy::remove_connection(bool is_client, bool is_back, const CIpcPeerPtr& connection,
                                       const CIpcLinkPtr& link) {
  if (!is_client) {
    server_db_->remove(is_back, connection);
    return;
  }
  const CIpcLinkPtr master = client_master_link();
  // The client's master connection is not a pool member and has no pair to undo, so it is left
  // untouched here.
  if ((master && master == link) || current_peer(master) == connection) return;
  CIpcLinkList& pool = is_back ? client_back_links_ : client_front_links_;
  // The link is closed while still in the pool, then its pair is removed, and only then is it
  // taken out of the list. client_mutex_ is taken anew for each pool step, so this method does not
  // hold it during client_db_->remove.
  drop_pool_link(connection, link, pool, false);
  client_db_->remove(is_back, connection);
  drop_pool_link(connection, link, pool, true);
}

void CNetDataPolicy::drop_pool_link(const CIpcPeerPtr& connection, const CIpcLinkPtr& link, CIpcLinkList& list,
                                    bool erase) {
  vorn::Lock lock(client_mutex_);
  // A link matches by identity or by its current peer. A null argument is left out of the
  // comparison, so two nulls match nothing; only the first match is handled.
  auto it = std::find_if(list.begin(), list.end(), [&](const CIpcLinkPtr& l) {
    return (link && l == link) || (connection && current_peer(l) == connection);
  });
  if (it == list.end()) return;
  if (erase)
    list.erase(it);
  else
    (*it)->ipc_link_close();
}

void CNetDataPolicy::reset_links() {
  if (item_ && item_->is_server()) {
    vorn::Lock lock(server_mutex_);
    // Emptying the slot is what lets set_server_master accept the next master; the server's front
    // and back links stay in place.
    if (server_master_) {
      server_master_->ipc_peer_shutdown();
      server_master_.reset();
    }
    server_db_->clear();
    return;
  }
  vorn::Lock lock(client_mutex_);
  // With the flag cleared, check_client_master skips the master link until it is reported
  // connected again. The link object is kept and only its peer is shut down, while the pool links
  // are closed and forgotten.
  master_connected_ = false;
  if (auto peer = current_peer(client_master_link_)) peer->ipc_peer_shutdown();
  close_pool_links(client_front_links_);
  close_pool_links(client_back_links_);
  client_db_->clear();
  client_front_links_.clear();
  client_back_links_.clear();
}

// Takes no lock, so the caller must hold client_mutex_. Exceptions are caught per link, so one
// failing close does not keep the rest open. The list itself is not emptied.
void CNetDataPolicy::close_pool_links(CIpcLinkList& list) {
  for (auto& link : list) {
    try {
      if (link) link->ipc_link_close();
    } catch (...) {
    }
  }
}

bool CNetDataPolicy::stop_links() {
  // Held to the end, so a second caller waits until the first has finished closing and then gets
  // false.
  std::lock_guard<std::mutex> state(state_mutex_);
  if (stopped_.load()) return false;
  // Must come before signal_pairing: woken waiters test stopped_ and would otherwise have only the
  // event count to go by.
  stopped_ = true;
  signal_pairing();
  {
    // This block releases client_mutex_ before server_mutex_ is taken, so the two are not held
    // together here.
    vorn::Lock lock(client_mutex_);
    close_pool_links(client_front_links_);
    close_pool_links(client_back_links_);
  }
  vorn::Lock lock(server_mutex_);
  if (server_front_link_) server_front_link_->ipc_link_close();
  if (server_back_link_) server_back_link_->ipc_link_close();
  return true;
}

std::size_t CNetDataPolicy::pool_size(bool is_back) {
  vorn::Lock lock(client_mutex_);
  // Links that are closed but not yet erased still count.
  return (is_back ? client_back_links_ : client_front_links_).size();
}

void CNetDataPolicy::close_pool_link(bool is_back, const CIpcLinkPtr& link) {
  if (!link) return;
  // Closing runs outside client_mutex_, and a failure is swallowed so that the link still leaves
  // the pool.
  try {
    link->ipc_link_close();
  } catch (...) {
  }
  vorn::Lock lock(client_mutex_);
  auto& list = is_back ? client_back_links_ : client_front_links_;
  list.erase(std::remove(list.begin(), list.end(), link), list.end());
}

// Read this before trying to pair and pass it to wait_pairing as seen. If it gave 7 and a signal
// arrives before the wait, the count is 8, the wait's condition already holds and the event is not
// missed.
std::uint64_t CNetDataPolicy::pairing_events() {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  return pairing_events_;
}

void CNetDataPolicy::signal_pairing() {
  {
    // The count changes under the mutex so that a waiter cannot miss it between its test and its
    // sleep; notifying after the release spares woken threads from blocking on it.
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    ++pairing_events_;
  }
  pairing_cv_.notify_all();
}

bool CNetDataPolicy::wait_pairing(std::uint64_t seen, std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(pairing_mutex_);
  return utility_->util_clock()->wait_for(pairing_cv_, lock, pause,
                                          [&] { return pairing_events_ != seen || stopped_.load(); });
}

bool CNetDataPolicy::expect_login(const CIpcPeerPtr& connection, std::chrono::seconds limit,
                                  const std::string& remote, std::uint32_t max) {
  const auto now = utility_->util_clock()->steady_now();
  vorn::Lock lock(login_mutex_);
  // With a max of 64, the 65th waiting connection is refused and not recorded. Below the limit, a
  // connection listed twice replaces its entry and gets a new deadline.
  if (pending_logins_.size() >= max) return false;
  pending_logins_[connection.get()] = {connection, now + limit, limit, remote};
  return true;
}

// True only for the call that removes the entry. False means it was not listed or drop_late_logins
// has already taken it to shut the connection down.
bool CNetDataPolicy::forget_login(const CIpcPeerPtr& connection) {
  vorn::Lock lock(login_mutex_);
  return pending_logins_.erase(connection.get()) > 0;
}

// Late entries are moved out under login_mutex_ but shut down and logged after its release, so
// neither step holds up other logins. A deadline equal to now counts as late. check_thread calls
// this about once a second, so a limit of 5 s may take roughly a second longer to act.
void CNetDataPolicy::drop_late_logins() {
  const auto now = utility_->util_clock()->steady_now();
  std::vector<PendingLogin> late;
  {
    vorn::Lock lock(login_mutex_);
    for (auto it = pending_logins_.begin(); it != pending_logins_.end();) {
      if (it->second.deadline <= now) {
        late.push_back(std::move(it->second));
        it = pending_logins_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& waited : late) {
    waited.connection->ipc_peer_shutdown();
    std::uint32_t suppressed = 0;
    if (refusal_due("late login", suppressed))
      log_item(item_,
               "Server Front-End dropped a connection that did not log in within " +
                   std::to_string(waited.limit.count()) + " s." + waited.remote +
                   (suppressed ? " [more dropped since the last line]=" + std::to_string(suppressed) : ""),
               false);
  }
}

std::size_t CNetDataPolicy::waiting_logins() {
  vorn::Lock lock(login_mutex_);
  return pending_logins_.size();
}

// Lets through one log line per kind and minute and counts the rest. With refusals at 0, 10, 20
// and 70 s, the first is due with 0 suppressed, the next two return false, and the last is due
// with 2. The output argument is written only when the result is true.
bool CNetDataPolicy::refusal_due(const std::string& kind, std::uint32_t& suppressed) {
  const auto now = utility_->util_clock()->steady_now();
  vorn::Lock lock(refusal_mutex_);
  Refusals& r = refusals_[kind];
  if (r.logged && now - r.last < std::chrono::minutes(1)) {
    ++r.suppressed;
    return false;
  }
  suppressed = r.suppressed;
  r = {now, 0, true};
  return true;
}

void CNetDataPolicy::check_thread() {
  log_item(item_, "Checking all connection thread start...", false);
  const CClockPtr clock = utility_->util_clock();
  unsigned master_passes = 0, link_passes = 0;
  while (!stopped_.load()) {
    clock->sleep_for(1s);
    // Fetched anew on each pass and held until its end, so the checks of one pass all see the same
    // item. Passes without an item do not advance the counters.
    const auto item = get_item();
    if (!item) continue;
    if (item->is_server()) drop_late_logins();
    ++master_passes;
    ++link_passes;
    // Nine passes only count; the tenth, about 10 s on, runs the check and starts over.
    if (master_passes > 9) {
      master_passes = 0;
      check_client_master(item);
    }
    if (link_passes > 9) {
      link_passes = 0;
      check_links(item, true);
      check_links(item, false);
    }
  }
  log_item(item_, "Checking all connection thread exit.", false);
}

void CNetDataPolicy::check_client_master(const CNetDataCfgItemPtr& item) {
  if (!item->is_client()) return;
  vorn::Lock lock(client_mutex_);
  if (!client_master_link_ || !master_connected_) return;
  if (client_master_link_->ipc_link_is_raw()) {
    if (log_heart_beat_) log_item(item, "Skip testing client Front-End master raw connection.", false);
    return;
  }
  if (log_heart_beat_) log_item(item, "Testing client Front-End master IPC connection...", false);
  if (client_master_link_->ipc_link_check_peers() != 0)
    log_item(item, "Current client Front-End master IPC connection invalid and we have disconnect it.", true);
}

void CNetDataPolicy::check_links(const CNetDataCfgItemPtr& item, bool front) {
  const std::string side = front ? "Front-End" : "Back-End";
  if (item->is_client()) {
    // Held for the whole loop, since other threads add and erase pool links; they wait while the
    // links are tested.
    vorn::Lock lock(client_mutex_);
    for (auto& link : front ? client_front_links_ : client_back_links_) {
      if (link->ipc_link_is_raw()) {
        if (log_heart_beat_) log_item(item, "Skip testing client " + side + " raw connection.", false);
        continue;
      }
      if (log_heart_beat_) log_item(item, "Testing client " + side + " IPC connection...", false);
      if (link->ipc_link_check_peers() != 0)
        log_item(item, "Current client " + side + " IPC connection invalid and we have disconnect it.", true);
    }
    return;
  }
  CIpcLinkPtr link;
  {
    // The single server link is copied out instead, so its test runs without server_mutex_.
    vorn::Lock lock(server_mutex_);
    link = front ? server_front_link_ : server_back_link_;
  }
  if (!link) return;
  if (link->ipc_link_is_raw()) {
    if (log_heart_beat_) log_item(item, "Skip testing server " + side + " raw connection.", false);
    return;
  }
  if (log_heart_beat_) log_item(item, "Testing server " + side + " IPC connection...", false);
  if (const std::uint32_t dropped = link->ipc_link_check_peers())
    log_item(item,
             std::to_string(dropped) + " of current server " + side +
                 " IPC connection invalid and we have disconnect them.",
             true);
}
