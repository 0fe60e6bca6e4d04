#pragma once
// Starts a program with an argument vector and does not wait for it. No shell
// sees the arguments, so their characters reach the program as they stand.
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
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "launch " + program);
    // Reaped in the background so that no zombie stays behind.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return static_cast<std::uint32_t>(pid);
  }
};

}  // namespace vorn
