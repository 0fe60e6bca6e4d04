#include "process_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "helper_messages.h"
#include "vorn/launcher.h"
#include "vorn/registry.h"
#include "vorn/room_check.h"
#include "vorn/text.h"
#include "vorn/operator_line.h"
#include "vorn/time_text.h"
#include "winsys/base.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::helper::IpcCode;

namespace vorn::masterwatch {

namespace {
constexpr const char* kServiceProgram = "vorn_svc";
constexpr const char* kServiceSuffix = "_svc";
// A master that cannot start is started again at least this often, whatever
// the cause; one whose cause is known, at once once it is gone.
constexpr auto kMostBetweenStarts = 4s;
// While masters keep ending, their line at most this often.
constexpr auto kDeathLineEvery = 60s;

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

vorn::helper::HelperProfile CProcessMonitor::profile() {
  vorn::helper::HelperProfile p;
  p.caption = "VORN Process Monitor Program Options";
  p.log_file = "masterwatch.log";
  p.lock_prefix = "vorn_pm_";
  p.lock_message = "[pm]Only one instance can be run at a time. We must exit.[mtx]=";
  p.start_tag = "cpm";
  p.plugin_tag = "cpm,pgc";
  p.bad_ipc_text = "[cpm,dw]bad ipc init!";
  p.exit_text = "We should exit process now...";
  p.name_status_texts("VORN Process Monitor Program");
  p.status_to_stdout = false;
  p.hello = IpcCode::hello_watchdog;
  p.connect_watchdog = false;
  return p;
}

CProcessMonitor::CProcessMonitor() : CHelperKernel(profile()) {}

void CProcessMonitor::add_options(po::options_description& desc) {
  desc.add_options()("master", po::value<std::string>(),
                     "[Optional] The master's program, the only one started again. Example: --master=/vorn/vorn_svc");
}

void CProcessMonitor::apply_options(const po::variables_map& vm) {
  allowed_master_ = vm.count("master")
                        ? vm["master"].as<std::string>()
                        : vorn::to_utf8(join_path(program_dir(), vorn::from_utf8(kServiceProgram)));
}

void CProcessMonitor::on_message(std::uint32_t code, const CBufPtr& payload) {
  if (code == vorn::helper::code_of(IpcCode::watchdog_master_info)) on_master_info(payload);
}

void CProcessMonitor::on_master_info(const CBufPtr& payload) {
  try {
    if (!payload) return;
    auto info = vorn::helper::decode_master_info(payload->cbuf_data(), payload->cbuf_size());
    if (!info) {
      status_line("[pm,smpi] bad append data size!");
      return;
    }
    // A path from the link is only a confirmation: the program started is
    // the one this watchdog was given.
    if (info->master_path != allowed_master_) {
      status_line("[pm,smpi] master path refused! [path]=" + info->master_path);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(relaunch_mutex_);
      no_update_ = info->no_update;
      master_path_ = info->master_path;
    }
    status_line("Master process path=" + info->master_path);
  } catch (...) {
  }
}

void CProcessMonitor::after_disconnect_line() {
  if (exit_requested()) return;
  auto self = std::static_pointer_cast<CProcessMonitor>(shared_from_this());
  std::thread([self] { self->relaunch_master(); }).detach();
}

std::vector<std::string> CProcessMonitor::master_arguments(const std::string& path, bool no_update) {
  std::vector<std::string> args;
  const std::string name = fs::path(path).filename().string();
  const std::string suffix = kServiceSuffix;
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    args.push_back("start_svc");
  if (no_update) args.push_back("--d");
  return args;
}

void CProcessMonitor::relaunch_master() {
  auto c = clock();
  // A newer loop (a later disconnect) takes over from this one.
  const unsigned loop = ++relaunch_loop_;
  {
    std::lock_guard<std::mutex> lock(tell_mutex_);
    if (!off_since_) off_since_ = c->steady_now();
  }
  while (true) {
    {
      std::unique_lock<std::mutex> lock(relaunch_mutex_, std::try_to_lock);
      if (!lock.owns_lock()) {
        status_line("There is another thread re-lunching master process. We should exit.");
        return;
      }
      if (master_path_.empty()) return;
      std::string failure;
      try {
        status_line("Re-Launching main program...");
        std::error_code ec;
        const auto st = fs::status(vorn::to_fs_path(utility()->util_utf8_to_wide(master_path_)), ec);
        if (ec || st.type() == fs::file_type::not_found)
          status_line("Master process is NOT exist now! [path]=" + master_path_);
        auto launcher = utility()->util_make_launcher();
        const std::uint32_t pid = launcher->launch(master_path_, master_arguments(master_path_, no_update_));
        status_line("Re-Launching main program finished. [pid]=" + std::to_string(pid) + " [path]=" + master_path_);
      } catch (...) {
        failure = vorn::failure_text(*utility(), "pm,rlmp");
      }
      if (!failure.empty()) status_line(failure);
    }
    // Until a master links, the next attempt comes after a minute; one whose
    // program no longer runs at all (it died before it linked) is started
    // again sooner: at once when the cause it died of is known and gone,
    // else after a wait that doubles with each such death up to a few
    // seconds, so that a master that cannot start is not started without
    // pause, nor left down long once it can.
    const auto attempted = c->steady_now();
    const auto early = std::min<std::chrono::seconds>(std::chrono::seconds(1ll << std::min(died_unlinked_.load(), 6u)),
                                                      kMostBetweenStarts);
    bool died = false;
    for (;;) {
      c->sleep_for(1s);
      if (is_linked()) {
        died_unlinked_ = 0;
        tell_linked();
      }
      if (is_linked() || exit_requested() || relaunch_loop_ != loop) return;
      const auto waited = c->steady_now() - attempted;
      if (waited >= 60s) break;
      if (!died && waited >= 1s && !master_program_runs(master_path_)) {
        died = true;
        ++died_unlinked_;
        // Its cause gone since it was started: that start came too early.
        if (cause_gone()) break;
        tell_death(master_start_blocker());
      }
      if (!died) continue;
      if (waited >= early || cause_gone()) break;
    }
  }
}

bool CProcessMonitor::cause_gone() {
  std::lock_guard<std::mutex> lock(tell_mutex_);
  if (cause_.empty() || !master_start_blocker().empty()) return false;
  tell_operator("NOTICE", "No more: " + cause_ + ". The master's program is started again.");
  cause_.clear();
  death_told_.reset();
  deaths_untold_ = 0;
  return true;
}

std::string CProcessMonitor::master_start_blocker() {
  return vorn::lack_of_room({{"the state directory", winsys::state_dir()}});
}

void CProcessMonitor::tell_death(const std::string& cause) {
  std::lock_guard<std::mutex> lock(tell_mutex_);
  const auto now = clock()->steady_now();
  const std::string why = cause.empty() ? "the cause is not known here (its own log: log/vorn_svc_debug.log)" : cause;
  if (cause != cause_ || !death_told_) {
    if (!cause_.empty() && cause != cause_) tell_operator("NOTICE", "No more: " + cause_ + ".");
    cause_ = cause;
    death_told_ = now;
    deaths_untold_ = 0;
    tell_operator(cause.empty() ? "ERROR" : "CRITICAL",
                  "The master's program ended before it connected: " + why + ". It is started again " +
                      (cause.empty() ? std::string("within a few seconds") + ", each time"
                                     : "as soon as this is no more, and every few seconds meanwhile") +
                      "; the site is not protected meanwhile.");
    return;
  }
  ++deaths_untold_;
  if (now - *death_told_ < kDeathLineEvery) return;
  tell_operator(cause.empty() ? "ERROR" : "CRITICAL",
                "The master's program still ends before it connected: " + why + " (" +
                    std::to_string(deaths_untold_) + " times since the last line; the site unprotected for " +
                    std::to_string(off_since_ ? whole_seconds(now - *off_since_) : 0) + " s so far).");
  death_told_ = now;
  deaths_untold_ = 0;
}

void CProcessMonitor::tell_linked() {
  std::lock_guard<std::mutex> lock(tell_mutex_);
  if (!off_since_) return;
  const auto off = whole_seconds(clock()->steady_now() - *off_since_);
  if (!cause_.empty()) tell_operator("NOTICE", "No more: " + cause_ + ".");
  if (death_told_ || off >= 5)
    tell_operator("NOTICE", "The master connected again: the site was not protected for " + std::to_string(off) +
                                " s (from its link's drop).");
  else
    status_line("The master connected again after " + std::to_string(off) + " s.");
  off_since_.reset();
  cause_.clear();
  death_told_.reset();
  deaths_untold_ = 0;
}

void CProcessMonitor::tell_operator(const char* level, const std::string& text) {
  status_line(text);
  // The journal, under systemd, where vorn.log cannot take it.
  if (!vorn::append_operator_line(vorn::to_fs_path(program_dir()) / "log" / "vorn.log", level, "masterwatch", text))
    std::fprintf(stderr, "masterwatch: %s\n", text.c_str());
}

bool CProcessMonitor::master_program_runs(const std::string& path) {
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(vorn::to_fs_path(vorn::from_utf8(path)), ec);
  DIR* proc = ::opendir("/proc");
  // Unknown: taken as running, so that the minute's wait holds.
  if (!proc) return true;
  bool found = false;
  while (const dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) continue;
    // Its program replaced under it (an upgrade): the same program still.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (fs::path(exe) == program) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace vorn::masterwatch
