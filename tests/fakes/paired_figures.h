#pragma once
// For benchmark programs: plain tools started without a shell and waited for
// at once, and min/median/max of figures paired within one repetition.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
