// Guards for operations that are no file operation on a monitored directory,
// and the two passes granted once the policy is known.
#include <filesystem>

#include "actions_on_arp.h"
#include "vorn/exit.h"
#include "vorn/log_ids.h"
#include "vorn/net_mon_plc.h"
#include "vorn/text.h"

namespace {
// The last element of a path, "." for one that ends in a separator.
std::wstring file_name_of(const std::wstring& path) {
  // An empty path stays empty. "/site/a.php" gives "a.php", and "/site/" gives ".".
  if (path.empty()) return {};
  auto name = vorn::from_fs_path(vorn::to_fs_path(path).filename());
  return name.empty() ? L"." : name;
}
}  // namespace

// True makes decide_arp deny. It is the first guard asked, before the policy lookup, so these four
// operations are refused even where no policy covers them.
bool CActionsOnARP::guard_hack_master(const CARPPtr& record) {
  switch (record->get_fop()) {
    case ARP_FOP_HACK_MASTER_DRIVER:
      write_refusal_line(record, "hack driver", translate("Intercept the attempt of hacking master driver!"),
                         vorn::log_id::DEEDHAND_1, 1);
      return true;
    case ARP_FOP_HACK_MASTER_PROCESS:
      // Trust does not let the operation through: the refusal stands, and only the last argument
      // of the line changes, 6 for a trusted process and 1 for others.
      write_refusal_line(record, "hack process",
                         translate("Intercept the attempt of hacking master process!"),
                         vorn::log_id::DEEDHAND_2, is_trusted_process(record) ? 6 : 1);
      return true;
    case ARP_FOP_HACK_MASTER_THREAD:
      write_refusal_line(record, "hack thread", translate("Intercept the attempt of hacking master thread!"),
                         vorn::log_id::DEEDHAND_2, is_trusted_process(record) ? 6 : 1);
      return true;
    case ARP_FOP_HACK_MASTER_REGISTRY:
      write_refusal_line(record, "hack registry",
                         translate("Intercept the attempt of hacking master registry!"),
                         vorn::log_id::DEEDHAND_3, 1);
      return true;
    default:
      return false;
  }
}

// Windows asks for the very path of a listed process; elsewhere the process has to lie under one
// of the trusted directories.
bool CActionsOnARP::is_trusted_process(const CARPPtr& record) {
  const auto& source = record->get_src_process_w();
  if (utility->util_is_windows()) {
    for (auto& entry : trusted_processes_)
      if (cfg->cfg_is_same_path(entry, source)) return true;
    return false;
  }
  // Taken by value because trailing slashes are trimmed off before the comparison: "/opt/x//"
  // becomes "/opt/x". The size test keeps "/" from becoming empty.
  for (auto entry : trusted_dirs_) {
    while (entry.size() > 1 && entry.back() == L'/') entry.pop_back();
    if (cfg->cfg_is_path_under(entry, source)) return true;
  }
  return false;
}

bool CActionsOnARP::guard_parent_dir(const CARPPtr& record) {
  const auto fop = record->get_fop();
  if (fop != ARP_FOP_PARENT_RENAME && fop != ARP_FOP_PARENT_REMOVE) return false;
  write_refusal_line(record, "parent", translate("Intercept tamper parent directory!"),
                     vorn::log_id::DEEDHAND_INTERCEPT, 1);
  return true;
}

// True here means pass, not deny: the operation is logged and goes ahead, and an exit is requested
// if there is an exit object to ask.
bool CActionsOnARP::guard_os_shutdown(const CARPPtr& record) {
  const char* text = nullptr;
  switch (record->get_fop()) {
    case ARP_FOP_SYSTEM_SHUTDOWN_OR_RESTART:
      text = "Current OS is going to shutdown or restart...";
      break;
    case ARP_FOP_SYSTEM_SHUTDOWN:
      text = "Current OS is going to shutdown...";
      break;
    case ARP_FOP_SYSTEM_RESTART:
      text = "Current OS is going to restart...";
      break;
    case ARP_FOP_SYSTEM_HALT:
      text = "Current OS is going to halt...";
      break;
    case ARP_FOP_SYSTEM_POWER_OFF:
      text = "Current OS is going to power off...";
      break;
    default:
      return false;
  }
  write_record_line(record, translate(text), vorn::log_id::OS_SHUTDOWN, 4);
  if (auto exit = registry_->get_exit()) exit->request_exit(vorn::exit_reason::SYSTEM_SHUTDOWN);
  return true;
}

// True means deny. With the switch off, listens pass without a line; otherwise the first matching
// rule refuses, and no rules or no match leaves an "allowed" line.
bool CActionsOnARP::guard_socket_listen(const CARPPtr& record) {
  if (!loadgauge_cfg_->loadgauge_cfg_socket_listen_on()) return false;
  const auto prefix = cfg->cfg_event_line_prefix(9);
  if (auto rules = tunables->get_net_mon_plcs()) {
    for (auto& rule : *rules) {
      if (rule && rule->is_match(record)) {
        write_refusal_line(record, "listen", prefix + translate("Socket listen is denied!"),
                           vorn::log_id::SOCKET_LISTEN, 1);
        return true;
      }
    }
  }
  write_record_line(record, prefix + translate("Socket listen is allowed."), vorn::log_id::SOCKET_LISTEN, 4);
  return false;
}

// True even with the switch off, which silences the line only: decide_arp has to pass these
// records here, before they reach the policy lookup.
bool CActionsOnARP::guard_process_monitor(const CARPPtr& record) {
  if (record->get_fop() != ARP_FOP_PROCESS_MONITOR) return false;
  if (loadgauge_cfg_->loadgauge_cfg_process_monitor_on())
    write_record_line(record, "[Process Monitor]",
                      record->get_proc_flag() ? vorn::log_id::PROCESS_START : vorn::log_id::PROCESS_EXIT, 4);
  return true;
}

// Refuses only when the policy guards the volume and the configuration does not leave drive
// letters free; otherwise decide_arp passes the change.
bool CActionsOnARP::guard_drive_letter(const CARPPtr& record) {
  if (!policy->policy_guards_volume(record->get_obj_path_w()) || cfg->cfg_drive_letter_changes_free()) return false;
  write_record_line(
      record, translate("Intercept change drive letter: ") + utility->util_record_path_text(record->get_obj_path()),
      vorn::log_id::DRIVE_LETTER, 1);
  return true;
}

bool CActionsOnARP::skip_ntfs_stream(const CARPPtr& record) {
  if (!is_b() || !utility->util_is_windows()) return false;
  // Only the last element is searched, or the colon of a drive would match: "C:/a/b.txt" gives
  // "b.txt" and goes on, "C:/a/b.txt:s" gives "b.txt:s" and is skipped.
  const auto name = utility->util_wide_to_utf8(file_name_of(record->get_obj_path_w()));
  if (name.find(':') == std::string::npos) return false;
  write_record_line(record, translate("Skip NTFS Stream Object"), vorn::log_id::POLICY_B, 5);
  return true;
}

bool CActionsOnARP::is_self_protect_policy(const std::shared_ptr<CMonitorPLC>& plc) {
  return utility->util_iequals(plc->get_plc_name(), "{SPT-ZRP-SCP}");
}

// decide_arp asks this only under the self-protect policy, where false lets the record pass. Both
// names count, so renaming a marked file away and renaming another onto it are judged alike.
bool CActionsOnARP::self_protect_applies(const CARPPtr& record) {
  if (utility->util_is_windows()) return false;
  if (record->is_read()) return false;
  if (has_product_marker(file_name_of(record->get_obj_path_w()))) return true;
  return has_product_marker(file_name_of(record->get_obj_path_new_w()));
}

// Looks at the file name alone: a marked directory higher up in the path does not count.
bool CActionsOnARP::has_product_marker(const std::wstring& file_name) {
  if (file_name.empty()) return false;
  auto name = utility->util_wide_to_utf8(file_name);
  utility->util_normalize_line(name);
  return name.find("qel_vorn") != std::string::npos;
}
