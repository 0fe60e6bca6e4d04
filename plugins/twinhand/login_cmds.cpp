// Commands 70, 71 and 73: the console's login challenge, its login and the
// operations on client users.
#include "client_mgmt.h"
#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

// Sets up the console's side of the plug-in and answers its three commands, which are registered
// for server peers alone. Registration also creates the client manager when the console link is
// enabled. Each handler then fetches that manager through client_mgmt_impl, which throws when it
// cannot be used, so no handler goes on without one. The manager does the work, and the handler
// sends its result back under the request number it was given.
void CNetProactorActionOnAskDataImpl::register_login_commands() {
  // The client manager opens the users database now; without the console
  // link there is none, and console peers get nothing.
  if (cfg_->cfg_is_cs_enabled()) set_client_mgmt(std::make_shared<vorn::twinhand::CClientMgmtImpl>(registry_));
  register_command(UADC_LOGIN_REQUEST, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_login_request(no, link); });
  register_command(UADC_LOGIN, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_login(no, body, link); });
  register_command(UADC_USER_INFO_OP, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_user_info_op(no, body, link); });
}

// The lock covers only the copy of the pointer. The returned shared pointer keeps the manager
// alive, so callers use it without holding client_mutex_.
std::shared_ptr<vorn::twinhand::CClientMgmtImpl> CNetProactorActionOnAskDataImpl::client_mgmt_impl() {
  check_cs_ready();
  vorn::Lock lock(client_mutex_);
  // The cast gives null both for a manager that was never set and for one of another class, so one
  // test covers the two.
  auto impl = std::dynamic_pointer_cast<vorn::twinhand::CClientMgmtImpl>(client_mgmt_);
  if (!impl) throw std::runtime_error(translate("[npaoadi,msec] bad client mgmt sp!"));
  return impl;
}

void CNetProactorActionOnAskDataImpl::on_login_request(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client request login..."), lvl::NOTICE, TWINHAND);
  auto mgmt = client_mgmt_impl();
  reply_u64(request_no, mgmt->new_login_challenge(link), link);
}

void CNetProactorActionOnAskDataImpl::on_login(std::uint32_t request_no, const CBufPtr& body,
                                               const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client login..."), lvl::NOTICE, TWINHAND);
  // Fetched before the body is decoded: without a manager the login ends here by exception, and no
  // answer is sent from this method.
  auto mgmt = client_mgmt_impl();
  // A record that cannot be read is a login without one: answered 1.
  std::shared_ptr<CLoginRecord> record = cfg_->cfg_new_login_record();
  // A null record skips decoding and meets the same end as an unreadable one: the name is logged
  // as empty and the manager is handed a null record.
  try {
    if (record) record->login_decode(body);
  } catch (const std::exception&) {
    record.reset();
  }
  log_peer_line(link, translate("Client user name: ") + (record ? record->login_fields().user_name : std::string()),
                lvl::NOTICE, TWINHAND);
  reply_u32(request_no, mgmt->login(link, record), link);
}

void CNetProactorActionOnAskDataImpl::on_user_info_op(std::uint32_t request_no, const CBufPtr& body,
                                                      const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client User Info Operation..."), lvl::DEBUG, TWINHAND);
  auto mgmt = client_mgmt_impl();
  auto request = cfg_->cfg_new_user_op_record();
  if (!request) throw std::runtime_error("bad user op record!");
  // Unlike in on_login, a decoding failure is not caught here. It leaves the method before user_op
  // runs, so the manager never acts on a half-read request.
  request->user_op_decode_request(body);
  reply_to_peer(request_no, mgmt->user_op(link, request), link, true);
}
