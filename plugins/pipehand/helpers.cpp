// The helper programs: their start with the master's address, their restart
// when one drops while the master runs, and the guard against crash loops.
#include <filesystem>
#include <thread>

#include "pipehand_impl.h"
#include "vorn/text.h"

namespace vorn::pipehand {

namespace {

struct Illegal {
  const char* text;
  std::uint32_t log_id;
};

Illegal illegal_exit(HelperKind kind) {
  switch (kind) {
    case HelperKind::alert:
      return {"Alert program exits illegally!", log_ids::ILLEGAL_EXIT_ALERT};
    case HelperKind::event_monitor:
      return {"OS event monitor program exits illegally!", log_ids::ILLEGAL_EXIT_EVENT_MONITOR};
    case HelperKind::os_info:
      return {"OS information gather program exits illegally!", log_ids::ILLEGAL_EXIT_OS_INFO};
    case HelperKind::scanner:
      return {"Anti-Virus program exits illegally!", log_ids::ILLEGAL_EXIT_SCANNER};
    case HelperKind::watchdog:
      return {"VORN Process Monitor program exits illegally!", log_ids::ILLEGAL_EXIT_WATCHDOG};
  }
  return {"", log_ids::PIPEHAND};
}

}  // namespace

std::string helper_prefix_of(CCrypto& crypto, const std::string& address, std::uint16_t port) {
  return crypto.crypto_hash_text(address + std::to_string(port), 4).substr(0, 4);
}

std::string CActionsOnIPCImpl::helper_prefix() {
  return crypto_ ? helper_prefix_of(*crypto_, master_addr_, master_port_) : std::string();
}

void CActionsOnIPCImpl::start_helper(const std::wstring& program, bool common_prefix,
                                     const std::vector<std::string>& more_args) {
  // The helper programs are installed apart from the master: one that is not
  // there is named at notice level, not reported as a failure at every start.
  std::error_code missing;
  if (!std::filesystem::exists(to_fs_path(program), missing)) {
    say(5, "Helper program not installed, not started: ",
        "[program file]=" + utility_->util_wide_to_utf8(program));
    return;
  }
  std::string error;
  try {
    auto launcher = utility_->util_make_launcher();
    launcher->set_quiet(true);  // each helper keeps its own log
    std::vector<std::string> args{"--remote=" + master_addr_, "--port=" + std::to_string(master_port_)};
    const std::string prefix = common_prefix ? "common" : helper_prefix();
    if (!prefix.empty()) args.push_back("--prefix=" + prefix);
    args.insert(args.end(), more_args.begin(), more_args.end());
    // An argument vector reaches the program as it stands; the child is reaped by the launcher.
    children_.add(launcher->launch(utility_->util_wide_to_utf8(program), args));
  } catch (...) {
    error = failure_text(*utility_, "aoii,csp");
  }
  if (!error.empty())
    utility_->util_log_event(log_ids::PIPEHAND,
                             error + " [program file]=" + utility_->util_wide_to_utf8(program), 2);
}

void CActionsOnIPCImpl::start_watchdog() {
  // The watchdog restarts only the program it is given: this master's own,
  // whatever launcher (service program or console) runs it.
  start_helper(cfg_->cfg_get_watchdog_file(), false,
               {"--master=" + utility_->util_wide_to_utf8(cfg_->cfg_get_main_exe_path())});
}

void CActionsOnIPCImpl::start_watchdog_if_enabled() {
  auto self_protect = cfg_->cfg_self_protect();
  if (self_protect && self_protect->selfprot_zrp_scp_enabled()) start_watchdog();
}

void CActionsOnIPCImpl::start_helpers() {
  start_watchdog_if_enabled();
  if (cfg_->cfg_is_event_monitor_enabled()) start_helper(cfg_->cfg_get_event_monitor_file(), true);
  if (loadgauge_cfg_->loadgauge_cfg_is_enabled()) start_helper(cfg_->cfg_get_osinfo_helper_file(), false);
  if (scanner_on_) {
    start_helper(cfg_->cfg_get_scanner_helper_file(), false);
    scan_queue_->start_sender();
  }
}

void CActionsOnIPCImpl::on_link_change(const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
  if (!p.ipc_conn_para_is_disconnect() || stopping_) return;
  const auto kind = helpers_.release(p.ipc_conn_para_peer());
  if (!kind) return;  // the engine, the tool, or a helper that never said hello
  std::thread([self = shared_from_this(), k = *kind] { self->on_helper_disconnected(k); }).detach();
}

bool CActionsOnIPCImpl::helper_wanted(HelperKind kind) {
  switch (kind) {
    case HelperKind::event_monitor:
      return cfg_->cfg_is_event_monitor_enabled();
    case HelperKind::os_info:
      return loadgauge_cfg_->loadgauge_cfg_is_enabled();
    case HelperKind::scanner:
      return scanner_on_;
    case HelperKind::watchdog: {
      auto self_protect = cfg_->cfg_self_protect();
      return self_protect && self_protect->selfprot_zrp_scp_enabled();
    }
    case HelperKind::alert:
      return false;  // a service of its own
  }
  return false;
}

void CActionsOnIPCImpl::restart_helper(HelperKind kind) {
  switch (kind) {
    case HelperKind::event_monitor:
      start_helper(cfg_->cfg_get_event_monitor_file(), true);
      break;
    case HelperKind::os_info:
      start_helper(cfg_->cfg_get_osinfo_helper_file(), false);
      break;
    case HelperKind::scanner:
      start_helper(cfg_->cfg_get_scanner_helper_file(), false);
      break;
    case HelperKind::watchdog:
      start_watchdog();
      break;
    case HelperKind::alert:
      break;
  }
}

void CActionsOnIPCImpl::on_helper_disconnected(HelperKind kind) {
  try {
    const Illegal line = illegal_exit(kind);
    say(1, line.text, {}, line.log_id);
    if (!helper_wanted(kind)) return;
    auto clock = utility_->util_clock();
    const auto wait = restarts_->admit(kind, clock->steady_now());
    if (wait.count() > 0) {
      // A helper that keeps dying is started again later, not in a storm.
      say(2, "A helper program exits again and again; its next start is delayed: ",
          "[kind]=" + std::to_string(static_cast<std::uint32_t>(kind)) +
              " [delay_ms]=" + std::to_string(wait.count()));
      clock->sleep_for(wait);
      if (stopping_ || !helper_wanted(kind)) return;
    }
    restart_helper(kind);
  } catch (...) {
    utility_->util_log_event(log_ids::PIPEHAND, failure_text(*utility_, "aoii,ohd"), 2);
  }
}

}  // namespace vorn::pipehand
