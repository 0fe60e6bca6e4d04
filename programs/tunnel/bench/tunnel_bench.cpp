// The relay of a reverse tunnel as users meet it: one tunnelrun program
// holding a server item and a client item at once, with the defaults of
// tunnelrun.xml (framed front ends encrypted under their pass phrase, the
// shipped limits), so a user's bytes cross the back-end, the front-end link
// and the connection to the served program. Paired in every round with two
// chained socat processes over the same two hops: plain (TCP-LISTEN -> TCP)
// and encrypted between them (TCP-LISTEN -> OPENSSL, OPENSSL-LISTEN -> TCP;
// both ends' certificates checked, the TLS 1.3 suite tunnelrun uses). Prints
// min/median/max over the rounds of tunnelrun ÷ socat and of both figures:
//   one stream of 200 MiB, encrypted and plain (MB/s), and the CPU-seconds
//   per GB the relay's processes spent on it (socat: both processes and the
//   children they fork);
//   short connections one after another (connect, 1 byte each way, close);
//   100 at a time, with each connection's time from its connect to its
//   answer: how many took 200 ms or more, the median and the longest.
// Each round prints the machine's load average (over the last minute) as it
// ends. A program, not a test.
//
//   tunnel_bench [rounds] [stream MiB] [connections: half of it one after
//   another, twice it 100 at a time] [--load=N: N busy processes beside it];
//   VORN_BENCH_STAGE=<staged dir> runs the tunnelrun (and plug-ins) of
//   another build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "tunnel_testing.h"

using namespace std::chrono;
using tunnel_testing::dial;
using tunnel_testing::EchoServer;
using tunnel_testing::free_port;
using tunnel_testing::recv_bytes;
using tunnel_testing::send_all;
using vorn::testing::spawn_quiet;
using vorn::testing::spread;
using vorn::testing::TempProgramDir;

namespace {

// Reads an 8-byte length, then that many bytes, then answers "k".
class SinkServer {
 public:
  SinkServer() {
    fd_ = vorn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_.get(), 64) != 0)
      throw std::runtime_error("sink cannot listen");
    socklen_t len = sizeof(a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_.get()] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          std::uint64_t want = 0;
          if (::recv(c, &want, sizeof want, MSG_WAITALL) == sizeof want) {
            std::vector<char> buf(1 << 20);
            std::uint64_t got = 0;
            while (got < want) {
              const ssize_t n = ::recv(c, buf.data(), std::min<std::uint64_t>(buf.size(), want - got), 0);
              if (n <= 0) break;
              got += static_cast<std::uint64_t>(n);
            }
            if (got == want) send_all(c, "k");
          }
          char drain[256];
          while (::recv(c, drain, sizeof drain, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  vorn::UniqueFd fd_{-1};
  std::uint16_t port_ = 0;
};

// MB/s of one stream of `bytes` to the sink through the port; 0 on failure.
double stream_mb_s(std::uint16_t port, std::uint64_t bytes) {
  static const std::string block = tunnel_testing::random_bytes(1 << 20, 7);
  const auto start = steady_clock::now();
  auto fd = dial(port);
  if (fd.get() < 0) return 0;
  if (!send_all(fd.get(), std::string(reinterpret_cast<const char*>(&bytes), sizeof bytes))) return 0;
  for (std::uint64_t sent = 0; sent < bytes;) {
    const ssize_t n =
        ::send(fd.get(), block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::uint64_t>(n);
  }
  if (recv_bytes(fd.get(), 1) != "k") return 0;
  const double s = duration<double>(steady_clock::now() - start).count();
  return static_cast<double>(bytes) / 1e6 / s;
}

// One short request: connect, 1 byte each way, close.
bool short_request(std::uint16_t port) {
  auto fd = dial(port);
  return fd.get() >= 0 && send_all(fd.get(), "x") && recv_bytes(fd.get(), 1) == "x";
}

struct Burst {
  double per_s = 0;
  int failed = 0;
  std::vector<double> ms;  // each connection's, from its connect to its answer
};

// `total` short requests, `parallel` at a time.
Burst connections(std::uint16_t port, int total, int parallel) {
  std::atomic<int> next{0}, failed{0};
  std::mutex mutex;
  Burst b;
  const auto start = steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      std::vector<double> mine;
      while (next++ < total) {
        const auto t0 = steady_clock::now();
        if (!short_request(port)) ++failed;
        mine.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      b.ms.insert(b.ms.end(), mine.begin(), mine.end());
    });
  for (auto& t : workers) t.join();
  b.per_s = total / duration<double>(steady_clock::now() - start).count();
  b.failed = failed;
  return b;
}

bool wait_ready(std::uint16_t port) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    if (short_request(port)) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

// A /proc file's text by plain read(2); empty when the process has gone.
std::string read_proc_text(const std::string& path) {
  vorn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) return text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The fields of /proc/<pid>/stat after the command's name (from the state
// on); empty when the process has gone.
std::vector<std::string> stat_fields(const std::string& pid) {
  const std::string text = read_proc_text("/proc/" + pid + "/stat");
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// CPU-seconds a process has spent, with its children it has waited for.
double cpu_seconds(int pid) {
  const auto fields = stat_fields(std::to_string(pid));
  // Counted from the state (field 3): utime, stime, cutime, cstime are fields 14 to 17.
  if (fields.size() < 15) return 0;
  double ticks = 0;
  for (int i = 14; i <= 17; ++i) ticks += std::strtod(fields[i - 3].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether a process whose parent is pid still runs (socat's child for a
// connection, not yet waited for).
bool has_children(int pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(name);
    if (fields.size() > 1 && std::atoi(fields[1].c_str()) == pid) return true;
  }
  return false;
}

// One relay: its entry ports and the processes whose CPU it costs.
struct Relay {
  std::string name;
  std::uint16_t sink = 0, echo = 0;
  std::vector<int> pids;
  bool forks = false;  // socat: a child per connection, counted once waited for
  double cpu() const {
    if (forks) {
      const auto deadline = steady_clock::now() + seconds(5);
      for (int pid : pids)
        while (has_children(pid) && steady_clock::now() < deadline)
          std::this_thread::sleep_for(milliseconds(5));
    }
    double s = 0;
    for (int pid : pids) s += cpu_seconds(pid);
    return s;
  }
};

std::string server_item(const std::string& name, std::uint16_t front, std::uint16_t back,
                        const std::string& ipc) {
  return "<item><name>" + name + "</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>" +
         std::to_string(front) + "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" +
         std::to_string(back) + "</back_bind_port>" + ipc + "</item>";
}

std::string client_item(const std::string& name, std::uint16_t front, std::uint16_t target,
                        const std::string& ipc) {
  return "<item><name>" + name + "</name><front_ip>127.0.0.1</front_ip><front_port>" + std::to_string(front) +
         "</front_port><back_port>" + std::to_string(target) + "</back_port>" + ipc + "</item>";
}

void stop(int pid) {
  if (pid <= 0) return;
  vorn::testing::signal_process(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A certificate of its own for socat's TLS hop (self-signed, its own CA),
// with an OpenSSL configuration that holds socat to tunnelrun's suite.
bool make_socat_tls(const std::filesystem::path& dir) {
  const std::string key = (dir / "socat.key").string(), cert = (dir / "socat.crt").string();
  const int pid = spawn_quiet("/usr/bin/openssl",
                              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-subj", "/CN=bench", "-days", "2", "-keyout", key, "-out", cert});
  if (vorn::testing::wait_quiet(pid) != 0) return false;
  std::ofstream(dir / "socat.pem") << std::ifstream(cert).rdbuf() << std::ifstream(key).rdbuf();
  std::ofstream(dir / "openssl.cnf") << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                        "system_default = tls\n[tls]\nMinProtocol = TLSv1.3\n"
                                        "Ciphersuites = TLS_AES_128_GCM_SHA256\n";
  return true;
}

// Two socat processes chained to the target, plain or over TLS between them.
void socat_chain(const std::filesystem::path& dir, bool tls, std::uint16_t target, std::uint16_t& entry,
                 std::vector<int>& pids) {
  entry = free_port();
  const std::uint16_t middle = free_port();
  const std::string listen = ",bind=127.0.0.1,reuseaddr,fork,backlog=512";
  const std::string pem = (dir / "socat.pem").string(), ca = (dir / "socat.crt").string();
  const std::string tls_opts = ",cert=" + pem + ",cafile=" + ca + ",verify=1";
  const std::string to_middle =
      tls ? "OPENSSL:127.0.0.1:" + std::to_string(middle) + tls_opts + ",commonname=bench"
          : "TCP:127.0.0.1:" + std::to_string(middle);
  const std::string at_middle =
      (tls ? "OPENSSL-LISTEN:" : "TCP-LISTEN:") + std::to_string(middle) + listen + (tls ? tls_opts : "");
  const std::string buffer = "65536";
  pids.push_back(spawn_quiet("/usr/bin/socat",
                             {"-b", buffer, "TCP-LISTEN:" + std::to_string(entry) + listen, to_middle}));
  pids.push_back(
      spawn_quiet("/usr/bin/socat", {"-b", buffer, at_middle, "TCP:127.0.0.1:" + std::to_string(target)}));
}

// One figure of tunnelrun against its contender, per round.
struct Row {
  std::string what;
  const char* format = "%.0f";
  std::vector<double> tunnel = {}, other = {}, ratio = {};
  void add(double t, double o) {
    tunnel.push_back(t);
    other.push_back(o);
    ratio.push_back(o > 0 ? t / o : 0);
  }
};

void print_row(const Row& r) {
  const auto q = spread(r.ratio), t = spread(r.tunnel), s = spread(r.other);
  const std::string f = std::string(" ") + r.format + " / " + r.format + " / " + r.format + " |";
  std::printf("| %s | %.2f / **%.2f** / %.2f |", r.what.c_str(), q.min, q.median, q.max);
  std::printf(f.c_str(), t.min, t.median, t.max);
  std::printf(f.c_str(), s.min, s.median, s.max);
  std::printf("\n");
}

// Per round: connections of 200 ms or more, the median and the longest.
struct Latency {
  std::string what;
  std::vector<double> slow = {}, median = {}, longest = {};
  long failed = 0, tried = 0;
  void add(const Burst& b) {
    const auto s = spread(b.ms);
    median.push_back(s.median);
    longest.push_back(s.max);
    slow.push_back(
        static_cast<double>(std::count_if(b.ms.begin(), b.ms.end(), [](double ms) { return ms >= 200; })));
    failed += b.failed;
    tried += static_cast<long>(b.ms.size());
  }
};

void print_latency(const Latency& l, int per_round) {
  const auto s = spread(l.slow), m = spread(l.median), x = spread(l.longest);
  std::printf(
      "| %s | %.0f / **%.0f** / %.0f of %d | %.1f / %.1f / %.1f | %.0f / %.0f / %.0f | %ld of %ld |\n",
      l.what.c_str(), s.min, s.median, s.max, per_round, m.min, m.median, m.max, x.min, x.median, x.max,
      l.failed, l.tried);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--", 0) != 0) positional.push_back(argv[i]);
  const int rounds = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 5;
  const std::uint64_t stream_mib =
      positional.size() > 1 ? std::strtoull(positional[1].c_str(), nullptr, 10) : 200;
  const int connection_count = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 200;
  const int load = vorn::testing::int_option(argc, argv, "load", 0);
  if (!std::filesystem::exists("/usr/bin/socat") || !std::filesystem::exists("/usr/bin/openssl")) {
    std::printf("socat or openssl is not installed (scripts/setup installs them)\n");
    return 1;
  }

  SinkServer sink;
  EchoServer echo;
  // Four routes through the one program: to the sink and to the echo server,
  // each over an encrypted and over a plain front end.
  struct Route {
    std::string name;
    bool encrypted;
    std::uint16_t target;
    std::uint16_t front = free_port(), back = free_port();
  };
  std::vector<Route> routes = {{"sink", true, sink.port()},
                               {"echo", true, echo.port()},
                               {"sink-plain", false, sink.port()},
                               {"echo-plain", false, echo.port()}};
  std::string servers, clients;
  for (auto& r : routes) {
    // Only what has no default is set: the pass phrase; a plain route turns encryption off.
    const std::string ipc = "<front_ipc><active>1</active><magic_words>bench phrase " + r.name +
                            "</magic_words>" + (r.encrypted ? "" : "<encrypt_comm>0</encrypt_comm>") +
                            "</front_ipc>";
    servers += server_item(r.name, r.front, r.back, ipc);
    clients += client_item(r.name, r.front, r.target, ipc);
  }
  TempProgramDir dir("tunnel");
  // Another staged build's program and modules (the one before a change, say).
  if (const char* stage = std::getenv("VORN_BENCH_STAGE")) {
    for (auto& e : std::filesystem::directory_iterator(stage)) {
      const auto name = e.path().filename();
      if (e.is_regular_file() && (name == "tunnelrun" || e.path().extension() == ".so")) {
        std::filesystem::remove(dir / name.string());
        std::filesystem::copy_file(e.path(), dir / name.string());
      }
    }
  }
  std::ofstream(dir / "tunnelrun.xml")
      << "<product><net_data_redirect><server><active>1</active><cfg_group>" << servers
      << "</cfg_group></server><client><active>1</active><cfg_group>" << clients
      << "</cfg_group></client></net_data_redirect></product>";
  if (!make_socat_tls(dir.path())) {
    std::printf("openssl could not make socat's certificate\n");
    return 1;
  }
  const int tunnel = spawn_quiet((dir / "tunnelrun").string(), {}, dir.path());
  Relay tunnel_enc{"tunnelrun", routes[0].back, routes[1].back, {tunnel}};
  Relay tunnel_plain{"tunnelrun plain", routes[2].back, routes[3].back, {tunnel}};
  Relay socat_plain{"socat", 0, 0, {}, true};
  Relay socat_tls{"socat TLS", 0, 0, {}, true};
  ::setenv("OPENSSL_CONF", (dir / "openssl.cnf").c_str(), 1);
  socat_chain(dir.path(), false, sink.port(), socat_plain.sink, socat_plain.pids);
  socat_chain(dir.path(), false, echo.port(), socat_plain.echo, socat_plain.pids);
  socat_chain(dir.path(), true, sink.port(), socat_tls.sink, socat_tls.pids);
  socat_chain(dir.path(), true, echo.port(), socat_tls.echo, socat_tls.pids);
  ::unsetenv("OPENSSL_CONF");
  std::vector<int> all = socat_plain.pids;
  all.insert(all.end(), socat_tls.pids.begin(), socat_tls.pids.end());
  const auto stop_all = [&] {
    for (int pid : all) stop(pid);
    stop(tunnel);
  };

  bool ready = true;
  for (const Relay* r : {&tunnel_enc, &tunnel_plain, &socat_plain, &socat_tls})
    ready = ready && wait_ready(r->echo);
  if (!ready) {
    std::printf("the relays did not come up\n");
    stop_all();
    return 1;
  }

  const std::uint64_t bytes = stream_mib << 20;
  const std::string mib = std::to_string(stream_mib);
  Row enc_tls{"one " + mib + " MiB stream, encrypted (default) ÷ socat TLS, MB/s"};
  Row enc_plain{"the encrypted stream ÷ plain socat, MB/s"};
  Row plain{"one " + mib + " MiB stream, plain front ends ÷ plain socat, MB/s"};
  Row cpu_enc{"CPU-seconds per GB of the encrypted stream ÷ socat TLS's", "%.2f"};
  Row cpu_plain{"CPU-seconds per GB of the plain stream ÷ plain socat's", "%.2f"};
  Row one_enc{"short connections one after another, encrypted ÷ socat TLS, per second"};
  Row one_plain{"short connections one after another, plain ÷ plain socat, per second"};
  Row hundred_enc{"100 at a time, encrypted ÷ socat TLS, per second"};
  Row hundred_plain{"100 at a time, plain ÷ plain socat, per second"};
  Latency lat_tunnel_enc{"tunnelrun, encrypted"}, lat_socat_tls{"socat TLS"},
      lat_tunnel_plain{"tunnelrun, plain"}, lat_socat_plain{"plain socat"};
  const int one_total = connection_count / 2, hundred_total = connection_count * 2;
  std::vector<double> loads;
  vorn::testing::BusyLoad busy(load);
  for (int i = 0; i < rounds; ++i) {
    // The stream goes in four parts, each relay's part in turn, so that the
    // relays meet the same moments of a machine whose load swings.
    constexpr int kParts = 4;
    const Relay* streams[4] = {&socat_plain, &socat_tls, &tunnel_enc, &tunnel_plain};
    double seconds[4] = {}, cpu[4] = {};
    bool failed[4] = {};
    for (int part = 0; part < kParts; ++part)
      for (int k = 0; k < 4; ++k) {
        const int at = (part + k) % 4;
        const double cpu_before = streams[at]->cpu();
        const double mb_s = stream_mb_s(streams[at]->sink, bytes / kParts);
        cpu[at] += streams[at]->cpu() - cpu_before;
        if (mb_s <= 0 && !failed[at])
          std::printf("round %d: a stream through %s failed\n", i + 1, streams[at]->name.c_str());
        failed[at] = failed[at] || mb_s <= 0;
        seconds[at] += mb_s > 0 ? static_cast<double>(bytes / kParts) / 1e6 / mb_s : 0;
      }
    const double sent = static_cast<double>(bytes / kParts * kParts);
    auto rate = [&](int at) { return failed[at] ? 0 : sent / 1e6 / seconds[at]; };
    auto per_gb = [&](int at) { return cpu[at] / (sent / 1e9); };
    enc_tls.add(rate(2), rate(1));
    enc_plain.add(rate(2), rate(0));
    plain.add(rate(3), rate(0));
    cpu_enc.add(per_gb(2), per_gb(1));
    cpu_plain.add(per_gb(3), per_gb(0));
    // Each pair in turn, the contender first in even rounds.
    const auto pair = [&](const Relay& t, const Relay& o, int total, int parallel, Burst& bt, Burst& bo) {
      if (i % 2 == 0) bo = connections(o.echo, total, parallel);
      bt = connections(t.echo, total, parallel);
      if (i % 2 == 1) bo = connections(o.echo, total, parallel);
    };
    Burst t, o;
    pair(tunnel_enc, socat_tls, one_total, 1, t, o);
    one_enc.add(t.per_s, o.per_s);
    pair(tunnel_plain, socat_plain, one_total, 1, t, o);
    one_plain.add(t.per_s, o.per_s);
    pair(tunnel_enc, socat_tls, hundred_total, 100, t, o);
    hundred_enc.add(t.per_s, o.per_s);
    lat_tunnel_enc.add(t);
    lat_socat_tls.add(o);
    pair(tunnel_plain, socat_plain, hundred_total, 100, t, o);
    hundred_plain.add(t.per_s, o.per_s);
    lat_tunnel_plain.add(t);
    lat_socat_plain.add(o);
    loads.push_back(vorn::testing::load_average());
    std::printf(
        "round %d (load average %.1f): stream encrypted %.2f x socat TLS, %.2f x plain socat; plain %.2f x; "
        "CPU per GB %.2f / %.2f x; connections %.2f / %.2f x, 100 at a time %.2f / %.2f x; 200 ms or more: "
        "%.0f (socat TLS %.0f) of %d\n",
        i + 1, loads.back(), enc_tls.ratio.back(), enc_plain.ratio.back(), plain.ratio.back(),
        cpu_enc.ratio.back(), cpu_plain.ratio.back(), one_enc.ratio.back(), one_plain.ratio.back(),
        hundred_enc.ratio.back(), hundred_plain.ratio.back(), lat_tunnel_enc.slow.back(),
        lat_socat_tls.slow.back(), hundred_total);
    std::fflush(stdout);
  }
  const auto l = spread(loads);
  std::printf(
      "\n%d rounds of %s MiB streams, %d connections one after another and %d 100 at a time; tunnelrun "
      "paired "
      "with two chained socat in each; min / median / max; load average %.1f / %.1f / %.1f on %ld "
      "cores%s\n\n",
      rounds, mib.c_str(), one_total, hundred_total, l.min, l.median, l.max, ::sysconf(_SC_NPROCESSORS_ONLN),
      load ? (" with " + std::to_string(busy.processes()) + " busy processes of the bench").c_str() : "");
  std::printf("| what | tunnelrun ÷ socat | tunnelrun | socat |\n|---|---|---|---|\n");
  for (const Row* r : {&enc_tls, &enc_plain, &plain, &cpu_enc, &cpu_plain, &one_enc, &one_plain, &hundred_enc,
                       &hundred_plain})
    print_row(*r);
  std::printf("\n100 at a time, each connection from its connect to its answer:\n\n");
  std::printf("| relay | 200 ms or more | median ms | longest ms | failed |\n|---|---|---|---|---|\n");
  for (const Latency* r : {&lat_tunnel_enc, &lat_socat_tls, &lat_tunnel_plain, &lat_socat_plain})
    print_latency(*r, hundred_total);
  stop_all();
  return 0;
}
