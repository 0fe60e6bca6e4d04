// Bringing a policy into service by its update method and taking it out
// again; the start-up scan thread and the interval task.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "monitor_obj_handle.h"
#include "monitor_plc_impl.h"
#include "vorn/log_ids.h"
#include "vorn/peer_list.h"
#include "vorn/text.h"
#include "vorn/timewheel.h"
#include "vorn/treewatch.h"
#include "vorn/tunables.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;
using vorn::log_level::WARNING;

void CMonitorPLCImpl::start() {
  tasks_.mark_started();
  report_event(translate("Loading monitor policy ..."), NOTICE);
  monitor_obj_handle_ = std::make_shared<CWindowsMonitorObjHandle>(registry_, is_b_policy() ? 1 : 0);
  monitor_obj_handle_->open(settings_.dir);
  dir_identity_.note(utility_->util_wide_to_utf8(settings_.dir));
  // A restore's files left by the last run wait in the directory this host
  // made then: taken again only if it is still the product's own.
  if (is_a_policy()) take_partial_dir(false);
  if (settings_.dir_update_method == 1) {
    check_ab_flag(false);
    report_event(translate("RW-Switch Mode..."), NOTICE);
    // Off Windows renames and deletions cannot be refused, only put back:
    // the policy keeps host B's HDB and the link to host B for that.
    if (!utility_->util_is_windows()) start_rw_switch_restores();
  } else if (settings_.dir_update_method == 3) {
    report_event(translate("Smart-Sync Mode..."), NOTICE);
    start_sync_services();
  } else {
    report_event(translate("Timing-Sync Mode..."), NOTICE);
    start_sync_services();
    CHashDBPtr fresh;
    printvault()->create_hash_db(fresh, shared_from_this());
    set_hash_db(fresh);
    load_hdb_from_files();
    abort_if_stopping();
    auto hdb = get_hash_db();
    if (!hdb) throw std::runtime_error(translate("[mpi,s]HDB NOT init! [plc]=") + settings_.plc_name);
    bool scan = false;
    const std::string user =
        translate("Scan monitor directory is required because of: User config(when policy start).");
    if (is_a_policy()) {
      scan = plan_a_start_scan(*hdb);
    } else {
      if (hdb->is_empty()) {
        report_event(translate("Scan monitor directory is required because of: HDB is empty."), NOTICE);
        scan = true;
      }
      if (!printvault()->sed_file_exists(settings_.plc_name)) {
        report_event(
            translate("Scan monitor directory is required because of: The entire monitor directory has NOT "
                      "been scanned."),
            NOTICE);
        scan = true;
      }
      if (settings_.rescan_when_start) {
        report_event(user, NOTICE);
        scan = true;
      }
    }
    if (scan) std::thread([engine = shared_from_this()] { engine->run_start_scan(); }).detach();
    switch_ring3_monitor(false);
    register_scheduled_tasks(false);
    control_interval_task(false);
  }
  report_event(translate("Monitor policy loaded."), NOTICE);
  // Host A says what it does at its first comparison with host B, when the
  // link has had its chance; until then its status reads "starting".
  if (is_b_policy()) publish_state(/*at_comparison=*/false);
}

bool CMonitorPLCImpl::dir_displaced() {
  bool changed = false;
  const auto at = dir_identity_.displaced(&changed);
  if (changed && at) {
    std::string what;
    if (!at->by_link)
      what = translate(" lies on another file system or mount now (a mount over it, or its own taken off).");
    else if (at->link.empty())
      what = translate(" was a symbolic link when the policy started and is not one now.");
    else
      what = translate(" is a symbolic link to ") + at->link +
             translate(
                 " now, not what stood there when the policy started (the directory moved away, or a link "
                 "pointed elsewhere).");
    report_event(translate("The monitor directory is not the one this policy started with: ") + at->path +
                     what +
                     translate(" Its pages are refused to the web server and nothing is scanned or restored "
                               "there (nor the link taken away) until it is back."),
                 CRITICAL);
  } else if (changed) {
    report_event(translate("The monitor directory is the one this policy started with again: its pages are "
                           "served and restored as before."),
                 NOTICE);
  }
  return at.has_value();
}

std::string CMonitorPLCImpl::b_hosts_setting() {
  auto cfg = registry_->get_cfg();
  return cfg ? cfg->cfg_get_text("product.program.peers.b_hosts", "") : std::string();
}

namespace {
// Why the driver stand-in (vornshield, which writes marks.status into the
// log directory both share) leaves protected files or directories without
// their fanotify marks; empty: none, or no such file of a running one.
std::string marks_shortfall(const std::filesystem::path& log_dir) {
  std::ifstream in(log_dir / "marks.status");
  std::string line;
  if (!std::getline(in, line) || line.rfind("pid\t", 0) != 0) return {};
  const std::string pid = line.substr(4);
  std::error_code ec;
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
      std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).filename() != "vornshield")
    return {};
  const std::string head = "unmarked\t";
  if (!std::getline(in, line) || line.rfind(head, 0) != 0 || line.compare(head.size(), 4, "0\t0\t") == 0)
    return {};
  const auto why = line.find('\t', line.find('\t', head.size()) + 1);
  return why == std::string::npos ? std::string() : "vornshield: " + line.substr(why + 1);
}
}  // namespace

void CMonitorPLCImpl::publish_state(bool at_comparison) {
  // Host A says whether host B is reached only at its comparisons, when the
  // link has had its chance.
  const bool say_reach = at_comparison;
  auto board = registry_->get_tunables();
  if (!board) return;
  if (is_b_policy()) {
    board->note_policy_state(settings_.plc_name, true, "keeps the trusted copy for host A");
    return;
  }
  const std::string remote = settings_.b_addr + ":" + std::to_string(settings_.b_port);
  const bool linked = peer_link_ && peer_link_->net_link_is_ready();
  std::string why;
  if (settings_.b_addr.empty()) {
    why = "no host B is configured for it (b_addr)";
  } else if (!linked && !say_reach && host_b_reached_.load() == -1) {
    why = "starting: host B " + remote + " has not answered yet";
  } else if (!linked) {
    why = "host B " + remote +
          " cannot be reached: a changed file is not put back until it is (check b_addr, b_port, peers.b_hosts, "
          "that host B runs and that its peers.a_hosts names this host)";
  } else if (const std::string listed = b_hosts_setting();
             !vorn::peer_listed(listed, *peer_link_, *utility_)) {
    // Its answers are refused: nothing it sends puts a page back.
    why = "host B " + remote + " presents the certificate name \"" + peer_link_->net_link_peer_name() +
          "\", which peers.b_hosts (\"" + listed + "\") does not name: a changed file is not put back";
  } else if (settings_.dir_update_method != 3) {
    // Protecting only while host B answers for the policy, and once the HDB
    // in force is the one host B serves, not one kept from an earlier host B.
    auto hdb = get_hash_db();
    const auto answer = hdb_.b_answer();
    if (answer == CEngineHdb::BAnswer::not_yet)
      why = "starting: host B " + remote + " has not answered for this policy yet";
    else if (answer == CEngineHdb::BAnswer::none)
      why = "host B " + remote +
            " serves no HDB for this policy: no B policy there names it in match_a (vorn_svc --match-a " +
            settings_.plc_name +
            " prints the entry), host B's peers.a_hosts does not name this host, or host B has not scanned its "
            "directory yet";
    else if (!hdb || !hdb->is_loaded())
      why = "no HDB from host B yet";
    else if (!hdb_.in_step_with_b())
      why = "host B's HDB is not loaded yet: the one kept from before is in force until it is";
  }
  // Its pages are not all held while the kernel's marks fall short.
  if (why.empty()) {
    auto cfg = registry_->get_cfg();
    if (cfg) why = marks_shortfall(vorn::to_fs_path(cfg->cfg_get_log_dir()));
  }
  if (say_reach) {
    const int reached = linked ? 1 : 0;
    const int before = host_b_reached_.exchange(reached);
    if (reached == 0 && before != 0)
      report_event(translate("Host B cannot be reached: ") + why, WARNING);
    else if (reached == 1 && before == 0)
      report_event(translate("Host B reached again. Remote=") + remote, NOTICE);
  }
  board->note_policy_state(settings_.plc_name, why.empty(), why);
}

void CMonitorPLCImpl::start_rw_switch_restores() {
  start_restore_services();
  CHashDBPtr fresh;
  printvault()->create_hash_db(fresh, shared_from_this());
  set_hash_db(fresh);
  load_hdb_from_files();
  abort_if_stopping();
  // What was written while the product or the driver link was down passed unchecked.
  auto hdb = get_hash_db();
  if (is_a_policy() && hdb && plan_a_start_scan(*hdb))
    std::thread([engine = shared_from_this()] { engine->run_start_scan(); }).detach();
  control_interval_task(false);
}

bool CMonitorPLCImpl::plan_a_start_scan(CHashDB& hdb) {
  if (!settings_.rescan_when_start) return false;
  if (!hdb.is_loaded()) {
    report_event(translate("Can NOT scan monitor directory[User config(when policy start)],because of HDB is "
                           "not loaded."),
                 NOTICE);
    scan_deferred_no_hdb_ = true;
    return false;
  }
  report_event(translate("Scan monitor directory is required because of: User config(when policy start)."),
               NOTICE);
  return true;
}

void CMonitorPLCImpl::run_start_scan() {
  // A thread that starts after the stop touches nothing.
  if (need_exit_now()) return;
  try {
    // Only a walk that saw the whole directory marks it as entirely scanned.
    if (scan_or_load_hdb(settings_.dir, exit_flag_) && is_b_policy()) printvault()->save_sed_file(settings_.plc_name);
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "mpi,rst"), CRITICAL);
  }
}

void CMonitorPLCImpl::stop() {
  tasks_.stop_once([this] { stop_now(); });
}

void CMonitorPLCImpl::stop_now() {
  std::atomic_ref<std::uint8_t>(need_exit).store(1);
  exit_flag_ = true;
  if (tasks_.started()) report_event(translate("Shutting down monitor policy..."), NOTICE);
  switch_ring3_monitor(true);
  tasks_.with_scheduled([&](std::vector<std::shared_ptr<CRddPolicy>>& scheduled) {
    if (auto wheel = registry_->get_timewheel())
      for (auto& task : scheduled) wheel->remove_policy(task);
  });
  tasks_.notify_interval_task();
  release_all_restore_waiters();
  stop_timers();
  std::shared_ptr<CIoRunner> runner;
  {
    vorn::Lock timer_lock(timer_mutex_);
    runner = std::move(timer_service_);
  }
  if (runner) runner->io_runner_stop();
  if (tasks_.started()) report_event(translate("Monitor policy stopped."), NOTICE);
}

void CMonitorPLCImpl::control_interval_task(bool wake) {
  if (wake) {
    tasks_.wake_interval_task();
    return;
  }
  std::thread([engine = shared_from_this()] { engine->interval_task_loop(); }).detach();
}

bool CMonitorPLCImpl::interval_task_need_exit() {
  if (!need_exit_now()) return false;
  report_event(translate("[Thread Interval Task] policy need exit."), DEBUG);
  return true;
}

void CMonitorPLCImpl::interval_task_loop() {
  try {
    // Wakes seen so far: one that comes while a pass runs brings the next forward too.
    std::uint64_t seen_wakes = 0;
    while (!interval_task_need_exit()) {
      seen_wakes = tasks_.wait_interval(*utility_->util_clock(),
                                        std::chrono::milliseconds(settings_.interval_task_frequence), seen_wakes,
                                        [this] { return need_exit_now(); });
      if (interval_task_need_exit()) break;
      try {
        // Each pass looks where the directory lies: one back in place is said
        // so even when nothing else asked meanwhile.
        dir_displaced();
        if (is_b_policy()) {
          write_hdb_file();
        } else {
          smart_request_hdb_file();
          publish_state(/*at_comparison=*/true);
        }
      } catch (...) {
        report_event(vorn::failure_text(*utility_, "mpi,tit"), CRITICAL);
      }
    }
  } catch (...) {
    std::fputs("[mpi,tit-big] exception!\n", stdout);
  }
}
