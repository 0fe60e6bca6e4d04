/*
 * Collects a program's recorded runs from the files in its ".runs" directory, splitting each at
 * the zero bytes; a directory that cannot be opened gives an empty list.
 */
#include "fakes/arg_records.h"

#include "fakes/program_dir.h"

namespace fs = std::filesystem;

namespace vorn::testing {

std::vector<RecordedRun> recorded_runs(const fs::path& program) {
  std::vector<RecordedRun> runs;
  const fs::path dir = program.string() + ".runs";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // Still being written, not yet renamed.
    if (entry.path().extension() == ".part") continue;
    const std::string bytes = read_file(entry.path());
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t end = bytes.find('\0', at);
      fields.push_back(bytes.substr(at, end - at));
      if (end == std::string::npos) break;
      // "session=a\0x\0" gives two fields: the final zero adds none, while an empty argument keeps
      // its place.
      at = end + 1;
    }
    if (fields.empty()) continue;
    RecordedRun run;
    run.session = fields.front().substr(std::string("session=").size());
    run.args.assign(fields.begin() + 1, fields.end());
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace vorn::testing
