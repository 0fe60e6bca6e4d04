#include "vorn/load_main.h"

#include <Poco/SharedLibrary.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"

extern char** environ;

void main_module_path(std::wstring& path) {
  path = join_path(path, L"main.so");
}

std::string resume_interrupted_upgrade(const std::wstring& program_dir, std::chrono::seconds limit) {
  namespace fs = std::filesystem;
  // Said on the start's console and kept in the upgrade program's log, where
  // a start nobody watched (a service's) leaves it for the operator.
  const auto tell = [&](const std::string& text) {
    std::cerr << text << std::endl;
    try {
      CNativeLog(join_path(resolve_program_dir(program_dir), L"update/patchrunner"), "patchrunner.log").write(text);
    } catch (...) {
    }
  };
  const fs::path dir = vorn::to_fs_path(resolve_program_dir(program_dir));
  const fs::path journal = dir / "update" / "upgrade.journal";
  const fs::path runner = dir / "update" / "patchrunner";
  // Left by the update plug-in when it hands a checked set over, gone once
  // the upgrade program has come to its end: a kill before the journal.
  const fs::path mark = dir / "update" / "upgrade.handover";
  std::error_code ec;
  const bool midway = fs::exists(journal, ec);
  if (!midway && !fs::exists(mark, ec)) return {};
  std::string line =
      midway ? "[Upgrade] An upgrade ended midway (its journal " + journal.string() + " is there): "
             : "[Upgrade] An upgrade handed over did not come to its end (its mark " + mark.string() +
                   " is there): ";
  if (!fs::exists(runner, ec)) {
    line +=
        "the upgrade program " + runner.string() + " is missing, the installation may mix old and new files.";
    tell(line);
    return line;
  }
  // The set is finished (or rolled back) before any of its files is loaded.
  // No program to start afterwards and no lock to wait for: this is the start.
  const std::vector<std::string> args = {runner.string(), "--r", "--u", "--p=" + dir.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Its lines go to its own log only: run without a program to start, it
  // would tell this start's console that there is none.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, runner.c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    line += "the upgrade program could not be started; the installation may mix old and new files.";
    tell(line);
    return line;
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    line += "the upgrade program did not finish within " + std::to_string(limit.count()) +
            " s and was ended; the installation may mix old and new files.";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !fs::exists(journal, ec)) {
    line += "finished by the upgrade program, the installation is the new one.";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    line += "rolled back by the upgrade program, the installation is the old one.";
  } else {
    line += "the upgrade program could neither finish nor roll it back (status " + std::to_string(status) +
            "), the installation may mix old and new files; see " +
            (dir / "update" / "log" / "patchrunner.log").string();
  }
  tell(line);
  return line;
}

void load_main(const std::wstring& program_path, CGlobalClsPtr* registry) {
  resume_interrupted_upgrade(program_dir_of(program_path));
  // A bare module name would go through the loader's search path; the search
  // must start at the program's own directory instead.
  std::wstring module = resolve_program_dir(program_dir_of(program_path));
  main_module_path(module);
  Poco::SharedLibrary lib(to_narrow(module));
  auto fn = reinterpret_cast<host_init_fn>(lib.getSymbol("init"));
  fn(&program_path, registry);
}

void check_main_configuration(const std::wstring& program_path, std::vector<std::string>& read,
                              std::vector<std::string>& faults) {
  std::wstring module = resolve_program_dir(program_dir_of(program_path));
  main_module_path(module);
  Poco::SharedLibrary lib(to_narrow(module));
  using check_fn = void (*)(const std::wstring*, std::vector<std::string>*, std::vector<std::string>*);
  auto fn = reinterpret_cast<check_fn>(lib.getSymbol("check_configuration"));
  fn(&program_path, &read, &faults);
}
