// The smart-sync exchange: host B answers host A's queue request and its
// queries for file-object records, host A checks the records it gets; the
// two role queries; and the HDB reset of command 45.
#include <stdexcept>
#include <thread>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/file_obj_info.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/printvault.h"
#include "vorn/tunables.h"

namespace lvl = vorn::log_level;
using vorn::log_id::POLICY_A;
using vorn::log_id::POLICY_B;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

// The exchange runs through these entries in turn: host A asks for the queue, then queries single
// objects, and host B sends each record back as a UADC_FOI command that on_foi handles. The
// requests host B serves are registered as Accepted::server, the returning record as
// Accepted::own_link.
void CNetProactorActionOnAskDataImpl::register_sync_commands() {
  register_command(UADC_REQ_SYNC_QUEUE, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_sync_queue_request(no, body, link); });
  // Three ids share one handler. The id is passed on because UADC_QUERY_FOI_2 has its path
  // converted first.
  for (std::uint32_t id : {UADC_QUERY_FOI, UADC_QUERY_FOI_2, UADC_QUERY_FOI_3})
    register_command(id, Accepted::server,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t,
                        const CBufPtr& body, const CNetLinkPtr& link) { self.on_foi_query(cmd, body, link); });
  register_command(UADC_FOI, Accepted::own_link,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_foi(body, link); });
  register_command(UADC_QUERY_IS_A_HOST, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_query_is_a_host(no, link); });
  register_command(UADC_QUERY_AB_SAME_HOST, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_query_ab_same_host(no, link); });
  register_command(UADC_RESET_HDB, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_reset_hdb(link); });
}

// ---- host B

void CNetProactorActionOnAskDataImpl::on_sync_queue_request(std::uint32_t request_no, const CBufPtr& body,
                                                            const CNetLinkPtr& link) {
  // A missing link gives an empty name instead of a crash. The request is logged before the peer
  // is checked, so a refused one leaves a trace too.
  const std::string name = link ? link->net_link_msg_policy_name() : std::string();
  log_peer_line(link, translate("[Smart-Sync,Active Transmission] Host A request B queue: ") + name, lvl::INFO,
                POLICY_B);
  // Only the A hosts this host serves learn its queue.
  if (peer_kind(link) != PEER_KIND_A_HOST)
    throw std::runtime_error("Sync queue request from a peer that is not a configured A host! [Peer Policy Name]=" +
                             name);
  auto policy = policy_find_for_peer(name);
  if (!policy) throw std::runtime_error(translate("No local policy match peer policy-7!") + name);
  // The policy works out the items from the request body, and the result goes back under the
  // request number, unlike the object records, which travel as commands of their own.
  link->net_link_reply(request_no, policy->get_need_sync_items(body), true);
}

// Turns a path sent by host A into a file-object record: check the peer, find the policy, check
// the path, build the record, send it. There is no request number here, so the answer is a
// separate UADC_FOI message carrying the policy name.
void CNetProactorActionOnAskDataImpl::on_foi_query(std::uint32_t cmd, const CBufPtr& body,
                                                   const CNetLinkPtr& link) {
  const std::string name = link ? link->net_link_msg_policy_name() : std::string();
  const std::string path = vorn::twinhand::buf_to_string(body);
  log_peer_line(link, translate("Host A query file object info: ") + "[" + name + "] " + path, lvl::INFO, POLICY_B);
  if (peer_kind(link) != PEER_KIND_A_HOST)
    throw std::runtime_error("File object query from a peer that is not a configured A host! [" + name + "] " +
                             path);
  auto policy = policy_find_for_peer(name);
  if (!policy)
    throw std::runtime_error(translate("No local policy match peer policy-5!") + "[" + name + "] " + path);
  // The path names an object inside the policy's directory: a path that
  // could lead out of it is refused before anything is looked at.
  std::string local = path;
  // The conversion has to come before the check, because the converted form is what the record
  // will use. Checking the path as sent would test a different string.
  if (cmd == UADC_QUERY_FOI_2) utility_->util_local_path_form(local, path, true);
  const std::string fault = vorn::twinhand::path_fault(local, false);
  // Three grounds for refusal: path_fault gave a reason, the path is empty, or the string's length
  // differs from the body's. In the last case, say a 10-byte body that yields 4 characters, the
  // checked path would not be all that was sent.
  if (!fault.empty() || local.empty() || (body && body->cbuf_size() != path.size())) {
    log_peer_line(link,
                  translate("[Smart-Sync] Refused file object query outside the policy directory! ") + "[" + name +
                      "] " + path + " [info]=" + (fault.empty() ? std::string("Illegal path!") : fault),
                  lvl::CRITICAL, POLICY_B);
    // A refused path ends here with a log line and no record sent, whereas an unknown peer or
    // policy throws.
    return;
  }
  auto record = tunables_->create_file_obj_info(policy->get_dir());
  if (!record) throw std::runtime_error("bad file obj info!");
  // The path must be set before the policy is asked to build, since the record is all that
  // build_b_obj_info receives to tell which object is meant.
  record->set_record_path(local);
  policy->build_b_obj_info(record);
  CBufPtr out;
  record->to_buffer(out);
  link->net_link_send_for_policy(UADC_FOI, name, out, true);
}

// ---- host A

void CNetProactorActionOnAskDataImpl::on_foi(const CBufPtr& body, const CNetLinkPtr& link) {
  const std::string name = link ? link->net_link_msg_policy_name() : std::string();
  // Only the B hosts this host knows describe its objects.
  if (!listed("product.program.peers.b_hosts", link))
    throw std::runtime_error("File object record from a peer that is not a configured B host! [" + name + "]");
  // Host A looks the policy up with policy_find_by_name, while host B uses policy_find_for_peer
  // for the name its peer sends.
  auto policy = policy_find_by_name(name);
  if (!policy) throw std::runtime_error(translate("No local policy match peer policy-6!") + "[" + name + "]");
  auto record = tunables_->create_file_obj_info(policy->get_dir());
  if (!record) throw std::runtime_error("bad file obj info!");
  // Fills the record from the bytes host B made with to_buffer. It must precede the log line,
  // which reads the relative path, and the check, which compares nothing but this record's content
  // with the policy's side.
  record->init_from_buffer(body);
  log_peer_line(link,
                translate("Receive one FOI,now checking file object: ") + "[" + name + "] " +
                    record->get_relative_path_utf8(),
                lvl::INFO, POLICY_A);
  policy->smart_sync_check_obj(record);
}

// ---- role queries

void CNetProactorActionOnAskDataImpl::on_query_is_a_host(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Query whether is A host..."), lvl::NOTICE, TWINHAND);
  reply_u32(request_no, host_is_role_a() ? 1 : 0, link);
}

void CNetProactorActionOnAskDataImpl::on_query_ab_same_host(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Query is AB in same host..."), lvl::DEBUG, TWINHAND);
  // Which setting answers the question depends on the role: a B host reports cfg_is_ab_same_host,
  // any other host reports cfg_is_forced_mode. Both are sent as 1 or 0.
  const bool same = host_is_role_b() ? cfg_->cfg_is_ab_same_host() : cfg_->cfg_is_forced_mode();
  reply_u32(request_no, same ? 1 : 0, link);
}

// ---- command 45

void CNetProactorActionOnAskDataImpl::on_reset_hdb(const CNetLinkPtr& link) {
  log_peer_line(link, translate("req reset hdb by policy name..."), lvl::NOTICE, TWINHAND);
  const std::string name = link ? link->net_link_msg_policy_name() : std::string();
  // The thread is detached and may start after this object is gone. A weak pointer lets it find
  // that out and do nothing, where a captured this would dangle.
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  // The removal may pause between attempts for several seconds, so it runs apart from the command
  // handler, which returns at once. Name and link are copied because the caller's references may
  // not last that long.
  std::thread([self, name, link] {
    // The locked pointer keeps the handler alive until the worker has returned.
    if (auto handler = self.lock()) handler->reset_hdb_worker(name, link);
  }).detach();
}

// Works in two stages: check the name and find the path, giving up on any error, then try to
// remove the file. Both stages catch everything, since an exception leaving a thread's function
// would end the whole process.
void CNetProactorActionOnAskDataImpl::reset_hdb_worker(const std::string& name, const CNetLinkPtr& link) {
  std::wstring path;
  std::string info;
  try {
    if (!link) throw std::runtime_error(translate("bad body data!"));
    if (name.empty()) throw std::runtime_error(translate("Policy name is empty!"));
    // Only the HDB of one of this host's policies is removed: the name
    // becomes part of a path.
    bool known = false;
    // If there is no policy list, known stays false and the request is refused below.
    if (auto policies = tunables_->get_monitor_plcs())
      for (auto& p : *policies)
        if (p && p->get_plc_name() == name) known = true;
    // Both conditions count: the name must belong to a local policy and also be legal as an object
    // name, before it is used to form the path.
    if (!known || utility_->util_is_illegal_obj_name(name))
      throw std::runtime_error("No local policy of that name! [Policy Name]=" + name);
    printvault_->get_hdb_file_path(path, name);
    info = "[Policy Name]=" + name + " [HDB File]=" + utility_->util_wide_to_utf8(path);
    log_peer_line(link,
                  translate("Try reset HDB file(You are recommended stopping policy before doing it).") + info,
                  lvl::NOTICE, TWINHAND);
  } catch (const std::exception& e) {
    log_peer_line(link, std::string("[npaoadki,aorrhbpn-1,STDE] info=") + e.what(), lvl::CRITICAL, TWINHAND);
    return;
  } catch (...) {
    log_peer_line(link, "[npaoadki,aorrhbpn-1,OTHE]", lvl::CRITICAL, TWINHAND);
    return;
  }
  // Up to ten attempts, with a one-second pause after each failure but the last, so at most nine
  // seconds are spent waiting.
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      // Gone afterwards, whether or not it was there.
      if (!utility_->util_remove_path(path) && utility_->util_path_exists(path, 1))
        throw std::runtime_error("Can NOT remove HDB file! [HDB File]=" + utility_->util_wide_to_utf8(path));
      // Reached when the removal succeeded or the file is no longer there. A false result for a
      // file that never existed therefore ends the loop without a retry.
      break;
    } catch (...) {
      log_peer_line(link, failure_line(*utility_, "npaoadki,aorrhbpn"), lvl::CRITICAL, TWINHAND);
      if (attempt < 9) utility_->util_clock()->sleep_for(std::chrono::seconds(1));
    }
  }
  log_peer_line(link, translate("Reset HDB file finished.") + info, lvl::NOTICE, TWINHAND);
}
