// Net control commands: the card the OS-information reporter measures (64),
// the suppress value (69), the WNC and LUNC policy files (91), a dynamic
// net-control policy (96), and the registration of the net connection test (34).
#include <algorithm>
#include <stdexcept>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "vorn/pipehand.h"
#include "vorn/xlever.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

// Applies network settings that a peer sends, each handler turning the command's body into a call
// on another component. The card and suppress handlers change stored settings, the policy handler
// refreshes files and has xlever_ reload them, and the dynamic one passes two names straight to
// xlever_. Of the handlers in this group, only the connection test and the policy update take the
// request number, because they answer the peer. The others leave just a log line.
void CNetProactorActionOnAskDataImpl::register_net_commands() {
  register_command(UADC_TEST_NET_CONNECTION, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_test_net_connection(no, body, link); });
  register_command(UADC_MONITOR_NIC, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_monitor_nic(body, link); });
  register_command(UADC_SET_NET_SUPPRESS, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_set_net_suppress(body, link); });
  register_command(UADC_UPDATE_NET_CONTROL, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_update_net_control(no, body, link); });
  register_command(UADC_TRIGGER_DYNAMIC_NET_CONTROL, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_trigger_dynamic_net_control(body, link); });
}

// The body is a card name, but what is stored and sent on is its MAC address. A name that yields
// no address cancels the monitoring.
void CNetProactorActionOnAskDataImpl::on_monitor_nic(const CBufPtr& body, const CNetLinkPtr& link) {
  const std::string name = vorn::twinhand::buf_to_string(body);
  const std::string mac = utility_->util_nic_mac(name);
  const std::wstring file = cfg_->cfg_get_monitored_nic_file();
  if (!mac.empty()) {
    utility_->util_write_file(file, mac.data(), mac.size(), 1);
    log_peer_line(link, translate("Monitor specified network card: ") + name + " [MAC Addr]=" + mac, lvl::NOTICE,
                  TWINHAND);
  } else {
    utility_->util_remove_path(file);
    log_peer_line(link, translate("Cancel monitor specified network card."), lvl::NOTICE, TWINHAND);
  }
  // Sent in both cases, after the file has been written or removed. An empty address tells the
  // receiver that no card is monitored.
  pipehand_->send_monitored_nic(mac);
}

void CNetProactorActionOnAskDataImpl::on_set_net_suppress(const CBufPtr& body, const CNetLinkPtr& link) {
  const std::uint32_t value = utility_->util_text_to_u32(vorn::twinhand::buf_to_string(body), 1);
  const std::uint32_t before = cfg_->cfg_get_net_perf_suppress();
  cfg_->cfg_set_net_perf_suppress(value);
  // Read back instead of logging the requested value, so the line shows what the configuration
  // really holds.
  const std::uint32_t after = cfg_->cfg_get_net_perf_suppress();
  log_peer_line(link,
                translate("Update net performance suppress : [Before]=") + std::to_string(before) + "(ms)" +
                    " [After]=" + std::to_string(after) + "(ms)",
                lvl::WARNING, TWINHAND);
}

void CNetProactorActionOnAskDataImpl::on_update_net_control(std::uint32_t request_no, const CBufPtr& body,
                                                            const CNetLinkPtr& link) {
  // Stays false until the reload has succeeded, so an exception at any earlier step is answered
  // with 0.
  bool ok = false;
  try {
    log_peer_line(link, translate("Update net control policy and load now..."), lvl::NOTICE, TWINHAND);
    auto reader = cfg_->cfg_new_cloud_digest_reader();
    if (!reader) throw std::runtime_error("bad cloud digest reader!");
    // True means the file has to be updated. Both digests are compared before either file is
    // touched, so an unreadable one changes nothing.
    const bool wnc = check_cloud_digest(link, "[WNC]", reader->digest_read(4, body), cfg_->cfg_get_wnc_file_path());
    const bool lunc = check_cloud_digest(link, "[LUNC]", reader->digest_read(5, body), cfg_->cfg_get_lunc_file_path());
    // A file that needs no update counts as done. With wnc false and lunc true only the second
    // file is updated; with both false the reload still runs and the answer is 1. If the WNC
    // update fails, the LUNC one is not tried and nothing is reloaded.
    if ((!wnc || update_net_control_file(link, true, 0)) && (!lunc || update_net_control_file(link, true, 1))) {
      xlever_->xlever_reload_policy(1);
      log_peer_line(link, translate("Update and load net control policy successfully."), lvl::NOTICE, TWINHAND);
      ok = true;
    }
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,aoualnpn"), lvl::CRITICAL, TWINHAND);
  }
  // Placed after the catch, so the peer gets an answer whether the update worked, failed or threw.
  reply_u32(request_no, ok ? 1 : 0, link);
}

void CNetProactorActionOnAskDataImpl::on_trigger_dynamic_net_control(const CBufPtr& body, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Trigger dynamic net control policy..."), lvl::NOTICE, TWINHAND);
  std::vector<std::string> parts;
  utility_->util_split(parts, vorn::twinhand::buf_to_string(body), "#", true);
  // Empty pieces go first so that stray separators do not shift the positions: "#a##b" leaves a
  // and b.
  parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
  // The order is swapped: "a#b" calls with b, then a. Fewer than two pieces make at() throw
  // std::out_of_range before the call, and pieces after the second are ignored.
  xlever_->xlever_trigger_dynamic_policy(parts.at(1), parts.at(0));
}
