#pragma once
// A throw-away program directory laid out like the staged one, and a way to
// run its programs and read what they printed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::testing {

class TempProgramDir {
 public:
  // Links every module of the staged directory, copies its programs and cfg/;
  // with a name, the program directory is a subdirectory of that name.
  explicit TempProgramDir(const std::string& name = "");
  ~TempProgramDir();
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // Writes cfg/a_cfg.xml with the given <program> settings (inner XML).
  void write_cfg(const std::string& program_settings) const;
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

// Processes (not yet ended) whose program is a file under dir.
std::vector<pid_t> processes_running_from(const std::filesystem::path& dir);

// Ends (SIGKILL) every process whose program is a file under dir, also those
// started meanwhile by one being ended, waiting for each to end; those still
// running when the limit has passed.
std::vector<pid_t> end_programs_of(const std::filesystem::path& dir,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// For the program directory of an owner that lives to the end of the process
// (a registry whose plug-ins are never unloaded): its files go at exit.
void remove_at_exit(const std::filesystem::path& dir);

struct RunResult {
  int exit_code = -1;
  std::string out;
};

// Runs a program with arguments in cwd, collecting stdout and stderr.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = {});

// The same with input given on its standard input (which then ends).
RunResult run_program_with_input(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::string& input, const std::filesystem::path& cwd = {});

// Starts a program in the background with its output going to out_file.
int spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd, const std::filesystem::path& out_file);

// Waits for a spawned program to end; its exit code, or -1 when it did not end in time.
int wait_program(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Polls a file until it contains the fragment or the time is up.
bool wait_for_text(const std::filesystem::path& file, const std::string& fragment,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string read_file(const std::filesystem::path& file);

// An empty throw-away directory, removed with everything in it.
// ---- Plain temporary directories ----
// An empty directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vorn::testing
