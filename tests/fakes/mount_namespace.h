#pragma once
// A private mount namespace of a test, held by a sleeping process: mounts
// made in it (through run) are seen by nobody else, and go with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace vorn::testing {

class PrivateMountNamespace {
 public:
  // Why there can be none here, or empty.
  static std::string missing() {
    if (::geteuid() != 0) return "needs root (mounts in a private mount namespace)";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/mount", "/usr/bin/umount"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " not installed";
    return "";
  }

  PrivateMountNamespace() {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sleep", "3600",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // In use once the child's namespace is no longer ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ns_of(pid_) == ns_of(::getpid()) || ns_of(pid_).empty()) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        end();
        throw std::runtime_error("unshare --mount did not make a namespace");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PrivateMountNamespace() { end(); }
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

  int pid() const { return pid_; }
  // Runs a command in the namespace (nsenter).
  RunResult run(std::vector<std::string> command) const {
    std::vector<std::string> args = {"-t", std::to_string(pid_), "-m", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return run_program("/usr/bin/nsenter", args);
  }

 private:
  static std::string ns_of(int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
  }
  void end() {
    if (pid_ <= 0) return;
    vorn::testing::signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int pid_ = -1;
};

}  // namespace vorn::testing
