// The cost of protection per open and per 4 KB read.
//
// By default on the running demo (vornshield, host B and host A started by
// scripts/demo, host A answering as client 1 with its own settings): a
// read-only open of a file of host A's RW-Switch directory against the bare
// fanotify permission round trip (a group of our own answering at once), a
// 4 KB pread of that file against one of an unmarked file, each with one
// caller and with eight. The two sides of each ratio are measured in
// alternating blocks within a round, so both see the same load. Beside them:
// a Unix-socket round trip between two processes (bare plus that is the
// floor of any open asked of host A), and the CPU time and context switches
// of the daemon and host A per protected open. VORN_BENCH_STAGE names another
// staged build to run the demo from (one made before a change, say).
//
// --stand-in measures the daemon alone, in this process, with a stand-in
// client 1 that allows everything (where its own time goes). Needs root.
// --marks makes a tree of that many files (100,000 by default), protects it
// and prints what marking each file costs: the time of the first walk, the
// kernel memory of the marks (the slab caches of fanotify marks and their
// connectors, and the kernel's Slab figure) and the daemon's own, and a
// read-only open of an unprotected file with and without the marks.
//   fanotify_bench [calls per figure] [rounds]
//   fanotify_bench --stand-in [directory on the file system to measure] [calls per figure]
//   fanotify_bench --marks [files] [directory on the file system to measure]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "driver/port_codec.h"
#include "fltport/port_frame.h"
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

// 4 KB preads of path by each thread on a descriptor of its own.
double read_throughput(const std::string& path, int threads, int count) {
  std::vector<int> fds;
  for (int t = 0; t < threads; ++t) fds.push_back(::open(path.c_str(), O_RDONLY));
  const double per_s = throughput(threads, count, [&](int t) {
    char buf[4096];
    (void)!::pread(fds[t], buf, sizeof buf, 0);
  });
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return per_s;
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
void print_ratio(const char* what, const Series& s) {
  std::printf("%-48s             ratio min %5.2f  median %5.2f  max %5.2f\n", what, s.at(0), s.at(0.5),
              s.at(1));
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
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      ::close(go[1]);
    }
  }
};

// The bare round trip: a permission group on a directory of its own,
// answering every open at once from one thread.
class BareGroup {
 public:
  explicit BareGroup(const std::string& dir) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group_ < 0 ||
        fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0)
      return;
    thread_ = std::thread([this] {
      alignas(fanotify_event_metadata) char buf[4096];
      while (!done_) {
        pollfd p{group_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(group_, buf, sizeof buf);
        for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
             md = FAN_EVENT_NEXT(md, n)) {
          fanotify_response r{md->fd, FAN_ALLOW};
          (void)!::write(group_, &r, sizeof r);
          ::close(md->fd);
        }
      }
    });
  }
  ~BareGroup() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (group_ >= 0) ::close(group_);
  }
  bool ok() const { return thread_.joinable(); }

 private:
  int group_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Context switches of every thread of a process so far.
long context_switches(int pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// CPU time and context switches of the daemon and host A, summed over the
// stretches measured.
struct CostMeter {
  std::vector<int> pids;
  double cpu = 0;
  long switches = 0;
  template <class Fn>
  auto measure(Fn fn) {
    double c0 = 0;
    long s0 = 0;
    for (int p : pids) c0 += vorn::system_test::cpu_seconds(p), s0 += context_switches(p);
    auto result = fn();
    for (int p : pids) cpu += vorn::system_test::cpu_seconds(p), switches += context_switches(p);
    cpu -= c0;
    switches -= s0;
    return result;
  }
};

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
    host.sim().port_message(m.data(), m.size(), reply.data(), reply.size(), reply_length);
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

  std::printf("%zu of %d files marked in %.2f s (pre-content events %s)\n", marked, files, walk_s,
              "off");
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
    {
      // The bare group runs beside the daemon on a directory of its own: the
      // two are measured in alternating blocks, so both see the same load.
      BareGroup group((base / "bare").string());
      if (!group.ok()) {
        std::fprintf(stderr, "fanotify_bench: no bare permission group\n");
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
    host.sim().port_message(post.data(), post.size(), reply.data(), reply.size(), reply_length);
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

void write_page(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
}

int run_demo(int count, int rounds) {
  const std::string missing = vorn::system_test::missing_prerequisite();
  if (!missing.empty()) {
    std::fprintf(stderr, "fanotify_bench: the demo cannot run here: %s\n", missing.c_str());
    return 2;
  }
  vorn::system_test::DemoSettings settings;
  // Another staged build (one made before a change, say) to measure.
  if (const char* stage = std::getenv("VORN_BENCH_STAGE")) settings.env.push_back(std::string("VORN_STAGE=") + stage);
  // The same 4 KB page in both hosts' locked directory, so host A's HDB knows it.
  settings.prepare = [](const fs::path& root) {
    for (const char* host : {"a", "b"}) write_page(root / host / "demo" / "www-locked" / "bench.html");
  };
  vorn::system_test::DemoSystem demo(settings);
  const std::string prot = (demo.a_locked() / "bench.html").string(),
                    bare = (demo.root() / "bare" / "f").string(), open = (demo.root() / "open" / "f").string();
  write_page(bare);
  write_page(open);
  // Host A protects the directory once a write-intent open is refused there.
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
  BareGroup group((demo.root() / "bare").string());
  if (!group.ok()) {
    std::fprintf(stderr, "fanotify_bench: no bare permission group\n");
    return 2;
  }
  SocketPingPong ping;
  if (!ping.ok()) {
    std::fprintf(stderr, "fanotify_bench: no echo process\n");
    return 2;
  }
  Series bare_open, prot_open, plain_read, prot_read, bare8, prot8, plain_read8, prot_read8, socket_rt;
  Series r_open, r_read, r_open8, r_read8, r_floor;
  CostMeter cost{{demo.pid_of("vornshield"), demo.pid_of("host A")}};
  for (int pid : cost.pids)
    if (pid < 0) std::fprintf(stderr, "fanotify_bench: the daemon's or host A's pid is not known\n");
  constexpr int kBlocks = 10;
  for (int round = 0; round < rounds; ++round) {
    double b = 0, p = 0, u = 0, r = 0, k = 0;
    for (int block = 0; block < kBlocks; ++block) {
      k += ping.round_trips(count / kBlocks);
      b += opens(bare, O_RDONLY, count / kBlocks);
      p += cost.measure([&] { return opens(prot, O_RDONLY, count / kBlocks); });
      u += reads(open, count / kBlocks);
      r += reads(prot, count / kBlocks);
    }
    bare_open.add(b / kBlocks);
    prot_open.add(p / kBlocks);
    plain_read.add(u / kBlocks);
    prot_read.add(r / kBlocks);
    socket_rt.add(k / kBlocks);
    r_floor.add((b + k) / b);
    double b8 = 0, p8 = 0, u8 = 0, r8 = 0;
    for (int block = 0; block < 4; ++block) {
      b8 += throughput(8, count / 4, [&](int) { open_close(bare); });
      p8 += throughput(8, count / 4, [&](int) { open_close(prot); });
      u8 += read_throughput(open, 8, count / 4);
      r8 += read_throughput(prot, 8, count / 4);
    }
    // Kept as microseconds per call, so that the printing is shared.
    bare8.add(4e6 / b8);
    prot8.add(4e6 / p8);
    plain_read8.add(4e6 / u8);
    prot_read8.add(4e6 / r8);
    r_open.add(prot_open.v.back() / bare_open.v.back());
    r_read.add(prot_read.v.back() / plain_read.v.back());
    r_open8.add(p8 / b8);
    r_read8.add(r8 / u8);
  }
  std::printf("on the running demo (host A answering); %d calls per figure, %d rounds; per call (min / median / max)\n",
              count, rounds);
  print("bare fanotify permission round trip (open)", bare_open);
  print("Unix socket round trip to another process", socket_rt);
  print("protected read-only open (host A)", prot_open);
  print("unmarked file, 4 KB pread", plain_read);
  print("protected file, 4 KB pread", prot_read);
  print("8 openers: bare round trip (per open, all)", bare8);
  print("8 openers: protected read-only open", prot8);
  print("8 readers: unmarked file, 4 KB pread", plain_read8);
  print("8 readers: protected file, 4 KB pread", prot_read8);
  const double measured = static_cast<double>(count / kBlocks) * kBlocks * rounds;
  std::printf("%-48s %9.1f us CPU, %5.1f context switches per open\n", "daemon and host A, one opener", 1e6 * cost.cpu / measured,
              static_cast<double>(cost.switches) / measured);
  std::printf("paired within each round:\n");
  print_ratio("(bare + socket round trip) / bare: the floor", r_floor);
  print_ratio("protected open / bare round trip (target <= 2)", r_open);
  print_ratio("protected pread / unmarked pread (target <= 2)", r_read);
  print_ratio("8 openers: protected / bare, opens per second (target >= 0.5)", r_open8);
  print_ratio("8 readers: protected / unmarked, reads per second", r_read8);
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
  try {
    return run_demo(argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fanotify_bench: %s\n", e.what());
    return 1;
  }
}
