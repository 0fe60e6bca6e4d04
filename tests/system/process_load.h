// Helpers of the system tests and benches that act on whole processes: one
// stopped where it stands, and a steady stream of process starts.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/program_dir.h"
#include "fakes/signals.h"

extern char** environ;

namespace vorn::system_test {

// Stopped where it stands (answering nothing) until released or the end of the scope.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) { vorn::testing::signal_process(pid_, SIGSTOP); }
  ~Stopped() { release(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void release() {
    if (pid_ > 0) vorn::testing::signal_process(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  int pid_;
};

// Processes started on the machine so far (the "processes" line of /proc/stat).
inline unsigned long long machine_forks() {
  std::istringstream in(vorn::testing::read_file("/proc/stat"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("processes ", 0) == 0) return std::stoull(line.substr(10));
  return 0;
}

// Starts /bin/true at a steady rate until destroyed, each one waited for.
class StartLoad {
 public:
  explicit StartLoad(int per_second) {
    thread_ = std::thread([this, per_second] {
      const auto step = std::chrono::nanoseconds(1000000000LL / per_second);
      auto next = std::chrono::steady_clock::now();
      char prog[] = "/bin/true";
      char* argv[] = {prog, nullptr};
      while (!stop_) {
        pid_t pid;
        if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) == 0) {
          ::waitpid(pid, nullptr, 0);
          ++started_;
        }
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~StartLoad() {
    stop_ = true;
    thread_.join();
  }
  StartLoad(const StartLoad&) = delete;
  StartLoad& operator=(const StartLoad&) = delete;
  long started() const { return started_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> started_{0};
  std::thread thread_;
};

}  // namespace vorn::system_test
