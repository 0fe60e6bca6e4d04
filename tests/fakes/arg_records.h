#pragma once
// Reads what the recorder program (vorn_arg_recorder) wrote about its runs.
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::testing {

struct RecordedRun {
  std::string session;            // VORN_SESSION_ID as the program saw it
  std::vector<std::string> args;  // without the program name
};

// The finished runs of the recorder installed at program, in no particular order.
std::vector<RecordedRun> recorded_runs(const std::filesystem::path& program);

}  // namespace vorn::testing
