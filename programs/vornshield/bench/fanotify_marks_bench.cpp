// What marking each protected file costs: makes a tree of that many files
// (100,000 by default), protects it and prints the time of the first walk,
// the kernel memory of the marks (the slab caches of fanotify marks and their
// connectors, and the kernel's Slab figure) and the daemon's own, and a
// read-only open of an unprotected file with and without the marks. Needs root.
// With "raise", the daemon is given a sysctl file of its own, as an
// installation is, and raises the kernel's limit of marks itself where the
// tree needs more; the limit is put back as it was at the end.
//   fanotify_marks_bench [files] [directory on the file system to measure] [raise]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "bench_common.h"
#include "vorn/marks_sysctl.h"

using namespace vorn::bench;
using namespace vorn::drv;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "fanotify_marks_bench";

// Objects in use of a slab cache (merged caches count their neighbours
// too), and its object size; -1 when not readable.
std::pair<long, long> slab_objects(const std::string& cache) {
  long objects = -1, size = -1;
  std::ifstream(fs::path("/sys/kernel/slab") / cache / "objects") >> objects;
  std::ifstream(fs::path("/sys/kernel/slab") / cache / "slab_size") >> size;
  return {objects, size};
}

long meminfo_kb(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long value = -1;
  while (in >> name >> value) {
    if (name == key + ":") return value;
    in.ignore(64, '\n');
  }
  return -1;
}

long own_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_root(kProgram)) return 2;
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vorn-marks-bench";
  const bool raise = argc > 3 && std::string(argv[3]) == "raise";
  fs::remove_all(base);
  const fs::path site = base / "site", open = base / "open";
  fs::create_directories(open);
  std::ofstream(open / "f") << std::string(4096, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = site / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + ".html")) << "<p>page</p>\n";
  }
  const std::string unprotected = (open / "f").string();
  const auto marks0 = slab_objects("fanotify_mark"), conn0 = slab_objects("fsnotify_mark_connector");
  const long slab0 = meminfo_kb("Slab"), rss0 = own_rss_kb();

  fs::create_directories(base / "state");
  vorn::shield::ShieldOptions o = daemon_options(base / "state");
  long long limit_before = -1;
  std::ifstream(vorn::kMarksLimitProc) >> limit_before;
  if (raise) {
    o.fanotify_options.marks_sysctl_file = (base / "60-vorn-marks-bench.conf").string();
    std::ofstream(o.fanotify_options.marks_sysctl_file) << vorn::marks_sysctl_text(base, limit_before);
  }
  vorn::shield::CShieldHost host(o);
  host.start();
  if (!enforcing(host, kProgram)) return 2;
  // An unprotected file's open beside the running daemon, before and after
  // the marks, in rounds.
  Series open_before, open_after;
  for (int round = 0; round < kRounds; ++round) open_before.add(opens(unprotected, O_RDONLY, 20000));
  const std::string site_text = site.string();
  const auto t0 = std::chrono::steady_clock::now();
  for (const Bytes& m : {make_add_path_rule(1, true, u"", std::u16string(site_text.begin(), site_text.end())),
                         make_command(PORT_CMD_COMMIT_PATH_RULES, 1)}) {
    Bytes reply(m.size());
    std::uint32_t reply_length = 0;
    host.driver().port_message(m.data(), m.size(), reply.data(), reply.size(), reply_length);
  }
  // Marked, or past the kernel's limit (each failure counted).
  while (host.fanotify()->files_marked() + host.fanotify()->marks_shortfall().files <
             static_cast<std::size_t>(files) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double walk_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t marked = host.fanotify()->files_marked();
  const auto marks1 = slab_objects("fanotify_mark"), conn1 = slab_objects("fsnotify_mark_connector");
  const long slab1 = meminfo_kb("Slab"), rss1 = own_rss_kb();
  for (int round = 0; round < kRounds; ++round) open_after.add(opens(unprotected, O_RDONLY, 20000));
  host.stop();
  long long limit_raised = -1;
  std::ifstream(vorn::kMarksLimitProc) >> limit_raised;
  if (raise && limit_raised != limit_before && limit_before > 0) std::ofstream(vorn::kMarksLimitProc) << limit_before;

  std::printf("%zu of %d files marked in %.2f s (pre-content events %s)\n", marked, files, walk_s, "off");
  // What the daemon told of the marks the tree needs, and of those that failed.
  {
    std::ifstream log(o.log_file);
    for (std::string line; std::getline(log, line);)
      if (line.find("Marks the protected trees need") != std::string::npos ||
          line.find("Fanotify marks failed") != std::string::npos || line.find("Raised ") != std::string::npos)
        std::printf("  log: %s\n", line.c_str());
  }
  if (raise)
    std::printf("the kernel's limit: %lld before, %lld raised by the daemon, %lld again now\n", limit_before,
                limit_raised, [] {
                  long long n = -1;
                  std::ifstream(vorn::kMarksLimitProc) >> n;
                  return n;
                }());
  const double n = marked ? static_cast<double>(marked) : 1;
  std::printf("fanotify marks: %+ld objects of %ld bytes, %.0f bytes a file\n", marks1.first - marks0.first,
              marks1.second, (marks1.first - marks0.first) * static_cast<double>(marks1.second) / n);
  std::printf("mark connectors: %+ld objects of %ld bytes, %.0f bytes a file\n", conn1.first - conn0.first,
              conn1.second, (conn1.first - conn0.first) * static_cast<double>(conn1.second) / n);
  std::printf("kernel Slab: %+ld kB, %.0f bytes a file (the whole machine's: others' work shows too)\n",
              slab1 - slab0, (slab1 - slab0) * 1024.0 / n);
  std::printf("the daemon's resident memory: %+ld kB, %.0f bytes a file\n", rss1 - rss0,
              (rss1 - rss0) * 1024.0 / n);
  print("read-only open of an unprotected file, the daemon running, before the marks", open_before);
  print("the same with the marks", open_after);
  fs::remove_all(base);
  return 0;
}
