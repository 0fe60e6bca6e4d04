// The order of the decision on one operation record, and the judgement by host
// role and policy mode.
#include "actions_on_arp.h"
#include "vorn/exc_text.h"
#include "vorn/hash_db.h"
#include "vorn/log_ids.h"
#include "vorn/web_epoch.h"

namespace {

// Records the engine makes to compare an object with its HDB (scans, fixes).
bool is_engine_check(std::uint32_t source) {
  switch (source) {
    case ARP_SRC_SIMULATE_SUB_OBJ_REMOVE:
    case ARP_SRC_SCAN_DIR_AO_OBJ:
    case ARP_SRC_SCAN_DIR_PATCH_LOST:
    case ARP_SRC_FIX_DIFFERENT:
    case ARP_SRC_FIX_RENAME:
    case ARP_SRC_TEMPLATE:
      return true;
    default:
      return false;
  }
}

// A change someone makes to a file (not one the engine reports of its scans,
// whose findings set the HDB's marks).
bool changes_a_file(const CARPPtr& record) {
  if (is_engine_check(record->get_source())) return false;
  switch (record->get_fop()) {
    case ARP_FOP_CREATE:
    case ARP_FOP_WRITE_CONTENT:
    case ARP_FOP_WRITE_ATTRIB:
    case ARP_FOP_WRITE_SECURITY_ATTRIB:
    case ARP_FOP_RENAME:
    case ARP_FOP_REMOVE:
    case ARP_FOP_PARENT_RENAME:
    case ARP_FOP_PARENT_REMOVE:
      return !record->is_read();
    default:
      return false;
  }
}

}  // namespace

ArpResult CActionsOnARP::decide_arp(const CARPPtr& record, std::uint64_t seq,
                                    std::shared_ptr<CMonitorPLC>& plc) {
  try {
    // Any change is judged only after the web servers' kept "serve"s ended.
    if (changes_a_file(record)) vorn::web_epoch_bump_of(*cfg);
    if (guard_hack_master(record)) return ArpResult::deny;
    if (guard_os_shutdown(record)) return ArpResult::pass;
    if (guard_parent_dir(record)) return ArpResult::deny;
    if (record->get_fop() == ARP_FOP_SOCKET_LISTEN)
      return guard_socket_listen(record) ? ArpResult::deny : ArpResult::pass;
    if (guard_process_monitor(record)) return ArpResult::pass;
    if (record->get_fop() == ARP_FOP_CHANGE_DRIVE_LETTER)
      return guard_drive_letter(record) ? ArpResult::deny : ArpResult::pass;

    if (is_b()) {
      log->log_notice(vorn::log_id::RECORD_B, "[" + std::to_string(seq) + "]" + record->to_text());
    } else if (log->log_wants(vorn::log_level::INFO)) {
      // Host A sees every protected open: the record's text is made only for
      // a log that keeps the line.
      log->log_info(vorn::log_id::RECORD_A, "[" + std::to_string(seq) + "]" + record->to_text());
    }

    plc = policy->policy_find_plc_for_arp(record);
    if (!plc) {
      write_policy_record_line(record, translate("Policy not found!"), 6);
      return ArpResult::pass;
    }
    // Restores and sync writes of the product itself.
    if (is_own_process(record)) return ArpResult::pass;
    // The directory a restore's files wait in is the product's alone: no
    // other process opens anything there, nor moves anything in or out.
    if (record->get_pos() == ARP_POS_PRE &&
        (plc->in_partial_dir(record->get_obj_path_w()) || plc->in_partial_dir(record->get_obj_path_new_w()))) {
      if (std::string suffix; refusal_due(record, "tamper", true, suffix))
        log->log_error(vorn::log_id::DEEDHAND,
                       translate("Intercept tamper attempt! [Append Info]=") + record->to_text() + suffix);
      return ArpResult::deny;
    }
    if (skip_ntfs_stream(record)) return ArpResult::pass;
    // Timing-Sync: a live operation on an object the HDB knows passes; the
    // policy's scans check it afterwards. A change the driver could only see
    // once done is checked at once instead, as the ring-3 monitor's are.
    // Host B's tree is the trusted copy: a change it is told of afterwards
    // goes into its HDB, above all one of an object the HDB knows (an edit,
    // a removal, an editor's rename onto the page), or host A never gets it.
    const bool b_change_done = plc->is_b_policy() && record->get_pos() != ARP_POS_PRE;
    if (!b_change_done && plc->is_obj_in_hdb(record)) {
      const bool seen_afterwards =
          !is_b() && record->get_pos() == ARP_POS_POST && !record->is_read() && !utility->util_is_windows();
      if (!is_b() && note_change_under_way(plc, record)) return ArpResult::deny;
      if (seen_afterwards) return check_later(plc, record, true);
      // A read-only open the driver holds, passed for the file's place in
      // the HDB alone: it holds for as long as the file, the HDB and the
      // rules do not change (each of them drops the driver's kept verdict).
      if (!is_b() && record->is_read() && record->get_source() == ARP_SRC_KERNEL_DRIVER &&
          record->get_pos() == ARP_POS_POST && !record->get_is_dir()) {
        record->set_verdict_keepable(true);
        // A write-intent open of it passes here too, and is checked once done.
        record->set_every_open_passes(true);
      }
      return ArpResult::pass;
    }
    count_result(plc, CounterKind::record, false);
    if (is_self_protect_policy(plc) && !self_protect_applies(record)) return ArpResult::pass;
    if (plc->check_lock_dir_control(record)) return ArpResult::pass;
    if (judge_rename(record, plc)) return ArpResult::deny;
    std::uint8_t verdict = 0;
    const auto decision = judge_arp_impl(plc, record, &verdict, false);
    if (decision.is_refused())
      log->log_critical(vorn::log_id::KERNBRIDGE, vorn::std_failure_text("deedhand,aoda", decision.refusal));
    return decision.result;
  } catch (...) {
    log->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("deedhand,aoda"));
    return ArpResult::deny;
  }
}

ArpDecision CActionsOnARP::judge_arp_impl(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                                          std::uint8_t* verdict, bool from_outside) {
  plc->check_anti_virus(record);
  const auto pos = record->get_pos();
  if (is_b()) {
    if (!plc->on_b_obj_changed(record, true)) {
      *verdict = 1;
      return ArpResult::allow;
    }
    if (record->is_read()) return ArpResult::pass;
    // Host B is told of changes afterwards only.
    if (pos == ARP_POS_PRE) return ArpDecision::refused("[aoa,jk] Can NOT trigger here!");
    if (pos == ARP_POS_POST || pos == ARP_POS_RING3) queue_change_for_a(plc, record, from_outside);
    return ArpResult::pass;
  }

  if (plc->check_obj(record)) {
    plc->submit_to_smart_sync(record);
    *verdict = 1;
    return ArpResult::allow;
  }
  const auto fop = record->get_fop();
  // Off Windows the driver also tells host A of what its backend could only
  // see afterwards (renames, deletions, creates, attribute changes): such an
  // operation cannot be refused, only put right.
  const bool seen_afterwards = pos == ARP_POS_POST && !record->is_read() && !utility->util_is_windows();
  if (pos == ARP_POS_POST && fop != ARP_FOP_CREATE && fop != ARP_FOP_OPEN_NOT_FOUND && fop != ARP_FOP_READ &&
      fop != ARP_FOP_REMOVE) {
    if (!seen_afterwards) return ArpDecision::refused("[aoa,jk-2] Bad logic,can NOT trigger here!");
    // The other modes check such changes as they check the ring-3 monitor's.
    if (!plc->is_rw_switch_mode()) return check_later(plc, record, true);
  }
  if (plc->is_rw_switch_mode()) {
    if (pos == ARP_POS_RING3) {
      // Off Windows the policy keeps host B's HDB, and its scans compare each
      // object with it: a check, not an operation, unless writing is open.
      if (is_engine_check(record->get_source()))
        return plc->rw_allow_write(false, false) ? ArpResult::pass : ask_policy_action(plc, record, false);
      // No ring-3 monitor runs for such a policy; a read asked in user mode
      // (the web server's) follows the read switch below.
      if (record->get_source() == ARP_SRC_DIR_MONITOR || !record->is_read())
        return ArpDecision::refused("[Bad logic]RW-Switch do NOT support ring3 monitor data!");
    }
    if (record->is_read()) {
      if (plc->rw_allow_read(false, false)) {
        // Reads allowed as a whole pass whatever process, time or session
        // opens the page: the driver may keep the verdict while the file,
        // the policy and the rules stand (each change drops it). Write-intent
        // opens are still asked.
        if (record->get_source() == ARP_SRC_KERNEL_DRIVER && record->get_pos() == ARP_POS_POST &&
            !record->get_is_dir())
          record->set_verdict_keepable(true);
        return ArpResult::pass;
      }
      if (std::string suffix; refusal_due(record, "read", true, suffix))
        log->log_error(
            vorn::log_id::DEEDHAND_JUDGE,
            translate("Intercept illegal read attempt! [Append Info]=") + record->to_text() + suffix);
      return ArpResult::deny;
    }
    if (plc->rw_allow_write(false, false)) return ArpResult::pass;
    const auto result = intercept_tamper(plc, record);
    // The engine compares the object with the HDB and posts the restore task
    // that fits (lost, renamed, added, attributes); the denial is counted once.
    if (seen_afterwards) check_later(plc, record, false);
    return result;
  }
  if (record->is_read()) return ask_policy_action(plc, record, false);
  return intercept_tamper(plc, record);
}

// From the write-intent open let through until the file is found intact
// again, the file is refused to readers (the web server's question and its
// open): the change cannot be seen before it is done, and a page half
// written is a tampered page. True: refuse this read.
bool CActionsOnARP::note_change_under_way(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record) {
  if (record->get_is_dir()) return false;
  auto hdb = plc->get_hash_db();
  if (!hdb) return false;
  const auto pos = record->get_pos();
  const auto fop = record->get_fop();
  if (record->is_read()) return pos == ARP_POS_PRE && hdb->changing_mark(false, record->get_obj_path_w(), 0);
  int change;
  if (pos == ARP_POS_PRE && fop == ARP_FOP_CREATE) {
    change = 1;
  } else if (pos == ARP_POS_PRE && fop == ARP_FOP_WRITE_CONTENT) {
    change = 0;
  } else if (pos == ARP_POS_POST && fop == ARP_FOP_WRITE_CONTENT) {
    change = -1;
  } else {
    return false;
  }
  hdb->changing_mark(true, record->get_obj_path_w(), change);
  return false;
}

ArpResult CActionsOnARP::check_later(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                                     bool count) {
  std::weak_ptr<CActionsOnARP> weak = shared_from_this();
  auto task_plc = plc;
  auto task_record = record;
  ring3_pool()->submit(std::make_shared<std::function<void()>>([weak, task_plc, task_record, count] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->ask_policy_action(task_plc, task_record, count);
    } catch (...) {
      self->log->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("deedhand,aoda,r3"));
    }
  }));
  return ArpResult::deferred;
}

ArpResult CActionsOnARP::intercept_tamper(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record) {
  if (record->get_pos() == ARP_POS_RING3) return check_later(plc, record, true);
  // A process may repeat a refused write at will: a line a minute for it and
  // the object, the next one counting those left out.
  if (std::string suffix; refusal_due(record, "tamper", true, suffix))
    log->log_error(vorn::log_id::DEEDHAND,
                   translate("Intercept tamper attempt! [Append Info]=") + record->to_text() + suffix);
  return ArpResult::deny;
}

ArpResult CActionsOnARP::ask_policy_action(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                                           bool count) {
  ArpResult result;
  try {
    result = arp_result_from_wire(plc->get_action_on_illegal_obj(record));
  } catch (...) {
    result = ArpResult::deny;
    write_policy_record_line(record, vorn::current_exception_text("aoa,jk,tcf-2"), 2);
  }
  if (count && result == ArpResult::deny) count_result(plc, CounterKind::denied, true);
  return result;
}

void CActionsOnARP::queue_change_for_a(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                                       bool from_outside) {
  try {
    if (plc->is_smart_sync_mode()) {
      plc->put_need_sync_items(record);
    } else {
      plc->update_tree(record, from_outside);
    }
  } catch (...) {
    write_policy_record_line(record, vorn::current_exception_text("aoa,jk,tcf-1"), 2);
  }
}
