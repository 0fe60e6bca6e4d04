// The relay engine: start-up, links, connection events, the two pairing
// waits, the traffic log and the stop. The messages of the links are in
// link_protocol.cpp, the program's main routine in program_frame.cpp.
#include "redirector_kernel.h"

#include <boost/system/system_error.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "link_protocol.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

using namespace std::chrono_literals;

namespace {
// A pairing wait polls this often, this many times.
constexpr auto kPairingPause = 500ms;
// 60 pauses of 500 ms make 30 seconds. Only pauses that ran out are counted, so a wait woken early
// by pairing events can last longer than that.
constexpr int kPairingAttempts = 60;
// A user still without a front-end connection this long after asking for
// one asks again: the request, or the connection made for it, may have been
// refused on the way (a cap of either program reached) and no other comes.
constexpr auto kAskAgainAfter = 1s;
// The pause after the client's master connection was lost.
constexpr auto kMasterLostPause = 3s;
// The largest chunk read from a user or the served program at once.
constexpr std::uint32_t kRelayChunk = 256u << 10;
}  // namespace

// Stops the links when run() was left by an exception before its own stop(); after a normal end
// the call returns at once. Nothing may be thrown out of a destructor, so errors end here.
CNetDataRedirectorKernel::~CNetDataRedirectorKernel() {
  try {
    stop();
  } catch (...) {
  }
}

// Has to run before run(): the clock, the links and the configuration all use what is stored here.
// A null registry and one without a utility object fail with the same error.
void CNetDataRedirectorKernel::set_registry(const CGlobalClsPtr& registry) {
  registry_ = registry;
  utility_ = registry ? registry->get_utility() : nullptr;
  if (!utility_) throw std::runtime_error("Bad util init!");
  native_log_ = registry->get_native_log();
  build_base(registry);
  dump_dir_ = join_path(registry->get_program_dir(), L"log");
  // A path that program_main has set already is kept; the registry's path serves an engine started
  // in another way.
  if (program_path_.empty()) program_path_ = registry->get_program_path();
}

void CNetDataRedirectorKernel::set_switches(bool dump_redirect_data, bool log_redirect_info, bool log_heart_beat) {
  dump_redirect_data_ = dump_redirect_data;
  log_redirect_info_ = log_redirect_info;
  log_heart_beat_ = log_heart_beat;
}

// Hands out a copy, so that callers such as stop() can work through the policies without holding
// the lock during slow calls.
std::vector<CNetDataPolicyPtr> CNetDataRedirectorKernel::policies() {
  vorn::Lock lock(policies_mutex_);
  std::vector<CNetDataPolicyPtr> all = server_policies_;
  all.insert(all.end(), client_policies_.begin(), client_policies_.end());
  return all;
}

CClockPtr CNetDataRedirectorKernel::clock() {
  return utility_->util_clock();
}

// Before load_config() has run there is no configuration, and the built-in defaults are given. The
// reference points into the configuration object or the static defaults.
const CNetDataLimits& CNetDataRedirectorKernel::limits() const {
  static const CNetDataLimits defaults;
  return cfg_ ? cfg_->limits() : defaults;
}

void CNetDataRedirectorKernel::log_refusal(const CNetDataPolicyPtr& policy, const std::string& kind,
                                           const std::string& text) {
  std::uint32_t suppressed = 0;
  // The policy counts the refusals left out for each kind. After 4 silent ones, the next line that
  // is due ends in " [more refused since the last line]=4".
  if (!policy->refusal_due(kind, suppressed)) return;
  log_item(policy->get_item(),
           text + (suppressed ? " [more refused since the last line]=" + std::to_string(suppressed) : ""), false);
}

// ---- life of the engine

void CNetDataRedirectorKernel::run() {
  const std::string rule(50, '=');
  log_line(rule);
  log_line("Net Data Redirector Program");
  log_line(rule);
  log_line(std::string("Dump redirect data=") + (dump_redirect_data_ ? "1" : "0"));
  log_line(std::string("Log heart beat=") + (log_heart_beat_ ? "1" : "0"));
  log_line(std::string("Log redirect info=") + (log_redirect_info_ ? "1" : "0"));
  // The order matters: the policies are built from the items that load_config() reads. If either
  // call throws, the lines below are skipped and program_main logs the error.
  load_config();
  load_policies();
  log_line("Net data redirector program is working.");
  wait_exit();
  stop();
  log_line("Net data redirector program exit.");
}

void CNetDataRedirectorKernel::request_exit() {
  {
    // The flag is set under the mutex that wait_exit() holds while testing it; otherwise the
    // notification could fall between its test and its sleep and be lost.
    std::lock_guard<std::mutex> lock(exit_mutex_);
    exit_requested_ = true;
  }
  exit_cv_.notify_all();
}

void CNetDataRedirectorKernel::wait_exit() {
  std::unique_lock<std::mutex> lock(exit_mutex_);
  // The condition is tested before sleeping as well, so a request made before the wait began ends
  // it at once.
  exit_cv_.wait(lock, [this] { return exit_requested_; });
}

bool CNetDataRedirectorKernel::exit_requested() {
  std::lock_guard<std::mutex> lock(exit_mutex_);
  return exit_requested_;
}

void CNetDataRedirectorKernel::stop() {
  // The lock is held through the whole stop, so a second caller returns only after the first has
  // been through every policy. The catch inside the loop lets the other policies stop when one
  // fails.
  vorn::Lock lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& policy : policies()) {
    try {
      policy->stop_links();
    } catch (...) {
    }
  }
}

void CNetDataRedirectorKernel::load_config() {
  const std::wstring dir = program_dir_of(program_path_);
  cfg_ = std::make_shared<CNetDataCfg>(registry_, join_path(dir, L"tunnelrun.xml"));
  cfg_->load();
}

void CNetDataRedirectorKernel::load_policies() {
  // Users come and go: their connections' threads serve the next ones
  // rather than each starting its own. A stream is read in larger chunks
  // the longer it goes on, each relayed whole.
  if (auto ipc = registry_ ? registry_->get_ipc() : nullptr) {
    // Read, changed and written back, so that the other settings keep their values. This is done
    // before the lists are loaded, since loading them opens the first links.
    CIpcSettings settings = ipc->ipc_get_settings();
    settings.reuse_threads = true;
    settings.raw_chunk = kRelayChunk;
    ipc->ipc_set_settings(settings);
  }
  load_policy_list(cfg_->server_items(), false);
  load_policy_list(cfg_->client_items(), true);
}

// Each item gets its own policy, link and check thread. A failure is logged and the next item is
// tried, so a broken client item does not keep the others from running; a server item's failure is
// raised after the whole list has been tried.
void CNetDataRedirectorKernel::load_policy_list(const std::shared_ptr<CNetDataCfgItemList>& items, bool is_client) {
  std::uint32_t loaded = 0;
  std::string unheard;
  for (const auto& item : *items) {
    if (!item) continue;
    std::string failure;
    try {
      auto policy = std::make_shared<CNetDataPolicy>(registry_, log_heart_beat_);
      policy->set_item(item);
      // For a client item this opens the master link. A server item opens both its listening links
      // here whatever the flags say.
      create_link(policy, false, item->is_client());
      // The thread is detached and holds the policy by a shared pointer, so the policy lives at
      // least until check_thread() returns. The catch is needed because an exception leaving a
      // thread ends the process.
      std::thread([policy] {
        try {
          policy->check_thread();
        } catch (...) {
        }
      }).detach();
      // The policy is listed only after its link was opened without an error, so stop() does not
      // meet items that failed to start. Link events may reach the policy before it is listed.
      vorn::Lock lock(policies_mutex_);
      (item->is_client() ? client_policies_ : server_policies_).push_back(policy);
      ++loaded;
    } catch (const std::exception& e) {
      failure = std::string("[tunnelrunk,dn,STDE] info=") + e.what();
    } catch (...) {
      failure = "[tunnelrunk,dn,OTHE]";
    }
    if (failure.empty()) continue;
    log_line(failure);
    // A server item's links listen: one that cannot is a relay nobody reaches.
    if (item->is_server() && unheard.empty()) unheard = item->name() + ": " + failure;
  }
  log_line(std::string(is_client ? "Client" : "Server") + " policy loaded counter: " + std::to_string(loaded));
  if (!unheard.empty())
    throw std::runtime_error("A server item cannot listen (" + unheard + "); the relay does not start.");
}

// ---- links

CIpcLinkPtr CNetDataRedirectorKernel::open_link(const CNetDataIPCCfgPtr& settings, bool listen,
                                                const std::string& address, std::uint16_t port,
                                                const CNetDataPolicyPtr& policy, bool is_back, bool is_master) {
  auto ipc = registry_ ? registry_->get_ipc() : nullptr;
  if (!ipc) throw std::runtime_error("[tunnelrunk,ciw]bad ipc init!");
  // Callbacks hold the engine and the policy weakly: a link never keeps them alive.
  std::weak_ptr<CNetDataRedirectorKernel> engine = weak_from_this();
  std::weak_ptr<CNetDataPolicy> owner = policy;
  CIpcRecvCallback on_receive = [engine, owner, is_back, is_master](const CIPC_SOCKET_RECV_CALL_BACK_PARA& para) {
    // Both are held for the length of the call, so neither can be destroyed while the event is
    // handled. If one is gone already, the event is dropped.
    auto e = engine.lock();
    auto p = owner.lock();
    if (e && p) e->on_receive(para, p, is_back, is_master);
    return CBufPtr();
  };
  CIpcConnCallback on_connect = [engine, owner, is_back,
                                 is_master](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& para) {
    auto e = engine.lock();
    auto p = owner.lock();
    if (e && p) e->on_conn_change(para, p, is_back, is_master);
  };
  // Who knocked and was turned away (a wrong pass phrase fails the TLS
  // handshake of an encrypted end; a cap reached) is told with the item.
  const std::string side = std::string(listen ? "Server " : "Client ") + (is_back ? "Back-End" : "Front-End");
  CIpcLinkGuard guard;
  const std::string what = side + (listen ? " refused a connection: " : " could not open its connection: ");
  guard.on_refused = [engine, owner, side, what](const std::string& address, std::uint16_t port,
                                                 const std::string& reason) {
    auto e = engine.lock();
    auto p = owner.lock();
    if (e && p)
      e->log_refusal(p, side + " refused",
                     what + reason + " [remote_addr]=" + address + " [remote_port]=" + std::to_string(port));
  };
  // The pass phrase is handed to the link only when the end is active and encrypted; in other
  // cases an empty text goes in its place.
  const bool keyed = settings->active() && settings->encrypt_comm();
  if (listen) {
    // With 100 users and 16 handshakes allowed, the back-end takes up to 100 connections and the
    // front-end 100 + 2 * 16 + 1 = 133.
    const CNetDataLimits& caps = limits();
    // Only a keyed end has a handshake; a plain one's connections are open
    // once accepted, however long their thread takes to start.
    guard.max_handshakes = keyed ? caps.max_handshakes : 0;
    // Users on the back-end; on the front-end the master, one connection per
    // user and those still logging in.
    guard.max_connections = is_back ? caps.max_users : caps.max_users + 2 * caps.max_handshakes + 1;
    if (is_back) {
      // One address takes no more than its share of the users' slots, and
      // a user that passes nothing either way lets its slot go.
      guard.max_per_address = caps.users_per_address();
      // Multiplied in 64 bits and then capped, as the field holds 32: 300 s gives 300000 ms, while
      // 5000000 s would be 5000000000 ms and becomes 4294967295 instead of wrapping to a short
      // time.
      guard.idle_timeout_ms = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{caps.idle_timeout_s} * 1000, UINT32_MAX));
      const std::uint32_t idle_s = caps.idle_timeout_s;
      guard.on_idle = [engine, owner, side, idle_s](const std::string& address, std::uint16_t port) {
        auto e = engine.lock();
        auto p = owner.lock();
        if (e && p)
          e->log_refusal(p, side + " idle",
                         side + " dropped a connection that passed nothing for " + std::to_string(idle_s) +
                             " s. [remote_addr]=" + address + " [remote_port]=" + std::to_string(port));
      };
    }
  }
  CIpcLinkPtr link;
  // A client link without a key is made without the guard, so on_refused is not handed over for
  // it.
  if (keyed || listen)
    ipc->ipc_create_guarded_link(link, keyed ? settings->magic_words() : std::string(), listen,
                                 !settings->active(), address, port, guard, on_receive, on_connect);
  else
    ipc->ipc_create_link(link, false, listen, !settings->active(), address, port, 0, on_receive, on_connect);
  return link;
}

// For a server item both flags are ignored: it opens the front-end and the back-end listener and
// returns the back-end one. For a client item each call makes one link, and is_master counts only
// when is_back is false.
CIpcLinkPtr CNetDataRedirectorKernel::create_link(const CNetDataPolicyPtr& policy, bool is_back,
                                                  bool is_master) {
  if (!policy) throw std::runtime_error("[tunnelrunk,ciw]bad plc!");
  const auto item = policy->get_item();
  if (!item) throw std::runtime_error("[tunnelrunk,ciw]bad cfg!");
  if (!registry_ || !registry_->get_ipc()) throw std::runtime_error("[tunnelrunk,ciw]bad ipc init!");
  if (item->is_server()) {
    policy->set_server_front_link(open_link(item->server_front_ipc(), true, item->front_bind_ip(),
                                            item->front_bind_port(), policy, false, false));
    log_item(item, "create server front-end IPC ok.", true);
    auto back = open_link(item->server_back_ipc(), true, item->back_bind_ip(), item->back_bind_port(), policy,
                          true, false);
    policy->set_server_back_link(back);
    log_item(item, "create server back-end IPC ok.", true);
    return back;
  }
  auto link = is_back ? open_link(item->client_back_ipc(), false, item->back_ip(), item->back_port(), policy,
                                  true, false)
                      : open_link(item->client_front_ipc(), false, item->front_ip(), item->front_port(), policy,
                                  false, is_master);
  // The link goes to a pool list or the master slot of the policy, where stop_links() and
  // reset_links() can find it later.
  if (is_back) {
    policy->add_pool_link(true, link);
    log_item(item, "create client back-end IPC ok.", true);
  } else if (is_master) {
    policy->set_client_master_link(link);
    log_item(item, "create client master front-end IPC ok.", true);
  } else {
    policy->add_pool_link(false, link);
    log_item(item, "create client front-end IPC ok.", true);
  }
  return link;
}

// Sends the pass phrase as a field of fixed size, whatever the phrase's length. An end that is not
// active or has no phrase sends no login.
void CNetDataRedirectorKernel::send_login(const CNetDataCfgItemPtr& item, const CIpcLinkPtr& link, bool is_back,
                                          bool is_master) {
  const auto settings = is_back ? item->client_back_ipc() : item->client_front_ipc();
  if (!settings->active() || settings->magic_words().empty() || !link) return;
  const CBufPtr field = utility_->util_make_buf(kPassPhraseFieldSize);
  utility_->util_put_fixed_text(field->cbuf_data(), field->cbuf_size(), settings->magic_words());
  link->ipc_link_send(is_master ? TUNNELRUN_CMD_MASTER_LOGIN : TUNNELRUN_CMD_LOGIN, field->cbuf_data(),
                      static_cast<std::uint32_t>(field->cbuf_size()));
}

// ---- connection events

void CNetDataRedirectorKernel::on_conn_change(const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& para,
                                              const CNetDataPolicyPtr& policy, bool is_back, bool is_master) {
  const auto item = policy->get_item();
  if (!item) return;
  const CIpcPeerPtr& connection = para.ipc_conn_para_peer();
  const CIpcLinkPtr& link = para.ipc_conn_para_link();
  if (!para.ipc_conn_para_is_disconnect()) {
    // Kept while the connection is still open, because the close lines need its addresses at a
    // time when the socket may no longer give them.
    remember_endpoints(connection);
    if (item->is_server()) {
      if (!is_back) {
        // It must log in before it counts (link_protocol.cpp), and soon.
        const std::string remote = endpoint_text(connection, true);
        // expect_login() starts the time limit for the login. When the queue is full the
        // connection is shut down at once and gets no entry, so the number of those waiting stays
        // bounded.
        if (!policy->expect_login(connection, std::chrono::seconds(limits().login_timeout_s), remote,
                                  limits().max_handshakes)) {
          connection->ipc_peer_shutdown();
          log_refusal(policy, "login queue",
                      "Server Front-End refused a connection: too many connections waiting for their login." +
                          remote);
          return;
        }
        log_connection_line(item, connection, "front accept",
                            "Server Front-End accept one connection." + remote);
        return;
      }
      const auto table = policy->table(false);
      // The connection has to be in the table before the wait below, which looks it up there and
      // drops it when there is no record.
      const std::uint32_t count = table->add(true, {link, connection, 0});
      log_connection_line(item, connection, "back accept",
                          "Server Back-End accept one connection. [Counter]=" + std::to_string(count) +
                              " [Index]=" + std::to_string(table->index_of(connection)) +
                              endpoint_text(connection, true));
      // Holds the calling thread until this user has a partner or is dropped.
      server_pairing_wait(policy, item, connection);
      return;
    }
    if (!is_master) {
      const auto table = policy->table(true);
      // A new back-end connection goes at once to a front-end connection that
      // waits for one, so that one arriving later cannot take it first.
      const std::uint32_t count = table->add(is_back, {link, connection, 0}, is_back);
      log_connection_line(
          item, connection, is_back ? "back connected" : "front connected",
          std::string(is_back ? "Client Back-End Connected. " : "Client Front-End Connected.") +
              " [Counter]=" + std::to_string(count) +
              " [Index]=" + std::to_string(table->index_of(connection)) + endpoint_text(connection, false));
      // Wakes the front-end waits, so that the one just paired in the table sees it now and not at
      // the end of its pause.
      if (is_back) policy->signal_pairing();
    } else {
      log_item(item, "Client master Front-End Connected. ", false);
      policy->set_master_connected(true);
    }
    // Sent before the wait below, which can last half a minute: the server holds a front-end
    // connection to its login time limit, and sends no user to one that has not logged in.
    send_login(item, link, is_back, is_master);
    if (!is_back && !is_master) client_pairing_wait(policy, item, connection);
    return;
  }

  // The close lines below name the connection by what it was when it opened.
  struct Forget {
    CNetDataRedirectorKernel* engine;
    const CIpcPeerPtr& connection;
    // Runs on each way out of the close handling, exceptions included, and after the log lines,
    // which may still need the remembered addresses.
    ~Forget() { engine->forget_endpoints(connection); }
  } forget{this, connection};
  if (item->is_server()) {
    // Harmless for a connection that had logged in already: it is no longer waited for, and the
    // false returned is ignored.
    if (!is_back) policy->forget_login(connection);
    policy->remove_connection(false, is_back, connection, link);
    if (!is_back && policy->is_server_master(connection)) {
      // Without the master no new front-end connections can be asked for, so the relayed
      // connections of the item are shut down and its tables emptied.
      policy->reset_links();
      log_item(item, "Server master Front-End Disconnected." + endpoint_text(connection, true), false);
    } else {
      log_connection_line(
          item, connection, is_back ? "back closed" : "front closed",
          std::string(is_back ? "Server Back-End Disconnected." : "Server Front-End Disconnected.") +
              endpoint_text(connection, true));
    }
    return;
  }
  if (is_master) {
    policy->set_master_connected(false);
    policy->reset_links();
    // The pause holds the thread that reported the close, so the log line below comes 3 seconds
    // after the loss.
    clock()->sleep_for(kMasterLostPause);
    log_item(item, "Client master Front-End Disconnected. " + endpoint_text(connection, false), false);
    return;
  }
  policy->remove_connection(true, is_back, connection, link);
  log_connection_line(
      item, connection, is_back ? "back closed" : "front closed",
      std::string(is_back ? "Client Back-End Disconnected. " : "Client Front-End Disconnected. ") +
          endpoint_text(connection, false));
}

// Asks the client, over its master connection, to open one more front-end connection. True means
// only that the request was sent; whether a connection comes of it shows in the pairing wait.
bool CNetDataRedirectorKernel::ask_for_front_connection(const CNetDataPolicyPtr& policy) {
  const auto front = policy->server_front_link();
  const auto master = policy->server_master();
  if (!front || !master) return false;
  try {
    front->ipc_link_send_to(master, TUNNELRUN_CMD_CREATE_CONNECTION, nullptr, 0);
  } catch (const std::exception&) {
    return false;  // the master's connection has just ended
  }
  return true;
}

// Runs for each new user on the server's back-end. It looks for a free front-end connection, asks
// the client for one if there is none, then sleeps and looks again until it is paired, the pauses
// are used up or the policy is stopped.
void CNetDataRedirectorKernel::server_pairing_wait(const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                                   const CIpcPeerPtr& connection) {
  // Pauses count only when they ran out: a login that does not complete this
  // pair wakes the wait early without shortening it.
  int pauses = 0;
  bool asked = false, timed_out = false;
  auto asked_at = clock()->steady_now();
  for (;;) {
    // Read before the table is looked at: an event that comes between the look and the wait then
    // makes the count differ, and wait_pairing() returns at once instead of sleeping through it.
    const std::uint64_t seen = policy->pairing_events();
    const PairResult found = policy->pair_from_back(false, connection);
    switch (found.status) {
      case PairStatus::PAIR_ALREADY:
        // Paired before it looked: it got a connection another user asked
        // for, who now waits; ask for one in its place.
        if (!asked) ask_for_front_connection(policy);
        return;
      case PairStatus::PAIR_NEW:
        return;
      case PairStatus::PAIR_NONE_FREE:
        if (!asked) {
          asked = true;
          log_connection_line(
              item, connection, "none free",
              "NO available server front-end socket currently,ask client to create more connections...");
          // Without a master no request can reach the client, so the user is dropped now and not
          // after 30 seconds.
          if (!ask_for_front_connection(policy)) {
            drop_connection(connection, item, "NO master server front-end socket currently!");
            return;
          }
          asked_at = clock()->steady_now();
        } else if (pauses >= kPairingAttempts || policy->stopped()) {
          drop_connection(connection, item, "NO available server front-end socket and timeout!");
          return;
        } else {
          if (timed_out)
            log_connection_line(
                item, connection, "retry",
                "NO available server front-end socket currently,we will retry several seconds later...");
          // Measured by the clock and not by pauses, as early wakes make the loop turn faster.
          // With pauses that all run out, a new request goes out about every second one.
          if (clock()->steady_now() - asked_at >= kAskAgainAfter) {
            ask_for_front_connection(policy);
            asked_at = clock()->steady_now();
          }
        }
        timed_out = !policy->wait_pairing(seen, kPairingPause);
        // An early wake leaves the count as it is. On a busy item many logins for other users
        // would otherwise use up this user's 60 tries.
        if (timed_out) ++pauses;
        break;
      case PairStatus::PAIR_NO_RECORD:
        drop_connection(connection, item, "[tunnelrunk,smshmfo] bad logic-no-record!");
        return;
      default:
        drop_connection(connection, item, "[tunnelrunk,smshmfo] bad logic-others!");
        return;
    }
  }
}

// The client's counterpart of server_pairing_wait(): for a new front-end connection it opens a
// back-end link to the program itself and waits until that link's connection is paired with it.
void CNetDataRedirectorKernel::client_pairing_wait(const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                                   const CIpcPeerPtr& connection) {
  // The count goes down again in the destructor of the guard below, so that a return or an
  // exception from create_link() cannot leave it too high.
  ++policy->client_waiting;
  struct Waiting {
    std::atomic<std::uint32_t>& n;
    ~Waiting() { --n; }
  } waiting{policy->client_waiting};
  // The back-end link made for this connection: when no pair comes of it,
  // it is closed instead of connecting again for ever.
  CIpcLinkPtr made;
  const auto give_up = [&](const std::string& text) {
    drop_connection(connection, item, text);
    if (!made) return;
    CIpcPeerPtr peer;
    made->ipc_link_current_peer(peer);
    // Only a link without a current connection is closed. One that did connect may be serving
    // another front-end connection by now, and closing it would cut that user off.
    if (!peer) policy->close_pool_link(true, made);
  };
  int pauses = 0;
  bool made_once = false, timed_out = false;
  for (;;) {
    // As on the server, the count is read before the look at the table, so that no event is missed
    // in between.
    const std::uint64_t seen = policy->pairing_events();
    const PairResult found = policy->pair_from_front(true, connection);
    switch (found.status) {
      case PairStatus::PAIR_ALREADY:
        // Paired before it looked: it got the back-end connection another
        // one made for itself; make one in its place.
        if (!made_once) create_link(policy, true, false);
        return;
      case PairStatus::PAIR_NEW:
        return;
      case PairStatus::PAIR_NONE_FREE:
        if (!made_once) {
          made_once = true;
          log_connection_line(item, connection, "none free",
                              "No available client Back-End socket currently,we will create a new one...");
          // Made once only. Unlike the server's request it is not repeated, since the link itself
          // goes on trying to connect.
          made = create_link(policy, true, false);
        } else if (pauses >= kPairingAttempts || policy->stopped()) {
          give_up("No available client Back-End socket and timeout!");
          return;
        } else if (timed_out) {
          log_connection_line(
              item, connection, "retry",
              "No available client Back-End socket currently,we will retry several seconds later...");
        }
        timed_out = !policy->wait_pairing(seen, kPairingPause);
        if (timed_out) ++pauses;
        break;
      case PairStatus::PAIR_NO_RECORD:
        give_up("[tunnelrunk,cmshmbo] bad logic-no-record!");
        return;
      default:
        give_up("[tunnelrunk,cmshmbo] bad logic-others!");
        return;
    }
  }
}

// The text serves as the limiter's kind as well, so each reason for a drop is limited on its own.
// The log line comes after the shutdown, and its address may therefore come from the remembered
// endpoints.
void CNetDataRedirectorKernel::drop_connection(const CIpcPeerPtr& connection, const CNetDataCfgItemPtr& item,
                                               const std::string& text) {
  if (connection) connection->ipc_peer_shutdown();
  log_connection_line(item, connection, text, text);
}

bool CNetDataRedirectorKernel::connection_line_due(const CNetDataCfgItemPtr& item,
                                                   const CIpcPeerPtr& connection, const std::string& kind,
                                                   std::uint64_t& left_out) {
  // The key is the item's name and the remote address without its port, so a peer that reconnects
  // from port after port still counts as one source.
  return connection_lines_.due((item ? item->name() : std::string()) + " " + remote_address(connection), kind,
                               clock()->steady_now(), left_out);
}

// Writes the line only when the limiter lets it through, and adds how many were left out before
// it. Without an item nothing is written.
void CNetDataRedirectorKernel::log_connection_line(const CNetDataCfgItemPtr& item,
                                                   const CIpcPeerPtr& connection, const std::string& kind,
                                                   const std::string& text) {
  std::uint64_t left_out = 0;
  if (item && connection_line_due(item, connection, kind, left_out))
    log_item(item, text + vorn::CLineLimiter::left_out_text(left_out), false);
}

// Asks the socket first and falls back on the remembered text. It gives an empty string when
// neither knows the address, so it can be used for connections that are closed or null.
std::string CNetDataRedirectorKernel::remote_address(const CIpcPeerPtr& connection) {
  if (!connection) return {};
  std::string address;
  std::uint16_t port = 0;
  try {
    connection->ipc_peer_remote_endpoint(address, port);
    return address;
  } catch (const boost::system::system_error&) {
  }
  vorn::Lock lock(endpoints_mutex_);
  auto it = endpoints_.find(connection.get());
  if (it == endpoints_.end()) return {};
  // "[remote_addr]=A [remote_port]=P"
  const std::string& text = it->second.remote;
  const auto start = text.find('=');
  const auto end = text.find(' ', start);
  return start == std::string::npos ? std::string() : text.substr(start + 1, end - start - 1);
}

namespace {
// Throws when the socket can no longer name its endpoint; the callers catch that. remote_address()
// takes the remote text apart, so its form must not change without that function.
std::string live_endpoint_text(const CIpcPeerPtr& connection, bool remote) {
  std::string address;
  std::uint16_t port = 0;
  if (remote) {
    connection->ipc_peer_remote_endpoint(address, port);
    return "[remote_addr]=" + address + " [remote_port]=" + std::to_string(port);
  }
  connection->ipc_peer_local_endpoint(address, port);
  return " [local_addr]=" + address + " [local_port]=" + std::to_string(port);
}
}  // namespace

std::string CNetDataRedirectorKernel::endpoint_text(const CIpcPeerPtr& connection, bool remote) {
  try {
    return live_endpoint_text(connection, remote);
  } catch (const boost::system::system_error&) {
    vorn::Lock lock(endpoints_mutex_);
    auto it = endpoints_.find(connection.get());
    // With nothing remembered the socket's own error goes on to the caller, unlike in
    // remote_address(), which returns an empty text.
    if (it == endpoints_.end()) throw;
    return remote ? it->second.remote : it->second.local;
  }
}

// Both texts are built before the lock is taken, and nothing is stored unless both could be read,
// so an entry is always complete.
void CNetDataRedirectorKernel::remember_endpoints(const CIpcPeerPtr& connection) {
  Endpoints known;
  try {
    known.local = live_endpoint_text(connection, false);
    known.remote = live_endpoint_text(connection, true);
  } catch (const boost::system::system_error&) {
    return;  // gone already: its close follows at once
  }
  vorn::Lock lock(endpoints_mutex_);
  endpoints_[connection.get()] = std::move(known);
}

// The map is keyed by the bare pointer. An entry left behind could be taken for that of a later
// connection placed at the same address, so each close has to remove its own.
void CNetDataRedirectorKernel::forget_endpoints(const CIpcPeerPtr& connection) {
  vorn::Lock lock(endpoints_mutex_);
  endpoints_.erase(connection.get());
}

// ---- traffic log

void CNetDataRedirectorKernel::log_traffic(bool is_client, bool is_back, const CIpcPeerPtr& connection,
                                           const CBufPtr& payload, bool is_relay, std::uint32_t index) {
  // With the redirect log off, nothing is checked, counted or dumped, so the dump switch has an
  // effect only together with this one.
  if (!log_redirect_info_) return;
  if (!payload || payload->cbuf_size() == 0) throw std::runtime_error("[tunnelrunk,lafr]Bad data!");
  std::string text;
  if (!is_relay) {
    // The new value is copied at once, so the dump file's name and the log line carry the same
    // number even if other threads count on meanwhile: "[PKG]=7" belongs to dump-7.log. Relayed
    // data gets no number and is not dumped again.
    const std::uint32_t package = ++package_counter_;
    if (dump_redirect_data_)
      utility_->util_append_file(join_path(dump_dir_, L"dump-" + std::to_wstring(package) + L".log"),
                                 payload->cbuf_data(), payload->cbuf_size());
    text = "[RCV][Index]=" + std::to_string(index) + " [Info Size]=" + std::to_string(payload->cbuf_size()) +
           " [PKG]=" + std::to_string(package) + " ";
  } else {
    text = "[RDR][Index]=" + std::to_string(index) + " [Info Size]=" + std::to_string(payload->cbuf_size()) + " ";
  }
  log_traffic_line(std::string(is_client ? "[Client-" : "[Server-") + (is_back ? "BCK]" : "FRT]"), text, connection);
}

void CNetDataRedirectorKernel::log_traffic_line(const std::string& sides, const std::string& text,
                                                const CIpcPeerPtr& connection) {
  std::string local_address, remote_address;
  std::uint16_t local_port = 0, remote_port = 0;
  connection->ipc_peer_local_endpoint(local_address, local_port);
  connection->ipc_peer_remote_endpoint(remote_address, remote_port);
  log_line(sides + text + " [local_addr]=" + local_address + " [local_port]=" + std::to_string(local_port) +
           " [remote_addr]=" + remote_address + " [remote_port]=" + std::to_string(remote_port));
}
