// The web-container engine's access queries and alerts, the peer exit
// notice of the B-role master and the assistant tool's signed stop request.
#include "pipehand_impl.h"
#include "vorn/exit.h"
#include "vorn/hash_db.h"
#include "vorn/monitor_plc.h"
#include "vorn/policy.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::pipehand {

namespace {

// The engine's verdicts that refuse the read.
bool refuses(std::uint32_t verdict) {
  return verdict == 3 || verdict == 4 || verdict == 5;
}

// A file the HDB knows passes as a read; one the policy found tampered, is
// putting back from host B, or that is being changed and not yet found
// intact again, is not served meanwhile: the deny page stands in for it
// until the good copy is back. So is anything under a directory that is not
// the policy's own any more.
bool being_repaired(const std::shared_ptr<CPolicy>& policy, const CARPPtr& record) {
  if (!policy) return false;
  auto plc = policy->policy_find_plc_for_arp(record);
  if (!plc || !plc->is_a_policy()) return false;
  // Another directory at the policy's path (a mount over it): none of it is served.
  if (plc->dir_displaced()) return true;
  if (!plc->is_obj_in_hdb(record)) return false;
  auto hdb = plc->get_hash_db();
  const std::wstring& path = record->get_obj_path_w();
  return hdb && (hdb->found_wrong_mark(false, path, false) || hdb->restoring_mark(false, path, false) ||
                 hdb->changing_mark(false, path, 0));
}

// Never "serve" for a file changed since host A last verified it: it is
// verified first (see CMonitorPLC::check_before_serving).
bool intact_now(const std::shared_ptr<CPolicy>& policy, const CARPPtr& record) {
  if (!policy) return true;
  auto plc = policy->policy_find_plc_for_arp(record);
  return !plc || plc->check_before_serving(record);
}

}  // namespace

bool notice_in_time(std::uint64_t sent, std::uint64_t now) {
  return (now > sent ? now - sent : sent - now) < 3;
}

CBufPtr CActionsOnIPCImpl::on_access_query(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  auto query = n ? decode_access_query(payload->cbuf_data(), n) : std::nullopt;
  if (!query) {
    // Under 8 bytes (or beyond the bound): no answer; the engine decides by its time-out.
    size_refused(code(IpcCmd::access_query), n);
    return nullptr;
  }
  std::uint32_t result = 1;
  std::string error;
  try {
    if (!query->length_ok) throw std::runtime_error("[aoii,aoaiwcr]bad append data size!");
    std::wstring path;
    utility_->util_table_path_form(path, utility_->util_utf8_to_wide(query->path));
    auto record = deedbook_->new_arp(false);
    record->set_source(ARP_SRC_ZRP_IN_WEB);
    record->set_pos(3);
    const bool is_dir = utility_->util_path_exists(path, 1) && utility_->util_is_directory(path);
    record->set_obj_path_dir(path, is_dir ? 1 : 0);
    record->set_sfop(ARP_OP_TPL_READ);
    const auto policy = registry_->get_policy();
    if (refuses(deedhand_->handle_arp(record)) || being_repaired(policy, record) ||
        !intact_now(policy, record))
      result = 0;
  } catch (const std::exception& e) {
    error = std::string("[aoii,aoaiwcr,STDE] info=") + e.what();
  } catch (...) {
    error = "[aoii,aoaiwcr,OTHE]";
  }
  // A query that fails is answered "serve": the engine never refuses a file for an error here.
  if (!error.empty()) utility_->util_log_event(log_ids::ACCESS_QUERY, error, 2);
  const Bytes reply = encode_access_reply(query->seq, result);
  return std::make_shared<CVectorBuf>(reply);
}

void CActionsOnIPCImpl::on_web_alert(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  if (n == 0) return;
  if (n > kMaxTextPayload) return size_refused(code(IpcCmd::web_alert), n);
  const auto* p = payload->cbuf_data();
  const auto* end = std::find(p, p + n, std::uint8_t{0});
  // The text comes from the web server's account: one line, no terminal controls.
  utility_->util_log_event(log_ids::WEB_ALERT,
                           vorn::escape_controls(std::string_view(reinterpret_cast<const char*>(p), end - p)), 4);
}

void CActionsOnIPCImpl::request_exit(std::uint32_t reason) {
  if (auto exit = registry_->get_exit()) exit->request_exit(reason);
}

void CActionsOnIPCImpl::on_peer_exit_notice(const CBufPtr& payload) {
  const char* refusal = nullptr;
  auto link = client();
  std::optional<PeerExitNotice> notice;
  if (!cfg_->cfg_is_host_a() || !cfg_->cfg_is_forced_mode()) {
    refusal = "[pipehandi,aobaaep] bad logic-1!";
  } else if (!link) {
    refusal = "[pipehandi,aobaaep] bad init!";
  } else {
    CBufPtr data;
    link->ipc_link_read_payload(data, payload);
    if (!data)
      refusal = "[pipehandi,aobaaep] bad data!";
    else if (!(notice = decode_peer_exit_notice(data->cbuf_data(), data->cbuf_size())))
      refusal = "[pipehandi,aobaaep] bad size-1!";
  }
  if (refusal) return utility_->util_log_event(log_ids::PIPEHAND, refusal, 2);
  if (!notice_in_time(notice->sent, utility_->util_now()))
    return say(2, "Can NOT exit because of bad sending time!");
  say(4, "Receive one notification: we should exit process because of ",
      utility_->util_exit_reason_text(notice->reason));
  request_exit(notice->reason);
}

void CActionsOnIPCImpl::on_signed_stop(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  if (n == 0) return;  // the exit message a B-role master sends its clients
  switch (check_signed_stop(payload->cbuf_data(), n)) {
    case StopSize::ok:
      break;
    case StopSize::short_payload:
      return utility_->util_log_event(log_ids::PIPEHAND, "[pipehandi,ao3paep] bad size-1!", 2);
    case StopSize::length_mismatch:
      return utility_->util_log_event(log_ids::PIPEHAND, "[pipehandi,ao3paep] bad size-2!", 2);
    case StopSize::too_long:
      return size_refused(code(IpcCmd::exit), n);
  }
  const auto request = decode_signed_stop(payload->cbuf_data(), n);
  const std::string number = " [request]=" + std::to_string(request->request_no);
  std::string error;
  try {
    // Each request is accepted once: its number must lie above every one accepted before.
    const auto highest = stop_record_->highest();
    if (highest && request->request_no <= *highest)
      return say(2, "Signed stop request refused: its number was used already.", number);
    // The signed text holds the instance value: it is never logged, only the number.
    const std::string signed_text = utility_->util_u64_to_text(request->request_no) +
                                    utility_->util_u64_to_text(utility_->util_instance_u64());
    // Only the certificate set for stops may sign one: another certificate of
    // the installation's CA (host B's HDB signing one) stops nothing.
    const std::string signer_cert = cfg_->cfg_get_text("product.program.ipc.stop_signer_cert", "");
    if (signer_cert.empty()) return say(2, "Signed stop request refused: no certificate is set to sign it.", number);
    auto verifier = crypto_->crypto_make_hdb_verifier(utility_->util_utf8_to_wide(signer_cert), L"");
    const bool verified =
        verifier && verifier->pkcs7_verify_data(signed_text.data(), signed_text.size(),
                                                std::make_shared<CVectorBuf>(request->signature));
    if (!verified)
      return say(3, "PKCS#7 digital signature verify NOT passed(Bad sign/Sign is expired): ", number);
    stop_record_->keep(request->request_no);
    say(4, "PKCS#7 digital signature verify passed: ", number);
  } catch (...) {
    error = failure_text(*utility_, "pipehandi,ao3paep");
  }
  if (!error.empty()) return utility_->util_log_event(log_ids::PIPEHAND, error + number, 2);
  say(4, "We should exit process because of ", utility_->util_exit_reason_text(kSignedStopReason));
  request_exit(kSignedStopReason);
}

}  // namespace vorn::pipehand
