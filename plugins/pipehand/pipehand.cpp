// The supervisor's object: components, start, the dispatch of received
// messages, the broadcasts and the stop of the helpers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "pipehand_impl.h"
#include "vorn/port_holder.h"
#include "vorn/text.h"
#include "vorn/web_epoch.h"

namespace vorn::pipehand {

namespace {

// Builds the supervisor from the product's components, opens the local IPC server, routes received
// messages to their handlers and ends the helpers at the stop. The constructor prepares rules,
// guards and the scan queue; start() opens the links and launches the helpers last. A message to
// the server is checked twice, by message_admitted() in the connection guard and by
// sender_allowed() in dispatch(). Two mutexes cover the links: link_mutex_ for whole operations
// such as start and broadcast, link_ptr_mutex_ just for reading or setting the pointers.
template <class T>
std::shared_ptr<T> need(const std::shared_ptr<T>& holder, const char* refusal) {
  // Stops the construction or start with a message that names the component, instead of a null
  // pointer turning up at its first use.
  if (!holder) throw std::runtime_error(refusal);
  return holder;
}

// The default is handed over as text and parsed back like a configured value. Parsing stops at the
// first character that is no digit, so "60s" gives 60, while "abc" throws inside and gives the
// default.
std::uint32_t setting_u32(CCfg& cfg, const std::string& key, std::uint32_t def) {
  try {
    return static_cast<std::uint32_t>(std::stoul(cfg.cfg_get_text(key, std::to_string(def))));
  } catch (const std::exception&) {
    return def;
  }
}

}  // namespace

CActionsOnIPCImpl::CActionsOnIPCImpl(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = need(registry->get_utility(), "[pipehand] Bad utility init!");
  ipc_ = need(registry->get_ipc(), "[pipehand] Bad IPC init!");
  cfg_ = need(registry->get_cfg(), "[pipehand] Bad cfg init!");
  deedbook_ = need(registry->get_deedbook(), "[pipehand] Bad deed_book init!");
  crypto_ = need(registry->get_crypto(), "[pipehand] Bad crypto init!");
  log_ = need(registry->get_log(), "[pipehand] Bad log init!");
  update_ = need(registry->get_update(), "[pipehand] Bad update init!");
  loadgauge_ = need(registry->get_loadgauge(), "[pipehand] Bad load_gauge init!");
  // Fetched from cfg_, which therefore has to be set first.
  loadgauge_cfg_ = need(cfg_->cfg_get_loadgauge_cfg(), "[pipehandi] bad resource monitor config!");
  auto av = cfg_->cfg_get_av_cfg();
  // Taken once, at construction. start_helpers() and helper_wanted() use this copy, whereas they
  // ask the configuration afresh about the event monitor and the load gauge.
  scanner_on_ = av && av->av_cfg_is_enabled();

  rules_ = std::make_unique<PeerRules>(
      static_cast<std::uint32_t>(::geteuid()),
      PeerRules::lookup_user(cfg_->cfg_get_text("product.program.ipc.web_user", "www-data")));
  refusal_lines_ = std::make_unique<vorn::CLineLimiter>(
      std::chrono::milliseconds(setting_u32(*cfg_, "product.program.ipc.refusal_line_interval_ms", 60000)));
  // on_helper_disconnected() asks this guard how long to wait before the next start of a helper.
  restarts_ = std::make_unique<RestartGuard>(
      setting_u32(*cfg_, "product.program.ipc.restart_limit", 10),
      std::chrono::seconds(setting_u32(*cfg_, "product.program.ipc.restart_window_s", 60)));
  std::string record = cfg_->cfg_get_text("product.program.ipc.signed_stop_record", "");
  // An empty setting puts signed_stop.no into the configuration directory; a filled one is taken
  // as the whole path, file name included.
  std::filesystem::path record_path = record.empty()
                                          ? to_fs_path(cfg_->cfg_get_config_dir()) / "signed_stop.no"
                                          : std::filesystem::path(record);
  stop_record_ = std::make_unique<StopRecord>(record_path);
  // The queue reads the scanner's record and the server link when it sends,
  // never holding them: the helper table and the link keep their own locks.
  scan_queue_ = std::make_unique<ScanQueue>(
      registry, scanner_on_,
      [this] {
        // Peer and process id are taken from one get(), since two calls could straddle a reconnect
        // and mix two scanners.
        const auto record = helpers_.get(HelperKind::scanner);
        return ScannerLink{record.peer, record.pid};
      },
      [this] { return server(); });
}

CActionsOnIPCImpl::~CActionsOnIPCImpl() {
  // Comes first because the queue's callbacks hold a plain this pointer and read helpers_ and the
  // server link.
  scan_queue_->stop();
  std::lock_guard<std::mutex> lock(link_mutex_);
  for (auto* link : {&server_link_, &client_link_}) {
    // Each close has its own try, so a failure of the first still lets the second link close, and
    // no exception leaves the destructor, which would end the process.
    try {
      if (*link) (*link)->ipc_link_close();
    } catch (...) {
    }
  }
}

// Only text goes through the translation. Process ids, codes and paths belong in tail, so that
// text stays a fixed phrase.
void CActionsOnIPCImpl::say(std::uint32_t level, const std::string& text, const std::string& tail,
                            std::uint32_t log_id) {
  utility_->util_log_event(log_id, "[PIPEHAND] " + translate(text) + tail, level);
}

void CActionsOnIPCImpl::size_refused(std::uint32_t code, std::size_t size) {
  say(2,
      "Message dropped for its size: ", "[code]=" + std::to_string(code) + " [size]=" + std::to_string(size));
}

// Uses its own small mutex because start() holds link_mutex_ until the helpers are launched. A
// hello that arrives in that time needs the link for its answer and must not wait for start() to
// end.
CIpcLinkPtr CActionsOnIPCImpl::server() {
  std::lock_guard<std::mutex> lock(link_ptr_mutex_);
  return server_link_;
}

CIpcLinkPtr CActionsOnIPCImpl::client() {
  std::lock_guard<std::mutex> lock(link_ptr_mutex_);
  return client_link_;
}

// Returns 0 as long as no server is set.
std::uint16_t CActionsOnIPCImpl::server_port() {
  auto s = server();
  return s ? s->ipc_link_port() : 0;
}

void CActionsOnIPCImpl::start() {
  auto registry = registry_;
  deedhand_ = need(registry->get_deedhand(), "[pipehand] Bad deedhand init!");
  xlever_ = need(registry->get_xlever(), "[pipehand] Bad xlever init!");
  const bool role_a = cfg_->cfg_is_host_a();
  const bool role_b = cfg_->cfg_is_host_b();
  if (!role_a && !role_b) {
    say(2, "This is for A and B only!");
    return;
  }
  // The links keep these callbacks and this object keeps the links, so a shared pointer in them
  // would form a cycle and the destructor would never run. Once the object is gone, the callbacks
  // do nothing.
  std::weak_ptr<CActionsOnIPCImpl> weak = weak_from_this();
  CIpcRecvCallback on_receive = [weak](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    auto self = weak.lock();
    return self ? self->dispatch(p) : nullptr;
  };
  CIpcConnCallback on_connect = [weak](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
    if (auto self = weak.lock()) self->on_link_change(p);
  };

  // Published before any engine can connect; a new master ends what the
  // last one let the engines keep.
  vorn::web_epoch_publish(vorn::web_epoch_file_of(*cfg_));
  std::lock_guard<std::mutex> lock(link_mutex_);
  cfg_->cfg_get_master_ipc_addr(master_addr_, master_port_, 0, role_b);
  std::string error;
  try {
    CIpcLinkPtr link;
    ipc_->ipc_create_guarded_server(link, master_addr_, master_port_, server_guard(), on_receive, on_connect);
    // A configured port 0 lets the system choose; the helpers need the real one.
    master_port_ = link->ipc_link_port();
    // Set only after the server was created, so an early message can find server() still empty;
    // this is why the handlers test the link before they send.
    std::lock_guard<std::mutex> ptr_lock(link_ptr_mutex_);
    server_link_ = link;
  } catch (...) {
    error = failure_text(*utility_, "pipehandi,s");
  }
  if (!error.empty()) {
    utility_->util_log_event(log_ids::PIPEHAND_START, error, 1);
    // Without its server the helpers, the web server's queries and the
    // signed stop all go unheard: the product does not run so.
    throw std::runtime_error("[pipehand] The local IPC server cannot listen on " + master_addr_ + ":" +
                             std::to_string(master_port_) + " (" + error + ")" +
                             vorn::port_in_use_note(role_b ? "ipc.b_port" : "ipc.a_port", master_port_) +
                             ": the product does not start without it.");
  }

  // In forced mode the A master also connects to the B master's server, and what arrives there
  // goes through the same dispatch().
  if (role_a && cfg_->cfg_is_forced_mode()) {
    cfg_->cfg_get_master_ipc_addr(b_addr_, b_port_, 0, true);
    CIpcLinkPtr link;
    // This link only listens; a probe tells the B master's server that it is
    // the product's own and not a silent stranger.
    ipc_->ipc_create_link(link, false, false, false, b_addr_, b_port_, 0, on_receive,
                          [](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
                            if (!p.ipc_conn_para_is_disconnect() && p.ipc_conn_para_link())
                              p.ipc_conn_para_link()->ipc_link_check_peers();
                          });
    std::lock_guard<std::mutex> ptr_lock(link_ptr_mutex_);
    client_link_ = link;
  }
  say(6, "PIPEHAND is ready.");
  // Has to stay last: the helpers get master_addr_ and master_port_ on their command line and
  // connect to them, so the port must be final and the server listening.
  start_helpers();
}

// The link to the B master is created without a guard, so for its messages this is the check that
// counts. A message without a peer is refused and logged with the uid "unknown".
bool CActionsOnIPCImpl::sender_allowed(std::uint32_t code, const CIpcPeerPtr& peer) {
  std::optional<std::uint32_t> uid;
  if (peer && rules_->allows(*peer, PeerRules::sender_of(code), uid)) return true;
  refusal(uid, "Message refused for its sender: ", "[code]=" + std::to_string(code));
  return false;
}

void CActionsOnIPCImpl::refusal(std::optional<std::uint32_t> uid, const std::string& text, const std::string& tail) {
  std::uint64_t unlogged = 0;
  // Lines are limited per uid, with all unknown senders sharing one key, so a busy sender cannot
  // fill the log. If 39 refusals were held back, the next line ends in "=39".
  if (!refusal_lines_->due(uid ? std::to_string(*uid) : "unknown", "", utility_->util_clock()->steady_now(),
                           unlogged))
    return;
  say(2, text,
      tail + " [uid]=" + (uid ? std::to_string(*uid) : std::string("unknown")) +
          (unlogged ? " [refusals not logged since the last line]=" + std::to_string(unlogged) : std::string()));
}

// Decides from the peer, the code and the length alone, without seeing the payload.
bool CActionsOnIPCImpl::message_admitted(CIpcPeer& peer, std::uint32_t code, std::uint32_t length) {
  if (!PeerRules::handled(code)) return false;  // codes only the master sends, and unknown ones
  std::optional<std::uint32_t> uid;
  if (std::uint32_t u = 0; peer.ipc_peer_uid(u)) uid = u;
  if (!rules_->may_send(uid, code)) {
    refusal(uid, "Message refused for its sender: ", "[code]=" + std::to_string(code));
    return false;
  }
  // The web server's account sends queries and alerts of a bounded size only.
  if (uid && *uid != 0 && PeerRules::sender_of(code) == Sender::web && length > 8 + kMaxQueryPath) {
    refusal(uid, "Message refused for its size: ",
            "[code]=" + std::to_string(code) + " [size]=" + std::to_string(length));
    return false;
  }
  return true;
}

CIpcGuard CActionsOnIPCImpl::server_guard() {
  CIpcGuard guard;
  // The guard's own initial values serve as defaults, so an unreadable setting leaves them as they
  // are.
  guard.max_connections = setting_u32(*cfg_, "product.program.ipc.max_connections", guard.max_connections);
  guard.max_per_uid = setting_u32(*cfg_, "product.program.ipc.max_connections_per_user", guard.max_per_uid);
  guard.hello_timeout_ms = setting_u32(*cfg_, "product.program.ipc.hello_timeout_ms", guard.hello_timeout_ms);
  // Counterpart of the ipc_link_check_peers() call in start(): the A master's link sends no hello,
  // so its probe has to count as one.
  guard.probe_is_hello = true;
  std::weak_ptr<CActionsOnIPCImpl> weak = weak_from_this();
  guard.admit_peer = [weak](std::optional<std::uint32_t> uid) {
    auto self = weak.lock();
    // A connection that arrives after the object is gone is refused.
    return self ? self->rules_->admit(uid) : CIpcGuard::Admit::refuse;
  };
  guard.admit_message = [weak](CIpcPeer& peer, std::uint32_t code, std::uint32_t length) {
    auto self = weak.lock();
    return self && self->message_admitted(peer, code, length);
  };
  guard.refused = [weak](std::optional<std::uint32_t> uid, const std::string& why) {
    if (auto self = weak.lock()) self->refusal(uid, "Connection refused: ", "[reason]=" + why);
  };
  return guard;
}

// Only access_query returns a reply; for the other codes the result is null, and answers such as
// those to a hello go out as separate sends.
CBufPtr CActionsOnIPCImpl::dispatch(const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) {
  const std::uint32_t c = p.ipc_recv_para_cmd();
  const CBufPtr& payload = p.ipc_recv_para_payload();
  const CIpcPeerPtr& peer = p.ipc_recv_para_peer();
  // Codes only the master sends, and unknown ones, are dropped.
  if (!PeerRules::handled(c) || !sender_allowed(c, peer)) return nullptr;
  switch (static_cast<IpcCmd>(c)) {
    case IpcCmd::peer_exit_notice:
      on_peer_exit_notice(payload);
      break;
    case IpcCmd::web_alert:
      on_web_alert(payload);
      break;
    case IpcCmd::access_query:
      return on_access_query(payload);
    case IpcCmd::exit:
      on_signed_stop(payload);
      break;
    case IpcCmd::hello_alert:
      on_hello(HelperKind::alert, peer, payload);
      break;
    case IpcCmd::hello_event_monitor:
      on_hello(HelperKind::event_monitor, peer, payload);
      break;
    case IpcCmd::os_event:
      on_os_event(payload);
      break;
    case IpcCmd::hello_os_info:
      on_hello(HelperKind::os_info, peer, payload);
      break;
    case IpcCmd::os_info_report:
      on_os_info_report(payload);
      break;
    case IpcCmd::net_control:
      on_net_control(payload);
      break;
    case IpcCmd::hello_scanner:
      on_hello(HelperKind::scanner, peer, payload);
      break;
    case IpcCmd::hello_watchdog:
      on_hello(HelperKind::watchdog, peer, payload);
      break;
    case IpcCmd::force_all_log_levels:
      on_log_levels(true);
      break;
    case IpcCmd::cancel_all_log_levels:
      on_log_levels(false);
      break;
    case IpcCmd::update_product:
      on_update_product();
      break;
    case IpcCmd::scan_finding:
      scan_queue_->on_finding(payload);
      break;
    default:
      break;
  }
  return nullptr;
}

void CActionsOnIPCImpl::send_to_all_helpers(std::uint32_t cmd, const std::shared_ptr<CBuf>& payload) {
  // Held during the whole send, so the destructor cannot close the link in the middle of it.
  // start() sets server_link_ under both mutexes, so this one is enough for reading it.
  std::lock_guard<std::mutex> lock(link_mutex_);
  if (!server_link_) return;
  // A missing and an empty payload are treated alike: the command goes out alone.
  const bool empty = !payload || payload->cbuf_size() == 0;
  server_link_->ipc_link_send_all(cmd, empty ? nullptr : payload->cbuf_data(),
                                  empty ? 0 : static_cast<std::uint32_t>(payload->cbuf_size()));
}

void CActionsOnIPCImpl::stop_helpers(std::uint32_t reason) {
  auto link = server();
  if (!link) return;
  // Set before the exit request goes out. Otherwise on_link_change() would take each helper's
  // disconnect for an illegal exit and start the helper again. It also ends the loop in
  // request_event_start().
  stopping_ = true;
  vorn::web_epoch_withdraw(vorn::web_epoch_file_of(*cfg_));
  scan_queue_->stop();
  std::string error;
  try {
    say(5, "Try ask all slaver to exit...");
    link->ipc_link_send_all(code(IpcCmd::exit), nullptr, 0);
    // Only a B host sends this notice, and only for reasons 1 and 6; it follows the plain exit
    // request.
    if (cfg_->cfg_is_host_b() && (reason == 1 || reason == 6)) {
      const Bytes notice = encode_peer_exit_notice(reason, utility_->util_now());
      CBufPtr wrapped;
      link->ipc_link_make_payload(wrapped, notice.data(), static_cast<std::uint32_t>(notice.size()));
      link->ipc_link_send_all(code(IpcCmd::peer_exit_notice), wrapped->cbuf_data(),
                              static_cast<std::uint32_t>(wrapped->cbuf_size()));
    }
  } catch (...) {
    error = failure_text(*utility_, "aoii,taaspe");
  }
  if (!error.empty()) utility_->util_log_event(log_ids::PIPEHAND, error, 2);
  // Stands outside the try, so the helpers are waited for, and killed if need be, even when the
  // broadcast failed.
  wait_for_helpers_to_end();
}

void CActionsOnIPCImpl::wait_for_helpers_to_end() {
  // The helpers end on the exit request; the master waits for them so that
  // whoever stops it finds no process of the product left afterwards.
  const auto limit = std::chrono::milliseconds(setting_u32(*cfg_, "product.program.ipc.helper_stop_ms", 5000));
  // Returns the processes still there when the limit is over, 5000 ms by default. SIGKILL cannot
  // be caught or ignored, so a hanging helper ends too.
  for (const std::uint32_t pid : children_.wait_all_gone(limit)) {
    say(2, "A helper program did not end on the exit request; it is killed: ", "[pid]=" + std::to_string(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Despite its name this changes no entry; it passes the record to the scan queue.
void CActionsOnIPCImpl::update_entry(const CARPPtr& record) { scan_queue_->queue_scan(record); }

}  // namespace vorn::pipehand
