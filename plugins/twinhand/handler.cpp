// The handler object: its construction from the registry, the dispatcher
// with the access rules, the answers and the log lines.
#include <Poco/Exception.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/bytebarge.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/exit.h"
#include "vorn/kernbridge.h"
#include "vorn/loadgauge.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/peer_list.h"
#include "vorn/pipehand.h"
#include "vorn/policy.h"
#include "vorn/printvault.h"
#include "vorn/tunables.h"
#include "vorn/update.h"
#include "vorn/winchore.h"
#include "vorn/wrrf.h"
#include "vorn/xlever.h"

using vorn::twinhand::Accepted;
namespace lvl = vorn::log_level;

namespace {

// Stops construction at the first null service: the exception carries the refusal text, so the
// failure names what was absent. A handler that exists therefore holds a non-null pointer for each
// service taken through here.
template <class T>
std::shared_ptr<T> fetch(const std::shared_ptr<T>& holder, const char* refusal) {
  if (!holder) throw std::runtime_error(refusal);
  return holder;
}

// Gives the low bytes of value in network order. With value 1 and bytes 4 the body is 00 00 00 01,
// the layout body_u32 reads back.
CBufPtr be_buf(CUtility& utility, std::uint64_t value, int bytes) {
  auto buf = utility.util_make_buf(static_cast<std::size_t>(bytes));
  vorn::write_be(buf->cbuf_data(), value, bytes);
  return buf;
}

}  // namespace

// Must be called from inside a catch block: the bare throw raises the current exception again to
// find its type, and with none in flight the process would terminate. The Poco and Boost types
// derive from std::exception, so their clauses have to stand before it or their codes would be
// lost. The result starts with "[" in each branch and so is never empty, which on_ask_data relies
// on.
std::string failure_line(CUtility& utility, const std::string& tag) {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return "[" + tag + ",PCE] code=" + std::to_string(e.code()) + ",info=" + e.displayText();
  } catch (const boost::system::system_error& e) {
    return "[" + tag + ",BSTE] code=" + e.code().category().name() + ":" + std::to_string(e.code().value()) +
           ",info=" + utility.util_error_code_text(e.code());
  } catch (const std::exception& e) {
    // For tag "cpaoadi,aoad" and a missing login this gives "[cpaoadi,aoad,STDE] info=Peer MUST
    // login first!".
    return "[" + tag + ",STDE] info=" + e.what();
  } catch (...) {
    return "[" + tag + ",OTHE]";
  }
}

// The order matters: utility_ comes first because the next line asks it for the platform, and
// tunables_ must be there before wrrf_ is made from it. Commands are registered last, when the
// services their handlers use are in place. A throw on the way leaves no handler behind.
CNetProactorActionOnAskDataImpl::CNetProactorActionOnAskDataImpl(const CGlobalClsPtr& registry)
    : CLanguage(registry), registry_(registry) {
  single_op_busy_ = false;
  utility_ = fetch(registry->get_utility(), "bad utility init!");
  // On other platforms winchore_ stays null, so code that uses it has to be limited to Windows.
  if (utility_->util_is_windows()) winchore_ = fetch(registry->get_winchore(), "bad winchore init!");
  crypto_ = fetch(registry->get_crypto(), "bad crypto init!");
  locale_ = fetch(registry->get_locale(), "bad locale init!");
  log_ = fetch(registry->get_log(), "bad log init!");
  cfg_ = fetch(registry->get_cfg(), "bad cfg init!");
  net_ = fetch(registry->get_net(), "bad net init!");
  bytebarge_ = fetch(registry->get_bytebarge(), "bad bytebarge init!");
  update_ = fetch(registry->get_update(), "bad update init!");
  exit_ = fetch(registry->get_exit(), "bad exit init!");
  deedbook_ = fetch(registry->get_deedbook(), "bad deedbook init!");
  loadgauge_ = fetch(registry->get_loadgauge(), "bad loadgauge init!");
  kernbridge_ = fetch(registry->get_kernbridge(), "bad kernbridge init!");
  xlever_ = fetch(registry->get_xlever(), "bad xlever init!");
  printvault_ = fetch(registry->get_printvault(), "bad printvault init!");
  policy_ = fetch(registry->get_policy(), "bad policy init!");
  tunables_ = fetch(registry->get_tunables(), "bad tunables init!");
  pipehand_ = fetch(registry->get_pipehand(), "bad pipehand init!");
  deedhand_ = fetch(registry->get_deedhand(), "bad deedhand init!");
  wrrf_ = tunables_->create_wrrf();
  single_op_busy_ = false;
  deployment_seen_ = false;
  last_reload_failed_ = false;
  last_deploy_ = utility_->util_clock()->steady_now();

  // This route has two forms: the plain one runs through on_ask_data, the second through
  // serve_at_once, which can pass a Later on to it.
  register_command(
      UADC_REQ_RESTORE_FILE, Accepted::server,
      [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
         const CNetLinkPtr& link) { self.on_restore_request(body, link); },
      [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
         const CNetLinkPtr& link, const Later& later) { return self.serve_restore_request(body, link, &later); });
  // Both ends are included, so the reply ids must stay contiguous. One function serves them all
  // and tells them apart by the cmd it is given.
  for (std::uint32_t id = UADC_RESTORE_REPLY_ERROR; id <= UADC_RESTORE_REPLY_NO_FILE; ++id)
    register_command(
        id, Accepted::own_link,
        [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t, const CBufPtr& body,
           const CNetLinkPtr& link) { self.on_restore_answer(cmd, body, link); });
  register_hdb_exchange();
  // The client manager (while the console link is on) and every console and
  // cloud command.
  register_host_commands();
}

CNetProactorActionOnAskDataImpl::~CNetProactorActionOnAskDataImpl() = default;

// A second registration of the same id replaces the first without notice. An empty at_once means
// the command is served only through on_ask_data.
void CNetProactorActionOnAskDataImpl::register_command(std::uint32_t cmd, Accepted accepted, CommandFn fn,
                                                       AtOnceFn at_once) {
  vorn::WriteLock lock(routes_mutex_);
  routes_[cmd] = Route{accepted, std::move(fn), std::move(at_once)};
}

void CNetProactorActionOnAskDataImpl::register_transfer_kind(std::uint32_t kind, TransferKind steps) {
  vorn::WriteLock lock(routes_mutex_);
  transfer_kinds_[kind] = std::move(steps);
}

// May be called while commands run, hence the lock. Setting null makes check_cs_ready refuse L
// hosts again.
void CNetProactorActionOnAskDataImpl::set_client_mgmt(
    const std::shared_ptr<vorn::twinhand::CClientMgmt>& mgmt) {
  vorn::Lock lock(client_mutex_);
  client_mgmt_ = mgmt;
}

// ---- peers and roles

bool CNetProactorActionOnAskDataImpl::host_is_role_a() {
  return cfg_->cfg_is_host_a();
}

bool CNetProactorActionOnAskDataImpl::host_is_role_b() {
  return cfg_->cfg_is_host_b();
}

// The peer's certificate name (or its fingerprint) is one of the setting's
// entries, separated by ',', ';' or blanks. An empty name never matches.
bool CNetProactorActionOnAskDataImpl::listed(const std::string& key, const CNetLinkPtr& link) {
  return link && vorn::peer_listed(cfg_->cfg_get_text(key, ""), *link, *utility_);
}

// The A list is asked first, so a peer named in both lists counts as an A host and gets no L host
// rights. A null link matches no list and gives PEER_KIND_NONE.
std::uint32_t CNetProactorActionOnAskDataImpl::peer_kind(const CNetLinkPtr& link) {
  if (listed("product.program.peers.a_hosts", link)) return PEER_KIND_A_HOST;
  if (listed("product.program.peers.l_hosts", link)) return PEER_KIND_L_HOST;
  return PEER_KIND_NONE;
}

// Refuses by throwing and returns nothing. The lock is released on return, so a caller that needs
// the manager has to take its own copy and test it again, as apply_access_rules does.
void CNetProactorActionOnAskDataImpl::check_cs_ready() {
  if (!cfg_->cfg_is_cs_enabled()) throw std::runtime_error(translate("[npaoadi,msec] CS has NOT enabled!"));
  vorn::Lock lock(client_mutex_);
  if (!client_mgmt_) throw std::runtime_error(translate("[npaoadi,msec] bad client mgmt sp!"));
}

// ---- dispatcher

void CNetProactorActionOnAskDataImpl::apply_access_rules(std::uint32_t cmd, const CNetLinkPtr& link) {
  const std::uint32_t kind = peer_kind(link);
  const bool from_l = kind == PEER_KIND_L_HOST;
  if (from_l) {
    check_cs_ready();
    // The two login commands are let through without a login, since otherwise no L host could ever
    // get one.
    if (cmd != UADC_LOGIN_REQUEST && cmd != UADC_LOGIN) {
      std::shared_ptr<vorn::twinhand::CClientMgmt> mgmt;
      {
        vorn::Lock lock(client_mutex_);
        // The copy keeps the manager alive if set_client_mgmt swaps it meanwhile, and lets
        // is_logged_in run without client_mutex_ held.
        mgmt = client_mgmt_;
      }
      if (!mgmt || !mgmt->is_logged_in(link)) throw std::runtime_error("Peer MUST login first!");
    }
  }
  // Host A takes commands from L hosts alone; an A host peer is refused here whatever it asks.
  // Were both roles set, the rule of host A would win because it is tested first.
  if (host_is_role_a()) {
    if (!from_l) throw std::runtime_error("Host A server only accept the command send from L host!");
  } else if (host_is_role_b()) {
    if (kind != PEER_KIND_A_HOST && !from_l)
      throw std::runtime_error("Host B server only accept commands send from A/L host!");
    // One web server taken over must not reach host B's keys, policies or
    // other A hosts: an A host gets the exchange it exists for.
    if (kind == PEER_KIND_A_HOST && !from_l && !a_host_exchange(cmd) &&
        cfg_->cfg_get_text("product.program.peers.a_hosts_all_commands", "0") != "1")
      throw std::runtime_error("Host B serves an A host only the A/B exchange commands!");
  } else {
    throw std::runtime_error("Unknown server type!");
  }
}

// Limits what an A host may ask of host B. UADC_FOI (0x1000A) lies in the first range and passes;
// UADC_GET_CFG (77) matches no part and is refused unless the a_hosts_all_commands setting is "1".
// A new exchange command outside these ranges has to be added here.
bool CNetProactorActionOnAskDataImpl::a_host_exchange(std::uint32_t cmd) {
  // Transfers between them are judged by the transfer rules (on_file_transfer).
  return (cmd >= 0x10001 && cmd <= 0x1000E) || cmd == UADC_QUERY_AB_SAME_HOST ||
         (cmd >= NFT_CMD_REQUEST && cmd <= NFT_CMD_DATA);
}

// A link this host opened carries what it was opened for, from the peer the
// settings name for it; anything else is refused as a command server refuses.
std::optional<Accepted> CNetProactorActionOnAskDataImpl::own_link_rule(const CNetLinkPtr& link) {
  switch (link ? link->net_link_purpose() : CNetLinkPurpose::none) {
    case CNetLinkPurpose::b_host:
      if (!listed("product.program.peers.b_hosts", link))
        throw std::runtime_error("The peer of this link is no B host of this host! [peers.b_hosts]=" +
                                 cfg_->cfg_get_text("product.program.peers.b_hosts", "") +
                                 " [peer's certificate]=" + link->net_link_peer_name());
      return Accepted::own_link;
    case CNetLinkPurpose::cloud:
      if (!listed("product.program.peers.cloud_hosts", link))
        throw std::runtime_error("The peer of this link is not the cloud named in the settings!");
      // For find_route this is an exact match: on a cloud link only routes registered as
      // Accepted::any are found, not those marked server or own_link.
      return Accepted::any;
    case CNetLinkPurpose::none:
      break;
  }
  throw std::runtime_error("This link was opened for no commands!");
}

// Incoming commands may use each route except own_link ones, so a peer that connects here cannot
// pass off a restore answer as a command. On links this host opened, the route must equal the
// link's rule.
CNetProactorActionOnAskDataImpl::CommandFn CNetProactorActionOnAskDataImpl::find_route(
    bool incoming, std::uint32_t cmd, const CNetLinkPtr& link) {
  const std::optional<Accepted> own = incoming ? std::nullopt : own_link_rule(link);
  CommandFn fn;
  {
    vorn::ReadLock lock(routes_mutex_);
    auto it = routes_.find(cmd);
    if (it != routes_.end() &&
        (incoming ? it->second.accepted != Accepted::own_link : it->second.accepted == *own))
      fn = it->second.fn;
  }
  if (!fn)
    throw std::runtime_error(
        translate(incoming ? "Unknown Command-1.[cmd_id]=" : "Unknown Command-2.[cmd_id]=") +
        std::to_string(cmd));
  return fn;
}

void CNetProactorActionOnAskDataImpl::on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t request_no,
                                                  const CBufPtr& body, const CNetLinkPtr& link) {
  std::string failure;
  // Stays true until a route is found, and so separates a refused command, whose log lines are
  // rate limited, from a handler that failed, which is logged each time.
  bool refused = true;
  try {
    if (incoming && link) apply_access_rules(cmd, link);
    CommandFn fn = find_route(incoming, cmd, link);
    refused = false;
    fn(*this, cmd, request_no, body, link);
  } catch (...) {
    failure = failure_line(*utility_, "cpaoadi,aoad");
  }
  if (failure.empty()) return;
  failure += "[cmd]=" + std::to_string(cmd);
  if (refused)
    log_refusal(link, "command", failure);
  else
    log_peer_line(link, failure, lvl::CRITICAL, vorn::log_id::TWINHAND);
}

// False means nothing was done here and the command is left to the worker; on a refusal the
// worker's second check is what writes the log line.
bool CNetProactorActionOnAskDataImpl::serve_at_once(bool incoming, std::uint32_t cmd, std::uint32_t request_no,
                                                    const CBufPtr& body, const CNetLinkPtr& link,
                                                    const Later& later) {
  if (!incoming || !link) return false;
  AtOnceFn at_once;
  {
    vorn::ReadLock lock(routes_mutex_);
    auto it = routes_.find(cmd);
    if (it == routes_.end() || it->second.accepted == Accepted::own_link || !it->second.at_once) return false;
    at_once = it->second.at_once;
  }
  // A refusal is logged by the worker, which judges the command again.
  try {
    apply_access_rules(cmd, link);
  } catch (...) {
    return false;
  }
  // Runs after the lock is released and outside the try block, so an exception from the handler
  // reaches the caller instead of being taken for a refusal.
  return at_once(*this, cmd, request_no, body, link, later);
}

// Transfers that came in on the command server pass the same rules as
// commands; on a link this host opened they are taken as answers are.
bool CNetProactorActionOnAskDataImpl::admit_transfer_command(bool incoming, std::uint32_t cmd,
                                                             const CNetLinkPtr& link) {
  try {
    if (!link) throw std::runtime_error("no link");
    if (!incoming) {
      // Files come to this host from its B hosts, and a deployment's from
      // the cloud named in the settings.
      const std::optional<Accepted> rule = own_link_rule(link);
      if (rule != Accepted::own_link && rule != Accepted::any)
        throw std::runtime_error("This link was opened for no transfers!");
      return true;
    }
    apply_access_rules(cmd, link);
    return true;
  } catch (...) {
    log_refusal(link, "transfer", failure_line(*utility_, "cpaoadi,atc") + "[cmd]=" + std::to_string(cmd));
    return false;
  }
}

// ---- answers and log lines

void CNetProactorActionOnAskDataImpl::reply_to_peer(std::uint32_t request_no, const CBufPtr& body,
                                                    const CNetLinkPtr& link, bool flag) {
  try {
    if (!link) throw std::runtime_error("no link to answer on");
    link->net_link_reply(request_no, body, flag);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,twinhand-fssa"), lvl::CRITICAL,
                  vorn::log_id::TWINHAND);
  }
}

void CNetProactorActionOnAskDataImpl::reply_u32(std::uint32_t request_no, std::uint32_t value,
                                                const CNetLinkPtr& link) {
  reply_to_peer(request_no, be_buf(*utility_, value, 4), link, true);
}

void CNetProactorActionOnAskDataImpl::reply_u64(std::uint32_t request_no, std::uint64_t value,
                                                const CNetLinkPtr& link) {
  reply_to_peer(request_no, be_buf(*utility_, value, 8), link, true);
}

// Without a log in the registry each level counts as wanted.
bool CNetProactorActionOnAskDataImpl::log_wants(std::uint32_t level) {
  auto log = registry_->get_log();
  return !log || log->log_wants(level);
}

void CNetProactorActionOnAskDataImpl::log_peer_line(const CNetLinkPtr& link, const std::string& text,
                                                    std::uint32_t level, std::uint32_t log_id) {
  std::string line = link ? link->net_link_describe() : std::string("[no link]");
  line += " [info]=" + text;
  utility_->util_log_event(log_id, line, level);
}

void CNetProactorActionOnAskDataImpl::log_refusal(const CNetLinkPtr& link, const std::string& kind,
                                                  const std::string& text) {
  // Any certificate of the installation's CA reaches this far: what such a
  // peer sends must not fill the log and rotate the evidence out of it.
  // Keyed by who the peer is, not by the link's text: that holds the peer's
  // port, new with each connection.
  std::string peer = "[no link]";
  if (link) {
    peer = link->net_link_peer_name() + " " + link->net_link_remote_ip();
    // A lone blank means that name and address are both empty; the link's own text then serves as
    // key, so that such peers do not share one.
    if (peer == " ") peer = link->net_link_describe();
  }
  std::uint64_t left_out = 0;
  // When the line is not due, nothing is written. The count in left_out goes into the next line
  // that is, so the log still shows how much was dropped.
  if (!refusal_lines_.due(peer, kind, utility_->util_clock()->steady_now(), left_out)) return;
  log_peer_line(link, text + vorn::CLineLimiter::left_out_text(left_out), lvl::CRITICAL,
                vorn::log_id::TWINHAND);
}

// ---- single-operation guard

CSingleOpGuard::CSingleOpGuard(const std::shared_ptr<CNetProactorActionOnAskDataImpl>& handler)
    : handler_(handler) {
  std::lock_guard<std::mutex> lock(handler_->single_op_mutex_);
  if (handler_->single_op_busy_.load()) throw std::runtime_error("[ab,ssoh] There is a single op already!");
  handler_->single_op_busy_ = true;
}

// The flag is cleared before the reference is dropped, since that reference may be the last one
// keeping the handler alive.
CSingleOpGuard::~CSingleOpGuard() {
  handler_->single_op_busy_.exchange(false);
  handler_.reset();
}
