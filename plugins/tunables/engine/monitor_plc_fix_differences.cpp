// Host A: bringing the directory in line with a newly loaded HDB, and the
// first-load scan of a policy whose start-up scan waited for an HDB.
#include <stdexcept>
#include <thread>

#include "monitor_plc_impl.h"
#include "vorn/fix_progress.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;

// Host A's step after a new HDB has been loaded: it compares the new HDB with the old one and
// posts a fix task for each differing object through fix_difference_list. The new HDB becomes the
// current one in the branch that compares, and a first-load scan that was put off is started at
// the end.
void CMonitorPLCImpl::find_and_fix_differences(const CHashDBPtr& new_hdb, const CHashDBPtr& old_hdb) {
  check_ab_flag(false);
  if (!settings_.rescan_when_start) {
    report_event(translate("[Passive Mode]Skip finding different."), NOTICE);
    return;
  }
  auto vault = printvault();
  if (vault->read_dff_file(settings_.plc_name)) {
    if (!old_hdb) throw std::runtime_error("[mpi,cafd]Bad logic!");
    // A stored dff mark together with an old HDB that was not loaded ends the method here; a
    // missing old HDB is an error in that case.
    if (!old_hdb->is_loaded()) {
      report_event(translate("No need to find different."), DEBUG);
      return;
    }
  }
  abort_if_stopping();
  if (!old_hdb || !old_hdb->is_loaded()) {
    report_event(translate("Old HDB is empty and skip finding different."), NOTICE);
  } else {
    report_event(translate("Finding different..."), DEBUG);
    auto changed = std::make_shared<CHashObjList>();
    auto added = std::make_shared<CHashObjList>();
    auto removed = std::make_shared<CHashObjList>();
    new_hdb->diff_with_old_hdb(old_hdb, changed, added, removed);
    // Switched before the first task is posted; the tasks take their hashes from context.new_hdb,
    // so both name the same HDB.
    set_hash_db(new_hdb);
    report_event(translate("Fixing different..."), DEBUG);
    FixContext context;
    context.engine = shared_from_this();
    context.new_hdb = new_hdb;
    // Starts at the sum of the three lists and loses one for each object that is excepted or
    // cannot be posted. With 3 changed, 2 added and 1 removed it starts at 6; one exception leaves
    // 5 tasks to expect.
    auto open =
        std::make_shared<std::atomic<std::uint64_t>>(changed->size() + added->size() + removed->size());
    auto second = std::make_shared<std::atomic<std::uint64_t>>(0);
    context.fix_progress = std::make_shared<fix_progress>();
    context.fix_progress->expected = open;
    context.fix_progress->finished = second;
    fix_difference_list(context, changed, 0);
    fix_difference_list(context, added, 1);
    fix_difference_list(context, removed, 2);
    // Reached once all three passes have returned; an exception out of one of them leaves the mark
    // unsaved.
    vault->save_dff_file(settings_.plc_name);
    report_event(translate("Different fixed."), DEBUG);
  }
  // The exchange stands last in the condition below, so the flag is cleared just when the scan is
  // really started.
  if (scan_deferred_no_hdb_.load()) {
    if (!old_hdb) throw std::runtime_error("[mpi,cafd]Bad logic-2!");
    // One first-load scan, whichever load gets here first.
    if (!old_hdb->is_loaded() && settings_.rescan_when_start && scan_deferred_no_hdb_.exchange(false))
      std::thread([engine = shared_from_this()] { engine->first_load_scan(); }).detach();
  }
}

void CMonitorPLCImpl::fix_difference_list(FixContext& context, const CHashObjListPtr& list,
                                          std::uint32_t kind) {
  if (!list) return;
  static const char* const kHeads[] = {
      "Fixing different:[need update obj][counter]=", "Fixing different:[need add obj][counter]=",
      "Fixing different:[need del obj][counter]="};
  if (kind < 3) report_event(translate(kHeads[kind]) + std::to_string(list->size()), NOTICE);
  // A reference into the shared progress, so each decrement below is seen by whoever holds
  // context.fix_progress.
  auto& open = *context.fix_progress->expected;
  auto log = registry_->get_log();
  auto hand = deedhand();
  for (auto& [is_dir, relative] : *list) {
    abort_if_stopping();
    const std::wstring path = utility_->util_join_path(settings_.dir, relative);
    const std::string path_text = utility_->util_wide_to_utf8(path);
    if (kind > 2) {
      report_event("[mpi,cafd]Bad logic! [obj]=" + path_text, CRITICAL);
      continue;
    }
    auto record = make_template_arp(path, is_dir);
    record->set_source(ARP_SRC_FIX_DIFFERENT);
    if (check_obj(record)) {
      --open;
      std::wstring shown;
      report_event(
          translate("Skip one exception: ") + utility_->util_wide_to_utf8(utility_->util_pattern_path_form(shown, path)),
          NOTICE);
      continue;
    }
    try {
      std::uint32_t reason;
      if (kind == 2) {
        reason = is_dir ? FONCR_SYNC_REMOVE_DIR : FONCR_SYNC_REMOVE_FILE;
      } else {
        // A directory has no hash to restore, and a removal needs none, so just files to be
        // updated or created carry the hash of the new HDB.
        if (!is_dir) {
          std::string hash;
          record->set_correct_hash(context.new_hdb->get_obj_hash(hash, path));
        }
        // The directory test comes first: a directory gets the create reason for kind 0 as well as
        // kind 1, while a file gets update for 0 and create for 1.
        reason = is_dir ? FONCR_SYNC_CREATE_DIR : kind == 0 ? FONCR_SYNC_UPDATE_FILE : FONCR_SYNC_CREATE_FILE;
      }
      hand->post_task(shared_from_this(), record, reason, context.fix_progress, nullptr);
    } catch (...) {
      // No task will report this object as finished, so it leaves the expected count; the loop
      // goes on with the next object.
      --open;
      const std::string text = vorn::failure_text(*utility_, kind == 2 ? "mpi,cafd" : "mpi,cafd-1");
      if (log)
        log->log_critical(vorn::log_id::POLICY_A,
                          kind == 2 ? text + translate(" [obj]=") + path_text
                                    : text + translate(" [more info]=") + record->to_text());
    }
  }
}

void CMonitorPLCImpl::first_load_scan() {
  // The gate is not taken yet: the wait below may last 60 x 500 ms = 30 seconds plus the load
  // attempts, and it is locked just for the scan itself.
  auto lock = hdb_.load_gate().deferred();
  try {
    check_ab_flag(false);
    bool loaded = false;
    for (int attempt = 0; attempt < 60 && !loaded; ++attempt) {
      utility_->util_clock()->sleep_for(std::chrono::milliseconds(500));
      // A failed load is expected while the HDB is not there yet; it costs one attempt, and the
      // time-out below reports the failure.
      try {
        ensure_hdb_loaded();
        loaded = true;
      } catch (const std::exception&) {
      }
    }
    if (!loaded) throw std::runtime_error(translate("Time-out! We want to scan dir when first load HDB."));
    report_event(translate("Scan directory is required because of: HDB is loaded the first time."), NOTICE);
    lock.lock();
    scan_dir(settings_.dir, &exit_flag_, true);
    report_event(translate("Scan directory finished."), NOTICE);
  } catch (...) {
    // The method runs on a detached thread, where an escaping exception would end the process.
    report_event(vorn::failure_text(*utility_, "mpi,tsdwflh"), CRITICAL);
  }
}
