// The plug-in object, its schedules and asynchronous runs, and one run from
// the run lock to the hand-over.
#include "update_impl.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn/exit.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

// Compares as std::filesystem paths, element by element rather than character by character. "a/b"
// therefore sorts before "a-b", although '-' is the smaller character, and "a//b" counts as equal
// to "a/b".
bool PathOrder::operator()(const std::wstring& a, const std::wstring& b) const {
  return vorn::to_fs_path(a) < vorn::to_fs_path(b);
}

CUpdateImpl::CUpdateImpl(const CGlobalClsPtr& registry) : CUpdateXMLParser(registry), CLanguage(registry) {
  global_ = registry;
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  compress_ = vorn::required(registry->get_compress(), "bad compress init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad config init!");
  crypto_ = vorn::required(registry->get_crypto(), "bad crypto init!");
  ssl_ = vorn::required(registry->get_ssl(), "bad ssl init!");
  timewheel_ = vorn::required(registry->get_timewheel(), "bad timewheel init!");
  // winchore_ is filled on Windows only, so code that uses it must stay behind the same platform
  // check.
  if (utility_->util_is_windows())
    winchore_ = vorn::required(registry->get_winchore(), "bad win chore init!");

  configured_base_ = cfg_->cfg_get_update_server_base();
  // configured_base_ stays as read here; server_base_ is only a starting value that update()
  // rebuilds from it on each run.
  server_base_ = configured_base_;
  // The product directory is the program directory here; the configuration
  // directory is cfg/ below it.
  product_dir_ = resolve_program_dir(registry->get_program_dir());
  upgrade_program_path_ = cfg_->cfg_get_update_program_path();
  upgrade_program_dir_ = vorn::from_fs_path(vorn::to_fs_path(upgrade_program_path_).parent_path());
  third_direct_dir_ = cfg_->cfg_update_self_dir();
  avdb_dir_ = utility_->util_join_path(product_dir_, L"qavd");
  // Not passed through vorn::required like the services above, so it may be null; on_entry()
  // treats null as switched off.
  av_cfg_ = cfg_->cfg_get_av_cfg();
}

void CUpdateImpl::log(const std::string& text, std::uint32_t level) {
  utility_->util_log_event(vorn::log_id::UPDATE, text, level);
}

// ---- schedules and asynchronous runs

void CUpdateImpl::start() {
  // A repeated start() first takes the earlier policies off the wheel, so no schedule fires twice.
  // update_schedules_ is the record of what was added, which is why removal comes before the
  // clear.
  for (const auto& policy : update_schedules_) timewheel_->remove_policy(policy);
  update_schedules_.clear();
  auto schedules = cfg_->cfg_get_update_schedules();
  if (!schedules) return;
  // The callback may be kept for as long as its policy, and this object keeps the policies; a
  // strong pointer here could make them hold each other alive.
  std::weak_ptr<CUpdateImpl> weak = weak_from_this();
  auto callback = std::make_shared<CRddCallback>([weak](bool&) {
    // Scheduled runs are forced, so the update-at-start setting does not hold them back.
    if (auto self = weak.lock()) self->run_update_task(true, false, false);
  });
  for (const auto& setting : *schedules) {
    auto policy = timewheel_->new_policy();
    policy->init(setting, callback);
    update_schedules_.push_back(policy);
  }
  // Policies go onto the wheel only once all are initialised; a throw in the loop above leaves
  // none of the new ones active.
  for (const auto& policy : update_schedules_) timewheel_->add_policy(policy);
}

void CUpdateImpl::update_async(bool forced, bool download_only, bool avdb) {
  std::weak_ptr<CUpdateImpl> weak = weak_from_this();
  // The thread is detached: the caller gets neither a result nor an error, and failures show up
  // only in the log.
  std::thread([this, weak, forced, download_only, avdb] {
    update_thread(weak, forced, download_only, avdb);
  }).detach();
}

void CUpdateImpl::update_thread(std::weak_ptr<CUpdateImpl> weak, bool forced, bool download_only, bool avdb) {
  // self is not used by name again, but holding it keeps the object alive through the wait and the
  // whole run.
  auto self = weak.lock();
  if (!self) return;
  // An exception leaving a thread's function would end the process, so a failed wait is logged and
  // the run dropped.
  try {
    utility_->util_clock()->sleep_for(std::chrono::seconds(3));
  } catch (...) {
    log(vorn::current_exception_text("ui,ut"), 2);
    return;
  }
  run_update_task(forced, download_only, avdb);
}

void CUpdateImpl::run_update_task(bool forced, bool download_only, bool avdb) {
  std::string failure;
  try {
    // false means the hand-over took place, not that the update failed: the upgrade program is
    // running and this process has to exit. Failed runs return true and are logged inside
    // update().
    if (!update(forced, download_only, avdb)) {
      auto exit = global_->get_exit();
      if (!exit) throw std::runtime_error("Bad sp exit!");
      exit->request_exit(vorn::exit_reason::UPDATE_HANDED_OVER);
    }
  } catch (...) {
    failure = vorn::failure_text(*utility_, "ui,bwae");
  }
  if (!failure.empty()) log(failure, 2);
}

// ---- one run

bool CUpdateImpl::update(bool forced, bool download_only, bool avdb) {
  // A second caller does not wait but returns true, as for a run with nothing to hand over. The
  // members set below describe one run, so they may change only under this lock.
  std::unique_lock<std::mutex> lock(run_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log(translate("There is another thread doing update work, we should abort..."), 5);
    return true;
  }
  // on_entry() has no parameter for the kind of run and reads it from here. Setting it before
  // taking the lock would change the filter of a run already in progress.
  avdb_run_ = avdb;
  // Comes before the checks below, so the temporary log is carried over even when no update
  // follows.
  replay_temporary_log();
  if (!forced && !cfg_->cfg_is_update_at_start()) {
    log(translate("Do not execute update when start."), 5);
    return true;
  }
  if (cfg_->cfg_is_forced_mode()) {
    log(translate(
            "[Abort Update]Current program is forced running specified mode,it can NOT use update feature."),
        5);
    return true;
  }

  // From the configured address each time, so that an override taken out of
  // the configuration no longer applies.
  Poco::URI uri(configured_base_);
  if (cfg_->cfg_is_update_use_http()) uri.setScheme("http");
  // An empty host or a port of 0 means no override, and the configured part stays.
  if (std::string host = cfg_->cfg_get_update_host(); !host.empty()) uri.setHost(host);
  if (std::uint16_t port = cfg_->cfg_get_update_port(); port != 0) uri.setPort(port);
  server_base_ = uri.toString();
  log(translate("Connect to update server,addr=") + server_base_, 5);

  auto stopwatch = utility_->util_make_stopwatch();
  // One deadline for the whole run, on the steady clock so that changes to the system time do not
  // move it.
  run_deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(cfg_->cfg_get_update_run_deadline_s());
  bool result = true;
  std::ostringstream failure;
  // The handlers go from narrow to wide: NetException derives from IOException, that from
  // Poco::Exception, and that from std::exception, so another order would hide the later ones.
  // After an exception result is still true, so no exit is requested.
  try {
    result = !run_steps(download_only, avdb);
  } catch (const Poco::TimeoutException& e) {
    failure.str("");
    failure << "[Update,TimeoutException] info=" << e.displayText();
  } catch (const Poco::Net::NetException& e) {
    failure.str("");
    failure << "[Update,NetException] code=" << e.code() << ",info=" << e.displayText();
  } catch (const Poco::IOException& e) {
    failure.str("");
    failure << "[Update,IOException] code=" << e.code() << ",info=" << e.displayText();
  } catch (const Poco::Exception& e) {
    failure.str("");
    failure << "[PCE] info=" << e.displayText();
  } catch (const std::exception& e) {
    failure.str("");
    failure << "[Update,Exception] info=" << e.what();
  } catch (...) {
    failure.str("");
    failure << "[Update,OtherException]";
  }
  if (!failure.str().empty()) log(failure.str(), 2);
  log(translate("Update finished.Use time=") + stopwatch->stopwatch_elapsed_text(), 5);
  // Only unbroken hand-overs add up. With a maximum of 3, three of them store 1, 2 and 3; the
  // fourth run finds 4, stops, and the counter is cleared here. A run that fails or has nothing to
  // hand over clears it too.
  if (result) reset_dead_loop_counter();
  return result;
}

// True when the upgrade program was started.
bool CUpdateImpl::run_steps(bool download_only, bool avdb) {
  if (!fetch_update_list()) return false;
  utility_->util_normalize_path(upgrade_program_dir_);
  // Both belong to a single run; entries that on_entry() added in an earlier one would otherwise
  // be downloaded again.
  files_to_update_.clear();
  fetched_by_hash_.clear();
  parse_update_list(local_list_path_);
  if (!download_changed_files()) return false;
  // Counted before the launch, because after a hand-over this process exits and could no longer
  // record it.
  if (check_dead_loop()) return false;
  if (download_only) {
    log(translate("Download bin-files which need to be upgraded only,no need launch update program."), 5);
    return false;
  }
  if (avdb) {
    log(translate("Download AV-DB-files which need to be upgraded only,no need launch update program."), 5);
    return false;
  }
  return launch_upgrade_program();
}

// The outcome is what lands in files_to_update_; the return value is false on every path. An AV
// run takes only "qavd" entries, while an ordinary run takes the others and adds "qavd" only if
// the AV configuration is enabled.
bool CUpdateImpl::on_entry(const CXMLValPtr& entry) {
  const std::string& sub = entry->sub_dir;
  if (avdb_run_) {
    if (sub != "qavd") return false;
  } else if (sub == "qavd" && (!av_cfg_ || !av_cfg_->av_cfg_is_enabled())) {
    return false;
  }
  if (sub == "qel_sound") return false;

  std::string sub_form;
  utility_->util_local_path_form(sub_form, sub, true);  // op118: the system's separators
  // The check looks at sub_form, the same text the path is built from below, so both see the same
  // separators. A refused entry is just left out.
  if (!vorn::update::entry_path_is_plain(sub_form, entry->name)) {
    log(translate("[Refused Entry] The list names a file outside the product directory: name=") +
            entry->name + ",sub_dir=" + sub,
        2);
    return false;
  }
  std::wstring path = product_dir_;
  if (!sub.empty()) path = utility_->util_join_path(path, utility_->util_utf8_to_wide(sub_form));
  path = utility_->util_join_path(path, utility_->util_utf8_to_wide(entry->name));

  if (utility_->util_path_exists(path, 1) && utility_->util_iequals(file_hash(path), entry->hash)) {
    // The mode is set again even when the content is current, so a wrong mode is corrected without
    // a download.
    utility_->util_set_file_mode(path, true, kProgramMode);
    log(translate("[Already Latest] file=") + entry->name + ",sub_dir=" + sub + ",hash=" + entry->hash, 6);
  } else {
    files_to_update_.emplace(path, entry);
  }
  return false;
}

std::string CUpdateImpl::file_hash(const std::wstring& path) {
  return crypto_->crypto_hash_file(path, 4);
}

// Returns true when the run must stop. The stored count plus one is compared with the maximum and
// written back only if it fits: with a maximum of 3, a stored 2 becomes 3 and the run goes on,
// while a stored 3 gives 4 and stops. A maximum of 0 stops at the first attempt.
bool CUpdateImpl::check_dead_loop() {
  try {
    const std::wstring file = cfg_->cfg_get_update_dead_loop_file();
    std::uint32_t count = 0;
    if (utility_->util_path_exists(file, 1)) {
      std::ifstream in(vorn::to_fs_path(file));
      if (!in) throw std::runtime_error("cannot read " + utf8(file));
      // An empty file, as reset_dead_loop_counter() leaves it, or one without a number counts as
      // 0.
      if (!(in >> count)) count = 0;
    }
    const std::uint32_t next = count + 1;
    if (next <= cfg_->cfg_get_update_dead_loop_max()) {
      utility_->util_make_parent_dirs(file);
      std::ofstream out(vorn::to_fs_path(file), std::ios::trunc);
      out << next;
      // Output is buffered, so a write error may show only on closing; the stream is tested after
      // that.
      out.close();
      if (!out) throw std::runtime_error("cannot write " + utf8(file));
      log(translate("Perform the upgrade operation. Current times=") + std::to_string(next), 5);
      return false;
    }
    log(translate("Upgrade dead loop detected! Current times=") + std::to_string(next), 2);
    return true;
  } catch (const std::exception& e) {
    log(std::string("[cfidl,STDE] info=") + e.what(), 2);
  } catch (...) {
    log("[cfidl,OTHE]", 2);
  }
  // A counter that cannot be read or written does not hold up the update.
  return false;
}

void CUpdateImpl::reset_dead_loop_counter() {
  std::ofstream(vorn::to_fs_path(cfg_->cfg_get_update_dead_loop_file()), std::ios::trunc);
}

bool CUpdateImpl::launch_upgrade_program() {
  try {
    // The quotes are the upgrade program's to remove; it gets each argument whole.
    const std::vector<std::string> args = {"--r", "--u", "--p=\"" + utf8(product_dir_) + "\"",
                                           "--e=\"" + utf8(cfg_->cfg_get_main_exe_path()) + "\"",
                                           "--l=\"" + utf8(cfg_->cfg_get_instance_lock_path()) + "\""};
    std::wstring program = cfg_->cfg_get_update_program_path();
    if (utility_->util_is_windows()) {
      const std::wstring copy = cfg_->cfg_update_program_copy_path();
      // Windows does not let a running executable be overwritten; starting the copy leaves the
      // file at the configured path free to be replaced.
      if (!copy.empty() && utility_->util_path_exists(copy, 1)) program = copy;
    }
    if (!utility_->util_path_exists(program, 1))
      throw std::runtime_error(translate("Update program NOT exist! [path]=") + utf8(program));
    auto launcher = utility_->util_make_launcher();
    try {
      // A failure here is only logged; the launch below decides whether the program can run.
      utility_->util_set_file_mode(program, false, kProgramMode);
    } catch (...) {
      log(vorn::failure_text(*utility_, "ui,pu,small"), 2);
    }
    // The set is whole and checked: a start that finds this mark before the
    // upgrade program has come to its end has it carry the set out.
    const std::wstring mark = utility_->util_join_path(
        vorn::from_fs_path(vorn::to_fs_path(cfg_->cfg_get_update_program_path()).parent_path()),
        L"upgrade.handover");
    {
      // Written before the launch, so the new process cannot start ahead of it, and placed beside
      // the configured program even when the copy is started.
      std::ofstream out(vorn::to_fs_path(mark), std::ios::trunc);
      out << "handed over\n";
      out.close();
      if (!out) log("cannot write " + utf8(mark), 2);
    }
    std::uint32_t pid = 0;
    try {
      pid = launcher->launch(utf8(program), args);
    } catch (...) {
      std::error_code ec;
      // With no program started, a mark left behind would announce a hand-over that did not
      // happen. The error_code form does not throw, so the launch error is the one passed on.
      std::filesystem::remove(vorn::to_fs_path(mark), ec);
      throw;
    }
    log(translate("Launch update program OK. [PID]=") + std::to_string(pid) + " [path]=" + utf8(program), 5);
    return true;
  } catch (...) {
    log(vorn::failure_text(*utility_, "ui,pu"), 2);
  }
  return false;
}

void CUpdateImpl::replay_temporary_log() {
  try {
    const std::wstring file = cfg_->cfg_update_temp_log_path();
    if (file.empty() || !utility_->util_path_exists(file, 1)) return;
    log(translate("Trying loading temporary update log,file=") + utf8(file), 5);
    std::vector<std::string> lines;
    try {
      utility_->util_read_lines(file, lines);
    } catch (const std::exception&) {
      log(translate("Loading temporary update log failed!"), 2);
      return;
    }
    for (const auto& line : lines) log(line, 5);
    log(translate("Loading temporary update log finished."), 5);
    // Removed only after every line is logged; if reading or logging fails, the file stays for the
    // next run, which replays it from the beginning.
    utility_->util_remove_path(file);
  } catch (const std::exception& e) {
    log(std::string("[STDE] info=") + e.what(), 2);
  } catch (...) {
    log("[OTHE]", 2);
  }
}

VORN_PLUGIN_INIT(CUpdateImpl, CUpdate, set_update)
