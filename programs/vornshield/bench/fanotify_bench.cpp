// The cost of protection per open and per 4 KB read.
//
// By default on the running demo (vornshield, host B and host A started by
// scripts/demo with its shipped log level, host A answering as client 1 with
// its own settings), against the floor: groups of the bench's own with the
// marks vornshield has on a protected page and its directory (read from the
// kernel's /proc/<pid>/fdinfo, so pre-content events are in it when the
// daemon uses them), on a directory of its own, answering every event at
// once. Measured: a read-only open of a page of host A's RW-Switch directory
// (www-locked) against the floor's round trip; the first open of a 4 KB page
// and of a 1 KB script there and in the Timing-Sync directory (www) against
// the same on the floor; a 4 KB pread of a page of each against one of an
// unmarked file, with one reader and with eight (threads, then processes,
// each reading for a slice of time); the opens a second of eight openers;
// the opens of a page of www put back and of one host B published, from two
// seconds after each is in place, against the unmarked file.
// The sides of each ratio are measured in alternating blocks within a round,
// so all see the same load; each round prints the load average. Beside them:
// a Unix-socket round trip between two processes (the floor plus that is the
// floor of any open asked of host A), and the CPU time and context switches
// of the daemon and of host A per open host A decides (the RW-Switch page's
// open, the first opens), printed beside their figures, each figure with
// the rounds' load. VORN_BENCH_STAGE names another
// staged build to run the demo from (one made before a change, say);
// --pre-content=on|off adds pre-content events to the floor or takes them off,
// whatever the daemon does.
//
// The daemon alone, what its marks cost, its sweep and its told exits are
// measured by fanotify_stand_in_bench, fanotify_marks_bench,
// fanotify_sweep_bench and process_exits_bench.
//   fanotify_bench [calls per figure (20000)] [rounds (5)] [--pre-content=on|off] [--slice-ms=N (150)]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "demo_system.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "mirror_groups.h"

using namespace vorn::bench;
namespace fs = std::filesystem;

namespace {

// Calls per second of fn, run count times in all by `threads` threads at once.
template <class Fn>
double throughput(int threads, int count, Fn fn) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const int each = std::max(1, count / threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < each; ++i) fn(t);
    });
  while (ready < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : pool) t.join();
  return each * threads / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time and context switches of the daemon and of host A, each summed
// over the stretches measured, and the opens those made.
struct CostMeter {
  std::vector<int> pids;  // the daemon's, then host A's
  std::vector<double> cpu = std::vector<double>(pids.size());
  std::vector<long> switches = std::vector<long>(pids.size());
  double opens = 0;
  template <class Fn>
  auto measure(double count, Fn fn) {
    std::vector<double> c0(pids.size());
    std::vector<long> s0(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i)
      c0[i] = vorn::system_test::cpu_seconds(pids[i]), s0[i] = vorn::system_test::context_switches(pids[i]);
    auto result = fn();
    for (std::size_t i = 0; i < pids.size(); ++i) {
      cpu[i] += vorn::system_test::cpu_seconds(pids[i]) - c0[i];
      switches[i] += vorn::system_test::context_switches(pids[i]) - s0[i];
    }
    opens += count;
    return result;
  }
  double switches_per_open(std::size_t i) const { return opens > 0 ? switches[i] / opens : 0; }
  double cpu_us_per_open(std::size_t i) const { return opens > 0 ? 1e6 * cpu[i] / opens : 0; }
};

// The same as print(what, s), with the rounds' load and, where measured,
// the context switches per open of the daemon and of host A beside it.
void print(const char* what, const Series& s, const std::vector<double>& loads,
           const CostMeter* cost = nullptr) {
  std::printf("%-48s %9.0f /s   us min %7.2f  median %7.2f  max %7.2f  load %5.1f", what, 1e6 / s.at(0.5),
              s.at(0), s.at(0.5), s.at(1), vorn::testing::spread(loads).median);
  if (cost && cost->pids.size() == 2)
    std::printf("  cs/open: vornshield %4.1f, host A %4.1f", cost->switches_per_open(0),
                cost->switches_per_open(1));
  std::printf("\n");
}

// The floor of any design that asks another process: one round trip of a
// port-sized frame over a Unix stream socket to a process that echoes it.
class SocketPingPong {
 public:
  SocketPingPong() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds_[0]);
      char buf[1024];
      for (;;) {
        ssize_t n = ::read(fds_[1], buf, sizeof buf);
        if (n <= 0 || ::write(fds_[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(0);
      }
    }
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  ~SocketPingPong() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  // Microseconds per round trip of a frame as large as an open's event.
  double round_trips(int count) {
    char buf[320] = {};
    return per_call(count, [&] {
      if (::write(fds_[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
      for (std::size_t got = 0; got < sizeof buf;) {
        ssize_t n = ::read(fds_[0], buf + got, sizeof buf - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
    });
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

void write_file(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

// Pages and scripts opened once each, per round.
constexpr int kFirstPages = 40;
constexpr int kFirstScripts = 20;
constexpr int kMaxRounds = 15;
constexpr int kReaders = 8;

fs::path first_page(const fs::path& dir, int round, int i) {
  return dir / ("p" + std::to_string(round) + "-" + std::to_string(i) + ".html");
}
fs::path first_script(const fs::path& dir, int round, int i) {
  return dir / ("s" + std::to_string(round) + "-" + std::to_string(i) + ".php");
}

// A 4 KB page to read and open again and again, and the pages (4 KB) and
// scripts (1 KB) each round opens once.
void lay_out(const fs::path& dir, int rounds) {
  write_file(dir / "bench.html", 4096);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kFirstPages; ++i) write_file(first_page(dir, r, i), 4096);
    for (int i = 0; i < kFirstScripts; ++i) write_file(first_script(dir, r, i), 1024);
  }
}

// A page of www tampered with and put back in a round, and one published
// by host B.
fs::path back_page(const fs::path& www, int round) {
  return www / ("back" + std::to_string(round) + ".html");
}
fs::path published_page(const fs::path& www, int round) {
  return www / ("new" + std::to_string(round) + ".html");
}

// Opens of a page just put in place (put back or published; placed: when it
// was seen whole) against opens of the unmarked copy, paired in blocks, from
// kJustPlaced after it was placed on; the page is read meanwhile, as a site's
// readers read it. The ratio of the medians of the blocks.
constexpr auto kJustPlaced = std::chrono::seconds(2);
double just_placed_ratio(const std::string& page, const std::string& copy, int count,
                         std::chrono::steady_clock::time_point placed) {
  while (std::chrono::steady_clock::now() < placed + kJustPlaced) opens(page, O_RDONLY, 10);
  constexpr int kPlacedBlocks = 10;
  std::vector<double> page_us, copy_us;
  for (int block = 0; block < kPlacedBlocks; ++block) {
    copy_us.push_back(opens(copy, O_RDONLY, count / kPlacedBlocks));
    page_us.push_back(opens(page, O_RDONLY, count / kPlacedBlocks));
  }
  std::sort(page_us.begin(), page_us.end());
  std::sort(copy_us.begin(), copy_us.end());
  return page_us[kPlacedBlocks / 2] / copy_us[kPlacedBlocks / 2];
}

// Microseconds of one read-only open (and close) of file.
double open_once_us(const fs::path& file) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  ::close(fd);
  return us;
}

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// 4 KB preads of path by one reader on a descriptor of its own until the deadline; how many.
long read_until(int fd, long long deadline) {
  char buf[4096];
  long n = 0;
  if (fd < 0) return 0;
  while (monotonic_ns() < deadline) {
    (void)!::pread(fd, buf, sizeof buf, 0);
    ++n;
  }
  return n;
}

// Microseconds per 4 KB pread (so that the printing is shared) of kReaders
// readers together over one slice, each a thread or a process of its own
// with a descriptor of its own, all started before the slice begins.
double readers_us(const std::string& path, bool processes, std::chrono::milliseconds slice) {
  const long long length = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
  long total = 0;
  if (!processes) {
    std::atomic<int> ready{0};
    std::atomic<long long> deadline{0};
    std::atomic<long> sum{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kReaders; ++t)
      pool.emplace_back([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ++ready;
        long long until;
        while ((until = deadline.load()) == 0) std::this_thread::yield();
        sum += read_until(fd, until);
        ::close(fd);
      });
    while (ready < kReaders) std::this_thread::yield();
    deadline = monotonic_ns() + length;
    for (auto& t : pool) t.join();
    total = sum;
  } else {
    // Each child opens, says so, waits for the deadline, reads and writes its count.
    int ready[2], go[2], counts[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::vector<pid_t> pids;
    for (int p = 0; p < kReaders; ++p) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        ::close(counts[0]);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        long long until = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &until, sizeof until) != sizeof until) ::_exit(1);
        const long n = read_until(fd, until);
        ::_exit(::write(counts[1], &n, sizeof n) == sizeof n ? 0 : 1);
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(counts[1]);
    char c;
    for (std::size_t got = 0; got < pids.size() && ::read(ready[0], &c, 1) == 1;) ++got;
    const long long until = monotonic_ns() + length;
    for (std::size_t p = 0; p < pids.size(); ++p) (void)!::write(go[1], &until, sizeof until);
    long n = 0;
    while (::read(counts[0], &n, sizeof n) == sizeof n) total += n;
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], go[1], counts[0]}) ::close(fd);
    if (static_cast<int>(pids.size()) != kReaders) throw std::runtime_error("fork failed");
  }
  return total > 0 ? static_cast<double>(length) / 1e3 / static_cast<double>(total) : 1e9;
}

struct DemoOptions {
  int count = 20000;
  int rounds = 5;
  int slice_ms = 150;
  std::string pre_content;  // "on", "off", or empty: as the daemon does
};

int run_demo(const DemoOptions& o) {
  const std::string missing = vorn::system_test::missing_prerequisite();
  if (!missing.empty()) {
    std::fprintf(stderr, "fanotify_bench: the demo cannot run here: %s\n", missing.c_str());
    return 2;
  }
  const int count = o.count, rounds = o.rounds;
  vorn::system_test::DemoSettings settings;
  // The demo's shipped log level (the system tests ask for more).
  settings.env.push_back("VORN_DEMO_LOG_LEVEL=notice");
  // Another staged build (one made before a change, say) to measure.
  if (const char* stage = std::getenv("VORN_BENCH_STAGE"))
    settings.env.push_back(std::string("VORN_STAGE=") + stage);
  // The same pages in both hosts' directories, so host A's HDBs know them:
  // www-locked (RW-Switch) and www (Timing-Sync).
  settings.prepare = [rounds](const fs::path& root) {
    for (const char* host : {"a", "b"}) {
      lay_out(root / host / "demo" / "www-locked", rounds);
      lay_out(root / host / "demo" / "www", rounds);
      write_file(root / host / "demo" / "www" / "probe.php", 1024);
      for (int r = 0; r < rounds; ++r) write_file(back_page(root / host / "demo" / "www", r), 4096);
    }
  };
  vorn::system_test::DemoSystem demo(settings);
  const fs::path locked = demo.a_locked(), www = demo.a_www(), bare = demo.root() / "bare";
  const std::string prot = (locked / "bench.html").string(), prot_www = (www / "bench.html").string(),
                    bare_page = (bare / "bench.html").string(), open = (demo.root() / "open" / "f").string();
  lay_out(bare, rounds);
  write_file(open, 4096);
  // Host A protects www-locked once a write-intent open is refused there, and
  // www once a changed file there is put back.
  bool refused = vorn::system_test::wait_until(
      [&] {
        int fd = ::open(prot.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EPERM;
      },
      std::chrono::seconds(120));
  if (!refused) {
    std::fprintf(stderr, "fanotify_bench: host A did not protect %s in time\n", prot.c_str());
    return 1;
  }
  const fs::path probe = www / "probe.php";
  std::ofstream(probe, std::ios::app) << "tampered";
  std::error_code size_ec;
  if (!vorn::system_test::wait_until([&] { return fs::file_size(probe, size_ec) == 1024; },
                                     std::chrono::seconds(120))) {
    std::fprintf(stderr, "fanotify_bench: host A did not put back %s in time\n", probe.c_str());
    return 1;
  }
  const int shield = demo.pid_of("vornshield");
  const std::string shield_log = vorn::testing::read_file(demo.a() / "log" / "vornshield.log");
  const bool logged_pre_content = shield_log.find("fanotify pre-content events on") != std::string::npos;
  std::vector<GroupMarks> marks = marks_of(shield, locked, prot), www_marks = marks_of(shield, www, prot_www);
  std::printf("vornshield's marks on www-locked and its page: %s\n", describe(marks).c_str());
  std::printf("vornshield's marks on www and its page: %s\n", describe(www_marks).c_str());
  std::printf("vornshield.log: pre-content events %s\n", logged_pre_content ? "on" : "not on");
  if (!any_answering(marks)) {
    std::printf("the daemon's permission marks of %s are not readable: the floor is its group as logged\n",
                prot.c_str());
    marks = logged_marks(logged_pre_content);
  }
  if (!o.pre_content.empty()) force_pre_content(marks, o.pre_content == "on");
  std::printf(
      "the floor: groups of the bench's own answering at once, with %s%s\n", describe(marks).c_str(),
      o.pre_content.empty() ? "" : (" (pre-content events " + o.pre_content + " by --pre-content)").c_str());
  MirrorGroups group(marks, bare);
  if (!group.error().empty()) {
    std::fprintf(stderr, "fanotify_bench: no bare group with the daemon's marks: %s\n",
                 group.error().c_str());
    return 2;
  }
  SocketPingPong ping;
  if (!ping.ok()) {
    std::fprintf(stderr, "fanotify_bench: no echo process\n");
    return 2;
  }
  Series bare_open, prot_open, plain_read, bare_read, prot_read, www_read, socket_rt, bare8, prot8;
  Series first_bare, first_locked, first_www, script_bare, script_locked, script_www;
  Series r_open, r_floor, r_read, r_read_www, r_read_bare, r_open8;
  Series r_first_locked, r_first_www, r_script_locked, r_script_www, r_first_rt, r_script_rt;
  Series r_put_back, r_published;
  // Eight readers, threads [0] and processes [1]: us per read, and ratios to the unmarked file.
  Series plain8[2], bare_read8[2], prot_read8[2], www_read8[2], r_read8[2], r_read8_www[2], r_read8_bare[2];
  std::vector<double> loads;
  CostMeter cost{{shield, demo.pid_of("host A")}};
  // First opens of the Timing-Sync and the RW-Switch directory: each one decided by host A.
  CostMeter cost_first_www{cost.pids}, cost_first_locked{cost.pids}, cost_script_www{cost.pids};
  for (int pid : cost.pids)
    if (pid < 0) std::fprintf(stderr, "fanotify_bench: the daemon's or host A's pid is not known\n");
  constexpr int kBlocks = 10;
  const std::chrono::milliseconds slice(o.slice_ms);
  for (int round = 0; round < rounds; ++round) {
    double b = 0, p = 0, u = 0, bl = 0, r = 0, w = 0, k = 0;
    for (int block = 0; block < kBlocks; ++block) {
      k += ping.round_trips(count / kBlocks);
      b += opens(bare_page, O_RDONLY, count / kBlocks);
      p += cost.measure(count / kBlocks, [&] { return opens(prot, O_RDONLY, count / kBlocks); });
      u += reads(open, count / kBlocks);
      bl += reads(bare_page, count / kBlocks);
      r += reads(prot, count / kBlocks);
      w += reads(prot_www, count / kBlocks);
    }
    bare_open.add(b / kBlocks);
    prot_open.add(p / kBlocks);
    plain_read.add(u / kBlocks);
    bare_read.add(bl / kBlocks);
    prot_read.add(r / kBlocks);
    www_read.add(w / kBlocks);
    socket_rt.add(k / kBlocks);
    r_floor.add((b + k) / b);
    r_open.add(p / b);
    r_read.add(r / u);
    r_read_www.add(w / u);
    r_read_bare.add(bl / u);

    // Files nobody but host A has opened since the demo started, each kind
    // taken in turns so that all meet the same moments of the machine.
    double fb = 0, fl = 0, fw = 0;
    for (int i = 0; i < kFirstPages; ++i) {
      const fs::path files[3] = {first_page(bare, round, i), first_page(locked, round, i),
                                 first_page(www, round, i)};
      CostMeter* meters[3] = {nullptr, &cost_first_locked, &cost_first_www};
      double us[3];
      for (int j = 0; j < 3; ++j) {
        const int k = (i + j) % 3;
        us[k] = meters[k] ? meters[k]->measure(1, [&] { return open_once_us(files[k]); })
                          : open_once_us(files[k]);
      }
      fb += us[0], fl += us[1], fw += us[2];
    }
    first_bare.add(fb / kFirstPages);
    first_locked.add(fl / kFirstPages);
    first_www.add(fw / kFirstPages);
    r_first_locked.add(fl / fb);
    r_first_www.add(fw / fb);
    r_first_rt.add(fw / kFirstPages / bare_open.v.back());
    fb = fl = fw = 0;
    for (int i = 0; i < kFirstScripts; ++i) {
      const fs::path files[3] = {first_script(bare, round, i), first_script(locked, round, i),
                                 first_script(www, round, i)};
      double us[3];
      for (int j = 0; j < 3; ++j) {
        const int k = (i + j) % 3;
        us[k] = k == 2 ? cost_script_www.measure(1, [&] { return open_once_us(files[k]); })
                       : open_once_us(files[k]);
      }
      fb += us[0], fl += us[1], fw += us[2];
    }
    script_bare.add(fb / kFirstScripts);
    script_locked.add(fl / kFirstScripts);
    script_www.add(fw / kFirstScripts);
    r_script_locked.add(fl / fb);
    r_script_www.add(fw / fb);
    r_script_rt.add(fw / kFirstScripts / bare_open.v.back());

    double b8 = 0, p8 = 0;
    for (int block = 0; block < 4; ++block) {
      b8 += throughput(8, count / 4, [&](int) { open_close(bare_page); });
      p8 += throughput(8, count / 4, [&](int) { open_close(prot); });
    }
    // Kept as microseconds per call, so that the printing is shared.
    bare8.add(4e6 / b8);
    prot8.add(4e6 / p8);
    r_open8.add(p8 / b8);
    for (int kind = 0; kind < 2; ++kind) {
      double ru = 0, rb = 0, rl = 0, rw = 0;
      for (int block = 0; block < 4; ++block) {
        ru += readers_us(open, kind == 1, slice);
        rb += readers_us(bare_page, kind == 1, slice);
        rl += readers_us(prot, kind == 1, slice);
        rw += readers_us(prot_www, kind == 1, slice);
      }
      plain8[kind].add(ru / 4);
      bare_read8[kind].add(rb / 4);
      prot_read8[kind].add(rl / 4);
      www_read8[kind].add(rw / 4);
      // Reads a second, protected / unmarked.
      r_read8[kind].add(ru / rl);
      r_read8_www[kind].add(ru / rw);
      r_read8_bare[kind].add(ru / rb);
    }
    // A page of www put back, and one published, each opened from two
    // seconds after it is in place.
    {
      const fs::path page = back_page(www, round);
      const std::string whole = vorn::testing::read_file(page);
      std::ofstream(page, std::ios::app) << "tampered";
      if (!vorn::system_test::wait_until([&] { return vorn::testing::read_file(page) == whole; },
                                         std::chrono::seconds(60)))
        throw std::runtime_error("host A did not put back " + page.string() + " in time");
      r_put_back.add(just_placed_ratio(page.string(), open, count, std::chrono::steady_clock::now()));
      const fs::path fresh = published_page(www, round);
      write_file(published_page(demo.b_www(), round), 4096);
      std::error_code ec;
      if (!vorn::system_test::wait_until([&] { return fs::file_size(fresh, ec) == 4096 && !ec; },
                                         std::chrono::seconds(60)))
        throw std::runtime_error("host B did not publish " + fresh.string() + " in time");
      r_published.add(just_placed_ratio(fresh.string(), open, count, std::chrono::steady_clock::now()));
    }
    loads.push_back(vorn::testing::load_average());
    std::printf(
        "  round %d (load average %.1f): pread %.1f x (www %.1f x, floor %.1f x), 8 reader threads %.3f x, "
        "processes %.3f x, first open %.1f x, of a script %.1f x, put back %.2f x, published %.2f x\n",
        round + 1, loads.back(), r_read.v.back(), r_read_www.v.back(), r_read_bare.v.back(),
        r_read8[0].v.back(), r_read8[1].v.back(), r_first_www.v.back(), r_script_www.v.back(),
        r_put_back.v.back(), r_published.v.back());
    std::fflush(stdout);
  }
  std::printf(
      "on the running demo (host A answering); %d calls per figure, %d rounds, %d ms slices of %d readers; "
      "per call (min / median / max)\n",
      count, rounds, o.slice_ms, kReaders);
  print("bare round trip (open)", bare_open, loads);
  print("Unix socket round trip to another process", socket_rt, loads);
  print("protected read-only open (www-locked, host A)", prot_open, loads, &cost);
  print("first open of a 4 KB page: bare", first_bare, loads);
  print("first open of a 4 KB page: www-locked", first_locked, loads, &cost_first_locked);
  print("first open of a 4 KB page: www", first_www, loads, &cost_first_www);
  print("first open of a 1 KB script: bare", script_bare, loads);
  print("first open of a 1 KB script: www-locked", script_locked, loads);
  print("first open of a 1 KB script: www", script_www, loads, &cost_script_www);
  print("unmarked file, 4 KB pread", plain_read, loads);
  print("bare-marked file, 4 KB pread", bare_read, loads);
  print("protected file (www-locked), 4 KB pread", prot_read, loads);
  print("protected file (www), 4 KB pread", www_read, loads);
  print("8 openers: bare round trip (per open, all)", bare8, loads);
  print("8 openers: protected read-only open", prot8, loads);
  for (int kind = 0; kind < 2; ++kind) {
    const std::string who = kind ? "8 reader processes: " : "8 reader threads: ";
    print((who + "unmarked file, 4 KB pread").c_str(), plain8[kind], loads);
    print((who + "bare-marked file").c_str(), bare_read8[kind], loads);
    print((who + "protected file (www-locked)").c_str(), prot_read8[kind], loads);
    print((who + "protected file (www)").c_str(), www_read8[kind], loads);
  }
  for (const auto& [what, meter] :
       {std::pair<const char*, const CostMeter*>{"protected read-only open (www-locked)", &cost},
        {"first open of a 4 KB page (www)", &cost_first_www},
        {"first open of a 4 KB page (www-locked)", &cost_first_locked},
        {"first open of a 1 KB script (www)", &cost_script_www}})
    if (meter->pids.size() == 2)
      std::printf(
          "%-48s context switches per open: vornshield %4.1f, host A %4.1f, both %4.1f (<= 4 for a decided "
          "open)\n",
          what, meter->switches_per_open(0), meter->switches_per_open(1),
          meter->switches_per_open(0) + meter->switches_per_open(1));
  // CPU in clock ticks: only the many opens of the RW-Switch page add up to a figure.
  if (cost.pids.size() == 2)
    std::printf("%-48s us CPU per open: vornshield %6.1f, host A %6.1f\n",
                "protected read-only open (www-locked)", cost.cpu_us_per_open(0), cost.cpu_us_per_open(1));
  vorn::testing::print_spread("load average of the rounds", loads);
  std::printf("paired within each round:\n");
  print_ratio("(bare + socket round trip) / bare: the floor", r_floor);
  print_ratio("protected open / bare round trip", r_open);
  print_ratio("first open of a 4 KB page, www-locked / bare first open", r_first_locked);
  print_ratio("first open of a 4 KB page, www / bare first open", r_first_www);
  print_ratio("first open of a 4 KB page, www / bare round trip (<= 8)", r_first_rt);
  print_ratio("first open of a 1 KB script, www-locked / bare first open", r_script_locked);
  print_ratio("first open of a 1 KB script, www / bare first open", r_script_www);
  print_ratio("first open of a 1 KB script, www / bare round trip (<= 8)", r_script_rt);
  print_ratio("4 KB pread, www-locked / unmarked (<= 1.2)", r_read);
  print_ratio("4 KB pread, www / unmarked (<= 1.2)", r_read_www);
  print_ratio("4 KB pread, bare-marked / unmarked: the floor", r_read_bare);
  print_ratio("8 openers: protected / bare, opens per second", r_open8);
  print_ratio("open of a page put back, 2 s after, / unmarked (<= 1.5)", r_put_back);
  print_ratio("open of a page published, 2 s after, / unmarked (<= 1.5)", r_published);
  for (int kind = 0; kind < 2; ++kind) {
    const std::string who = kind ? "8 reader processes" : "8 reader threads";
    print_ratio((who + ", reads a second, www-locked / unmarked (>= 0.9)").c_str(), r_read8[kind]);
    print_ratio((who + ", reads a second, www / unmarked (>= 0.9)").c_str(), r_read8_www[kind]);
    print_ratio((who + ", bare-marked / unmarked: the floor").c_str(), r_read8_bare[kind]);
  }
  if (demo.stop() != 0) std::fprintf(stderr, "fanotify_bench: the demo did not stop cleanly\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_root("fanotify_bench")) return 2;
  vorn::testing::pin_bench(argc, argv);
  if (!vorn::testing::with_process_events(argc, argv, "fanotify_bench")) return 2;
  DemoOptions o;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pre-content=on" || a == "--pre-content=off") {
      o.pre_content = a.substr(14);
    } else if (a.rfind("--slice-ms=", 0) == 0 && std::atoi(a.c_str() + 11) > 0) {
      o.slice_ms = std::atoi(a.c_str() + 11);
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && numbers.size() < 2) {
      numbers.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: fanotify_bench [calls per figure (20000)] [rounds (5)] [--pre-content=on|off] "
                   "[--slice-ms=N (150)]\n");
      return 2;
    }
  }
  if (numbers.size() > 0) o.count = std::max(10, numbers[0]);
  if (numbers.size() > 1) o.rounds = std::clamp(numbers[1], 1, kMaxRounds);
  try {
    return run_demo(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fanotify_bench: %s\n", e.what());
    return 1;
  }
}
