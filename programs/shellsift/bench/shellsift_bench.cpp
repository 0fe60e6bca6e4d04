// shellsift_bench: files/s and MB/s of a one-shot scan of a web tree with the
// starter database, beside `grep -rlP` with the same keywords and
// expressions over the same tree, in each repetition; min/median/max of the
// ratios; then one thread against --prl on 1,000 of the tree's files, beside
// what this machine allows any program there: a scan of an empty directory
// (the part of each run that does not shrink with threads) and plain
// arithmetic spread over as many threads (how much faster the processors
// make work that shares nothing), and grep over the same files in as many
// processes against one.
// The tree is Debian's WordPress unless another is given. With a second
// database (an ".avd" file, e.g. avd_maker's of an earlier rules.txt), both
// scan the tree in every repetition, in turn, and the CPU time of the
// starter's scan over that of the other's is printed, over the whole tree and
// over its PHP files alone: what rules added or taken away cost.
// With --generated=N, the shares of N PHP and N ASP.NET shells generated
// from a seed (shell_sets.h) that the starter database, and the other, find.
//   shellsift_bench [tree] [repetitions] [other.avd]
//   shellsift_bench --generated=N --seed=S [other.avd]
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/paired_figures.h"
#include "shell_sets.h"
#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// The rules as Perl-syntax expressions of grep -P: keywords quoted, and
// each expression anchored at both ends of the line, since the scanner
// matches it against the whole line; each keeps its own case setting. One
// grep -P takes one expression, and its PCRE refuses one whose compiled form
// is too large ("regular expression is too large"): the rules are joined
// into as few alternations of at most kGrepPatternBytes as there must be,
// each a grep of the same files.
constexpr std::size_t kGrepPatternBytes = 12000;

std::vector<std::string> grep_patterns(const fs::path& rules) {
  std::ifstream in(rules);
  std::vector<std::string> out(1);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("kw ", 0) != 0 && line.rfind("re ", 0) != 0) continue;
    const auto kind_end = line.find(' ', 3);
    const auto case_end = line.find(' ', kind_end + 1);
    const bool ignore_case = line.substr(kind_end + 1, case_end - kind_end - 1) == "i";
    const std::string text = line.substr(case_end + 1);
    std::string alt = ignore_case ? "(?:(?i)" : "(?:(?-i)";
    alt += line[0] == 'k' ? "\\Q" + text + "\\E" : "^(?:" + text + ")$";
    alt += ")";
    if (!out.back().empty() && out.back().size() + 1 + alt.size() > kGrepPatternBytes) out.emplace_back();
    out.back() += (out.back().empty() ? "" : "|") + alt;
  }
  return out;
}

// The greps of the parts one after another, with the same other arguments;
// the highest exit code, as one grep of them all would give it (2 also when a
// line passed PCRE's backtracking limit).
int run_greps(const std::vector<std::string>& patterns, const std::string& flags,
              const std::vector<std::string>& paths) {
  int worst = 0;
  for (const auto& p : patterns) {
    std::vector<std::string> args = {flags, "-e", p};
    args.insert(args.end(), paths.begin(), paths.end());
    const int rc = wait_quiet(spawn_quiet("/usr/bin/grep", args));
    if (rc < 0) return rc;
    worst = std::max(worst, rc);
  }
  return worst;
}

double seconds_of(const std::function<int()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc < 0) std::fprintf(stderr, "a run failed\n");
  return s;
}

// CPU seconds (user and system) of the children waited for in run.
double child_cpu_seconds_of(const std::function<int()>& run) {
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  };
  const double before = cpu();
  if (run() < 0) std::fprintf(stderr, "a run failed\n");
  return cpu() - before;
}

// Steps of arithmetic that touch no memory: the work of one step is the same
// on every thread, so threads can only be slowed by the processors.
std::uint64_t spin(std::uint64_t steps) {
  std::uint64_t x = steps | 1;
  for (std::uint64_t i = 0; i < steps; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

std::atomic<std::uint64_t> spin_sink{0};

// Seconds of `steps` steps shared by `threads` threads (one: the caller's).
double spin_seconds(std::uint64_t steps, unsigned threads) {
  return seconds_of([&] {
    if (threads == 1) {
      spin_sink += spin(steps);
      return 0;
    }
    std::vector<std::thread> crew;
    for (unsigned i = 0; i < threads; ++i) crew.emplace_back([&] { spin_sink += spin(steps / threads); });
    for (auto& t : crew) t.join();
    return 0;
  });
}

}  // namespace

// The number after "[<label>]=" in a scan's output, 0 without one.
std::uint64_t count_after(const std::string& out, const std::string& label) {
  const auto at = out.find("[" + label + "]=");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size() + 3));
}

// Shares of web shells generated afresh (shell_sets.h) that a database finds:
// --generated=N --seed=S [other.avd].
int generated(int n, unsigned seed, const char* other_avd) {
  TempProgramDir dir;
  vorn::bench::ShellSets sets(seed);
  for (const std::string ext : {"php", "aspx"}) {
    fs::create_directories(dir / "gen" / ext);
    for (int i = 0; i < n; ++i)
      std::ofstream(dir / "gen" / ext / (std::to_string(i) + "." + ext)) << (ext == "php" ? sets.php() : sets.aspx());
  }
  std::vector<std::pair<std::string, fs::path>> dbs = {{"starter.avd", fs::path(VORN_STAGE_DIR) / "qavd" / "starter.avd"}};
  if (other_avd) dbs.emplace_back(other_avd, other_avd);
  for (const auto& [name, db] : dbs) {
    TempProgramDir scanner;
    fs::create_directories(scanner / "qavd");
    fs::copy_file(db, scanner / "qavd" / "starter.avd");
    for (const std::string ext : {"php", "aspx"}) {
      const auto out = run_program(scanner / "shellsift", {"--scan=" + (dir / "gen" / ext).string()}, scanner.path()).out;
      const auto found = count_after(out, "Suspicious Founded"), total = count_after(out, "Total Scanned");
      std::printf("%s: generated .%s shells (seed %u): %llu of %llu found (%.1f%%)\n", name.c_str(), ext.c_str(), seed,
                  static_cast<unsigned long long>(found), static_cast<unsigned long long>(total),
                  total ? 100.0 * static_cast<double>(found) / static_cast<double>(total) : 0.0);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--generated=", 0) == 0)
    return generated(std::atoi(argv[1] + 12), static_cast<unsigned>(int_option(argc, argv, "seed", 1)),
                     argc > 3 ? argv[3] : nullptr);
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
  const auto patterns = grep_patterns(VORN_STARTER_RULES);
  if (patterns.size() > 1)
    std::printf("(grep -P runs %zu times over each tree: the rules in as many parts)\n", patterns.size());
  const std::string grep_flags = "-rlP";

  std::vector<double> scan_fps, scan_mbps, grep_fps, grep_mbps, ratios;
  for (int r = 0; r < reps; ++r) {
    const double scan_s = seconds_of([&] {
      return wait_quiet(spawn_quiet((dir / "shellsift").string(), {"--scan=" + tree.string()}, dir.path()));
    });
    const double grep_s = seconds_of([&] { return run_greps(patterns, grep_flags, {tree.string()}); });
    scan_fps.push_back(files / scan_s);
    scan_mbps.push_back(bytes / 1e6 / scan_s);
    grep_fps.push_back(files / grep_s);
    grep_mbps.push_back(bytes / 1e6 / grep_s);
    ratios.push_back(grep_s / scan_s);
  }
  std::printf("tree %s: %llu files, %.1f MB (regular files, links not counted); %d repetitions\n",
              tree.c_str(), static_cast<unsigned long long>(files), bytes / 1e6, reps);
  print_spread("shellsift --scan (starter.avd), files/s", scan_fps);
  print_spread("shellsift --scan (starter.avd), MB/s", scan_mbps);
  print_spread(("grep " + grep_flags + " (same rules), files/s").c_str(), grep_fps);
  print_spread(("grep " + grep_flags + " (same rules), MB/s").c_str(), grep_mbps);
  print_spread("speed of shellsift / speed of grep", ratios, "x");

  if (argc > 3) {
    // The other database in a program directory of its own; the order of the
    // two scans alternates, so that neither always meets a warm cache first.
    TempProgramDir other;
    fs::create_directories(other / "qavd");
    fs::copy_file(argv[3], other / "qavd" / "starter.avd");
    // Over the whole tree, and over its PHP files alone: a tree of mostly
    // other files hides what the rules cost where they are matched.
    for (const std::string only : {"", "php"}) {
      std::vector<std::string> args = {"--scan=" + tree.string()};
      if (!only.empty()) args.push_back("--only=" + only);
      auto scan = [&](const TempProgramDir& d) {
        return child_cpu_seconds_of([&] { return wait_quiet(spawn_quiet((d / "shellsift").string(), args, d.path())); });
      };
      std::vector<double> starter_cpu, other_cpu, cost;
      for (int r = 0; r < reps; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
          a = scan(dir);
          b = scan(other);
        } else {
          b = scan(other);
          a = scan(dir);
        }
        starter_cpu.push_back(a * 1000);
        other_cpu.push_back(b * 1000);
        cost.push_back(a / b);
      }
      std::printf("against %s, CPU time of a scan of %s:\n", argv[3],
                  only.empty() ? "the tree" : ("the tree's ." + only + " files alone").c_str());
      print_spread("  starter.avd", starter_cpu, " ms");
      print_spread("  the other", other_cpu, " ms");
      print_spread("  starter.avd / the other", cost, "x");
    }
  }

  // One thread against --prl over the first 1,000 files of the tree (in name
  // order), copied flat into one directory; both end when their last file is
  // done.
  std::vector<fs::path> sample;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) sample.push_back(it->path());
  }
  std::sort(sample.begin(), sample.end());
  if (sample.size() > 1000) sample.resize(1000);
  const fs::path flat = dir / "flat";
  fs::create_directories(flat);
  std::vector<std::string> flat_files;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    flat_files.push_back((flat / (std::to_string(i) + sample[i].extension().string())).string());
    fs::copy_file(sample[i], flat_files.back());
  }
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  // The scan's pool as shipped.
  constexpr unsigned kScanThreads = 8;
  // Steps a second on one thread, the best of a few short runs.
  double steps_per_s = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t probe = 20'000'000;
    steps_per_s = std::max(steps_per_s, probe / spin_seconds(probe, 1));
  }
  // The sample dealt to kScanThreads grep processes, for the plain tool's own gain from running at once.
  std::vector<std::vector<std::string>> grep_shares(std::min<std::size_t>(kScanThreads, flat_files.size()));
  for (std::size_t i = 0; i < flat_files.size(); ++i)
    grep_shares[i % grep_shares.size()].push_back(flat_files[i]);
  std::vector<double> one_fps, prl_fps, prl_ratio, empty_ms, spin_ratio, best_ratio, share_of_best,
      grep_ratio;
  for (int r = 0; r < reps; ++r) {
    const double one_s = seconds_of([&] {
      return wait_quiet(spawn_quiet((dir / "shellsift").string(), {"--scan=" + flat.string()}, dir.path()));
    });
    const double prl_s = seconds_of([&] {
      return wait_quiet(
          spawn_quiet((dir / "shellsift").string(), {"--scan=" + flat.string(), "--prl"}, dir.path()));
    });
    const double empty_s = seconds_of([&] {
      return wait_quiet(spawn_quiet((dir / "shellsift").string(), {"--scan=" + empty.string()}, dir.path()));
    });
    // As much arithmetic as one thread's scan did beyond an empty one.
    const double scaling_s = std::max(one_s - empty_s, 0.001);
    const auto steps = static_cast<std::uint64_t>(scaling_s * steps_per_s);
    const double spin_speedup = spin_seconds(steps, 1) / spin_seconds(steps, kScanThreads);
    const double best = one_s / (empty_s + scaling_s / spin_speedup);
    const double grep_one_s = seconds_of([&] { return run_greps(patterns, grep_flags, {flat.string()}); });
    const double grep_all_s = seconds_of([&] {
      int worst = 0;
      for (const auto& p : patterns) {
        std::vector<int> pids;
        for (const auto& share : grep_shares) {
          std::vector<std::string> args = {"-lP", "-e", p};
          args.insert(args.end(), share.begin(), share.end());
          pids.push_back(spawn_quiet("/usr/bin/grep", args));
        }
        for (int pid : pids) worst = std::min(worst, wait_quiet(pid));
      }
      return worst;
    });
    grep_ratio.push_back(grep_one_s / grep_all_s);
    one_fps.push_back(sample.size() / one_s);
    prl_fps.push_back(sample.size() / prl_s);
    prl_ratio.push_back(one_s / prl_s);
    empty_ms.push_back(empty_s * 1000);
    spin_ratio.push_back(spin_speedup);
    best_ratio.push_back(best);
    share_of_best.push_back(one_s / prl_s / best);
  }
  // The processors this process may run on, which a pinned or limited machine gives fewer of than it has.
  cpu_set_t usable;
  const int usable_count = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  std::printf("%zu files of the tree in one directory; %u hardware threads, %d usable here\n", sample.size(),
              std::thread::hardware_concurrency(), usable_count);
  print_spread("shellsift --scan, one thread, files/s", one_fps);
  print_spread("shellsift --scan --prl, files/s", prl_fps);
  print_spread("speed of --prl / speed of one thread", prl_ratio, "x");
  std::printf("what this machine allows, in the same rounds:\n");
  print_spread("  shellsift --scan of an empty directory", empty_ms, " ms");
  print_spread(("  arithmetic on " + std::to_string(kScanThreads) + " threads / on one").c_str(), spin_ratio,
               "x");
  print_spread(("  grep -lP in " + std::to_string(kScanThreads) + " processes / in one").c_str(), grep_ratio,
               "x");
  print_spread("  best --prl / one thread these allow", best_ratio, "x");
  print_spread("  share of that best --prl reaches", share_of_best);
  return 0;
}
