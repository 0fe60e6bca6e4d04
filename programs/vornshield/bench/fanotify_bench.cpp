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
// --stand-in measures the daemon alone, in this process, with a stand-in
// client 1 that allows everything (where its own time goes). Needs root.
// --marks makes a tree of that many files (100,000 by default), protects it
// and prints what marking each file costs: the time of the first walk, the
// kernel memory of the marks (the slab caches of fanotify marks and their
// connectors, and the kernel's Slab figure) and the daemon's own, and a
// read-only open of an unprotected file with and without the marks.
//   fanotify_bench [calls per figure (20000)] [rounds (5)] [--pre-content=on|off] [--slice-ms=N (150)]
//   fanotify_bench --stand-in [directory on the file system to measure] [calls per figure]
//   fanotify_bench --marks [files] [directory on the file system to measure]
// --sweep protects that many pages (50,000 by default) with a stand-in
// client 1 that lets every open of each be kept (as host A does for a
// Timing-Sync page it knows), reads each once so that the kernel lets its
// opens be, and prints what sweeping their times costs: the daemon's CPU
// while nothing else happens, against a plain loop that stats every page
// as often, and how long after a write through a shared mapping of a
// random page (its writer keeping the mapping) the client is told.
//   fanotify_bench --sweep [pages] [directory on the file system to measure]
// --exits keeps what the daemon keeps of the processes of a tree made by
// process_flood (4,000 processes in chains 60 deep by default, as nobody)
// and prints what a told exit costs, and how long the fanotify reader's
// look-ups of a process's facts take meanwhile, against the same look-ups
// with no exits told.
//   fanotify_bench --exits [processes] [depth]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "driver/port_codec.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fltport/port_frame.h"
#include "process_facts.h"
#include "shield_host.h"
#include "vorn/real_clock.h"

using namespace vorn::drv;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 7;

// Microseconds per call of fn over count calls.
template <class Fn>
double per_call(int count, Fn fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

double opens(const std::string& path, int flags, int count) {
  return per_call(count, [&] {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0) ::close(fd);
  });
}

double reads(const std::string& path, int count) {
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[4096];
  double us = per_call(count, [&] { (void)!::pread(fd, buf, sizeof buf, 0); });
  ::close(fd);
  return us;
}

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

void open_close(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
}

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[static_cast<std::size_t>(q * (s.size() - 1) + 0.5)];
  }
};

void print(const char* what, const Series& s) {
  std::printf("%-48s %9.0f /s   us min %7.2f  median %7.2f  max %7.2f\n", what, 1e6 / s.at(0.5), s.at(0),
              s.at(0.5), s.at(1));
}
// The same, with the rounds' load and, where measured, the context switches
// per open of the daemon and of host A beside it.
struct CostMeter;
void print(const char* what, const Series& s, const std::vector<double>& loads,
           const CostMeter* cost = nullptr);
void print_ratio(const char* what, const Series& s) {
  std::printf("%-60s ratio min %7.3f  median %7.3f  max %7.3f\n", what, s.at(0), s.at(0.5), s.at(1));
}

// Client 1 in its own process, allowing everything; forked before the daemon
// starts threads, it connects when the socket path comes through go.
struct Client {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  explicit Client(const std::string& rule) {
    if (::pipe(go) != 0) return;
    pid = ::fork();
    if (pid != 0) {
      ::close(go[0]);
      return;
    }
    ::close(go[1]);
    // No longer than a socket address holds.
    char path[sizeof(sockaddr_un::sun_path)];
    ssize_t n = ::read(go[0], path, sizeof path - 1);
    if (n <= 0) ::_exit(1);
    path[n] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    fltport::FrameHeader h;
    Bytes body, ctx = encode_connect_context(ConnectContext{});
    h.kind = fltport::FRAME_CONNECT;
    fltport::write_frame(fd, h, ctx.data(), ctx.size());
    fltport::read_frame(fd, h, body);
    std::u16string r(rule.begin(), rule.end());
    Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
    on[16] = 1;
    Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    post[12] = 1;
    std::uint64_t id = 0;
    for (const Bytes& m :
         {on, post, make_add_path_rule(1, true, u"", r), make_command(PORT_CMD_COMMIT_PATH_RULES, 1)}) {
      fltport::FrameHeader c;
      c.kind = fltport::FRAME_COMMAND;
      c.message_id = ++id;
      c.reply_length = static_cast<std::uint32_t>(m.size());
      fltport::write_frame(fd, c, m.data(), m.size());
      fltport::read_frame(fd, h, body);
    }
    EventReply allow;
    allow.verdict = PORT_VERDICT_ALLOW;
    Bytes reply = encode_reply(allow);
    while (fltport::read_frame(fd, h, body)) {
      if (h.kind != fltport::FRAME_EVENT) continue;
      fltport::FrameHeader out;
      out.kind = fltport::FRAME_EVENT_REPLY;
      out.message_id = h.message_id;
      fltport::write_frame(fd, out, reply.data(), reply.size());
    }
    ::_exit(0);
  }
  void start(const fs::path& socket) { (void)!::write(go[1], socket.c_str(), socket.string().size()); }
  ~Client() {
    if (pid > 0) {
      vorn::testing::signal_process(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      ::close(go[1]);
    }
  }
};

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
// Events a listener must answer.
constexpr std::uint64_t kAnswered = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM | FAN_PRE_ACCESS;
constexpr unsigned kClassBits = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT;

// A fanotify group's settings and its marks on a directory and on a file in it.
struct GroupMarks {
  unsigned flags = 0;  // as fanotify_init takes them
  unsigned event_flags = O_RDONLY | O_LARGEFILE;
  std::uint64_t dir_mask = 0, file_mask = 0;
  bool answers() const { return (flags & kClassBits) != 0; }
};

std::string describe(const std::vector<GroupMarks>& groups) {
  std::string text;
  char buf[160];
  for (const GroupMarks& g : groups) {
    std::snprintf(buf, sizeof buf, "%sgroup 0x%x: directory 0x%llx, file 0x%llx", text.empty() ? "" : "; ",
                  g.flags, static_cast<unsigned long long>(g.dir_mask),
                  static_cast<unsigned long long>(g.file_mask));
    text += buf;
  }
  return text.empty() ? "no marks" : text;
}

// The fanotify groups of process pid with a mark on dir or on file, as the
// kernel shows them in /proc/<pid>/fdinfo: what the daemon really asks for,
// whatever its version.
std::vector<GroupMarks> marks_of(int pid, const fs::path& dir, const fs::path& file) {
  struct stat ds {
  }, fst{};
  if (pid <= 0 || ::stat(dir.c_str(), &ds) != 0 || ::stat(file.c_str(), &fst) != 0) return {};
  // The kernel prints its own device numbers: the major number above bit 20.
  const auto kdev = [](dev_t d) { return (static_cast<unsigned long>(major(d)) << 20) | minor(d); };
  std::vector<GroupMarks> groups;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string() != "anon_inode:[fanotify]") continue;
    std::ifstream in(proc / "fdinfo" / e.path().filename());
    GroupMarks g;
    bool marked = false;
    for (std::string line; std::getline(in, line);) {
      unsigned flags = 0, event_flags = 0, sdev = 0, mflags = 0, mask = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "fanotify flags:%x event-flags:%x", &flags, &event_flags) == 2) {
        g.flags = flags;
        g.event_flags = event_flags;
      } else if (std::sscanf(line.c_str(), "fanotify ino:%lx sdev:%x mflags:%x mask:%x", &ino, &sdev, &mflags,
                             &mask) == 4) {
        if (sdev == kdev(ds.st_dev) && ino == ds.st_ino) g.dir_mask = mask, marked = true;
        if (sdev == kdev(fst.st_dev) && ino == fst.st_ino) g.file_mask = mask, marked = true;
      }
    }
    if (marked) groups.push_back(g);
  }
  return groups;
}

bool any_answering(const std::vector<GroupMarks>& groups) {
  return std::any_of(groups.begin(), groups.end(),
                     [](const GroupMarks& g) { return g.answers() && g.file_mask; });
}

// The daemon's permission group as its log describes it, for when its marks
// cannot be read.
std::vector<GroupMarks> logged_marks(bool pre_content) {
  GroupMarks g;
  g.flags = (pre_content ? FAN_CLASS_PRE_CONTENT : FAN_CLASS_CONTENT) | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE;
  g.file_mask = FAN_OPEN_PERM | (pre_content ? FAN_PRE_ACCESS : 0);
  g.dir_mask = g.file_mask | FAN_EVENT_ON_CHILD;
  return {g};
}

// The answering groups with pre-content events added or taken away.
void force_pre_content(std::vector<GroupMarks>& groups, bool on) {
  for (GroupMarks& g : groups) {
    if (!g.answers()) continue;
    if (on) {
      g.flags = (g.flags & ~kClassBits) | FAN_CLASS_PRE_CONTENT;
      if (g.dir_mask) g.dir_mask |= FAN_PRE_ACCESS;
      if (g.file_mask) g.file_mask |= FAN_PRE_ACCESS;
    } else {
      g.dir_mask &= ~static_cast<std::uint64_t>(FAN_PRE_ACCESS);
      g.file_mask &= ~static_cast<std::uint64_t>(FAN_PRE_ACCESS);
    }
  }
}

// The floor: groups of our own with the daemon's marks on a directory of our
// own (its directory mark on the directory, its file mark on every file in
// it), each answering every event at once from one thread.
class MirrorGroups {
 public:
  MirrorGroups(const std::vector<GroupMarks>& groups, const fs::path& dir) {
    for (const GroupMarks& g : groups) {
      const int fd = fanotify_init(g.flags | FAN_CLOEXEC | FAN_NONBLOCK, g.event_flags);
      if (fd < 0) {
        error_ = "fanotify_init: " + std::string(std::strerror(errno));
        return;
      }
      fds_.push_back(fd);
      if (g.dir_mask && fanotify_mark(fd, FAN_MARK_ADD, g.dir_mask, AT_FDCWD, dir.c_str()) != 0) {
        error_ = "marking " + dir.string() + ": " + std::strerror(errno);
        return;
      }
      if (!g.file_mask) continue;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, g.file_mask,
                                                 AT_FDCWD, e.path().c_str()) != 0) {
          error_ = "marking " + e.path().string() + ": " + std::strerror(errno);
          return;
        }
    }
    for (int fd : fds_) threads_.emplace_back([this, fd] { answer(fd); });
  }
  ~MirrorGroups() {
    done_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  MirrorGroups(const MirrorGroups&) = delete;
  MirrorGroups& operator=(const MirrorGroups&) = delete;
  // Why the floor is missing, or empty.
  const std::string& error() const { return error_; }

 private:
  void answer(int fd) {
    alignas(fanotify_event_metadata) char buf[8192];
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
           md = FAN_EVENT_NEXT(md, n)) {
        if (md->mask & kAnswered) {
          fanotify_response r{md->fd, FAN_ALLOW};
          (void)!::write(fd, &r, sizeof r);
        }
        if (md->fd >= 0) ::close(md->fd);
      }
    }
  }
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::string error_;
};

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

void print(const char* what, const Series& s, const std::vector<double>& loads, const CostMeter* cost) {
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

}  // namespace

namespace {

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

// The daemon as the product runs it, without process events.
vorn::shield::ShieldOptions daemon_options(const fs::path& state) {
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(state, kPortName);
  o.log_file = state / "vornshield.log";
  o.clock = std::make_shared<CRealClock>();
  o.process_events = false;
  o.fanotify = true;
  return o;
}

bool enforcing(vorn::shield::CShieldHost& host) {
  if (host.fanotify()->enforcing()) return true;
  std::fprintf(stderr, "fanotify_bench: fanotify refused here\n");
  return false;
}

int run_marks(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vorn-marks-bench";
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
  const vorn::shield::ShieldOptions o = daemon_options(base / "state");
  vorn::shield::CShieldHost host(o);
  host.start();
  if (!enforcing(host)) return 2;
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
  while (host.fanotify()->files_marked() < static_cast<std::size_t>(files) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double walk_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t marked = host.fanotify()->files_marked();
  const auto marks1 = slab_objects("fanotify_mark"), conn1 = slab_objects("fsnotify_mark_connector");
  const long slab1 = meminfo_kb("Slab"), rss1 = own_rss_kb();
  for (int round = 0; round < kRounds; ++round) open_after.add(opens(unprotected, O_RDONLY, 20000));
  host.stop();

  std::printf("%zu of %d files marked in %.2f s (pre-content events %s)\n", marked, files, walk_s, "off");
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

// A stand-in client 1 that lets every open of the protected tree pass and
// be kept for every open of the file, and writes the name of each change it
// is told of, one a line, to its pipe.
struct KeepingClient {
  pid_t pid = -1;
  int go[2] = {-1, -1}, told[2] = {-1, -1};
  explicit KeepingClient(const std::string& rule) {
    if (::pipe(go) != 0 || ::pipe(told) != 0) return;
    pid = ::fork();
    if (pid != 0) {
      ::close(go[0]);
      ::close(told[1]);
      return;
    }
    ::close(go[1]);
    ::close(told[0]);
    char path[sizeof(sockaddr_un::sun_path)];
    ssize_t n = ::read(go[0], path, sizeof path - 1);
    if (n <= 0) ::_exit(1);
    path[n] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    fltport::FrameHeader h;
    Bytes body, ctx = encode_connect_context(ConnectContext{});
    h.kind = fltport::FRAME_CONNECT;
    fltport::write_frame(fd, h, ctx.data(), ctx.size());
    fltport::read_frame(fd, h, body);
    std::u16string r(rule.begin(), rule.end());
    Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
    on[16] = 1;
    std::uint64_t id = 0;
    // The post-create switch stays 0: read-only opens are decided (and kept).
    for (const Bytes& m :
         {on, make_add_path_rule(1, true, u"", r), make_command(PORT_CMD_COMMIT_PATH_RULES, 1)}) {
      fltport::FrameHeader c;
      c.kind = fltport::FRAME_COMMAND;
      c.message_id = ++id;
      c.reply_length = static_cast<std::uint32_t>(m.size());
      fltport::write_frame(fd, c, m.data(), m.size());
      fltport::read_frame(fd, h, body);
    }
    EventReply allow;
    allow.verdict = PORT_VERDICT_ALLOW;
    Bytes reply = encode_reply(allow);
    reply[kReplyKeepOffset] = kKeepEveryOpen;
    while (fltport::read_frame(fd, h, body)) {
      if (h.kind != fltport::FRAME_EVENT) continue;
      const auto m = decode_event(body.data(), body.size());
      if (m && m->header.event_code != DRV_EVT_POST_CREATE && m->header.event_code != DRV_EVT_PRE_CREATE &&
          m->name1) {
        const std::string line = std::string(m->name1->begin(), m->name1->end()) + "\n";
        (void)!::write(told[1], line.data(), line.size());
      }
      fltport::FrameHeader out;
      out.kind = fltport::FRAME_EVENT_REPLY;
      out.message_id = h.message_id;
      fltport::write_frame(fd, out, reply.data(), reply.size());
    }
    ::_exit(0);
  }
  void start(const fs::path& socket) { (void)!::write(go[1], socket.c_str(), socket.string().size()); }
  // Waits until the client is told of path; false after the limit.
  bool told_of(const std::string& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{told[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::read(told[0], buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line == path) return true;
      }
    }
  }
  ~KeepingClient() {
    if (pid > 0) {
      vorn::testing::signal_process(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      ::close(go[1]);
      ::close(told[0]);
    }
  }
  std::string pending_;
};

void print_figure(const char* what, const Series& s, const char* unit) {
  if (s.v.empty()) {
    std::printf("%-60s not measured\n", what);
    return;
  }
  std::printf("%-60s min %8.2f  median %8.2f  max %8.2f %s\n", what, s.at(0), s.at(0.5), s.at(1), unit);
}

double cpu_seconds_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run_sweep(int argc, char** argv) {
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
  if (!enforcing(host)) return 2;
  client.start(o.socket_path);
  const auto t0 = std::chrono::steady_clock::now();
  while (host.fanotify()->files_marked() < static_cast<std::size_t>(pages) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A page changed in the last two seconds is not let be.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Read by a child: this process is the daemon's own, whose opens are not asked.
  for (int pass = 0; pass < 5 && host.fanotify()->quiet_count() < static_cast<std::size_t>(pages); ++pass) {
    const pid_t reader = ::fork();
    if (reader == 0) {
      for (const auto& p : paths) open_close(p);
      ::_exit(0);
    }
    ::waitpid(reader, nullptr, 0);
    for (int i = 0; i < 200 && host.fanotify()->quiet_count() < static_cast<std::size_t>(pages); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  host.stop();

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

// The processes of session sid (a process_flood's), from /proc.
std::vector<int> session_members(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (close && std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid)
      out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

int run_exits(int argc, char** argv) {
  const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
  const int depth = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  constexpr int kExits = 20000;
  const fs::path flood =
      fs::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "tests" / "system" / "process_flood";
  const fs::path out = fs::temp_directory_path() / ("vorn-exits-bench-" + std::to_string(::getpid()));
  const int pid = vorn::testing::spawn_program(
      flood, {"forks", "/etc/hostname", std::to_string(processes), std::to_string(depth)}, {}, out);
  struct Ender {
    int pid;
    fs::path out;
    ~Ender() {
      vorn::testing::signal_group(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fs::remove(out);
    }
  } ender{pid, out};
  if (!vorn::testing::wait_for_text(out, "ready", std::chrono::seconds(300))) {
    std::fprintf(stderr, "fanotify_bench: process_flood did not stand: %s\n",
                 vorn::testing::read_file(out).c_str());
    return 2;
  }
  const std::vector<int> members = session_members(pid);
  vorn::shield::CProcessFacts facts;
  facts.keep(true);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t links = 0;
  for (int p : members) links += facts.ancestry(p).size();
  const double prime_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu processes of the tree, %zu links of their chains kept in %.2f s; load average %.1f\n",
              members.size(), links, prime_s, vorn::testing::load_average());

  // The reader's look-ups of its own facts (as at every held open), quiet
  // and while exits are told as fast as they can be, in alternating rounds.
  Series quiet_lookup, busy_lookup, busy_max, quiet_max, exit_us;
  const int self = ::getpid();
  for (int round = 0; round < kRounds; ++round) {
    for (const bool busy : {false, true}) {
      std::atomic<bool> done{false};
      std::thread exits;
      if (busy)
        exits = std::thread([&] {
          // Pids beyond the kernel's range: no kept chain names them.
          const auto e0 = std::chrono::steady_clock::now();
          for (int i = 0; i < kExits; ++i) facts.ended(5000000 + i, 5000000 + i, 1);
          exit_us.add(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - e0).count() /
              kExits);
          done = true;
        });
      std::vector<double> lookups;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (busy ? !done.load() : std::chrono::steady_clock::now() < until) {
        const auto l0 = std::chrono::steady_clock::now();
        std::uint32_t uid = 0;
        facts.process_of(self, &uid);
        facts.ancestry(self);
        lookups.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - l0).count());
      }
      if (exits.joinable()) exits.join();
      std::sort(lookups.begin(), lookups.end());
      if (lookups.empty()) continue;
      (busy ? busy_lookup : quiet_lookup).add(lookups[lookups.size() / 2]);
      (busy ? busy_max : quiet_max).add(lookups.back());
    }
  }
  std::printf("%d rounds, %d exits told a round; load average %.1f\n", kRounds, kExits,
              vorn::testing::load_average());
  print_figure("a told exit", exit_us, "us");
  print_figure("the reader's look-up of its facts, median, no exits", quiet_lookup, "us");
  print_figure("the same, median, while exits are told", busy_lookup, "us");
  print_figure("the reader's look-up, slowest, no exits", quiet_max, "us");
  print_figure("the same, slowest, while exits are told", busy_max, "us");
  return 0;
}

int run_stand_in(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vorn-fanotify-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  for (const char* d : {"protected", "open", "bare", "state"}) fs::create_directories(base / d);
  const std::string prot = (base / "protected" / "f").string(), open = (base / "open" / "f").string(),
                    bare = (base / "bare" / "f").string();
  for (const auto& f : {prot, open, bare}) std::ofstream(f) << std::string(4096, 'x');
  const int ro = O_RDONLY, wr = O_WRONLY | O_APPEND;

  Series none_ro, none_wr, bare_ro, prot_ro, prot_ro_asked, prot_wr, open_ro, open_wr, none_read, prot_read;
  Series r_prot, r_open_ro, r_open_wr, r_read;
  bool pre_content = false;
  for (int round = 0; round < kRounds; ++round) {
    none_ro.add(opens(open, ro, count));
    none_wr.add(opens(open, wr, count));
    none_read.add(reads(prot, count));

    Client client((base / "protected").string());
    const vorn::shield::ShieldOptions o = daemon_options(base / "state");
    vorn::shield::CShieldHost host(o);
    host.start();
    if (!enforcing(host)) return 2;
    pre_content = false;
    client.start(o.socket_path);
    for (int i = 0; i < 5000 && host.fanotify()->marked() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The daemon's own marks of the protected file, once in place.
    std::vector<GroupMarks> marks;
    for (int i = 0; i < 5000 && !any_answering(marks = marks_of(::getpid(), base / "protected", prot)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!any_answering(marks)) marks = logged_marks(pre_content);
    {
      // The bare groups run beside the daemon on a directory of their own:
      // the two are measured in alternating blocks, so both see the same load.
      MirrorGroups group(marks, base / "bare");
      if (!group.error().empty()) {
        std::fprintf(stderr, "fanotify_bench: no bare group with the daemon's marks: %s\n",
                     group.error().c_str());
        return 2;
      }
      double b = 0, p = 0;
      for (int block = 0; block < 10; ++block) {
        b += opens(bare, ro, count / 10);
        p += opens(prot, ro, count / 10);
      }
      bare_ro.add(b / 10);
      prot_ro.add(p / 10);
    }
    prot_wr.add(opens(prot, wr, count / 10));
    prot_read.add(reads(prot, count));
    open_ro.add(opens(open, ro, count));
    open_wr.add(opens(open, wr, count));
    // Read-only opens asked of client 1 too (post-create switch 0, the
    // driver's default, which the product keeps).
    Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    Bytes reply(post.size());
    std::uint32_t reply_length = 0;
    host.driver().port_message(post.data(), post.size(), reply.data(), reply.size(), reply_length);
    prot_ro_asked.add(opens(prot, ro, count / 10));
    host.stop();

    r_prot.add(prot_ro.v.back() / bare_ro.v.back());
    r_open_ro.add(open_ro.v.back() / none_ro.v.back());
    r_open_wr.add(open_wr.v.back() / none_wr.v.back());
    r_read.add(prot_read.v.back() / none_read.v.back());
  }

  std::printf("%d calls per figure, %d rounds; per call (min / median / max); pre-content events %s\n", count,
              kRounds, pre_content ? "on" : "off");
  print("no daemon, read-only open", none_ro);
  print("no daemon, write-intent open", none_wr);
  print("no daemon, 4 KB pread", none_read);
  print("bare fanotify permission round trip (open)", bare_ro);
  print("daemon, protected, read-only open (not asked)", prot_ro);
  print("daemon, protected, read-only open (asked)", prot_ro_asked);
  print("daemon, protected, write-intent open (asked)", prot_wr);
  print("daemon, protected, 4 KB pread", prot_read);
  print("daemon, unprotected, read-only open", open_ro);
  print("daemon, unprotected, write-intent open", open_wr);
  std::printf("paired within each round:\n");
  print_ratio("protected read-only open (not asked) / bare", r_prot);
  print_ratio("unprotected read-only open / no daemon", r_open_ro);
  print_ratio("unprotected write-intent open / no daemon", r_open_wr);
  print_ratio("protected pread / no daemon", r_read);
  fs::remove_all(base);
  return 0;
}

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
  if (::geteuid() != 0) {
    std::fprintf(stderr, "fanotify_bench: needs root\n");
    return 2;
  }
  if (argc > 1 && std::string(argv[1]) == "--stand-in") return run_stand_in(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "--marks") return run_marks(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "--sweep") return run_sweep(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "--exits") return run_exits(argc - 1, argv + 1);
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
                   "[--slice-ms=N (150)]\n"
                   "       fanotify_bench --stand-in [directory] [calls per figure]\n"
                   "       fanotify_bench --marks [files] [directory]\n"
                   "       fanotify_bench --sweep [pages] [directory]\n"
                   "       fanotify_bench --exits [processes] [depth]\n");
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
