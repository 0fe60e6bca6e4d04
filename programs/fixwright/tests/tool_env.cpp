/*
 * Starts the built tool with a time limit, and writes and reads back the files that tests compare.
 * A timed run prints into a file in the working directory, which is read once the process has been
 * reaped. Tree listings are plain sorted pairs, so two trees compare with one equality check.
 */
#include "tool_env.h"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "fakes/fakes.h"

namespace fs = std::filesystem;

namespace vorn::testing {

void ToolDir::write_data_key(char fill) const {
  write_bytes(dir_ / "cfg" / "data.key", std::string(32, fill));
  fs::permissions(dir_ / "cfg" / "data.key", fs::perms::owner_read | fs::perms::owner_write);
}

bool ToolDir::run_ends(const std::vector<std::string>& args, std::chrono::seconds limit,
                       const std::function<void()>& release, std::string* out) const {
  const fs::path printed = work_ / "run_ends.out";
  const int pid = spawn_program(tool(), args, work_, printed);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    // The wait that follows has no limit, so release must really unblock the child.
    release();
    ::waitpid(pid, &status, 0);
  }
  if (out) *out = read_file(printed);
  return ended;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::pair<std::string, std::string>> tree_contents(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because the other two checks follow them.
    if (it->is_symlink())
      out.emplace_back(rel, "-> " + fs::read_symlink(it->path()).string());
    else if (it->is_regular_file())
      out.emplace_back(rel, read_file(it->path()));
    else if (it->is_directory())
      out.emplace_back(rel + "/", "");
  }
  // Directory iteration has no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::testing
