#pragma once
// For benchmark programs: plain tools started without a shell and waited for
// at once, and min/median/max of figures paired within one repetition.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/signals.h"

extern char** environ;

namespace vorn::testing {

// Starts program with args in cwd, its output sent to /dev/null; the pid, or -1.
inline int spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the program to end; its exit code, or -1 when it did not exit normally.
inline int wait_quiet(int pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of "--name=N" on the command line, or dflt.
inline int int_option(int argc, char** argv, const std::string& name, int dflt) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::stoi(a.substr(prefix.size()));
  }
  return dflt;
}

// The machine's load average over the last minute (-1 when unknown).
inline double load_average() {
  double avg[1] = {-1};
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

// Processes that only spin, as many as asked, keeping the machine loaded
// until destroyed: a bench's own load beside whatever else the machine runs.
// Each is a session of its own, as a user's program is: the scheduler shares
// the processors between sessions first, and the product's daemons run in
// sessions of their own (so a plain daemon a bench pairs them with is
// started through setsid too).
class BusyLoad {
 public:
  explicit BusyLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Never outlives the bench (the thread that made it), also when that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::setsid();
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) vorn::testing::signal_process(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  int processes() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

inline void print_spread(const std::string& name, const std::vector<double>& values, const char* unit = "") {
  Spread s = spread(values);
  std::printf("%-44s min %8.3f%s  median %8.3f%s  max %8.3f%s  (n=%zu)\n", name.c_str(), s.min, unit,
              s.median, unit, s.max, unit, values.size());
}

}  // namespace vorn::testing
