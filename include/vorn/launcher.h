#pragma once
// Starts a program with an argument vector and does not wait for it. No shell
// sees the arguments, so their characters reach the program as they stand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

class CLauncher {
 public:
  virtual ~CLauncher() = default;
  // The process id; throws a system error when the program cannot start.
  virtual std::uint32_t launch(const std::string& program, const std::vector<std::string>& args) = 0;
  // The children started from now on read nothing and write to /dev/null:
  // programs that keep logs of their own, whose console lines would only mix
  // with the starter's.
  virtual void set_quiet(bool quiet) { (void)quiet; }
};

namespace vorn {

class CSpawnLauncher : public CLauncher {
 public:
  std::uint32_t launch(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    if (quiet_) {
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    }
    // The starter may block or ignore signals for its own handling (a service
    // reads them through a signalfd): the child starts with none blocked and
    // the default actions, so that a SIGTERM ends it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid, program.c_str(), quiet_ ? &quiet : nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (quiet_) posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "launch " + program);
    // Reaped in the background so that no zombie stays behind.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return static_cast<std::uint32_t>(pid);
  }
  void set_quiet(bool quiet) override { quiet_ = quiet; }

 private:
  bool quiet_ = false;
};

}  // namespace vorn
