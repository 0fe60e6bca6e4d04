// The engine's side of a restore on host A: illegal objects removed or moved
// into the evidence directory, the table of objects asked of host B with the
// time their transfer may take to start, and the waits of the restore tasks.
//
// The restore book keeps the table and the waits under its own locks; the
// evidence store keeps its directory and database.
#include <Poco/Exception.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "monitor_plc_impl.h"
#include "vorn/bytebarge.h"
#include "vorn/line_limiter.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"
#include "vorn/room_check.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHundredMiB = 104857600;
// A tampered file above this that cannot be linked into evidence is moved
// there rather than copied: its copy would keep the restore from its page for
// too long.
constexpr std::uint64_t kKeptCopyLimit = 64ull << 20;
constexpr std::int64_t kWaitSliceMs = 60000;
constexpr std::int64_t kTimeoutTaskMs = 5000;

std::string type_text(bool is_dir) {
  return is_dir ? "1" : "0";
}

// Whether the file open at fd (its status st) and the file at p hold the same bytes.
bool same_bytes(int fd, const struct stat& st, const fs::path& p) {
  // The look leaves the kept copy's access time as it was (where the file is ours to do so).
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  vorn::UniqueFd other(::open(p.c_str(), flags | O_NOATIME));
  if (other.get() < 0 && errno == EPERM) other.reset(::open(p.c_str(), flags));
  struct stat other_st {};
  if (other.get() < 0 || ::fstat(other.get(), &other_st) != 0 || !S_ISREG(other_st.st_mode) ||
      other_st.st_size != st.st_size)
    return false;
  char mine[65536], theirs[65536];
  for (off_t at = 0; at < st.st_size;) {
    const ssize_t n = ::pread(fd, mine, sizeof mine, at);
    if (n <= 0) return false;
    for (ssize_t have = 0; have < n;) {
      const ssize_t m = ::pread(other.get(), theirs + have, static_cast<std::size_t>(n - have), at + have);
      if (m <= 0) return false;
      have += m;
    }
    if (std::memcmp(mine, theirs, static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

// The evidence copy of this very state of a tampered file, made by an earlier
// report of the same tamper (a second task, a retried or restarted restore):
// a copy at the wanted path, or one of the numbered paths beside it, with the
// file's size, modification time, mode and bytes.
bool kept_already(const fs::path& wanted, int fd, const struct stat& st) {
  for (std::uint64_t n = 0;; ++n) {
    const fs::path candidate = n == 0 ? wanted : fs::path(wanted.string() + "." + std::to_string(n));
    struct stat kept {};
    if (::lstat(candidate.c_str(), &kept) != 0) return false;
    if (kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return true;
    if (S_ISREG(kept.st_mode) && kept.st_size == st.st_size && kept.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        kept.st_mtim.tv_nsec == st.st_mtim.tv_nsec && (kept.st_mode & 07777) == (st.st_mode & 07777) &&
        same_bytes(fd, st, candidate))
      return true;
  }
}

// Links the file open at from (still named somewhere) at target: the evidence
// then is the tampered file itself, with its content, mode, owner and times,
// kept at once whatever its size. Fails across file systems (EXDEV).
bool link_kept(int from, const fs::path& target) {
  const std::string self = "/proc/self/fd/" + std::to_string(from);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Copies the file open at from (its status st) to a new file at target with
// its mode, owner and times, as a move would have kept them. The copy is made
// unnamed and linked in whole: a kill midway leaves no part of it behind.
bool copy_kept(int from, const struct stat& st, const fs::path& target, std::string& why) {
  vorn::UniqueFd to(::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = to.get() >= 0;
  if (!unnamed) to.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  auto fail = [&] {
    why = std::strerror(errno);
    if (!unnamed && to.get() >= 0) ::unlink(target.c_str());
    return false;
  };
  if (to.get() < 0) return fail();
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    if (!vorn::write_all(to.get(), buf, static_cast<std::size_t>(n))) return fail();
    at += n;
  }
  // The owner first: a change of owner clears the set-id bits that the mode
  // then sets again. Only root can give a file away; others keep their own.
  if (::fchown(to.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(to.get(), st.st_mode & 07777) != 0 || ::futimens(to.get(), times) != 0) return fail();
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(to.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail();
  }
  return true;
}

}  // namespace

std::uint32_t CMonitorPLCImpl::restoring_timeout_ms(std::uint64_t size) {
  if (size <= kHundredMiB) return 20000;
  return static_cast<std::uint32_t>((size / kHundredMiB + 5) * 5000);
}

bool CMonitorPLCImpl::restore_illegal_obj(const std::wstring& path, bool is_dir, std::uint8_t* moved,
                                          const CObjWriter& writer) {
  if (settings_.ab_flag != 1) throw std::runtime_error("Bad ab_flag! Only accept A policy.");
  if (settings_.actions_on_illegal_obj != 1) return true;
  auto log = registry_->get_log();
  if (!log) throw std::runtime_error("bad log init!");
  const std::string path_text = utility_->util_wide_to_utf8(path);
  auto gone = [&] {
    if (utility_->util_path_exists(path, 1)) return false;
    // Every retry of a page an earlier attempt took out finds it gone: while
    // host B does not give the pages back (away, or still owing answers to
    // requests not yet timed out), said once and counted.
    const bool away = peer_link_ && !peer_link_->net_link_is_ready();
    if (restores_.absent_line_due(away || restores_.owes_answers()))
      log->log_warning(vorn::log_id::POLICY_RESTORE,
                       translate("[Restore]Illegal file obj NOT exists now. Obj type=") + type_text(is_dir) +
                           ",path=" + path_text);
    return true;
  };
  if (gone()) return true;
  if (!evidence_.db()) {
    if (!utility_->util_remove_all(path)) {
      // Still there: the task tries again rather than report a removal that did not happen.
      log->log_critical(vorn::log_id::POLICY_RESTORE,
                        translate("[Restore]Remove illegal file obj failed! Obj type=") + type_text(is_dir) +
                            ",path=" + path_text);
      return false;
    }
    log->log_warning(vorn::log_id::POLICY_RESTORE, translate("[Restore]Illegal file obj removed. Obj type=") +
                                                       type_text(is_dir) + ",path=" + path_text);
    return true;
  }
  // The object lies in the monitored directory; its place under the evidence directory mirrors that.
  if (!cfg_->cfg_is_path_under(settings_.dir, path))
    throw std::runtime_error("[mpi,rio] Object NOT under the policy dir! [obj]=" + path_text);
  std::wstring relative;
  std::wstring wanted = evidence_place(path, relative);

  auto moves = evidence_.hold_moves();
  if (gone()) return true;
  std::wstring target = utility_->util_free_evidence_path(wanted);
  if (target != wanted) wanted = target;
  utility_->util_prepare_evidence_path(wanted);
  auto errors = utility_->util_move_path_texts(path, wanted, true);
  if (!errors.empty()) {
    if (evidence_.unusable_line_due(CEvidenceStore::Unusable::try_move, errors.size()))
      for (auto& e : errors)
        log->log_critical(vorn::log_id::POLICY_RESTORE, "[Restore][Try Move To Evidence Dir]" + e);
    // The site comes first: without an evidence copy the object still leaves the served tree.
    return quarantine_illegal_obj(path, is_dir, relative, moved, writer);
  }
  end_unusable_evidence_spell(false);
  // The row follows the move, so that it never claims a quarantine that did not happen.
  insert_evidence_row(is_dir, path, wanted, writer);
  if (moved) *moved = 1;
  log->log_warning(vorn::log_id::POLICY_RESTORE,
                   translate("[Restore]Illegal file obj moved to evidence dir. Obj type=") +
                       type_text(is_dir) + ",src_path=" + path_text +
                       ",dst_path=" + utility_->util_wide_to_utf8(wanted));
  return true;
}

// An object's place under the evidence directory mirrors its place in the
// monitored directory.
std::wstring CMonitorPLCImpl::evidence_place(const std::wstring& path, std::wstring& relative) {
  std::wstring base = evidence_.dir();
  utility_->util_normalize_path(base);
  cfg_->cfg_make_relative_path(relative, settings_.dir, path);
  return utility_->util_join_path(base, relative);
}

bool CMonitorPLCImpl::keep_tampered_obj(const std::wstring& path, std::uint8_t* moved,
                                        const CObjWriter& writer, std::function<void()>* record) {
  if (settings_.ab_flag != 1) throw std::runtime_error("Bad ab_flag! Only accept A policy.");
  if (settings_.actions_on_illegal_obj != 1 || !evidence_.db()) return false;
  auto log = registry_->get_log();
  if (!log) throw std::runtime_error("bad log init!");
  if (!cfg_->cfg_is_path_under(settings_.dir, path)) return false;
  // Read through one descriptor: what is kept is the file that was judged,
  // whatever is put at its name meanwhile.
  vorn::UniqueFd from(::open(vorn::to_fs_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (from.get() < 0 || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::wstring relative;
  std::wstring wanted = evidence_place(path, relative);
  auto moves = evidence_.hold_moves();
  // One copy and one row a tamper, however often it is reported or its
  // restore tried again or started anew.
  if (kept_already(vorn::to_fs_path(wanted), from.get(), st)) return true;
  wanted = utility_->util_free_evidence_path(wanted);
  utility_->util_prepare_evidence_path(wanted);
  const std::string wanted_text = vorn::to_fs_path(wanted).string();
  evidence_.row_due(wanted_text);
  // A link where the evidence directory shares the page's file system: the
  // put-back then waits for no copy, and the rename of the good copy over the
  // page leaves the tampered file to the evidence alone. Elsewhere a copy.
  std::string why;
  const bool linked = link_kept(from.get(), vorn::to_fs_path(wanted));
  if (!linked && static_cast<std::uint64_t>(st.st_size) > kKeptCopyLimit) {
    evidence_.row_written(wanted_text);
    return false;
  }
  if (!linked && !copy_kept(from.get(), st, vorn::to_fs_path(wanted), why)) {
    evidence_.row_written(wanted_text);
    if (evidence_.unusable_line_due(CEvidenceStore::Unusable::try_copy))
      log->log_critical(vorn::log_id::POLICY_RESTORE, "[Restore][Try Copy To Evidence Dir]" + why +
                                                          " [path]=" + utility_->util_wide_to_utf8(wanted));
    return false;
  }
  if (moved) *moved = 1;
  // The page stays until its good copy is renamed over it; its content is in
  // evidence now, which is what the move's line tells. The row (a database
  // write, slow on a busy machine) and the line wait for the put-back, not
  // the put-back for them.
  auto write_record = [engine = shared_from_this(), log, path, wanted, wanted_text, writer] {
    engine->end_unusable_evidence_spell(false);
    engine->insert_evidence_row(false, path, wanted, writer);
    engine->evidence_.row_written(wanted_text);
    log->log_warning(vorn::log_id::POLICY_RESTORE,
                     engine->translate("[Restore]Illegal file obj moved to evidence dir. Obj type=") +
                         type_text(false) + ",src_path=" + engine->utility_->util_wide_to_utf8(path) +
                         ",dst_path=" + engine->utility_->util_wide_to_utf8(wanted));
  };
  if (record)
    *record = std::move(write_record);
  else
    write_record();
  return true;
}

void CMonitorPLCImpl::end_unusable_evidence_spell(bool stopping) {
  // One small object that still fit into a full disk ends nothing.
  if (!stopping && !vorn::lack_of_room({{"the evidence directory", vorn::to_fs_path(evidence_.dir())}}).empty()) return;
  const auto spell = evidence_.end_unusable_spell();
  auto log = registry_->get_log();
  if (!spell || !log) return;
  log->log_notice(
      vorn::log_id::POLICY_RESTORE,
      (stopping ? translate("[Restore]The policy stops while the evidence dir takes no illegal obj: ")
                : translate("[Restore]The evidence dir takes illegal objs again: ")) +
          std::to_string(spell->objects) +
          translate(" obj(s) went to the quarantine dir or were removed meanwhile") +
          vorn::CLineLimiter::left_out_text(spell->left_out));
}

std::wstring CMonitorPLCImpl::quarantine_dir() {
  const fs::path site = vorn::to_fs_path(settings_.dir).lexically_normal();
  const fs::path parent = (site.has_filename() ? site : site.parent_path()).parent_path();
  return vorn::from_fs_path(parent / (".vorn-quarantine-" + settings_.plc_name));
}

bool CMonitorPLCImpl::quarantine_illegal_obj(const std::wstring& path, bool is_dir,
                                             const std::wstring& relative, std::uint8_t* moved,
                                             const CObjWriter& writer) {
  auto log = registry_->get_log();
  const std::string path_text = utility_->util_wide_to_utf8(path);
  const std::string type = type_text(is_dir);
  // A rename on the site's own file system needs no space. The directory sits beside
  // the monitored one, outside what is served, and only root can enter it.
  std::error_code ec;
  const fs::path box = vorn::to_fs_path(quarantine_dir());
  fs::create_directory(box, ec);
  if (!ec) fs::permissions(box, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::wstring target = utility_->util_join_path(quarantine_dir(), relative);
  if (!ec) {
    target = utility_->util_free_evidence_path(target);
    fs::create_directories(vorn::to_fs_path(target).parent_path(), ec);
    if (!ec) fs::rename(vorn::to_fs_path(path), vorn::to_fs_path(target), ec);
  }
  // Many objects meet a full or read-only evidence dir at once: each kind
  // of line is said once a spell, the objects counted at its end.
  using Unusable = CEvidenceStore::Unusable;
  if (!ec) {
    if (moved) *moved = 1;
    evidence_.note_unusable_object();
    if (evidence_.unusable_line_due(Unusable::quarantined))
      log->log_critical(
          vorn::log_id::POLICY_RESTORE,
          translate("[Restore]Evidence dir unusable: illegal file obj moved to quarantine dir. Obj type=") +
              type + ",src_path=" + path_text + ",dst_path=" + utility_->util_wide_to_utf8(target));
    // Its row (where the database can still be written) names the quarantine path.
    insert_evidence_row(is_dir, path, target, writer);
    return true;
  }
  const std::string why = ec.message();
  if (!utility_->util_remove_all(path)) {
    if (evidence_.unusable_line_due(Unusable::not_removed))
      log->log_critical(vorn::log_id::POLICY_RESTORE,
                        translate("[Restore]Illegal file obj could neither be kept nor removed! Obj type=") +
                            type + ",path=" + path_text + ",quarantine=" + why);
    return false;
  }
  evidence_.note_unusable_object();
  if (evidence_.unusable_line_due(Unusable::removed))
    log->log_critical(
        vorn::log_id::POLICY_RESTORE,
        translate("[Restore]Evidence dir and quarantine dir unusable: illegal file obj removed. Obj type=") +
            type + ",path=" + path_text + ",quarantine=" + why);
  return true;
}

void CMonitorPLCImpl::add_restoring_obj(const std::wstring& path, std::uint64_t size) {
  std::string key;
  make_path_key(*this, key, path);
  restores_.add_restoring(key, {restoring_timeout_ms(size), utility_->util_make_stopwatch()});
}

void CMonitorPLCImpl::remove_restoring_obj(const std::wstring& path) {
  std::string key;
  make_path_key(*this, key, path);
  restores_.remove_restoring(key);
}

void CMonitorPLCImpl::is_obj_restoring(const std::wstring& path, std::uint8_t* already) {
  std::string key;
  make_path_key(*this, key, path);
  *already = restores_.add_waiter(key) ? 1 : 0;
}

void CMonitorPLCImpl::note_restore_wanted_hash(const std::wstring& path, const std::string& hash) {
  if (auto waiter = find_restore_waiter(path, false)) waiter->set_wanted_hash(hash);
}

bool CMonitorPLCImpl::get_restore_wanted_hash(const std::wstring& path, std::string& hash) {
  auto waiter = find_restore_waiter(path, false);
  if (waiter && waiter->pending_wanted_hash(hash)) return true;
  std::string key;
  make_path_key(*this, key, path);
  if (!restores_.late_wanted_hash(key, hash, utility_->util_clock()->steady_now())) return false;
  // Late, the content must still be the one the HDB names: a change host B
  // made meanwhile is not undone by an answer to an older request.
  auto hdb = get_hash_db();
  if (!hdb) return true;
  std::string recorded;
  try {
    hdb->get_obj_hash(recorded, path);
  } catch (...) {
    return false;
  }
  return utility_->util_iequals(recorded, hash);
}

std::shared_ptr<CRestoreWaiter> CMonitorPLCImpl::find_restore_waiter(const std::wstring& path, bool remove) {
  std::string key;
  make_path_key(*this, key, path);
  return restores_.find_waiter(key, remove);
}

bool CMonitorPLCImpl::wait_file_restore(const std::wstring& path, std::uint8_t* abort) {
  auto waiter = find_restore_waiter(path, false);
  if (!waiter) return false;
  if (need_exit_now()) {
    *abort = 1;
    return false;
  }
  auto clock = utility_->util_clock();
  std::int64_t waited = 0;
  auto result = waiter->result();
  while (!result.done) {
    if (need_exit_now()) {
      *abort = 1;
      return false;
    }
    result = waiter->wait(*clock, std::chrono::milliseconds(kWaitSliceMs));
    if (result.done) break;
    waited += kWaitSliceMs;
    const std::string obj = utility_->util_wide_to_utf8(path);
    if (waited >= static_cast<std::int64_t>(settings_.wait_file_restore_time_out)) {
      std::string key;
      make_path_key(*this, key, path);
      restores_.keep_late(key, waiter->wanted_hash(), clock->steady_now());
      report_time_out("[mpi,wfr] timeout! [obj]=" + obj);
      return false;
    }
    report_event(translate("Wait one file to be restore.Left wait time=") +
                     std::to_string((settings_.wait_file_restore_time_out - waited) / 1000) +
                     "(seconds).[obj]=" + obj,
                 vorn::log_level::NOTICE);
  }
  *abort = result.abort;
  return result.ok;
}

bool CMonitorPLCImpl::when_file_restored(const std::wstring& path,
                                         std::function<void(bool ok, std::uint8_t abort)> then) {
  auto waiter = find_restore_waiter(path, false);
  if (!waiter) return false;
  if (need_exit_now()) {
    then(false, 1);
    return true;
  }
  waiter->when_done(std::move(then), utility_->util_clock()->steady_now());
  return true;
}

bool CMonitorPLCImpl::set_restore_result(const std::wstring& path, bool ok, std::uint8_t abort) {
  // Whatever the outcome, host B answered.
  end_b_lapse();
  auto waiter = find_restore_waiter(path, false);
  if (!waiter) return false;
  waiter->finish(abort, ok);
  return true;
}

void CMonitorPLCImpl::end_b_lapse() {
  const auto timed_out = restores_.end_lapse();
  const std::uint64_t absent = restores_.end_absent_lines();
  if (!timed_out && absent == 0) return;
  std::string line = translate("[Restore]Host B answers again.");
  if (timed_out)
    line += " " + std::to_string(*timed_out) +
            translate(" request(s) timed out meanwhile, their late answers are taken");
  if (absent)
    line +=
        translate(" [lines \"[Restore]Illegal file obj NOT exists now\" left out]=") + std::to_string(absent);
  report_event(line, vorn::log_level::NOTICE);
}

void CMonitorPLCImpl::report_time_out(const std::string& line) {
  // Said once a lapse: a host B that hangs would otherwise have every request say it.
  if (restores_.time_out_opens_lapse()) report_event(line, vorn::log_level::CRITICAL);
}

void CMonitorPLCImpl::cancel_restore_wait(const std::wstring& path) {
  if (auto waiter = find_restore_waiter(path, true)) waiter->finish_keeping_result();
}

void CMonitorPLCImpl::release_all_restore_waiters(std::uint8_t value) {
  restores_.release_all(value);
}

void CMonitorPLCImpl::start_restore_services() {
  if (settings_.ab_flag == 1) {
    if (settings_.dir_update_method == 1 && utility_->util_is_windows()) return;
    auto net = registry_->get_net();
    if (!net) throw std::runtime_error("bad net init!");
    peer_link_ = net->net_open_link(settings_.b_addr, settings_.b_port);
    init_evidence_db();
    // Host B came back: requests made before are void, their tasks try again;
    // and host B is asked for the policy's HDB at once rather than at the
    // next interval, so that what it answers is known (and said) right away.
    std::weak_ptr<CMonitorPLCImpl> self = weak_from_this();
    peer_link_handler_ = std::make_shared<std::function<void()>>([self] {
      if (auto engine = self.lock()) {
        engine->end_b_lapse();
        engine->release_all_restore_waiters(0);
        engine->control_interval_task(true);
      }
    });
    // Set before the start: the first time the link comes up is not missed.
    if (peer_link_) peer_link_->net_link_set_callback(peer_link_handler_);
    if (peer_link_) peer_link_->net_link_set_purpose(CNetLinkPurpose::b_host);
    if (peer_link_) peer_link_->net_link_start();
  }
  start_restore_timeout_task();
}

void CMonitorPLCImpl::start_restore_timeout_task() {
  {
    vorn::Lock lock(timer_mutex_);
    if (!timer_service_) {
      timer_service_ = utility_->util_make_io_runner(1);
      timer_service_->io_runner_start(1);
    }
    restore_timeout_timer_ = timer_service_->io_runner_make_timer();
  }
  arm_restore_timeout_timer();
}

void CMonitorPLCImpl::stop_restore_timeout_task() {
  CIoTimerPtr timer;
  CIoRunnerPtr runner;
  {
    vorn::Lock lock(timer_mutex_);
    timer = std::move(restore_timeout_timer_);
    runner = std::move(timer_service_);
  }
  if (timer) utility_->util_cancel_timer(timer);
  if (runner) runner->io_runner_stop();
}

void CMonitorPLCImpl::stop_restore_services() {
  end_unusable_evidence_spell(true);
  stop_restore_timeout_task();
  // The link keeps the callback only weakly: dropping it here silences it.
  peer_link_handler_.reset();
  if (peer_link_) peer_link_->net_link_stop();
  release_all_restore_waiters(1);
}

void CMonitorPLCImpl::arm_restore_timeout_timer() {
  if (need_exit_now()) return;
  vorn::Lock lock(timer_mutex_);
  if (!restore_timeout_timer_) return;
  restore_timeout_timer_->io_timer_expires_after(std::chrono::milliseconds(kTimeoutTaskMs));
  std::weak_ptr<CMonitorPLCImpl> self = weak_from_this();
  restore_timeout_timer_->io_timer_async_wait([self](const boost::system::error_code& error) {
    if (auto engine = self.lock()) engine->on_restore_timeout_timer(error);
  });
}

void CMonitorPLCImpl::on_restore_timeout_timer(const boost::system::error_code& error) {
  if (error || need_exit_now()) return;
  try {
    clean_timed_out_restores();
    write_kept_evidence_rows();
  } catch (const Poco::Exception& e) {
    report_event("[mpi,ptttoh,Poco Exception] code=" + std::to_string(e.code()) + ",info=" + e.displayText(),
                 vorn::log_level::CRITICAL);
  } catch (const boost::system::system_error& e) {
    report_event(
        "[mpi,ptttoh,boost exception] code=" + std::to_string(e.code().value()) + ",info=" + e.what(),
        vorn::log_level::CRITICAL);
  } catch (const std::exception& e) {
    report_event(std::string("[mpi,ptttoh,standard exception] info=") + e.what(), vorn::log_level::CRITICAL);
  } catch (...) {
    report_event("[mpi,ptttoh,other exception]", vorn::log_level::CRITICAL);
  }
  arm_restore_timeout_timer();
}

void CMonitorPLCImpl::clean_timed_out_restores() {
  report_event("[begin] clean time out pre-transfer task...", vorn::log_level::DEBUG);
  auto transfers = registry_->get_bytebarge();
  const auto now = utility_->util_clock()->steady_now();
  restores_.sweep_restoring(
      [&](const std::string& key, const CRestoreBook::Restoring& entry) {
        // Only an entry past its time is looked up among the transfers: the
        // lookup walks every transfer, and a wiped site has hundreds of each.
        if (entry.stopwatch->stopwatch_elapsed_ms() <= entry.timeout_ms) return CRestoreBook::Sweep::keep;
        if (transfers && transfers->find_transfer(utility_->util_utf8_to_wide(key)))
          return CRestoreBook::Sweep::drop;
        report_time_out(translate("One request restore file time out! [time out]=") +
                        std::to_string(entry.timeout_ms) + "(ms) [path]=" + key);
        return CRestoreBook::Sweep::timed_out;
      },
      now);
  // A wait handed off by a task has the same limit as one a thread waits out.
  const auto limit = now - std::chrono::milliseconds(settings_.wait_file_restore_time_out);
  restores_.end_handed_off_before(
      limit, [&](const std::string& key) { report_time_out("[mpi,wfr] timeout! [obj]=" + key); }, now);
  report_event("[finished] clean time out pre-transfer task.", vorn::log_level::DEBUG);
}
