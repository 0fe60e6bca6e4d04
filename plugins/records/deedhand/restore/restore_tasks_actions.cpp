// One attempt of a restore task: the action its reason code asks for.
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "restore_tasks.h"
#include "vorn/deedbook.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"

CObjWriter CRestoreTasks::writer_of(CARP& record) {
  CObjWriter writer;
  auto& context = record.get_context();
  // A record the product made itself (a scan's finding) names the product, not the writer.
  if (!context || context->context_get_pid() == 0 ||
      context->context_get_pid() == utility_->util_current_pid())
    return writer;
  writer.pid = context->context_get_pid();
  writer.program = utility_->util_wide_to_utf8(record.get_src_process_w());
  writer.user = context->context_get_process_user();
  if (writer.user.empty()) writer.user = context->context_get_thread_user();
  return writer;
}

CAttempt CRestoreTasks::run_restore_task(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  if (!policy) throw std::runtime_error("Canceled.Policy invalid now-5");
  // Another directory at the policy's path: nothing is put into it (nor
  // taken out); the attempt fails and is tried again.
  if (policy->dir_displaced())
    throw std::runtime_error(translate("The monitor directory is not the one the policy started with."));
  const std::wstring& path = task->record->get_obj_path_w();
  const std::wstring& new_path = task->record->get_obj_path_new_w();
  auto& file_record = task->file_record;
  // Before the tampered file is moved out of its place.
  if (takes_page_out(task->reason)) note_page_owner(task);
  // What stands in the page's place goes first, as the engine keeps its evidence.
  auto make_way = [&](bool is_dir, bool keep_tampered) {
    auto way = engine_of(task)->make_way(path, is_dir, keep_tampered, writer_of(*task->record));
    if (way.moved) count(policy, CounterKind::moved_to_evidence);
    return way;
  };
  auto remove_illegal = [&](bool is_dir) { return make_way(is_dir, false).ok; };

  // Another task may have put the good content back since this one was
  // posted: a retry then must not move the good page into evidence.
  auto already_good = [&] { return holds_content(path, task->record->get_correct_hash()); };

  auto put_back = [&]() -> CAttempt {
    CAttempt attempt;
    try {
      attempt = restore_from_hdb(task);
    } catch (const std::exception& e) {
      take_out_kept(task);
      say_page_missing(task, e.what());
      throw;
    }
    // A wait handed off is no loss yet: the answer ends it.
    if (attempt.ok || attempt.handed_off) return attempt;
    if (!task->gave_way) take_out_kept(task);
    say_page_missing(task, "host B did not send it");
    return attempt;
  };

  switch (task->reason) {
    case FONCR_NO_PROBLEM:
      throw std::runtime_error("[deedhand,rk]bad logic-1.");
    case FONCR_ILLEGAL_ADD_FILE:
      return remove_illegal(false);
    case FONCR_ILLEGAL_ADD_DIR:
      return remove_illegal(true);
    case FONCR_ILLEGAL_TAMPERED:
      if (already_good()) {
        // The check that found it wrong marked it; a marked file is refused
        // to readers (the web server) until the mark goes.
        if (auto hdb = policy->get_hash_db()) hdb->found_wrong_mark(true, path, false);
        write_ok_line(task);
        return true;
      }
      {
        // The tampered page stays, refused to the web server by its mark,
        // until its good copy is renamed over it: never a moment without a
        // page. It goes to evidence as a link (a copy where the evidence
        // directory is on another file system); where it cannot, it is
        // moved out as before.
        auto way = make_way(false, true);
        task->kept_in_place = way.kept_in_place;
        task->evidence_record = std::move(way.evidence_record);
      }
      {
        // The put-back goes first; the evidence's row and line follow it
        // (written by the request to host B already, where it is asked).
        struct Recorded {
          CRestoreTasks& tasks;
          const CTaskPtr& task;
          ~Recorded() { tasks.write_evidence_record(task); }
        } recorded{*this, task};
        return put_back();
      }
    case FONCR_TAMPER_FILE_SYMLINK:
    case FONCR_ILLEGAL_EXIST_FILE_SYMLINK:
    case FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK:
      remove_illegal(false);
      return put_back();
    case FONCR_FILE_LOST:
      return restore_from_hdb(task);
    case FONCR_DIR_LOST:
      return restore_dir(task, policy, file_record, path);
    case FONCR_FILE_ILLEGAL_RENAME:
    case FONCR_DIR_ILLEGAL_RENAME: {
      auto errors = utility_->util_move_path_texts(new_path, path, false);
      for (auto& e : errors) write_task_line(task, e, 2);
      if (!errors.empty() && task->reason == FONCR_FILE_ILLEGAL_RENAME) {
        utility_->util_remove_all(new_path);
        return restore_from_hdb(task);
      }
      // Back in place: the check that found it lost marked it, and a marked
      // object is never checked again.
      auto hdb = policy->get_hash_db();
      if (hdb) hdb->found_wrong_mark(true, path, false);
      // Renamed over another page the HDB knows: that page went with the
      // rename and is missing now; put back at once, as a removal is.
      if (hdb && task->reason == FONCR_FILE_ILLEGAL_RENAME && !new_path.empty() &&
          hdb->has_obj_of_kind(new_path, false) && !utility_->util_path_exists(new_path, 1)) {
        if (auto deedbook = registry_->get_deedbook()) {
          auto lost = deedbook->new_arp(true);
          lost->set_source(ARP_SRC_FIX_RENAME);
          lost->set_pos(3);
          lost->set_obj_path_dir(new_path, 0);
          lost->set_sfop(ARP_OP_TPL_REMOVE);
          post_task(policy, lost, FONCR_FILE_LOST, nullptr, nullptr);
        }
      }
      return true;
    }
    case FONCR_TAMPER_ATTRIBUTE:
    case FONCR_TAMPER_CREATE_TIME:
    case FONCR_TAMPER_MODIFY_TIME:
    case FONCR_TAMPER_SECURITY:
      restore_obj_attributes(policy, file_record, path, true);
      write_ok_line(task);
      return true;
    case FONCR_TAMPER_DIR_SYMLINK:
    case FONCR_ILLEGAL_EXIST_DIR_SYMLINK:
    case FONCR_ILLEGAL_NOT_EXIST_DIR_SYMLINK: {
      bool answer = remove_illegal(true);
      restore_dir(task, policy, file_record, path);
      return answer;
    }
    case FONCR_SYNC_UPDATE_FILE:
      count(policy, CounterKind::updated_file);
      return restore_from_hdb(task);
    case FONCR_SYNC_CREATE_FILE:
      count(policy, CounterKind::created_file);
      return restore_from_hdb(task);
    case FONCR_SYNC_CREATE_DIR:
      count(policy, CounterKind::created_dir);
      if (utility_->util_path_exists(path, 1) && !utility_->util_is_directory(path) &&
          !utility_->util_remove_all(path)) {
        write_task_line(task, translate("Remove object failed!"), 2);
        return false;
      }
      return restore_dir(task, policy, file_record, path);
    case FONCR_SYNC_REMOVE_FILE:
    case FONCR_SYNC_REMOVE_DIR:
      // A removal that left the object in place fails the attempt, so that it is tried again.
      if (!utility_->util_remove_all(path)) {
        write_task_line(task, translate("Remove object failed!"), 2);
        return false;
      }
      count(policy,
            task->reason == FONCR_SYNC_REMOVE_FILE ? CounterKind::removed_file : CounterKind::removed_dir);
      write_ok_line(task);
      return true;
    case FONCR_SYNC_FILE_ATTRIBUTE:
    case FONCR_SYNC_FILE_CREATE_TIME:
    case FONCR_SYNC_FILE_MODIFY_TIME:
    case FONCR_SYNC_FILE_SECURITY:
      restore_obj_attributes(policy, file_record, path, true);
      count(policy, CounterKind::updated_file);
      write_ok_line(task);
      return true;
    case FONCR_SYNC_FILE_RENAME:
    case FONCR_SYNC_DIR_RENAME:
      utility_->util_move_path_texts(path, new_path, true);
      write_ok_line(task);
      return true;
    case FONCR_UNSET:
      throw std::runtime_error("[deedhand,rk]bad logic-2.");
    default:
      throw std::runtime_error("[deedhand,rk]bad logic-3.");
  }
}

void CRestoreTasks::write_evidence_record(const CTaskPtr& task) {
  auto record = std::exchange(task->evidence_record, nullptr);
  if (!record) return;
  try {
    record();
  } catch (...) {
    write_task_line(task, vorn::failure_text(*utility_, "deedhand,wer"), 2);
  }
}

void CRestoreTasks::take_out_kept(const CTaskPtr& task) {
  if (!task->kept_in_place.exchange(false)) return;
  const std::wstring& path = task->record->get_obj_path_w();
  if (holds_content(path, task->record->get_correct_hash())) return;
  if (!utility_->util_remove_all(path)) write_task_line(task, translate("Remove object failed!"), 2);
}

bool CRestoreTasks::takes_page_out(std::uint32_t reason) {
  return reason == FONCR_ILLEGAL_TAMPERED || reason == FONCR_TAMPER_FILE_SYMLINK ||
         reason == FONCR_ILLEGAL_EXIST_FILE_SYMLINK || reason == FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK;
}

void CRestoreTasks::say_page_missing(const CTaskPtr& task, const std::string& why) {
  auto log = registry_->get_log();
  const std::wstring& path = task->record->get_obj_path_w();
  if (!log || task->gave_way || utility_->util_path_exists(path, 1)) return;
  if (!lapse_line_due(task, LapseKind::missing)) return;
  log->log_critical(
      vorn::log_id::POLICY_RESTORE,
      translate("[Restore]A page is missing from the site: it was taken out and host B could not "
                "give it back (") +
          why + "). Path=" + utility_->util_wide_to_utf8(path) +
          translate(". It comes back once host B answers (the policy's b_addr and b_port, "
                    "peers.b_hosts, host B running): at the next retry or rescan, or at once "
                    "with a restart of the service. The changed copy is in the evidence "
                    "directory."));
}

bool CRestoreTasks::holds_content(const std::wstring& path, const std::string& hash, Look* looked) {
  // One look: no link, no directory, nothing there (as each page of a wiped tree is first).
  struct stat st {};
  if (hash.empty()) return false;
  const bool there = ::lstat(vorn::to_utf8(path).c_str(), &st) == 0;
  if (looked) *looked = there || errno != ENOENT ? Look::there : Look::absent;
  if (!there || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return false;
  auto crypto = registry_->get_crypto();
  auto tunables = registry_->get_tunables();
  if (!crypto || !tunables) return false;
  try {
    return utility_->util_iequals(crypto->crypto_hash_file(path, tunables->get_hash_algorithm()), hash);
  } catch (const std::exception&) {
    return false;
  }
}

bool CRestoreTasks::restore_dir(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                                const CFileObjInfoPtr& file_record, const std::wstring& path) {
  if (!restore_symlink(task)) {
    if (utility_->util_path_exists(path, 1) && utility_->util_is_symlink(path))
      utility_->util_remove_all(path);
    if (!utility_->util_create_dirs(path)) {
      // No directory stands there: the attempt fails and is tried again.
      write_task_line(task, translate("Create directory failed!"), 2);
      return false;
    }
  }
  restore_obj_attributes(policy, file_record, path, true);
  write_ok_line(task);
  return true;
}
