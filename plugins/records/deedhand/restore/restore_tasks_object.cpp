// Restoring one object as the policy's HDB records it: nothing to bring (an
// empty file, a link), a file of this machine with the same hash, or the good
// copy asked of host B; then its attributes and times. A copy is written
// beside and renamed over the object, as host B's arrives: the page is
// never missing nor half written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "restore_tasks.h"
#include "vorn/log_ids.h"
#include "vorn/partial_dir.h"
#include "vorn/printvault.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/write_all.h"
#include "vorn/wrrf.h"

CAttempt CRestoreTasks::restore_from_hdb(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  if (!policy) throw std::runtime_error("Canceled.Policy invalid now-4");
  auto hdb = policy->get_hash_db();
  if (!hdb && !task->file_record) throw std::runtime_error("[aoa,rf] HDB NOT init!");
  const std::wstring& path = task->record->get_obj_path_w();
  Look looked = Look::none;
  if (hdb) {
    if (!hdb->has_obj_of_kind(path, task->record->get_is_dir() != 0)) {
      task->cancel = 1;
      write_task_line(task, translate("File NOT in HDB now,restore abort!"), 2);
      return false;
    }
    // A wiped tree is reported file by file and again below each lost
    // directory: a file another task has put back meanwhile (with its
    // attributes, its marks ended and its reads kept) needs nothing more,
    // neither a mark nor the driver told to drop what it keeps of it.
    // Put back by a request sent after this task was made, it is not even
    // read again.
    if (task->reason == FONCR_FILE_LOST && !task->record->get_is_dir()) {
      settle_correct_hash(task, task->file_record, hdb, path);
      const std::string& hash = task->record->get_correct_hash();
      if (placed_since(path, hash, task->made) || holds_content(path, hash, &looked)) {
        write_task_line(task, translate("File already restored."), 4);
        return true;
      }
    }
    hdb->restoring_mark(true, path, true);
  }
  // Nothing stood there a moment ago (a wiped page): no owner to note.
  if (looked != Look::absent) note_page_owner(task);
  const CAttempt attempt =
      restore_file(task, policy, task->file_record, hdb, path, policy->get_dir(), looked != Look::none);
  if (!attempt) return attempt;
  give_back_owner(task);
  note_placed(task);
  restore_obj_attributes(policy, task->file_record, path, false);
  end_restore_marks(policy, task);
  return true;
}

void CRestoreTasks::end_restore_marks(const std::shared_ptr<CMonitorPLC>& policy, const CTaskPtr& task) {
  auto hdb = policy->get_hash_db();
  if (!hdb) return;
  const std::wstring& path = task->record->get_obj_path_w();
  hdb->restoring_mark(true, path, false);
  // A change made while the restore ran (a writer let through, a truncate
  // by path) keeps the file marked as being changed (refused to the web
  // server), and its own check was passed over during the restore: looked
  // at again now, the file is found intact (which ends the mark) or is
  // restored anew.
  if (hdb->changing_mark(false, path, 0)) {
    try {
      engine_of(task)->judge_again(task->record);
    } catch (...) {
      write_task_line(task, vorn::failure_text(*utility_, "deedhand,rfh"), 2);
    }
  } else {
    keep_restored_reads(policy, task);
  }
}

void CRestoreTasks::note_page_owner(const CTaskPtr& task) {
  struct stat st {};
  if (task->page_owner || ::lstat(vorn::to_fs_path(task->record->get_obj_path_w()).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  task->page_owner = CTask::Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

void CRestoreTasks::give_back_owner(const CTaskPtr& task) {
  const auto& owner = task->page_owner;
  if (!owner) return;
  const auto path = vorn::to_fs_path(task->record->get_obj_path_w());
  // Through one descriptor of the regular file put back, never through a link put there.
  vorn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  bool ok = true;
  if (st.st_uid != owner->uid || st.st_gid != owner->gid) ok = ::fchown(fd.get(), owner->uid, owner->gid) == 0;
  if (ok && ((st.st_mode & 07777) != owner->mode || st.st_uid != owner->uid || st.st_gid != owner->gid))
    ok = ::fchmod(fd.get(), owner->mode) == 0;
  if (!ok)
    write_task_line(task,
                    translate("The page put back could not be given its owner and mode again: ") +
                        std::strerror(errno),
                    2);
}

void CRestoreTasks::keep_restored_reads(const std::shared_ptr<CMonitorPLC>& policy, const CTaskPtr& task) {
  // A page put back is read at once by the site's readers, and the driver
  // keeps no verdict of a file changed within seconds: each first open would
  // wait for host A, which passes it for its place in the HDB alone. The
  // driver keeps it now instead, for a regular file that bears no mark: the
  // verdict host A would give, which does not rest on the content (the
  // driver drops it at the file's next write-intent open, and a file put in
  // its place is another file). Not read again for it: each open and read of
  // a wiped site's pages would wait for the driver once more.
  const std::wstring& path = task->record->get_obj_path_w();
  auto hdb = policy->get_hash_db();
  if (task->record->get_correct_hash().empty() || !hdb || policy->is_b_policy() || task->record->get_is_dir())
    return;
  if (hdb->changing_mark(false, path, 0) || hdb->restoring_mark(false, path, false) ||
      hdb->found_wrong_mark(false, path, false))
    return;
  struct stat st {};
  if (::lstat(vorn::to_fs_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  read_keeper_.add(path);
}

void CRestoreTasks::settle_correct_hash(const CTaskPtr& task, const CFileObjInfoPtr& file_record,
                                       const CHashDBPtr& hdb, const std::wstring& path) {
  // A change host B reported names the good content by its record's hash.
  if (task->record->get_correct_hash().empty() && file_record && !file_record->get_file_hash().empty())
    task->record->set_correct_hash(file_record->get_file_hash());
  // A lost object found by a scan comes without a hash: the HDB names the good content.
  if (task->record->get_correct_hash().empty() && !file_record && hdb) {
    std::string recorded;
    task->record->set_correct_hash(hdb->get_obj_hash(recorded, path));
  }
}

CAttempt CRestoreTasks::restore_file(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                                     const CFileObjInfoPtr& file_record, const CHashDBPtr& hdb,
                                     const std::wstring& path, const std::wstring& policy_dir,
                                     bool looked) {
  const std::uint64_t size = file_record ? file_record->get_size() : (hdb ? hdb->get_obj_size(path) : 0);
  if (size == 0) {
    if (restore_symlink(task)) return true;
    utility_->util_write_empty_file(path);
    write_task_line(task, translate("Empty file restored."), 4);
    return true;
  }
  settle_correct_hash(task, file_record, hdb, path);
  const std::string& correct = task->record->get_correct_hash();
  // A wiped tree is reported file by file and again below each lost
  // directory: a file another task has put back meanwhile needs no request
  // (looked for just now by the caller, when it did).
  if (task->reason == FONCR_FILE_LOST && !looked && holds_content(path, correct)) {
    write_task_line(task, translate("File already restored."), 4);
    return true;
  }
  if (!correct.empty()) {
    std::wstring same;
    try {
      auto vault = registry_->get_printvault();
      if (vault) vault->find_file_by_hash(same, correct, 1);
      std::error_code ec;
      const auto same_path = vorn::to_fs_path(same);
      const bool usable = !same.empty() && std::filesystem::exists(std::filesystem::status(same_path, ec)) &&
                          !ec && !cfg_->cfg_is_same_path(same, path);
      if (usable) {
        if (!utility_->util_has_free_space(path, size)) {
          write_task_line(task,
                          translate("[Try copy from local failed] No enough space! Free space=") +
                              std::to_string(utility_->util_free_space(path)) + ",wanted size=" +
                              std::to_string(size) + "[Same Hash File]=" + utility_->util_wide_to_utf8(same),
                          2);
          return false;
        }
        if (std::filesystem::file_size(same_path, ec) != 0 && !ec) {
          // A link, FIFO or device put in the file's place is replaced,
          // never written through (opening a FIFO to write would wait for ever).
          const auto kind = std::filesystem::symlink_status(vorn::to_fs_path(path), ec).type();
          if (!ec && kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::not_found)
            utility_->util_remove_all(path);
          if (!place_copy(same, path, policy_dir, task->page_owner))
            utility_->util_copy_path(same, path, true, 0);
          auto crypto = registry_->get_crypto();
          auto tunables = registry_->get_tunables();
          if (!crypto || !tunables) throw std::runtime_error("bad crypto init!");
          const std::string hash = crypto->crypto_hash_file(path, tunables->get_hash_algorithm());
          if (utility_->util_iequals(hash, correct)) {
            write_task_line(task,
                            translate("File restored(copy from local),same hash file=") +
                                utility_->util_wide_to_utf8(same),
                            4);
            return true;
          }
          // The copy changed under us: leave nothing wrong behind and ask host B.
          utility_->util_write_empty_file(path);
        }
      }
    } catch (...) {
      write_task_line(task,
                      vorn::failure_text(*utility_, "dcaodarpi,rf") +
                          translate("[Try copy from local failed] [Same Hash File]=") +
                          utility_->util_wide_to_utf8(same),
                      2);
    }
  }
  return restore_from_b(task, policy, size, path, policy_dir);
}

bool CRestoreTasks::place_copy(const std::wstring& from, const std::wstring& path,
                               const std::wstring& policy_dir, const std::optional<CTask::Owner>& owner) {
  namespace fs = std::filesystem;
  // The policy's partial-files directory is root's and never checked; on the
  // site's file system, so that the rename replaces the file in one step.
  const fs::path dir = vorn::to_fs_path(policy_dir) / vorn::kPartialDirName;
  struct stat st {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  vorn::UniqueFd in(::open(vorn::to_fs_path(from).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string temp = (dir / ".restore-XXXXXX").string();
  vorn::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  // The owner first: a change of owner clears the set-id bits that the mode then sets again.
  bool ok = !owner || ::fchown(out.get(), owner->uid, owner->gid) == 0;
  if (ok) ok = ::fchmod(out.get(), (owner ? owner->mode : st.st_mode) & 07777) == 0;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in.get(), buf, sizeof buf)) != 0;)
    ok = n > 0 ? vorn::write_all(out.get(), buf, static_cast<std::size_t>(n)) : errno == EINTR;
  out = vorn::UniqueFd();
  if (ok) ok = ::rename(temp.c_str(), vorn::to_fs_path(path).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

CAttempt CRestoreTasks::restore_from_b(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                                       std::uint64_t size, const std::wstring& path,
                                       const std::wstring& policy_dir) {
  // Host B sends only the content with the hash asked for: without one there is nothing to ask.
  if (task->record->get_correct_hash().empty()) {
    task->cancel = 1;
    write_task_line(task, translate("Correct hash unknown, restore from B host aborted!"), 2);
    return false;
  }
  const std::string remote = policy->get_b_addr() + ":" + std::to_string(policy->get_b_port());
  // Host B back: the pages left to the next rescan are asked again at once.
  std::weak_ptr<CRestoreTasks> self = weak_from_this();
  auto link = road_.link(policy->get_b_addr(), policy->get_b_port(), [self, remote] {
    if (auto me = self.lock())
      me->end_lapses(remote, {LapseKind::offline, LapseKind::ran_out, LapseKind::gave_way});
  });
  if (!link || !link->net_link_is_ready()) {
    if (lapse_line_due(task, LapseKind::offline))
      write_task_line(task, translate("[B Host NOT online].Remote=") + remote, 2);
    return false;
  }
  end_lapses(task, {LapseKind::offline});
  std::wstring relative;
  cfg_->cfg_make_relative_path(relative, policy_dir, path);
  auto tunables = registry_->get_tunables();
  if (!tunables) throw std::runtime_error("bad tunables init!");
  CBufPtr request;
  tunables->create_wrrf()->to_buffer(request, tunables->get_hash_algorithm(),
                                     task->record->get_correct_hash(), utility_->util_wide_to_utf8(relative));
  auto engine = engine_of(task);
  // The slot comes first: the engine times the transfer's start from the
  // request on.
  const bool slot = task->hand_off_wait && road_.await_slot();
  bool expected = false;
  try {
    expected = engine->expect_from_b(path, size, task->record->get_correct_hash());
  } catch (...) {
    if (slot) road_.free_slot();
    throw;
  }
  if (!expected) {
    if (slot) road_.free_slot();
    task->cancel = 1;
    task->gave_way = true;
    if (gave_way_line_due(task))
      write_task_line(task, translate("Some other thread is restoring this file.Current task aborted!"), 4);
    return false;
  }
  bool ok = false;
  try {
    task->asked = ++stamps_;
    const bool sent = link->net_link_send_cmd(UADC_REQ_RESTORE_FILE, policy->get_plc_name(), request, true);
    // The put-back is under way: the evidence kept of the page is recorded meanwhile.
    write_evidence_record(task);
    if (!sent) {
      write_task_line(task, translate("Request restore file failed! Remote=") + remote, 2);
    } else {
      write_task_line(task, translate("Request restore file sent,wait..."), vorn::log_level::INFO);
      if (slot) {
        const bool waits = engine->when_b_answers(path, [self, task](bool done, std::uint8_t abort) {
          if (auto me = self.lock()) me->road_.take_answer(task, done, abort);
        });
        if (waits) {
          // The slot and the rest of the task go with the answer.
          return CAttempt::handed();
        }
        // The wait is gone already (the policy stopped or host B came back).
        write_b_answer(task, false, 0);
      } else {
        std::uint8_t abort = 0;
        ok = engine->wait_b_answer(path, &abort);
        write_b_answer(task, ok, abort);
      }
    }
  } catch (...) {
    if (slot) road_.free_slot();
    engine->end_expecting(path);
    throw;
  }
  if (slot) road_.free_slot();
  engine->end_expecting(path);
  return ok;
}

void CRestoreTasks::write_b_answer(const CTaskPtr& task, bool ok, std::uint8_t abort) {
  if (ok) {
    write_task_line(task, translate("File restored successfully."), 4);
    end_lapses(task, {LapseKind::failed, LapseKind::missing, LapseKind::ran_out, LapseKind::gave_way});
    return;
  }
  std::string text;
  if (abort) {
    text = translate("Task Abort!");
    task->cancel = abort;
  }
  text += translate("File restored failed! [Failed Before]= ") + std::to_string(task->failed.load()) + " time(s)";
  if (lapse_line_due(task, LapseKind::failed)) write_task_line(task, text, 2);
}

void CRestoreTasks::restore_obj_attributes(const std::shared_ptr<CMonitorPLC>& policy,
                                           const CFileObjInfoPtr& file_record, const std::wstring& path,
                                           bool clear_mark) {
  auto hdb = policy->get_hash_db();
  if (!hdb && !file_record) return;
  const std::uint32_t flags = policy->get_ext_monitor_flags();
  if (flags) {
    std::uint32_t attributes = 0;
    std::uint64_t create_time = 0, modify_time = 0;
    std::string security;
    if (file_record) {
      attributes = file_record->get_attributes();
      create_time = file_record->get_create_time();
      modify_time = file_record->get_modify_time();
      security = file_record->get_security_data();
    } else if (!hdb->get_obj_info(path, attributes, create_time, modify_time, security)) {
      return;
    }
    if (flags & 4) utility_->util_set_modify_time(path, modify_time);
    const bool same_platform =
        !file_record || utility_->util_is_current_platform(file_record->is_windows_record());
    if (same_platform) {
      if (flags & 1) utility_->util_set_file_attributes(path, attributes);
      // No creation time can be set on Linux; the utility answers false there.
      if (flags & 2) utility_->util_set_create_time(path, create_time);
      if (flags & 8)
        utility_->util_set_security_info(path, security,
                                         policy->get_keep_linux_unix_file_obj_owner_and_group(), false);
    }
  }
  if (clear_mark && hdb) hdb->found_wrong_mark(true, path, false);
}

bool CRestoreTasks::restore_symlink(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  if (!policy) throw std::runtime_error("[deedhand,istc]Canceled.Policy invalid now!");
  const std::wstring& path = task->record->get_obj_path_w();
  if (auto& record = task->file_record) {
    if (!record->is_symlink()) return false;
    if (utility_->util_is_current_platform(record->is_windows_record())) {
      make_symlink(task, path, record->get_symlink_target(), record->is_dir());
    } else {
      utility_->util_write_empty_file(path);
      write_task_line(task, translate("Symbol link object is from different OS!"), 3);
    }
    return true;
  }
  auto hdb = policy->get_hash_db();
  if (!hdb) return false;
  bool is_dir = false;
  std::wstring target;
  try {
    hdb->get_obj_symlink_target(target, path, is_dir);
  } catch (const std::runtime_error&) {
    return false;  // not in the tree: no link to make
  }
  if (target.empty()) return false;
  make_symlink(task, path, target, is_dir);
  return true;
}

void CRestoreTasks::make_symlink(const CTaskPtr& task, const std::wstring& path, const std::wstring& target,
                                 bool is_dir) {
  utility_->util_remove_all(path);
  utility_->util_make_symlink(target, path, is_dir);
  write_task_line(task, translate("Symbol link object restored."), 4);
}
