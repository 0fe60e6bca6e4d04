// The switches the host's role needs. The driver starts with client-1 matching
// off and no other part turns enforcement on, so the link sends them itself at
// connect and after every push of paths.
#include <pwd.h>

#include <stdexcept>
#include <vector>

#include "driver/driver_core.h"
#include "driver/port_codec.h"
#include "port_link.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

namespace drv = vorn::drv;

CPortPtr CWinDriverInteract::port() {
  std::lock_guard<std::mutex> lock(port_mutex_);
  return port_;
}

void CWinDriverInteract::send_command(std::uint32_t command, std::uint32_t parameter, std::uint8_t byte16,
                                      std::uint32_t word16) {
  auto p = port();
  if (!p) throw std::runtime_error("[wdi]Driver port NOT connected!");
  auto message = vorn::kernbridge::CDriverPush::make_port_message(command);
  drv::wr32(message.data() + 12, parameter);
  drv::wr32(message.data() + 16, word16);
  message[16] = static_cast<std::uint8_t>(word16 | byte16);
  CBufPtr reply;
  p->port_send(utility_->util_copy_buf(message.data(), message.size()), reply, true);
}

std::uint32_t CWinDriverInteract::setting_u32(const std::string& key, std::uint32_t def) {
  const auto text = cfg_->cfg_get_text(key, std::to_string(def));
  try {
    return utility_->util_stoul(text, 10);
  } catch (...) {
    log_->log_warning(vorn::log_id::KERNBRIDGE, "[wdi,ses]Bad setting, the default is used. [key]=" + key);
    return def;
  }
}

void CWinDriverInteract::send_enforcement_switches() {
  // Host A decides the operations on its policies' directories through list 1.
  if (cfg_->cfg_is_host_a()) send_command(drv::PORT_CMD_SET_CLIENT_MONITOR, 1, 1);
  push_->set_reply_timeout(true, setting_u32("product.program.driver.reply_timeout_ms", 30000));
  // The driver takes the no-client answer from client 1 alone.
  if (client_type_ == 1)
    push_->set_no_client_verdict(true, setting_u32("product.program.driver.no_client_deny", 0) ? 3 : 1);
  // Paths compare with case here; the parameter byte sits at +12.
  send_command(drv::PORT_CMD_SET_MATCH_SWITCH, utility_->util_is_windows() ? 0 : 1, 0);
  // The web server's reads wait for a verdict a short time only: a stalled
  // host must not hang its pages.
  if (cfg_->cfg_is_host_a() && !utility_->util_is_windows()) {
    const std::string user = cfg_->cfg_get_text("product.program.driver.web_server_user", "www-data");
    std::uint32_t uid = drv::kNoWebAccount;
    passwd entry{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (!user.empty() && ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found)
      uid = static_cast<std::uint32_t>(found->pw_uid);
    send_command(drv::PORT_CMD_SET_WEB_READS, uid, 0,
                 setting_u32("product.program.driver.web_read_timeout_ms", 1000));
  }
  // What this host answers a mount over its directories: where it lets them,
  // the driver asks before it takes one off.
  if (client_type_ == 1 && !utility_->util_is_windows())
    send_command(drv::PORT_CMD_SET_MOUNTS_LET, 1, cfg_->cfg_drive_letter_changes_free() ? 1 : 0);
  // The names of a process start feed the process-monitor line alone; without
  // it the driver reads none, and a start costs no wake of its own there.
  if (!utility_->util_is_windows()) {
    const auto monitor = cfg_->cfg_get_loadgauge_cfg();
    const bool names = !monitor || monitor->loadgauge_cfg_process_monitor_on();
    send_command(drv::PORT_CMD_SET_PROCESS_NAMES, client_type_, names ? 1 : 0);
  }
}

void CWinDriverInteract::push_monitor_list(std::uint32_t list) {
  push_->push_monitor_list(list);
  try {
    send_enforcement_switches();
  } catch (...) {
    log_->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("wdi,ses"));
  }
}

CKDIBase::RulesCheck CWinDriverInteract::check_rules_in_force(std::uint32_t list, std::string& why) {
  if (list < 1 || list > 3 || !ready_ || stop_requested_) return RulesCheck::unknown;
  const auto pushed = push_->pushed(list);
  if (!pushed) return RulesCheck::unknown;
  const auto now = push_->rules_in_force();
  if (!now) return RulesCheck::unknown;
  if (const auto silence = push_->take_silence())
    log_->log_critical(vorn::log_id::KERNBRIDGE,
                       "This host left the driver's questions unanswered for " + std::to_string(silence->seconds) +
                           " s: " + std::to_string(silence->held) +
                           " operation(s) were held meanwhile, the longest for " +
                           std::to_string(silence->longest_wait) + " s (vornshield.log names them).");
  const drv::RuleListDigest& held = now->lists[list - 1];
  const bool matching = client_type_ == 1 ? now->client1_monitor : now->client2_monitor;
  if (held == *pushed && matching) return RulesCheck::in_force;
  why = translate("The driver's rules of list ") + std::to_string(list) +
        translate(" are not the ones pushed") + " ([in force]=" + std::to_string(held.count) +
        translate(" rule(s)") + " [pushed]=" + std::to_string(pushed->count) + translate(" rule(s)") +
        (matching ? std::string() : translate(" [matching of this client]=off")) + ")";
  return RulesCheck::differ;
}
