// A wiped site back from host B: a tree of small pages under host A's
// Timing-Sync directory removed at once (rm -rf), timed from the removal
// until every page is back and equal, on the running demo with its shipped
// settings. The bench's look reads every page through host A's judged
// open, which costs the look's own time; the change time of the last page
// put back tells when the site was whole. Each round is paired with rsync
// pushing host B's copy of the tree into an empty directory, to rsync's
// daemon and over ssh, as host B puts pages back on host A. Each round also
// moves the whole tree aside at once (a removal that costs the machine
// nothing) and times the product alone putting every page back: on a disk
// where a removal is slow, the rm -rf bounds the first figure from below.
// Prints min/median/max of the times and of the paired ratios, and the
// machine's load average of each round beside them.
//   mass_restore_bench [rounds=5] [--files=5000] [--size=4096] [--load=N: N
//   busy processes of its own beside it]
// VORN_BENCH_STAGE=<staged dir> runs the demo from another build.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "fakes/paired_figures.h"
#include "fakes/rsync_contenders.h"

using namespace vorn::system_test;
using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerDir = 500;

fs::path page_path(const fs::path& tree, int i) {
  return tree / ("d" + std::to_string(i / kFilesPerDir)) / ("p" + std::to_string(i) + ".html");
}

// A page of printable text, different for each i.
std::string page_text(int i, int size) {
  std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u + 7);
  std::string s = "<html><!-- page " + std::to_string(i) + " -->\n";
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz      <>/=\"\n";
  while (static_cast<int>(s.size()) < size) s += letters[rng() % (sizeof letters - 1)];
  s.resize(static_cast<std::size_t>(size));
  return s;
}

void write_tree(const fs::path& tree, int files, int size) {
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerDir == 0) fs::create_directories(page_path(tree, i).parent_path());
    std::ofstream(page_path(tree, i), std::ios::binary) << page_text(i, size);
  }
}

bool same_content(const fs::path& file, const std::string& wanted) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string got(wanted.size() + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == got.size()) break;
  }
  ::close(fd);
  return have == wanted.size() && std::memcmp(got.data(), wanted.data(), have) == 0;
}

// Waits until every page of the tree is there and equal; throws after limit.
// Answers how long the last look took: every page read through host A's
// judged open, the part of the time that follows the last restore.
double wait_all_back(const fs::path& tree, const std::vector<std::string>& pages, std::chrono::seconds limit) {
  double last_look = 0;
  std::vector<int> pending(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) pending[i] = static_cast<int>(i);
  const auto deadline = Clock::now() + limit;
  while (!pending.empty()) {
    std::vector<int> still;
    const auto look = Clock::now();
    for (int i : pending)
      if (!same_content(page_path(tree, i), pages[static_cast<std::size_t>(i)])) still.push_back(i);
    last_look = std::chrono::duration<double>(Clock::now() - look).count();
    pending.swap(still);
    if (pending.empty()) break;
    if (Clock::now() > deadline)
      throw std::runtime_error(std::to_string(pending.size()) + " of " + std::to_string(pages.size()) +
                               " pages not back within " + std::to_string(limit.count()) + " s, first " +
                               page_path(tree, pending.front()).string());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return last_look;
}

// Seconds from `since` (the real-time clock) to the latest change time of
// any page: the moment the last one was put in place and given its
// attributes. A stat is not judged, so this costs none of the reads the
// look pays for.
double last_put_back(const fs::path& tree, int files, const timespec& since) {
  double latest = 0;
  for (int i = 0; i < files; ++i) {
    struct stat st {};
    if (::stat(page_path(tree, i).c_str(), &st) != 0) throw std::runtime_error("page gone after the look");
    latest = std::max(latest, static_cast<double>(st.st_ctim.tv_sec - since.tv_sec) +
                                  static_cast<double>(st.st_ctim.tv_nsec - since.tv_nsec) / 1e9);
  }
  return latest;
}

// CPU seconds of a process and of the children it has reaped (rsync's
// daemon forks one for each connection); 0 when it is gone.
double cpu_with_reaped(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // After the name: state is field 3; utime, stime, cutime and cstime 14 to 17.
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether a single-threaded process has no children left to reap.
bool no_children(int pid) {
  const std::string task = std::to_string(pid);
  std::ifstream in("/proc/" + task + "/task/" + task + "/children");
  std::string child;
  return !(in >> child);
}

double reaped_children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU the product's three processes spend meanwhile.
struct CpuSplit {
  double host_a = 0, host_b = 0, shield = 0;
  double total() const { return host_a + host_b + shield; }
};
CpuSplit cpu_now(const DemoSystem& demo) {
  return {cpu_with_reaped(demo.pid_of("host A")), cpu_with_reaped(demo.pid_of("host B")),
          cpu_with_reaped(demo.pid_of("vornshield"))};
}
CpuSplit operator-(const CpuSplit& a, const CpuSplit& b) {
  return {a.host_a - b.host_a, a.host_b - b.host_b, a.shield - b.shield};
}

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  if (!vorn::testing::with_process_events(argc, argv, "mass_restore_bench")) return 2;
  const int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 5;
  const int files = int_option(argc, argv, "files", 5000);
  const int size = int_option(argc, argv, "size", 4096);
  std::string missing = missing_prerequisite();
  if (missing.empty()) missing = missing_rsync_tool();
  if (!missing.empty()) {
    std::cout << "mass_restore_bench: cannot run here: " << missing << std::endl;
    return 2;
  }
  try {
    DemoSettings settings;
    settings.policy_wait_s = 600;
    // Shipped settings: the hosts log from notice on, as an installation does.
    settings.env.push_back("VORN_DEMO_LOG_LEVEL=notice");
    settings.prepare = [&](const fs::path& root) {
      for (const char* host : {"a", "b"}) write_tree(root / host / "demo" / "www" / "mass", files, size);
    };
    // Another staged build (the one before a change) runs the same demo.
    if (const char* stage = std::getenv("VORN_BENCH_STAGE")) settings.env.push_back(std::string("VORN_STAGE=") + stage);
    DemoSystem demo(settings);
    // Host A protects the tree once it has loaded host B's HDB.
    const bool loaded = wait_until(
        [&] {
          std::ifstream log(demo.a_log());
          for (std::string line; std::getline(log, line);)
            if (line.find("[Policy Name]=demo-www ") != std::string::npos &&
                line.find("New HDB loaded.") != std::string::npos)
              return true;
          return false;
        },
        std::chrono::seconds(600));
    if (!loaded) throw std::runtime_error("host A did not load host B's HDB within 600 s");
    std::vector<std::string> pages;
    pages.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) pages.push_back(page_text(i, size));
    const fs::path tree = demo.a_www() / "mass", source = demo.b_www() / "mass";
    const fs::path plain = demo.root() / "plain";
    Sshd sshd(demo.root());
    // rsync's daemon writes into the empty directory, as host A takes host B's pages.
    RsyncDaemon daemon(demo.root(), plain, false);
    double rsync_cpu = 0;  // of the last push: the client and the daemon's side
    auto rsync_into_empty = [&](const std::vector<std::string>& how, const std::string& to) {
      fs::remove_all(plain);
      fs::create_directories(plain);
      sync();
      std::vector<std::string> args = how;
      args.insert(args.end(), {"-a", source.string() + "/", to});
      const double cpu0 = reaped_children_cpu() + cpu_with_reaped(daemon.pid);
      const auto t0 = Clock::now();
      run_or_throw("/usr/bin/rsync", args);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      // The daemon's side of a push counts once the daemon has reaped it.
      if (!eventually([&] { return no_children(daemon.pid); }, std::chrono::seconds(10)))
        throw std::runtime_error("rsync's daemon kept its child 10 s after the push");
      rsync_cpu = reaped_children_cpu() + cpu_with_reaped(daemon.pid) - cpu0;
      for (int i = 0; i < files; i += 997)
        if (!same_content(page_path(plain, i), pages[static_cast<std::size_t>(i)]))
          throw std::runtime_error("rsync left a page unequal");
      return s;
    };
    std::vector<double> ours, put_back, vs_daemon_put_back, removal, last_look, plain_removal, by_daemon,
        by_ssh, vs_daemon, vs_ssh, floor_vs_daemon, after_removal_vs_daemon, moved_back, moved_vs_daemon;
    // CPU seconds of each host and of vornshield, wiped and moved aside, and of the daemon push.
    std::vector<double> wiped_a, wiped_b, wiped_shield, moved_a, moved_b, moved_shield, daemon_cpu,
        wiped_cpu_vs_daemon, moved_cpu_vs_daemon;
    double load_avg[3] = {};
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at start %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
    BusyLoad busy(int_option(argc, argv, "load", 0));
    if (busy.processes()) std::printf("%d busy processes of the bench run beside it\n", busy.processes());
    std::vector<double> loads;
    for (int r = 0; r < rounds; ++r) {
      // The tree is whole before each round, as host A keeps it.
      wait_all_back(tree, pages, std::chrono::seconds(600));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // The push the restore is paired with runs while the product is at
      // rest, as one run by hand: right after a restore it shares the cores
      // with the hosts' work that follows one.
      by_daemon.push_back(rsync_into_empty({}, daemon.url()));
      daemon_cpu.push_back(rsync_cpu);
      sync();
      timespec real0{};
      ::clock_gettime(CLOCK_REALTIME, &real0);
      const CpuSplit wiped_cpu0 = cpu_now(demo);
      const auto t0 = Clock::now();
      // Host A puts pages back while rm still runs: rm may then find a
      // directory not empty, as it would on the site.
      run_program("/bin/rm", {"-rf", tree.string()});
      removal.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      last_look.push_back(wait_all_back(tree, pages, std::chrono::seconds(600)));
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      const CpuSplit wiped_cpu = cpu_now(demo) - wiped_cpu0;
      put_back.push_back(last_put_back(tree, files, real0));
      // The same rm -rf of rsync's copy, where nothing watches, on disk as
      // the site is: a removal frees blocks only once they are written (and
      // a file system mounted with discard waits for each freed extent).
      sync();
      const auto rm0 = Clock::now();
      run_program("/bin/rm", {"-rf", plain.string()});
      plain_removal.push_back(std::chrono::duration<double>(Clock::now() - rm0).count());
      by_ssh.push_back(rsync_into_empty({"-e", sshd.ssh_command()}, "127.0.0.1:" + plain.string() + "/"));
      // The whole tree taken out of the site at once (moved aside on the same
      // file system): the time to the last page back is the product's work
      // alone, however long a removal of the machine's takes.
      wait_all_back(tree, pages, std::chrono::seconds(600));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      sync();
      const fs::path aside = demo.root() / ("aside-" + std::to_string(r));
      timespec moved_at{};
      ::clock_gettime(CLOCK_REALTIME, &moved_at);
      const CpuSplit moved_cpu0 = cpu_now(demo);
      fs::rename(tree, aside);
      wait_all_back(tree, pages, std::chrono::seconds(600));
      const CpuSplit moved_cpu = cpu_now(demo) - moved_cpu0;
      moved_back.push_back(last_put_back(tree, files, moved_at));
      wiped_a.push_back(wiped_cpu.host_a);
      wiped_b.push_back(wiped_cpu.host_b);
      wiped_shield.push_back(wiped_cpu.shield);
      moved_a.push_back(moved_cpu.host_a);
      moved_b.push_back(moved_cpu.host_b);
      moved_shield.push_back(moved_cpu.shield);
      wiped_cpu_vs_daemon.push_back(wiped_cpu.total() / std::max(daemon_cpu.back(), 1e-3));
      moved_cpu_vs_daemon.push_back(moved_cpu.total() / std::max(daemon_cpu.back(), 1e-3));
      moved_vs_daemon.push_back(moved_back.back() / by_daemon.back());
      fs::remove_all(aside);
      vs_daemon.push_back(ours.back() / by_daemon.back());
      vs_daemon_put_back.push_back(put_back.back() / by_daemon.back());
      vs_ssh.push_back(ours.back() / by_ssh.back());
      floor_vs_daemon.push_back(plain_removal.back() / by_daemon.back());
      after_removal_vs_daemon.push_back((put_back.back() - removal.back()) / by_daemon.back());
      loads.push_back(load_average());
      std::printf(
          "round %d (load average %.1f): vorn %.2f s (rm -rf %.2f s; last page put back at %.2f s; last look "
          "%.2f s; unwatched rm -rf %.2f s), rsync daemon %.2f s, rsync over ssh %.2f s; vorn / daemon %.2f, "
          "removal's end to last put back / daemon %.2f; moved aside at once: last page back at %.2f s, / "
          "daemon %.2f\n",
          r + 1, loads.back(), ours.back(), removal.back(), put_back.back(), last_look.back(),
          plain_removal.back(), by_daemon.back(), by_ssh.back(), vs_daemon.back(), after_removal_vs_daemon.back(),
          moved_back.back(), moved_vs_daemon.back());
      std::printf(
          "  CPU s: wiped: host A %.2f, host B %.2f, vornshield %.2f; moved aside: host A %.2f, host B %.2f, "
          "vornshield %.2f; rsync daemon push (client and daemon) %.2f; product / rsync: wiped %.2f, moved %.2f\n",
          wiped_cpu.host_a, wiped_cpu.host_b, wiped_cpu.shield, moved_cpu.host_a, moved_cpu.host_b, moved_cpu.shield,
          daemon_cpu.back(), wiped_cpu_vs_daemon.back(), moved_cpu_vs_daemon.back());
      std::fflush(stdout);
    }
    fs::remove_all(plain);
    std::printf("%d files of %d bytes removed (rm -rf of the tree) until every one is back and equal, %d rounds:\n",
                files, size, rounds);
    print_spread("  vorn, removal to all back", ours, " s");
    print_spread("  of it the rm -rf", removal, " s");
    print_spread("  the last page put back (its change time)", put_back, " s");
    print_spread("  of it the last look at every page", last_look, " s");
    print_spread("  the same rm -rf where nothing watches", plain_removal, " s");
    print_spread("  rsync -a to rsync's daemon into empty dir", by_daemon, " s");
    print_spread("  rsync -a over ssh into empty dir", by_ssh, " s");
    std::printf(" paired ratios of time (target: tree back / rsync daemon push <= 3):\n");
    print_spread("  vorn / rsync daemon", vs_daemon);
    print_spread("  last page put back / rsync daemon", vs_daemon_put_back);
    print_spread("  vorn / rsync over ssh", vs_ssh);
    // The site cannot be whole before the removal has ended: the removal
    // alone, where nothing watches, bounds the first ratio from below.
    print_spread("  unwatched rm -rf alone / rsync daemon", floor_vs_daemon);
    // What the removal left missing, put back: timed from its end, as rsync's
    // fill of an empty directory is timed from the empty directory.
    print_spread("  removal's end to last put back / daemon", after_removal_vs_daemon);
    // Without a removal of the machine's in it: the product's pace alone.
    print_spread("  tree moved aside at once: last page back", moved_back, " s");
    print_spread("  the same / rsync daemon", moved_vs_daemon);
    std::printf(" CPU seconds (the product's three processes from the removal until all is back, each page read\n"
                " once through host A's judged open by the look):\n");
    print_spread("  wiped: host A", wiped_a, " s");
    print_spread("  wiped: host B", wiped_b, " s");
    print_spread("  wiped: vornshield", wiped_shield, " s");
    print_spread("  moved aside: host A", moved_a, " s");
    print_spread("  moved aside: host B", moved_b, " s");
    print_spread("  moved aside: vornshield", moved_shield, " s");
    print_spread("  rsync daemon push: client and daemon", daemon_cpu, " s");
    std::printf(" paired ratios of CPU (target: <= 3):\n");
    print_spread("  wiped, all three / rsync daemon push", wiped_cpu_vs_daemon);
    print_spread("  moved aside, all three / rsync daemon push", moved_cpu_vs_daemon);
    std::vector<double> rate;
    for (double s : ours) rate.push_back(files / s);
    print_spread("  vorn files restored a second", rate);
    print_spread("  load average of the rounds", loads);
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at end %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
    // The figures a note quotes, each beside the load it was taken at.
    const Spread load = spread(loads), wiped = spread(vs_daemon), moved = spread(moved_vs_daemon);
    std::printf(
        "wiped %d-file tree back / rsync daemon push: rm -rf %.2f / %.2f / %.2f, moved aside at once %.2f / %.2f / "
        "%.2f (min / median / max of %d rounds; load average %.1f / %.1f / %.1f)\n",
        files, wiped.min, wiped.median, wiped.max, moved.min, moved.median, moved.max, rounds, load.min,
        load.median, load.max);
    const Spread wiped_cpu = spread(wiped_cpu_vs_daemon), moved_cpu = spread(moved_cpu_vs_daemon);
    std::printf(
        "CPU of the restore / rsync daemon push's: rm -rf %.2f / %.2f / %.2f, moved aside at once %.2f / %.2f / %.2f\n",
        wiped_cpu.min, wiped_cpu.median, wiped_cpu.max, moved_cpu.min, moved_cpu.median, moved_cpu.max);
    demo.stop();
  } catch (const std::exception& e) {
    std::cout << "mass_restore_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
