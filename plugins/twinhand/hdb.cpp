// The HDB exchange between the hosts: host B answers host A's questions for
// its HDB's generation id (RDM) and for the HDB file itself; host A admits
// the offered HDB transfer only when the A policy's receiver takes it.
#include <Poco/Exception.h>

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/hash_db.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/printvault.h"
#include "vorn/text.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;

void CNetProactorActionOnAskDataImpl::register_hdb_exchange() {
  register_command(
      UADC_REQ_HDB_RDM, vorn::twinhand::Accepted::server,
      [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t request_no, const CBufPtr&,
         const CNetLinkPtr& link) { self.on_hdb_rdm_request(request_no, link); });
  register_command(UADC_REQ_HDB, vorn::twinhand::Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_hdb_request(link); });
  register_transfer_kind(
      TRANSFER_KIND_HDB,
      {[this](const std::shared_ptr<CMonitorPLC>& policy) { return hdb_dest_dir(policy); },
       [this](const std::shared_ptr<CMonitorPLC>& policy, const CBytebargeTransferPolicyPtr& task) {
         return can_accept_new_hdb(policy, task);
       },
       [](const std::shared_ptr<CMonitorPLC>& policy, const CBytebargeTransferPolicyPtr& task) {
         policy->answer_new_hdb_request(task);
       }});
}

// ---- host B

void CNetProactorActionOnAskDataImpl::on_hdb_rdm_request(std::uint32_t request_no, const CNetLinkPtr& link) {
  std::uint64_t rdm = ~0ull;
  std::string peer_name, local_name;
  try {
    peer_name = link ? link->net_link_msg_policy_name() : std::string();
    log_peer_line(link, translate("Peer request HDB RDM.") + " [Peer Policy Name]=" + peer_name, lvl::DEBUG,
                  TWINHAND);
    // Only the A hosts this host serves learn its HDBs' generation ids.
    if (peer_kind(link) != PEER_KIND_A_HOST)
      throw std::runtime_error("HDB RDM request from a peer that is not a configured A host!");
    auto policy = policy_find_for_peer(peer_name);
    if (!policy) throw std::runtime_error(translate("No local policy match peer policy-4!"));
    local_name = policy->get_plc_name();
    auto hdb = policy->get_hash_db();
    if (!hdb) throw std::runtime_error(translate("Hash db NOT init!"));
    rdm = hdb->get_rdm();
  } catch (...) {
    rdm = ~0ull;
    log_peer_line(link,
                  failure_line(*utility_, "npaoadi,shrvtha") + " [Peer Policy Name]=" + peer_name +
                      " [Local Policy Name]=" + local_name,
                  lvl::CRITICAL, TWINHAND);
  }
  log_peer_line(link,
                translate("Send HDB RDM to peer.") + "[HDB RDM]=" + std::to_string(rdm) +
                    " [Peer Policy Name]=" + peer_name + " [Local Policy Name]=" + local_name,
                lvl::DEBUG, TWINHAND);
  reply_u64(request_no, rdm, link);
}

void CNetProactorActionOnAskDataImpl::on_hdb_request(const CNetLinkPtr& link) {
  const std::string name = link ? link->net_link_msg_policy_name() : std::string();
  if (peer_kind(link) != PEER_KIND_A_HOST)
    throw std::runtime_error("HDB request from a peer that is not a configured A host! [Peer Policy Name]=" +
                             name);
  auto policy = policy_find_for_peer(name);
  if (!policy)
    throw std::runtime_error(translate("No local policy match peer policy-3! [Peer Policy Name]=") + name);
  // The engine waits for the transfer's end, which needs this (net's)
  // thread: it sends from a thread of its own.
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, policy, name, link] {
    try {
      policy->send_hdb_file_to_host_a(name, link);
    } catch (...) {
      if (auto handler = self.lock())
        handler->log_peer_line(
            link, failure_line(*handler->utility(), "npaoadi,shdftha") + " [Peer Policy Name]=" + name,
            lvl::CRITICAL, TWINHAND);
    }
  }).detach();
}

// ---- host A

std::wstring CNetProactorActionOnAskDataImpl::hdb_dest_dir(const std::shared_ptr<CMonitorPLC>& policy) {
  std::wstring file;
  printvault_->get_hdb_file_path(file, policy->get_plc_name());
  const std::wstring dir = vorn::from_fs_path(vorn::to_fs_path(file).parent_path());
  if (dir.empty())
    throw std::runtime_error("No HDB directory for the policy! [Policy Name]=" + policy->get_plc_name());
  // The candidate lands beside the HDB file, whether or not one is there yet.
  utility_->util_create_dirs(dir);
  return dir;
}

bool CNetProactorActionOnAskDataImpl::can_accept_new_hdb(const std::shared_ptr<CMonitorPLC>& policy,
                                                         const CBytebargeTransferPolicyPtr& task) {
  // The HDB directory holds the files in force: a transfer there may only
  // bring the policy's candidate file, whose signature is checked before use.
  std::wstring file;
  printvault_->get_hdb_file_path(file, policy->get_plc_name());
  const std::string candidate = vorn::to_utf8(vorn::from_fs_path(vorn::to_fs_path(file).filename())) + ".candidate";
  if (task->get_op() != NFT_OP_ADD_FILE || task->get_rel_path() != candidate) {
    log_peer_line(task->get_peer_connection(),
                  "HDB transfer refused: only the policy's candidate file may be sent. [Policy Name]=" +
                      policy->get_plc_name() + " [op]=" + std::to_string(task->get_op()) +
                      " [path]=" + task->get_rel_path() + " [candidate]=" + candidate,
                  lvl::CRITICAL, TWINHAND);
    return false;
  }
  bool taken = false;
  try {
    taken = policy->request_new_hdb(task);
  } catch (...) {
    log_peer_line(task->get_peer_connection(), failure_line(*utility_, "npaoadi,cat"), lvl::CRITICAL,
                  TWINHAND);
    taken = false;
  }
  // A directory that refuses the candidate refuses every offer until it is
  // mended: told when it starts, once a minute while it lasts, and at its end.
  auto& refusals = hdb_refusals(policy->get_plc_name());
  const auto now = std::chrono::steady_clock::now();
  if (!taken) {
    std::uint64_t since_last = 0;
    const auto tell = refusals.failed(now, since_last);
    if (tell != vorn::CFailureSpell::Tell::nothing)
      log_peer_line(task->get_peer_connection(),
                    translate("Can NOT accept new HDB file currently.") +
                        (tell == vorn::CFailureSpell::Tell::again
                             ? " [offers refused since the last line]=" + std::to_string(since_last)
                             : std::string(" (told again at most once a minute while it lasts)")) +
                        " [Policy Name]=" + policy->get_plc_name(),
                    lvl::NOTICE, TWINHAND);
  } else if (const auto spell = refusals.ended(now)) {
    log_peer_line(task->get_peer_connection(),
                  "New HDB files are accepted again after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(spell->lasted).count()) +
                      " s; " + std::to_string(spell->failures) + " offer(s) refused meanwhile. [Policy Name]=" +
                      policy->get_plc_name(),
                  lvl::NOTICE, TWINHAND);
  }
  return taken;
}

vorn::CFailureSpell& CNetProactorActionOnAskDataImpl::hdb_refusals(const std::string& policy) {
  std::lock_guard<std::mutex> lock(hdb_refusals_mutex_);
  auto& spell = hdb_refusals_[policy];
  if (!spell) spell = std::make_unique<vorn::CFailureSpell>();
  return *spell;
}
