// What sweeping the times of the pages the kernel lets be costs: protects
// that many pages (50,000 by default) with a stand-in client 1 that lets
// every open of each be kept (as host A does for a Timing-Sync page it
// knows), reads each once so that the kernel lets its opens be, and prints
// the daemon's CPU while nothing else happens, against a plain loop that
// stats every page as often, and how long after a write through a shared
// mapping of a random page (its writer keeping the mapping) the client is
// told (a page that is not let be is held at each open, and costs nothing at
// rest). Needs root.
//   fanotify_sweep_bench [pages] [directory on the file system to measure]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "fakes/paired_figures.h"
#include "fakes/signals.h"

using namespace vorn::bench;
using namespace vorn::drv;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "fanotify_sweep_bench";

// A stand-in client 1 that lets every open of the protected tree pass and
// be kept for every open of the file, and writes the name of each change it
// is told of, one a line, to its pipe.
class KeepingClient : public ClientProcess {
 public:
  explicit KeepingClient(const std::string& rule) {
    if (::pipe(told_) != 0) return;
    if (!fork_child()) {
      ::close(told_[1]);
      return;
    }
    ::close(told_[0]);
    EventReply allow;
    allow.verdict = PORT_VERDICT_ALLOW;
    Bytes reply = encode_reply(allow);
    reply[kReplyKeepOffset] = kKeepEveryOpen;
    // The post-create switch stays 0: read-only opens are decided (and kept).
    serve(rule, false, reply, [this](const Bytes& body) {
      const auto m = decode_event(body.data(), body.size());
      if (m && m->header.event_code != DRV_EVT_POST_CREATE && m->header.event_code != DRV_EVT_PRE_CREATE &&
          m->name1) {
        const std::string line = std::string(m->name1->begin(), m->name1->end()) + "\n";
        (void)!::write(told_[1], line.data(), line.size());
      }
    });
  }
  ~KeepingClient() {
    end();
    if (told_[0] >= 0) ::close(told_[0]);
  }
  // Waits until the client is told of path; false after the limit.
  bool told_of(const std::string& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{told_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::read(told_[0], buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line == path) return true;
      }
    }
  }

 private:
  int told_[2] = {-1, -1};
  std::string pending_;
};

double cpu_seconds_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_root(kProgram)) return 2;
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vorn-sweep-bench";
  constexpr int kTrials = 20;
  constexpr auto kSlice = std::chrono::seconds(5);
  fs::remove_all(base);
  const fs::path site = base / "site";
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(pages));
  for (int i = 0; i < pages; ++i) {
    const fs::path dir = site / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    paths.push_back((dir / ("p" + std::to_string(i) + ".html")).string());
    std::ofstream(paths.back()) << "<p>page " << i << "</p>\n";
  }
  fs::create_directories(base / "state");
  KeepingClient client(site.string());
  const vorn::shield::ShieldOptions o = daemon_options(base / "state");
  vorn::shield::CShieldHost host(o);
  host.start();
  if (!enforcing(host, kProgram)) return 2;
  client.start(o.socket_path);
  const auto t0 = std::chrono::steady_clock::now();
  while (host.fanotify()->files_marked() < static_cast<std::size_t>(pages) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A page changed in the last two seconds is not let be.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Read by a child: this process is the daemon's own, whose opens are not asked.
  // Until all are let be, or a pass let no more be (the daemon lets no more
  // be than it holds leases for).
  for (int pass = 0; pass < 5 && host.fanotify()->quiet_count() < static_cast<std::size_t>(pages); ++pass) {
    const std::size_t quiet_before = host.fanotify()->quiet_count();
    const pid_t reader = ::fork();
    if (reader == 0) {
      for (const auto& p : paths) open_close(p);
      ::_exit(0);
    }
    ::waitpid(reader, nullptr, 0);
    for (int i = 0; i < 200 && host.fanotify()->quiet_count() < static_cast<std::size_t>(pages); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pass > 0 && host.fanotify()->quiet_count() == quiet_before) break;
  }
  const std::size_t let_be = host.fanotify()->quiet_count();
  std::printf("%d pages marked after %.1f s, %zu of them let be by the kernel; load average %.1f\n", pages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), let_be,
              vorn::testing::load_average());

  // The sweep's cost: the daemon's CPU in quiet slices (nothing else runs in
  // this process), each paired with a plain loop stat-ing every page once a
  // pass, paced as the sweep is (a pass in 750 ms).
  Series sweep_cpu, plain_cpu, ratio;
  std::vector<double> loads;
  for (int round = 0; round < kRounds; ++round) {
    double c0 = cpu_seconds_self();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSlice);
    const double sweep = 100 * (cpu_seconds_self() - c0) /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // The plain loop's CPU is measured on its own thread.
    double plain = 0;
    std::thread loop([&] {
      timespec a{}, b{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      const auto start = std::chrono::steady_clock::now();
      for (auto pass = start; std::chrono::steady_clock::now() - start < kSlice;
           pass += std::chrono::milliseconds(750)) {
        struct stat st {};
        for (const auto& p : paths) ::lstat(p.c_str(), &st);
        std::this_thread::sleep_until(pass + std::chrono::milliseconds(750));
      }
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      plain = 100 * ((b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9) /
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    loop.join();
    sweep_cpu.add(sweep);
    plain_cpu.add(plain);
    ratio.add(plain > 0 ? sweep / plain : 0);
    loads.push_back(vorn::testing::load_average());
  }

  // Writes through a shared mapping of random pages let be, each by a child
  // that keeps its mapping: how long until the client is told.
  Series seen_ms;
  int missed = 0;
  std::uint64_t pick = 88172645463325252ULL;
  for (int trial = 0; trial < kTrials; ++trial) {
    pick ^= pick << 13;
    pick ^= pick >> 7;
    pick ^= pick << 17;
    const std::string& page = paths[pick % paths.size()];
    int back[2];
    if (::pipe(back) != 0) return 2;
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = ::open(page.c_str(), O_RDWR);
      char* map = static_cast<char*>(fd >= 0 ? ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                             : MAP_FAILED);
      if (map != MAP_FAILED) map[1] = 'P';
      const char c = map == MAP_FAILED ? 'E' : 'w';
      (void)!::write(back[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    pollfd p{back[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) (void)!::read(back[0], &c, 1);
    const auto written = std::chrono::steady_clock::now();
    if (c == 'w' && client.told_of(page, std::chrono::seconds(10))) {
      seen_ms.add(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count());
    } else {
      ++missed;
    }
    vorn::testing::signal_process(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(back[0]);
    ::close(back[1]);
  }
  // The daemon's memory (this process holds nothing else of size) and what it marked.
  long rss_kb = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
  }
  const std::size_t files_marked = host.fanotify()->files_marked(), leased = host.fanotify()->leased_count(),
                    looked = host.fanotify()->looked_count();
  host.stop();

  std::printf("%zu files with marks of their own, %zu pages with a read lease, %zu looked at; RSS %.1f MB\n",
              files_marked, leased, looked, rss_kb / 1024.0);
  std::printf("%zu pages let be, %d rounds of %lld s; load average", let_be, kRounds,
              static_cast<long long>(kSlice.count()));
  for (double l : loads) std::printf(" %.1f", l);
  std::printf("\n");
  print_figure("the daemon's CPU while it sweeps", sweep_cpu, "% of a core");
  print_figure("a plain loop stat-ing every page once in 750 ms", plain_cpu, "% of a core");
  print_ratio("the daemon ÷ the plain loop", ratio);
  std::printf("%d writes through a shared mapping of a random page let be, %d not told within 10 s\n",
              kTrials, missed);
  print_figure("told after the write", seen_ms, "ms");
  fs::remove_all(base);
  return 0;
}
