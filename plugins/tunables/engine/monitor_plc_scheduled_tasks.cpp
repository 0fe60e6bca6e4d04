// Scheduled rescans and directory backups of a Timing-Sync policy. A backup is
// a separate run of the assistant tool, started by argument vector.
#include <stdexcept>
#include <string_view>

#include "monitor_plc_impl.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/printvault.h"
#include "vorn/timewheel.h"
#include "vorn/tunables.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::NOTICE;

namespace {
// Only a leading match counts: a sub-policy named "[BACKUP_POLICY]nightly" runs a backup,
// "nightly[BACKUP_POLICY]" a rescan.
constexpr std::string_view kBackupPrefix = "[BACKUP_POLICY]";
}

// Serves both directions over the same list. Adding first rebuilds it from the policy's
// configuration; with remove set, or with no rdd_cfg, the list is used as it stands. Without a
// time wheel neither happens.
void CMonitorPLCImpl::register_scheduled_tasks(bool remove) {
  auto wheel = registry_->get_timewheel();
  if (!wheel) return;
  tasks_.with_scheduled([&](std::vector<std::shared_ptr<CRddPolicy>>& scheduled) {
    if (!remove && settings_.rdd_cfg) {
      scheduled.clear();
      // The callback holds the engine weakly, so a schedule left behind neither keeps it alive nor
      // calls into a destroyed one; the lock keeps it alive for the length of a run.
      auto make_callback = [weak = weak_from_this()](bool is_backup) {
        return std::make_shared<CRddCallback>([weak, is_backup](bool& stop) {
          if (auto engine = weak.lock()) engine->run_scheduled_task(&stop, is_backup);
        });
      };
      CRddCallbackPtr rescan = make_callback(false);
      CRddCallbackPtr backup = make_callback(true);
      for (const auto& item : *settings_.rdd_cfg) {
        CRddPolicyPtr policy = wheel->new_policy();
        const bool is_backup = item->rdd_cfg_sub_policy_name().starts_with(kBackupPrefix);
        policy->init(item, is_backup ? backup : rescan);
        scheduled.push_back(policy);
      }
    }
    for (auto& task : scheduled) {
      if (remove)
        wheel->remove_policy(task);
      else
        wheel->add_policy(task);
    }
  });
}

// An exception ends in the catch, as one log line under the id of this policy's role. Host A goes
// through the pacing, host B calls scan_or_load_hdb every time, and a backup does not scan at all.
void CMonitorPLCImpl::run_scheduled_task(const bool*, bool is_backup) {
  try {
    if (is_backup) {
      start_backup_program(settings_.dir);
      return;
    }
    // The rescan ends early on the engine's own stop; a removed schedule
    // belongs to a stopping engine. Only a walk that saw the whole directory
    // marks it as entirely scanned.
    if (is_a_policy()) {
      run_paced_rescan();
      return;
    }
    if (scan_or_load_hdb(settings_.dir, exit_flag_) && is_b_policy()) printvault()->save_sed_file(settings_.plc_name);
  } catch (...) {
    log_policy_line(vorn::failure_text(*utility_, "mpi,aos"),
                    is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, CRITICAL);
  }
}

// The object stands only for the origin of change events: run_paced_rescan tests it for null and
// hands it to the pacing, but never calls into it. Null means there is no such source now.
std::shared_ptr<void> CMonitorPLCImpl::change_event_source() {
  if (tunables()->get_use_kernbridge()) {
    auto bridge = registry_->get_kernbridge();
    return bridge ? bridge->get_driver_link() : nullptr;
  }
  return ring3_monitor_.get();
}

void CMonitorPLCImpl::run_paced_rescan() {
  // Taken before the walk: a source replaced during it is a new one next time.
  const std::shared_ptr<void> source = change_event_source();
  auto clock = utility_->util_clock();
  const auto began = clock->steady_now();
  if (!rescan_pacing_.due(began, source)) return;
  // A walk that did not see the whole directory returns before pass_done, so the pacing does not
  // count it as a full pass.
  if (!scan_or_load_hdb(settings_.dir, exit_flag_)) return;
  const auto ended = clock->steady_now();
  rescan_pacing_.pass_done(began, ended, source);
  if (!source) return;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Multiplying before dividing keeps the part below a second: 1500 ms gives 1500 * kCostShare /
  // 1000, where dividing first would count it as 1 s.
  report_event(translate("[Rescan] Full pass took ") + std::to_string(ms(ended - began)) +
                   translate(" ms; change events arrive, the next one starts after ") +
                   std::to_string(ms(ended - began) * CRescanPacing::kCostShare / 1000) + " s.",
               vorn::log_level::DEBUG);
}

// Each failed check throws to the catch below, which logs it, so the caller is not told that no
// backup started. The launch comes last, once all checks have passed.
void CMonitorPLCImpl::start_backup_program(const std::wstring& directory) {
  try {
    std::vector<std::string> args{"--www_backup_full", "--www_backup_encrypt"};
    if (directory.empty()) throw std::runtime_error("Backup target can NOT be empty!");
    const std::string dir_utf8 = utility_->util_wide_to_utf8(directory);
    if (!utility_->util_path_exists(directory, 1))
      throw std::runtime_error("Backup target NOT exist! [obj]=" + dir_utf8);
    // The quotes are part of the argument text: no shell strips them.
    args.push_back("--www_backup=\"" + dir_utf8 + "\"");
    if (settings_.backup_task_save_dir.empty()) throw std::runtime_error("Backup save dir NOT set!");
    // A save directory /srv/bak gives the one argument --www_backup_save="/srv/bak", quotes
    // included.
    args.push_back("--www_backup_save=\"" + utility_->util_wide_to_utf8(settings_.backup_task_save_dir) + "\"");
    auto cfg = registry_->get_cfg();
    if (!cfg) throw std::runtime_error("bad cfg init!");
    const std::wstring program = cfg->cfg_get_fixwright_file();
    const std::string program_utf8 = utility_->util_wide_to_utf8(program);
    if (program.empty() || !utility_->util_path_exists(program, 1))
      throw std::runtime_error("Assistant tool program NOT exist! [path]=" + program_utf8);
    // The pid goes into the log and nowhere else: nothing here waits for the tool, so the line
    // tells of a start, not of a finished backup.
    const std::uint32_t pid = utility_->util_make_launcher()->launch(program_utf8, args);
    utility_->util_log_event(
        vorn::log_id::POLICY_BACKUP,
        "Launch backup program OK. [PID]=" + std::to_string(pid) + " [path]=" + program_utf8, NOTICE);
  } catch (...) {
    log_policy_line(vorn::failure_text(*utility_, "mpi,pbt"),
                    is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, CRITICAL);
  }
}
