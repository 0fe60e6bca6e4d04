// What marking each protected file costs: makes a tree of that many files
// (100,000 by default), protects it and prints the time of the first walk,
// the kernel memory of the marks (the slab caches of fanotify marks and their
// connectors, and the kernel's Slab figure) and the daemon's own, and a
// read-only open of an unprotected file with and without the marks. Then, in
// rounds, a tree of 5,000 pages in 10 directories is placed under the marked
// site as a restore places a wiped one (each directory made and its pages
// written at once): how long after its last page every page carries its own
// marks, and the daemon's CPU meanwhile. Needs root.
// With "raise", the daemon is given a sysctl file of its own, as an
// installation is, and raises the kernel's limit of marks itself where the
// tree needs more; the limit is put back as it was at the end.
//   fanotify_marks_bench [files] [directory on the file system to measure] [raise]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// CPU seconds of this process's threads but the main one (the daemon's).
double daemon_cpu_s() {
  const long tick = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  const std::string main_tid = std::to_string(::getpid());
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || main_tid == e->d_name) continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text;
    std::getline(in, text);
    // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::atoll(field.c_str());
      if (i == 13) stime = std::atoll(field.c_str());
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(tick);
  }
  ::closedir(tasks);
  return total;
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
  // A tree placed under the marked site, by this process (the daemon's own,
  // whose opens are not held), removed again between rounds.
  constexpr int kPlaced = 5000, kPlacedPerDir = 500;
  Series placed_s, placed_cpu;
  for (int round = 0; round < kRounds && marked == static_cast<std::size_t>(files); ++round) {
    const fs::path tree = site / "placed";
    std::vector<std::string> pages;
    const double cpu0 = daemon_cpu_s();
    for (int i = 0; i < kPlaced; ++i) {
      const fs::path dir = tree / ("d" + std::to_string(i / kPlacedPerDir));
      if (i % kPlacedPerDir == 0) fs::create_directories(dir);
      pages.push_back((dir / ("p" + std::to_string(i) + ".html")).string());
      std::ofstream(pages.back()) << "<p>page</p>\n";
    }
    const auto placed_at = std::chrono::steady_clock::now();
    std::size_t next = 0;
    while (next < pages.size() && std::chrono::steady_clock::now() - placed_at < std::chrono::minutes(2)) {
      if (host.fanotify()->marked_as(pages[next]))
        ++next;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (next < pages.size()) {
      std::printf("placed tree: %zu of %d pages marked within 2 min\n", next, kPlaced);
      break;
    }
    placed_s.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - placed_at).count());
    // The daemon's CPU once its marking settled (a walk made on an event is made once more a second later).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    placed_cpu.add(daemon_cpu_s() - cpu0);
    fs::remove_all(tree);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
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
  if (!placed_s.v.empty()) {
    std::printf("a tree of %d pages in %d directories placed under the marked site, %zu rounds:\n", kPlaced,
                kPlaced / kPlacedPerDir, placed_s.v.size());
    print_figure("every page marked after the last was written", placed_s, "s");
    print_figure("the daemon's CPU from the first directory made until 1.5 s after", placed_cpu, "s");
  }
  fs::remove_all(base);
  return 0;
}
