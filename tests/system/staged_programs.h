#pragma once
// Programs of the staged directory run as processes by the cross-program
// system tests: a program directory of their own, started with an
// environment of the test's, stopped by a signal, and the processes that
// still run from a directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_system.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace vorn::system_test {

// A program started in the background, its output in a file; killed when
// the test leaves it running.
class Started {
 public:
  // Runs program with args in cwd, with env ("NAME=value") added to the test's environment.
  Started(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& cwd, const std::filesystem::path& out,
          const std::vector<std::string>& env = {})
      : out_(out) {
    std::vector<std::string> all = env;
    all.push_back(program.string());
    all.insert(all.end(), args.begin(), args.end());
    pid_ = vorn::testing::spawn_program("/usr/bin/env", all, cwd, out);
  }
  ~Started() {
    if (pid_ <= 0) return;
    vorn::testing::signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  int pid() const { return pid_; }
  std::string out() const { return vorn::testing::read_file(out_); }
  bool printed(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until([&] { return out().find(fragment) != std::string::npos; }, limit);
  }
  // Sends the signal and waits for the end: the exit code, -1 when it did
  // not end in time or ended by a signal.
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    vorn::testing::signal_process(pid_, sig);
    return ended(limit);
  }
  // Waits for the program to end by itself, as stop does.
  int ended(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path out_;
  int pid_ = -1;
};

// The base names of the programs of the processes running from dir.
inline std::vector<std::string> programs_running_under(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (int pid : processes_under(dir)) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    names.push_back(ec ? "pid " + std::to_string(pid) : exe.filename().string());
  }
  return names;
}

// Lets other users reach the files below a throw-away directory (mkdtemp makes it 0700).
inline void open_to_others(const std::filesystem::path& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
}

}  // namespace vorn::system_test
