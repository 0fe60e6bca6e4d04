#pragma once
// The run-time state of one redirect item: its links, its master
// connection, its socket tables, and the thread that checks its framed links.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net_data_base.h"
#include "net_data_cfg.h"
#include "socket_db.h"
#include "vorn/ipc.h"
#include "vorn/thread_annotations.h"

using CIpcLinkList = std::vector<CIpcLinkPtr>;

class CNetDataPolicy : public CNetDataBase, public std::enable_shared_from_this<CNetDataPolicy> {
 public:
  // Throws "Bad global init!" / "Bad util init!" (and the base's errors).
  CNetDataPolicy(const CGlobalClsPtr& registry, bool log_heart_beat);

  void set_item(const CNetDataCfgItemPtr& item) { item_ = item; }
  CNetDataCfgItemPtr get_item() const { return item_; }

  // --- server role (server lock)
  void set_server_front_link(const CIpcLinkPtr& front);
  void set_server_back_link(const CIpcLinkPtr& back);
  CIpcLinkPtr server_front_link();
  CIpcLinkPtr server_back_link();
  CIpcPeerPtr server_master();
  // Records the connection as master when none is recorded.
  bool set_server_master(const CIpcPeerPtr& connection);
  bool is_server_master(const CIpcPeerPtr& connection);

  // --- client role (client lock)
  void set_client_master_link(const CIpcLinkPtr& link);
  CIpcLinkPtr client_master_link();
  void set_master_connected(bool connected);
  void add_pool_link(bool is_back, const CIpcLinkPtr& link);

  // --- connections and tables
  CSocketDBPtr table(bool is_client) const { return is_client ? client_db_ : server_db_; }
  PairResult pair_from_back(bool is_client, const CIpcPeerPtr& connection);
  PairResult pair_from_front(bool is_client, const CIpcPeerPtr& connection);
  // A closed connection, with the link it came on: the link no longer names
  // it as its current connection once its close is reported.
  void remove_connection(bool is_client, bool is_back, const CIpcPeerPtr& connection, const CIpcLinkPtr& link);
  // Under the client lock: the first link of the list that carries the
  // connection (or is its link) is closed (erase false) or taken out (erase true).
  void drop_pool_link(const CIpcPeerPtr& connection, const CIpcLinkPtr& link, CIpcLinkList& list, bool erase);
  // After the loss of the master connection: every relayed connection of the
  // item is shut down and the tables (and the client's pool lists) emptied.
  void reset_links();
  // Closes every link of the list; a failure of one does not stop the others.
  static void close_pool_links(CIpcLinkList& list);

  // The engine's stop: marks the policy stopped (once) and closes its pool
  // and listening links. False when it was stopped already.
  bool stop_links();
  bool stopped() const { return stopped_.load(); }

  // Links of a client pool list now.
  std::size_t pool_size(bool is_back);
  // Closes the link and takes it out of its client pool list.
  void close_pool_link(bool is_back, const CIpcLinkPtr& link);

  // --- pairing: a connection that may complete a pair wakes every wait at once
  std::uint64_t pairing_events();
  void signal_pairing();
  // Waits up to pause for an event after the count seen; false when the
  // pause ran out with none.
  bool wait_pairing(std::uint64_t seen, std::chrono::milliseconds pause);
  // Client front-end connections waiting for their connection to the program.
  std::atomic<std::uint32_t> client_waiting{0};

  // --- server front-end connections that have not logged in yet
  // False when max connections wait already (the caller refuses this one).
  bool expect_login(const CIpcPeerPtr& connection, std::chrono::seconds limit, const std::string& remote,
                    std::uint32_t max);
  // Logged in, refused or closed: no longer waited for. False when it was
  // not waited for (refused or dropped as late already, or logged in).
  bool forget_login(const CIpcPeerPtr& connection);
  // Shuts down the connections whose time to log in has run out, with a line each.
  void drop_late_logins();
  // Connections waiting for their login now.
  std::size_t waiting_logins();

  // A refusal line of this kind is due (at most one a minute per kind);
  // suppressed is how many were left out since the last one.
  bool refusal_due(const std::string& kind, std::uint32_t& suppressed);

  // --- checks
  void check_thread();
  void check_client_master(const CNetDataCfgItemPtr& item);
  void check_links(const CNetDataCfgItemPtr& item, bool front);

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  CNetDataCfgItemPtr item_;

  std::mutex state_mutex_;
  std::atomic<bool> stopped_{false};
  const bool log_heart_beat_;

  vorn::Mutex server_mutex_;
  CIpcPeerPtr server_master_ VORN_GUARDED_BY(server_mutex_);
  CIpcLinkPtr server_front_link_ VORN_GUARDED_BY(server_mutex_);
  CIpcLinkPtr server_back_link_ VORN_GUARDED_BY(server_mutex_);

  vorn::Mutex client_mutex_;
  CIpcLinkPtr client_master_link_ VORN_GUARDED_BY(client_mutex_);
  bool master_connected_ VORN_GUARDED_BY(client_mutex_) = false;
  CIpcLinkList client_front_links_ VORN_GUARDED_BY(client_mutex_);
  CIpcLinkList client_back_links_ VORN_GUARDED_BY(client_mutex_);

  CSocketDBPtr server_db_;
  CSocketDBPtr client_db_;

  std::mutex pairing_mutex_;
  std::condition_variable pairing_cv_;
  std::uint64_t pairing_events_ = 0;  // under pairing_mutex_

  struct PendingLogin {
    CIpcPeerPtr connection;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::seconds limit;
    std::string remote;
  };
  vorn::Mutex login_mutex_;
  std::map<const CIpcPeer*, PendingLogin> pending_logins_ VORN_GUARDED_BY(login_mutex_);

  struct Refusals {
    std::chrono::steady_clock::time_point last;
    std::uint32_t suppressed = 0;
    bool logged = false;
  };
  vorn::Mutex refusal_mutex_;
  std::map<std::string, Refusals> refusals_ VORN_GUARDED_BY(refusal_mutex_);
};
using CNetDataPolicyPtr = std::shared_ptr<CNetDataPolicy>;
