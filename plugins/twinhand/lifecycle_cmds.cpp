// Commands 21, 22, 65, 68 and 33: restart through the upgrade program,
// product updates, and the stop before an uninstall.
#include <stdexcept>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/exit.h"
#include "vorn/kernbridge.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/update.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

namespace {
// Handlers that end or renew the running product on a peer's command, each logging against the
// link the command came by. Both ways of stopping go through exit_, with the two codes below
// telling a restart from an uninstall. A restart asks for the exit only after a helper program has
// been launched, while an uninstall asks for it at once and then stops the kernel bridge. Updates
// are handed to update_, and nothing here waits for their outcome.
constexpr std::uint32_t kExitUninstall = 3;
constexpr std::uint32_t kExitRestart = 4;
}  // namespace

void CNetProactorActionOnAskDataImpl::register_lifecycle_commands() {
  register_command(UADC_RESTART_PROCESS, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_restart_process(link); });
  // One handler serves the three update commands, so it needs the command id passed on to tell
  // them apart.
  for (std::uint32_t id : {UADC_UPDATE_PRODUCT, UADC_DOWNLOAD_UPDATE_ONLY, UADC_DOWNLOAD_AVDB_ONLY})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t, const CBufPtr&,
                        const CNetLinkPtr& link) { self.on_update_product(cmd, link); });
  register_command(UADC_UNINSTALL, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_uninstall(link); });
}

void CNetProactorActionOnAskDataImpl::on_restart_process(const CNetLinkPtr& link) {
  log_peer_line(link, translate("Restart current process now."), lvl::NOTICE, TWINHAND);
  // The exit depends on the launch: if the helper did not start, the process keeps running, since
  // nothing would be there to start it again.
  if (launch_restart_program()) exit_->request_exit(kExitRestart);
}

// Each failure, from a missing launcher to a launch that throws, ends in the catch below as a
// critical log line and false, so the caller needs no handler of its own.
bool CNetProactorActionOnAskDataImpl::launch_restart_program() {
  try {
    auto launcher = utility_->util_make_launcher();
    if (!launcher) throw std::runtime_error("bad launcher!");
    const std::wstring program = cfg_->cfg_get_update_program_path();
    const std::string program_text = utility_->util_wide_to_utf8(program);
    if (!utility_->util_path_exists(program, 1))
      throw std::runtime_error(translate("Restart program NOT exist! [path]=") + program_text);
    // An argument vector: no shell reads the values, the quotes stay as they are.
    const std::vector<std::string> args{
        "--restart", "--e=\"" + utility_->util_wide_to_utf8(cfg_->cfg_get_main_exe_path()) + "\"",
        "--l=\"" + utility_->util_wide_to_utf8(cfg_->cfg_get_instance_lock_path()) + "\""};
    const std::uint32_t pid = launcher->launch(program_text, args);
    log_->log_notice(TWINHAND, translate("Launch restart program OK. [PID]=") + std::to_string(pid) +
                                   " [path]=" + program_text);
    return true;
  } catch (...) {
    log_->log_critical(TWINHAND, failure_line(*utility_, "ab,npaoadi,rp"));
    return false;
  }
}

// The second and third flags narrow the update: true, false fetches the update file only, false,
// true the AV-DB only, and false, false is the full update.
void CNetProactorActionOnAskDataImpl::on_update_product(std::uint32_t cmd, const CNetLinkPtr& link) {
  switch (cmd) {
    case UADC_DOWNLOAD_UPDATE_ONLY:
      log_peer_line(link, translate("Download update file only."), lvl::NOTICE, TWINHAND);
      update_->update_async(true, true, false);
      break;
    case UADC_DOWNLOAD_AVDB_ONLY:
      log_peer_line(link, translate("Download AV-DB file(s) only."), lvl::NOTICE, TWINHAND);
      update_->update_async(true, false, true);
      break;
    default:
      log_peer_line(link, translate("Update product now."), lvl::NOTICE, TWINHAND);
      update_->update_async(true, false, false);
  }
}

void CNetProactorActionOnAskDataImpl::on_uninstall(const CNetLinkPtr& link) {
  stop_product(kExitUninstall, link);
  log_peer_line(link, translate("You can now uninstall product manually."), lvl::NOTICE, TWINHAND);
}

void CNetProactorActionOnAskDataImpl::stop_product(std::uint32_t reason, const CNetLinkPtr& link) {
  log_peer_line(link, translate("<PRODUCT GOING TO EXIT>"), lvl::WARNING, TWINHAND);
  // Asked for before the kernel bridge is touched, so a stop that throws cannot lose the exit.
  exit_->request_exit(reason);
  try {
    // A failure here is logged and goes no further, so on_uninstall still writes its closing line.
    kernbridge_->stop(true);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,spk"), lvl::CRITICAL, TWINHAND);
  }
}
