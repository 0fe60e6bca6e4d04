// What protection costs while nothing happens, and how soon a tamper is put
// back, by the size of the site: the running demo (vornshield, host B, host A
// on loopback) with 3, 2,500 and 100,000 files in demo/www (Timing-Sync).
// For each size: CPU of host A and of vornshield over the window (in 10-s
// slices, min/median/max of the share of one core, and the whole window's
// average, the figure to read: host A rescans the site about every hundred
// times a rescan's length, 2 to 3 minutes at 100,000 files, so the window
// runs from the end of one rescan to the end of a later one, at least the
// window seconds given), then tampers of a page, each
// timed until host A has put it back, paired with the same tamper of a page
// kept by an inotifywait and cp loop. Then the cost of the driver's process
// reports: slices with a steady load of /bin/true started at a fixed rate
// alternate with slices without it, and each pair gives the CPU of host A and
// vornshield per 1,000 starts (each start is one start and one exit report).
// The resident memory of host A and host B at rest (once their pools are
// freed after a quiet spell) is given for each size, and per file against
// the smallest size run before it.
// Needs root and inotify-tools.
// IDLE_BENCH_STAGE runs the programs of another staged directory.
//   idle_bench [--starts=R,... (50,200; 0: none)] [least window seconds (150)] [tampers (20)] [files ...]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "process_load.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"

using namespace vorn::system_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  std::vector<double> v;
  double at(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[static_cast<std::size_t>(q * (s.size() - 1) + 0.5)];
  }
  void print(const char* what, const char* unit) const {
    std::printf("  %-46s min %8.2f  median %8.2f  max %8.2f %s\n", what, at(0), at(0.5), at(1), unit);
  }
};

std::string page_text(const std::string& tag) {
  std::string page = "<html><body>\n";
  while (page.size() < 4096 - 15) page += "trusted page line of the idle benchmark " + tag + "\n";
  page.resize(4096 - 15, '.');
  return page + "</body></html>\n";
}

// A site of n files: directories of 100 files of 1 KB each, a page among them.
void make_site(const fs::path& www, int n) {
  fs::create_directories(www);
  std::ofstream(www / "index.html", std::ios::binary) << page_text("index");
  for (int i = 1; i < n; ++i) {
    const fs::path dir = www / ("d" + std::to_string(i / 100));
    if (i % 100 == 0 || i == 1) fs::create_directories(dir);
    std::string body = "<?php // file " + std::to_string(i) + "\n";
    body.resize(1024, '#');
    std::ofstream(dir / ("f" + std::to_string(i) + ".php"), std::ios::binary) << body;
  }
}

// CPU of host A and vornshield per 1,000 starts at the given rate: pairs of
// a loaded and a quiet slice, the quiet one's share subtracted. Other work on
// the machine starts processes too, which are reported as well: the loaded
// slice's CPU per 1,000 of all the machine's process starts in it is given
// beside (it counts threads too, so it is on the low side).
void measure_starts(int host_a, int shield, int rate, int pairs) {
  Figures a_cost, s_cost, both_cost, a_machine, s_machine, both_machine;
  constexpr int kSliceS = 5;
  long total = 0;
  for (int i = 0; i < pairs; ++i) {
    double quiet_a, quiet_s, quiet_wall;
    {
      const double a0 = cpu_seconds(host_a), s0 = cpu_seconds(shield);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(kSliceS));
      quiet_wall = std::chrono::duration<double>(Clock::now() - t0).count();
      quiet_a = cpu_seconds(host_a) - a0;
      quiet_s = cpu_seconds(shield) - s0;
    }
    const double a0 = cpu_seconds(host_a), s0 = cpu_seconds(shield);
    const unsigned long long forks0 = machine_forks();
    const auto t0 = Clock::now();
    long started;
    {
      StartLoad load(rate);
      std::this_thread::sleep_for(std::chrono::seconds(kSliceS));
      started = load.started();
    }
    // The reports of the last starts are let through before the slice ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double forks = static_cast<double>(machine_forks() - forks0);
    const double a_all = cpu_seconds(host_a) - a0, s_all = cpu_seconds(shield) - s0;
    const double a = a_all - quiet_a * wall / quiet_wall, s = s_all - quiet_s * wall / quiet_wall;
    if (started <= 0 || forks <= 0) continue;
    total += started;
    a_cost.v.push_back(1000 * a / started);
    s_cost.v.push_back(1000 * s / started);
    both_cost.v.push_back(1000 * (a + s) / started);
    a_machine.v.push_back(1000 * a_all / forks);
    s_machine.v.push_back(1000 * s_all / forks);
    both_machine.v.push_back(1000 * (a_all + s_all) / forks);
  }
  std::printf("  %d starts a second (%ld started in %d pairs of %d-s slices), CPU per 1,000 starts:\n", rate, total,
              pairs, kSliceS);
  a_cost.print("host A", "s");
  s_cost.print("vornshield", "s");
  both_cost.print("together", "s");
  std::printf("  the same per 1,000 process starts of the whole machine in the loaded slices:\n");
  a_machine.print("host A", "s");
  s_machine.print("vornshield", "s");
  both_machine.print("together", "s");
}

// Host A's line at the end of each whole rescan of a Timing-Sync policy.
constexpr const char* kRescanLine = "[Rescan] Full pass took";

std::size_t count_in_file(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// VmRSS of a process in bytes; 0 once it is gone.
double rss_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// A field of a process's status (kB or a count); -1 once it is gone.
long status_field(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Whether a host's pools have ended their threads after a quiet spell since
// the watch began: it has fewer than the most it had since. (Its resident
// memory is no sign: host A's first checks of the site raise it meanwhile.)
class RestWatch {
 public:
  explicit RestWatch(int pid) : pid_(pid), most_threads_(status_field(pid, "Threads")) {}
  bool at_rest() {
    const long threads = status_field(pid_, "Threads");
    if (threads < 0) throw std::runtime_error("a host ended while it was awaited at rest");
    most_threads_ = std::max(most_threads_, threads);
    return threads < most_threads_;
  }

 private:
  const int pid_;
  long most_threads_;
};

// The resident memory of the first size run, to take the growth per file from.
struct RssBase {
  int files = 0;
  double a = 0, b = 0;
};
RssBase rss_base;

// Overwrites the page and waits until it holds the trusted bytes again.
double tamper_ms(const fs::path& page, const std::string& trusted, int i) {
  std::string defaced = trusted;
  std::reverse(defaced.begin(), defaced.end());
  defaced += std::to_string(i);
  const auto t0 = Clock::now();
  {
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    out << defaced;
  }
  if (!wait_until([&] { return vorn::testing::read_file(page) == trusted; }, std::chrono::seconds(60)))
    throw std::runtime_error("tamper " + std::to_string(i) + " of " + page.string() + " not put back in 60 s");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void run_size(int files, int window_s, int tampers, const std::vector<int>& rates) {
  DemoSettings settings;
  settings.policy_wait_s = files > 10000 ? 900 : 120;
  // Another build's staged programs, to compare with.
  if (const char* stage = std::getenv("IDLE_BENCH_STAGE")) settings.env.push_back(std::string("VORN_STAGE=") + stage);
  settings.prepare = [files](const fs::path& root) {
    for (const char* host : {"a", "b"}) make_site(root / host / "demo" / "www", files);
  };
  const auto t_start = Clock::now();
  DemoSystem demo(settings);
  const fs::path page = demo.a_www() / "index.html";
  const std::string trusted = vorn::testing::read_file(demo.b_www() / "index.html");
  // Protected once a first tamper is put back.
  const double first = tamper_ms(page, trusted, -1);
  const double up_s = std::chrono::duration<double>(Clock::now() - t_start).count();
  const int host_a = demo.pid_of("host A"), shield = demo.pid_of("vornshield"), host_b = demo.pid_of("host B");
  if (host_a < 0 || shield < 0 || host_b < 0) throw std::runtime_error("host A, host B or vornshield is not running");
  // Memory at rest: the hosts free their pools (threads, transfer and body
  // buffers) after a quiet spell of 10 to 20 s; seen from here as pool
  // threads ended since the site was up.
  RestWatch rest_a(host_a), rest_b(host_b);
  const auto rest_start = Clock::now();
  const bool at_rest = wait_until([&] { return rest_a.at_rest() & rest_b.at_rest(); }, std::chrono::seconds(120));
  const double rest_s = std::chrono::duration<double>(Clock::now() - rest_start).count();
  const double rss_a = rss_bytes(host_a), rss_b = rss_bytes(host_b);
  // The rest of the start-up (host A's first checks of the site) is let settle.
  if (const auto settle = std::chrono::seconds(files > 10000 ? 30 : 5); Clock::now() - rest_start < settle)
    std::this_thread::sleep_for(settle - (Clock::now() - rest_start));

  // Host A's rescan is the periodic job of a quiet site: the window holds
  // whole periods of it, from the end of one rescan to the end of a later
  // one, and lasts at least window_s (a site whose rescans come more than
  // 10 minutes apart is measured over window_s alone).
  const auto rescans_now = [&] { return count_in_file(demo.a_log(), kRescanLine); };
  constexpr auto kLongestPeriod = std::chrono::minutes(10);
  const std::size_t rescans_before = rescans_now();
  const bool periodic = wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return rescans_now() > rescans_before;
      },
      kLongestPeriod);

  Figures a_share, s_share, both_share;
  constexpr int slice_s = 10;
  double a_total = 0, s_total = 0;
  const unsigned long long forks0 = machine_forks();
  const std::size_t rescans0 = rescans_now();
  const auto window_start = Clock::now();
  const auto window_done = [&] {
    const auto spent = Clock::now() - window_start;
    if (spent < std::chrono::seconds(window_s)) return false;
    return !periodic || rescans_now() > rescans0 || spent >= std::chrono::seconds(window_s) + kLongestPeriod;
  };
  while (!window_done()) {
    const double a0 = cpu_seconds(host_a), s0 = cpu_seconds(shield);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(slice_s));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double a = cpu_seconds(host_a) - a0, s = cpu_seconds(shield) - s0;
    a_total += a;
    s_total += s;
    a_share.v.push_back(100 * a / wall);
    s_share.v.push_back(100 * s / wall);
    both_share.v.push_back(100 * (a + s) / wall);
  }
  const double window_wall = std::chrono::duration<double>(Clock::now() - window_start).count();
  const double forks_per_s = static_cast<double>(machine_forks() - forks0) / window_wall;
  const std::size_t rescans = count_in_file(demo.a_log(), kRescanLine) - rescans0;

  // The plain loop keeps a page of its own in a directory beside the site.
  const fs::path plain_dir = demo.root() / "plain", trusted_copy = demo.root() / "trusted.html";
  fs::create_directories(plain_dir);
  std::ofstream(trusted_copy, std::ios::binary) << trusted;
  std::ofstream(plain_dir / "index.html", std::ios::binary) << trusted;
  PlainRestoreLoop plain(plain_dir, trusted_copy);
  Figures product, loop, ratio;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 1200);
  for (int i = 0; i < tampers; ++i) {
    // A tamper made just after a restore would meet the rescan at the same
    // phase each time: each comes after a random pause, as tampers do.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const double p = tamper_ms(page, trusted, i);
    const double l = tamper_ms(plain_dir / "index.html", trusted, i);
    product.v.push_back(p);
    loop.v.push_back(l);
    ratio.v.push_back(p / l);
  }
  std::printf("%d files (up and protecting after %.1f s, first tamper put back in %.1f ms); %.0f s idle%s:\n", files,
              up_s, first, window_wall, periodic ? ", from the end of a rescan" : "");
  std::printf("  CPU seconds: host A %.2f, vornshield %.2f; the machine started %.1f processes a second\n", a_total,
              s_total, forks_per_s);
  // A periodic job is hit or missed by a slice: the whole window's average
  // is the figure that holds, with the host A rescans that fell in it.
  std::printf("  over the whole window, %% of a core: host A %.2f, vornshield %.2f; host A's rescans in it: %zu\n",
              100 * a_total / window_wall, 100 * s_total / window_wall, rescans);
  if (at_rest)
    std::printf("  resident memory at rest (%.1f s after the first tamper): host A %.1f MB, host B %.1f MB", rest_s,
                rss_a / 1e6, rss_b / 1e6);
  else
    std::printf("  resident memory (not at rest in %.0f s): host A %.1f MB, host B %.1f MB", rest_s, rss_a / 1e6,
                rss_b / 1e6);
  if (rss_base.files > 0 && files > rss_base.files) {
    const double more = files - rss_base.files;
    std::printf("; per file over %d files: host A %.0f bytes, host B %.0f bytes", rss_base.files,
                (rss_a - rss_base.a) / more, (rss_b - rss_base.b) / more);
  }
  std::printf("\n");
  if (rss_base.files == 0) rss_base = {files, rss_a, rss_b};
  a_share.print("host A, % of a core", "%");
  s_share.print("vornshield, % of a core", "%");
  both_share.print("together, % of a core", "%");
  product.print("tamper -> restored by host A", "ms");
  loop.print("tamper -> restored by inotifywait + cp", "ms");
  ratio.print("paired ratio host A / inotifywait + cp", "x");
  std::fflush(stdout);
  for (int rate : rates) {
    measure_starts(host_a, shield, rate, 8);
    std::fflush(stdout);
  }
  demo.stop();
}

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  if (!vorn::testing::with_process_events(argc, argv, "idle_bench")) return 2;
  std::vector<int> rates = {50, 200};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--starts=", 0) != 0) {
      args.push_back(arg);
      continue;
    }
    rates.clear();
    std::istringstream list(arg.substr(9));
    for (std::string rate; std::getline(list, rate, ',');)
      if (std::atoi(rate.c_str()) > 0) rates.push_back(std::atoi(rate.c_str()));
  }
  const int window_s = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 150;
  const int tampers = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 20;
  std::vector<int> sizes;
  for (std::size_t i = 2; i < args.size(); ++i) sizes.push_back(std::max(1, std::atoi(args[i].c_str())));
  if (sizes.empty()) sizes = {3, 2500, 100000};
  const std::string missing = missing_prerequisite();
  if (!missing.empty()) {
    std::cout << "idle_bench: cannot run here: " << missing << std::endl;
    return 2;
  }
  try {
    for (int files : sizes) run_size(files, window_s, tampers, rates);
  } catch (const std::exception& e) {
    std::cout << "idle_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
