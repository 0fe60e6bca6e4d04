// Host A: whether an object really differs from the HDB, the verdict, the
// fix task, and the delayed executions (a re-check of a file held by another
// process; host B's continuous-write update).
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "delay_optimize_helper.h"
#include "monitor_plc_impl.h"
#include "vorn/exc_text.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/tunables.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;

std::uint32_t CMonitorPLCImpl::check_obj_and_act(const CARPPtr& record, bool no_delay) {
  try {
    check_ab_flag(false);
    if (submit_to_smart_sync(record)) return 2;
    const std::uint32_t refused = settings_.deny_all_if_hdb_not_loaded ? 3 : 2;
    if (need_exit_now()) {
      report_event(translate("[mpi,cfocata][Policy Need Exit][Append info]=") + record->to_text(), CRITICAL);
      return refused;
    }
    auto hdb = get_hash_db();
    if (!hdb || !hdb->is_loaded()) {
      const std::string text = translate("HDB not load currently.[Deny Current Request]=") +
                               (settings_.deny_all_if_hdb_not_loaded ? "1" : "0") +
                               translate(" [Append info]=") + record->to_text();
      if (hdb_.unloaded_report_due(utility_->util_now())) report_event(text, CRITICAL);
      return refused;
    }
    if (is_obj_restoring_mark(record)) {
      // A change told after it was made (a truncate by path) is not undone
      // by a refusal: the file is marked as changed, which the restore's end
      // looks at again. Ended meanwhile, the restore has not: judged now.
      const bool made_already =
          !record->get_is_dir() && !record->is_read() &&
          (record->get_pos() == ARP_POS_POST ||
           (record->get_pos() == ARP_POS_RING3 && record->get_source() == ARP_SRC_DIR_MONITOR));
      if (made_already) hdb->changing_mark(true, record->get_obj_path_w(), 0);
      if (!made_already || is_obj_restoring_mark(record)) {
        report_event(translate("Access denied because of current object is restoring. [Append info]=") +
                         record->to_text(),
                     NOTICE);
        return 3;
      }
    }
    std::uint32_t reason = check_file_obj_correct(record);
    if (reason == FONCR_NO_PROBLEM) return 2;
    if (reason == FONCR_ILLEGAL_TAMPERED && is_obj_updating(record)) {
      report_event(translate("Access denied because of current object is updating. [Append info]=") +
                       record->to_text(),
                   NOTICE);
      return 3;
    }
    auto hand = deedhand();
    if (record->get_fop() == ARP_FOP_RENAME) {
      if (reason == FONCR_FILE_LOST) reason = FONCR_FILE_ILLEGAL_RENAME;
      if (reason == FONCR_DIR_LOST) reason = FONCR_DIR_ILLEGAL_RENAME;
    } else if (reason == FONCR_DIR_LOST) {
      // Everything the HDB lists below a lost directory is lost with it.
      std::wstring relative;
      cfg_->cfg_make_relative_path(relative, settings_.dir, record->get_obj_path_w());
      while (!relative.empty() && relative.front() == L'/') relative.erase(0, 1);
      CHashObjListPtr below;
      hdb->get_sub_nodes(below, relative);
      auto deedbook = registry_->get_deedbook();
      if (!deedbook) throw std::runtime_error("bad Deedbook init!");
      if (below)
        for (auto& [is_dir, sub] : *below) {
          if (sub == relative) continue;  // the directory itself is handled below
          auto sub_record = deedbook->new_arp(true);
          sub_record->set_obj_path_dir(utility_->util_join_path(settings_.dir, sub), is_dir ? 1 : 0);
          sub_record->set_source(ARP_SRC_SIMULATE_SUB_OBJ_REMOVE);
          sub_record->set_pos(3);
          sub_record->set_sfop(ARP_OP_TPL_REMOVE);
          hand->post_task(shared_from_this(), sub_record, is_dir ? FONCR_DIR_LOST : FONCR_FILE_LOST, nullptr,
                          nullptr);
        }
    }
    if (auto log = registry_->get_log())
      log->log_warning(vorn::log_id::TASK_A, "[" +
                                                 tunables()->get_obj_not_correct_reason_text(reason, record) +
                                                 "][Append info]=" + record->to_text());
    hand->post_task(shared_from_this(), record, reason, nullptr, nullptr);
    if (reason == FONCR_FILE_LOST || reason == FONCR_DIR_LOST) note_loss(record);
    return 3;
  } catch (const CSharedViolationError& e) {
    if (no_delay) throw;
    auto delay = std::make_shared<CDelayOptimizeHelper>(registry_, timer_runner(), false,
                                                        settings_.delay_for_check_obj_correct_when_denyed);
    std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
    {
      std::lock_guard<std::mutex> lock(delay->mutex);
      delay->arm([weak, record] {
        if (auto engine = weak.lock()) engine->run_delayed_obj_check(record);
      });
    }
    log_policy_line(translate("[Obj Checking Will Be Delayed] info=") + e.text +
                        translate(" [Append Info]=") + record->to_text(),
                    is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, DEBUG);
    return 3;
  }
}

std::uint32_t CMonitorPLCImpl::check_file_obj_correct(const CARPPtr& record) {
  check_ab_flag(false);
  ensure_hdb_loaded();
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,cfoc]HDB NOT init! [plc]=") + settings_.plc_name);
  auto info = tunables()->create_file_obj_info(settings_.dir);
  if (!info) throw std::runtime_error("[mpi,ffoik] bad file obj info!");
  const std::wstring& path = record->get_obj_path_w();
  info->set_full_path(path);
  info->set_is_dir(record->get_is_dir() != 0);
  // One lstat answers whether the object is there and serves the look at it.
  struct stat seen {};
  if (::lstat(vorn::to_utf8(path).c_str(), &seen) == 0) {
    if (!record->get_is_dir()) {
      if (!hdb->has_obj_of_kind(path, false)) return FONCR_ILLEGAL_ADD_FILE;
      // Only a rescan may pass over a recently verified file: a reported
      // change is always looked at.
      const std::uint32_t source = record->get_source();
      if ((source == ARP_SRC_SCAN_DIR_AO_OBJ || source == ARP_SRC_SCAN_DIR_PATCH_LOST) &&
          hdb->is_recently_verified(path))
        return FONCR_NO_PROBLEM;
    }
    fill_file_obj_info(info, record, false, &seen);
  } else {
    info->mark_not_exist();
  }
  const std::uint32_t reason = hdb->check_file_obj_correct(info);
  if (!info->get_correct_hash().empty()) record->set_correct_hash(info->get_correct_hash());
  return reason;
}

bool CMonitorPLCImpl::check_before_serving(const CARPPtr& record) {
  if (!is_a_policy() || record->get_is_dir() || is_smart_sync_mode()) return true;
  auto hdb = get_hash_db();
  const std::wstring& path = record->get_obj_path_w();
  if (!hdb || !hdb->is_loaded() || !hdb->has_obj_of_kind(path, false) || !is_outside_exception_plc_path(path))
    return true;
  const std::string text = utility_->util_wide_to_utf8(path);
  struct stat seen {};
  if (::lstat(text.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return true;
  std::string trusted;
  hdb->get_obj_hash(trusted, path);
  if (trusted.empty()) return true;
  auto same = [&](const std::string& digest) {
    return digest == trusted || utility_->util_iequals(digest, trusted);
  };
  const CFileFacts facts = CFileFacts::of(seen);
  // As it was when last hashed: served when that digest is the HDB's.
  if (auto known = unchanged_files_.find(text, facts); known && known->algorithm == local_hash_algorithm) {
    if (same(known->hash)) return true;
    put_right_served(path, facts);
    return false;
  }
  // Changed since (a change no event told of, or one whose report is still
  // on its way): hashed now, and refused when it differs. It is put back
  // within a second, whether or not a report comes (a write through a
  // mapping brings none).
  try {
    auto info = tunables()->create_file_obj_info(settings_.dir);
    if (!info) return false;
    info->set_full_path(path);
    info->set_is_dir(false);
    fill_file_obj_info(info, nullptr, false, &seen);
    if (same(info->get_file_hash())) return true;
  } catch (...) {
    return false;
  }
  put_right_served(path, facts);
  return false;
}

namespace {
// How long after the web server's question found a page changed it is looked
// at again, and put back.
constexpr std::chrono::milliseconds kServedChangeLook{1000};
}  // namespace

void CMonitorPLCImpl::put_right_served(const std::wstring& path, const CFileFacts& facts) {
  // Every request for the page asks again: one check for each state of it.
  constexpr std::size_t kMostRemembered = 1024;
  {
    vorn::Lock lock(served_changed_mutex_);
    const std::string key = utility_->util_wide_to_utf8(path);
    auto it = served_changed_.find(key);
    if (it != served_changed_.end() && it->second == facts) return;
    if (served_changed_.size() >= kMostRemembered) served_changed_.clear();
    served_changed_[key] = facts;
  }
  auto runner = timer_runner();
  if (!runner) return;
  // A second later, off the web server's question: a change a report was
  // made of is put back by the check that report brings (its evidence row
  // names the writer) before this one looks. Only the state the web server
  // was refused is looked at: one after it (the page put back and changed
  // again) is its own report's, and the web server's next question finds it
  // anyway; judged here, its evidence would name no writer.
  auto timer = runner->io_runner_make_timer();
  std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
  timer->io_timer_expires_after(kServedChangeLook);
  timer->io_timer_async_wait([timer, weak, path, facts](const boost::system::error_code& ec) {
    auto engine = weak.lock();
    if (ec || !engine) return;
    try {
      struct stat now {};
      const std::string text = engine->utility_->util_wide_to_utf8(path);
      if (::lstat(text.c_str(), &now) != 0 || !(CFileFacts::of(now) == facts)) {
        engine->log_policy_line(engine->translate("[Served Change] Changed again since the web server was "
                                                  "refused it, left to that change's report: ") +
                                    text,
                                vorn::log_id::POLICY_A, DEBUG);
        return;
      }
      engine->check_obj_and_act(engine->make_template_arp(path, false), false);
    } catch (...) {
      engine->report_event(vorn::current_exception_text("mpi,prs"), CRITICAL);
    }
  });
}

namespace {
// A burst of losses is looked at again this long after its last one, and no
// later than kLossRecheckLatest after its first.
constexpr std::uint32_t kLossRecheckDelayMs = 1000;
constexpr auto kLossRecheckLatest = std::chrono::seconds(5);
// Past this many directories the policy's whole directory is looked at.
constexpr std::size_t kLossDirsMost = 256;
}  // namespace

// A removal is known from its notice alone. Should one never be judged (a
// notice dropped on its way, a removal made while the directory's watch was
// being renewed), its file would stay missing until the next full scan, up
// to a minute later. Once a burst of losses has calmed down, every object the
// HDB lists below the directories they were in is looked for again; one found
// missing and not marked (its loss not yet judged) is checked as a scan would.
void CMonitorPLCImpl::note_loss(const CARPPtr& record) {
  const std::uint32_t source = record->get_source();
  if (source == ARP_SRC_SCAN_DIR_PATCH_LOST || source == ARP_SRC_SCAN_DIR_AO_OBJ) return;
  std::wstring relative;
  cfg_->cfg_make_relative_path(relative, settings_.dir, record->get_obj_path_w());
  while (!relative.empty() && relative.front() == L'/') relative.erase(0, 1);
  const auto slash = relative.rfind(L'/');
  const std::wstring dir = slash == std::wstring::npos ? std::wstring() : relative.substr(0, slash);
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<CDelayOptimizeHelper> helper;
  {
    vorn::Lock lock(loss_mutex_);
    if (loss_dirs_.size() >= kLossDirsMost) {
      loss_dirs_.clear();
      loss_dirs_.insert(std::wstring());
    } else if (!loss_dirs_.count(std::wstring())) {
      loss_dirs_.insert(dir);
    }
    if (!loss_recheck_)
      loss_recheck_ = std::make_shared<CDelayOptimizeHelper>(registry_, timer_runner(), is_b_policy(),
                                                             kLossRecheckDelayMs);
    if (!loss_pending_) {
      loss_pending_ = true;
      first_loss_ = now;
    } else if (now - first_loss_ >= kLossRecheckLatest) {
      // A burst that never calms down is looked at all the same.
      return;
    }
    helper = loss_recheck_;
  }
  // Not under loss_mutex_: the look runs under the helper's mutex and takes it.
  std::lock_guard<std::mutex> armed_lock(helper->mutex);
  std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
  helper->arm([weak] {
    if (auto engine = weak.lock()) engine->run_loss_recheck();
  });
}

void CMonitorPLCImpl::run_loss_recheck() {
  std::set<std::wstring> dirs;
  {
    vorn::Lock lock(loss_mutex_);
    dirs.swap(loss_dirs_);
    loss_pending_ = false;
  }
  auto hdb = get_hash_db();
  if (need_exit_now() || !hdb || !hdb->is_loaded()) return;
  auto missing = [&](const std::wstring& path) {
    struct stat st {};
    return ::lstat(vorn::to_utf8(path).c_str(), &st) != 0 && errno == ENOENT;
  };
  std::size_t found = 0;
  for (const std::wstring& dir : dirs) {
    CHashObjListPtr below;
    hdb->get_sub_nodes(below, dir);
    if (!below) continue;
    for (auto& [is_dir, sub] : *below) {
      if (need_exit_now()) return;
      const std::wstring path = utility_->util_join_path(settings_.dir, sub);
      if (!missing(path)) continue;
      // Only the topmost missing object: the check of a lost directory
      // takes in everything below it.
      const auto slash = path.rfind(L'/');
      if (slash != std::wstring::npos && slash > 0 && missing(path.substr(0, slash))) continue;
      if (hdb->found_wrong_mark(false, path, false)) continue;
      CARPPtr record = make_template_arp(path, is_dir);
      record->set_source(ARP_SRC_SCAN_DIR_PATCH_LOST);
      if (check_obj(record)) continue;
      ++found;
      try {
        check_obj_and_act(record, true);
      } catch (...) {
        report_event(vorn::failure_text(*utility_, "mpi,rlr"), CRITICAL);
      }
    }
  }
  if (found)
    log_policy_line(translate("Objects found missing after the losses told: ") + std::to_string(found),
                    is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, NOTICE);
}

void CMonitorPLCImpl::run_delayed_obj_check(const CARPPtr& record) {
  if (need_exit_now()) return;
  const std::uint32_t id = is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A;
  log_policy_line(translate("[Delay Check File Obj Correct Execute] Start,info=") + record->to_text(), id,
                  DEBUG);
  check_obj_and_act(record, true);
  log_policy_line(translate("[Delay Check File Obj Correct Execute] Finished,info=") + record->to_text(), id,
                  DEBUG);
}

void CMonitorPLCImpl::run_continuous_write_update(const CARPPtr& record,
                                                  const std::weak_ptr<CHashNode>& node) {
  const std::uint32_t id = is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A;
  auto live = node.lock();
  if (!live) {
    log_policy_line(
        translate("[Continuous Write Delay Execute] Abort! Node invalid now,info=") + record->to_text(), id,
        DEBUG);
    return;
  }
  if (need_exit_now()) {
    log_policy_line(translate("[Continuous Write Delay Execute] Policy need exit,abort current work.info=") +
                        record->to_text(),
                    id, DEBUG);
    return;
  }
  const std::uint32_t fop = record->get_fop();
  auto hdb = get_hash_db();
  if ((fop == ARP_FOP_CREATE || fop == ARP_FOP_WRITE_CONTENT || fop == ARP_FOP_WRITE_ATTRIB ||
       fop == ARP_FOP_WRITE_SECURITY_ATTRIB) &&
      hdb) {
    std::wstring now_path;
    hdb->get_full_path(now_path, live);
    if (!cfg_->cfg_is_same_path(now_path, record->get_obj_path_w())) {
      log_policy_line(translate("[Continuous Write Delay Execute] Obj path changed. [New Path]=") +
                          utility_->util_wide_to_utf8(now_path) + translate(" [Original Info]=") +
                          record->to_text(),
                      id, DEBUG);
      record->set_obj_path(now_path);
    }
  }
  log_policy_line(translate("[Continuous Write Delay Execute] Start,info=") + record->to_text(), id, DEBUG);
  update_tree(record, true);
  log_policy_line(translate("[Continuous Write Delay Execute] Finished,info=") + record->to_text(), id,
                  DEBUG);
}
