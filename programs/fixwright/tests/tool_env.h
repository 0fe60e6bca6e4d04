#pragma once
// Runs of the built tool in a throw-away program directory.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/program_dir.h"

namespace vorn::testing {

class ToolDir {
 public:
  ToolDir() : work_(dir_ / "work") { std::filesystem::create_directories(work_); }
  const TempProgramDir& dir() const { return dir_; }
  // A working directory of the run, apart from the program directory.
  const std::filesystem::path& work() const { return work_; }
  std::filesystem::path tool() const { return dir_ / "fixwright"; }
  RunResult run(const std::vector<std::string>& args) const { return run_program(tool(), args, work_); }
  RunResult run_with_input(const std::vector<std::string>& args, const std::string& input) const {
    return run_program_with_input(tool(), args, input, work_);
  }
  // True when a run with these arguments ends within limit; else release is
  // called (it lets the run end) and the run waited for. out: what it printed.
  bool run_ends(const std::vector<std::string>& args, std::chrono::seconds limit, const std::function<void()>& release,
                std::string* out = nullptr) const;
  // The installation's data key, 32 bytes.
  void write_data_key(char fill = 'k') const;
  std::string log() const { return dir_.read("log/fixwright.log"); }

 private:
  TempProgramDir dir_;
  std::filesystem::path work_;
};

// A file with the given bytes, its parents made.
void write_bytes(const std::filesystem::path& p, const std::string& bytes);
// Every regular file and link below root with its content (a link: "-> target").
std::vector<std::pair<std::string, std::string>> tree_contents(const std::filesystem::path& root);

}  // namespace vorn::testing
