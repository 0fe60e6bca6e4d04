// shellsift_bench: files/s and MB/s of a one-shot scan of a web tree with the
// starter database, beside `grep -rliEf` with the same keywords and
// expressions over the same tree, in each repetition; min/median/max of the
// ratios. The tree is Debian's WordPress unless another is given.
//   shellsift_bench [tree] [repetitions]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// The rules as extended expressions of grep: keywords with their special
// characters escaped, expressions without the ".*" on either side (a line that
// ".*x.*" matches whole is a line holding x, and grep finds x much faster).
std::string grep_patterns(const fs::path& rules, bool& all_ignore_case) {
  std::ifstream in(rules);
  std::ostringstream out;
  all_ignore_case = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("kw ", 0) != 0 && line.rfind("re ", 0) != 0) continue;
    const auto kind_end = line.find(' ', 3);
    const auto case_end = line.find(' ', kind_end + 1);
    all_ignore_case = all_ignore_case && line.substr(kind_end + 1, case_end - kind_end - 1) == "i";
    std::string text = line.substr(case_end + 1);
    if (line[0] == 'k') {
      std::string escaped;
      for (char c : text) {
        if (std::string("\\.[]()*+?{}|^$").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
      }
      text = escaped;
    } else {
      if (text.rfind(".*", 0) == 0) text.erase(0, 2);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".*") == 0 &&
          (text.size() < 3 || text[text.size() - 3] != '\\'))
        text.erase(text.size() - 2);
    }
    out << text << "\n";
  }
  return out.str();
}

double seconds_of(const std::function<int()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc < 0) std::fprintf(stderr, "a run failed\n");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path tree = argc > 1 ? argv[1] : "/usr/share/wordpress";
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  if (!fs::is_directory(tree)) {
    std::printf("no tree at %s (Debian's wordpress package gives one)\n", tree.c_str());
    return 0;
  }
  std::uint64_t files = 0, bytes = 0;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      ++files;
      bytes += it->file_size(ec);
    }
  }

  TempProgramDir dir;
  fs::create_directories(dir / "qavd");
  fs::copy_file(fs::path(VORN_STAGE_DIR) / "qavd" / "starter.avd", dir / "qavd" / "starter.avd");
  bool ignore_case = true;
  std::ofstream(dir / "patterns.txt") << grep_patterns(VORN_STARTER_RULES, ignore_case);
  const std::string grep_flags = ignore_case ? "-rliEf" : "-rlEf";

  std::vector<double> scan_fps, scan_mbps, grep_fps, grep_mbps, ratios;
  for (int r = 0; r < reps; ++r) {
    const double scan_s = seconds_of([&] {
      return wait_quiet(spawn_quiet((dir / "shellsift").string(), {"--scan=" + tree.string()}, dir.path()));
    });
    const double grep_s = seconds_of([&] {
      return wait_quiet(spawn_quiet("/usr/bin/grep", {grep_flags, (dir / "patterns.txt").string(), tree.string()}));
    });
    scan_fps.push_back(files / scan_s);
    scan_mbps.push_back(bytes / 1e6 / scan_s);
    grep_fps.push_back(files / grep_s);
    grep_mbps.push_back(bytes / 1e6 / grep_s);
    ratios.push_back(grep_s / scan_s);
  }
  std::printf("tree %s: %llu files, %.1f MB (regular files, links not counted); %d repetitions\n", tree.c_str(),
              static_cast<unsigned long long>(files), bytes / 1e6, reps);
  print_spread("shellsift --scan (starter.avd), files/s", scan_fps);
  print_spread("shellsift --scan (starter.avd), MB/s", scan_mbps);
  print_spread(("grep " + grep_flags + " (same rules), files/s").c_str(), grep_fps);
  print_spread(("grep " + grep_flags + " (same rules), MB/s").c_str(), grep_mbps);
  print_spread("speed of shellsift / speed of grep", ratios, "x");
  return 0;
}
