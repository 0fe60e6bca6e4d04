// The relay of a reverse tunnel as it runs: one tunnelrun program holding a
// server item and a client item at once, with the defaults of tunnelrun.xml
// (framed front ends encrypted under their pass phrase, the shipped limits),
// so a user's bytes cross the back-end, the front-end link and the
// connection to the served program. Paired in every round with two chained
// socat processes (TCP-LISTEN -> TCP, the same two hops). Prints, per row,
// min/median/max of tunnelrun ÷ socat and of both figures:
//   one stream of 200 MiB, encrypted front ends and plain ones (MB/s);
//   short connections (connect, 1 byte each way, close) one after another,
//   8 at a time and 100 at a time (connections/s).
// Each round prints the machine's load average (over the last minute) as it
// ends. A program, not a test.
//
//   tunnel_bench [rounds] [stream MiB] [connections: half of it one after
//   another, all of it 8 at a time, twice it 100 at a time] [--load=N: N
//   busy processes beside it]; VORN_BENCH_STAGE=<staged dir> runs the
//   tunnelrun of another build.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    const ssize_t n = ::send(fd.get(), block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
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

// Connections per second of `total` short requests, `parallel` at a time;
// failed counts those that did not come back.
double connections_per_s(std::uint16_t port, int total, int parallel, int& failed_out) {
  std::atomic<int> next{0}, failed{0};
  const auto start = steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      while (next++ < total)
        if (!short_request(port)) ++failed;
    });
  for (auto& t : workers) t.join();
  const double s = duration<double>(steady_clock::now() - start).count();
  failed_out = failed;
  return total / s;
}

bool wait_ready(std::uint16_t port) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    if (short_request(port)) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

std::string server_item(const std::string& name, std::uint16_t front, std::uint16_t back, const std::string& ipc) {
  return "<item><name>" + name + "</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>" +
         std::to_string(front) + "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" +
         std::to_string(back) + "</back_bind_port>" + ipc + "</item>";
}

std::string client_item(const std::string& name, std::uint16_t front, std::uint16_t target, const std::string& ipc) {
  return "<item><name>" + name + "</name><front_ip>127.0.0.1</front_ip><front_port>" + std::to_string(front) +
         "</front_port><back_port>" + std::to_string(target) + "</back_port>" + ipc + "</item>";
}

void stop(int pid) {
  if (pid <= 0) return;
  vorn::testing::signal_process(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// One row of the table: the ratios and both figures of every round.
struct Row {
  std::string what;
  std::vector<double> tunnel = {}, socat = {}, ratio = {};
  long tunnel_failed = 0, socat_failed = 0, tried = 0;
  void add(double t, double s) {
    tunnel.push_back(t);
    socat.push_back(s);
    ratio.push_back(s > 0 ? t / s : 0);
  }
};

void print_row(const Row& r) {
  const auto q = spread(r.ratio), t = spread(r.tunnel), s = spread(r.socat);
  std::printf("| %s | %.2f / **%.2f** / %.2f | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f |\n", r.what.c_str(), q.min,
              q.median, q.max, t.min, t.median, t.max, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--", 0) != 0) positional.push_back(argv[i]);
  const int rounds = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 5;
  const std::uint64_t stream_mib =
      positional.size() > 1 ? std::strtoull(positional[1].c_str(), nullptr, 10) : 200;
  const int connections = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 200;
  const int load = vorn::testing::int_option(argc, argv, "load", 0);
  if (!std::filesystem::exists("/usr/bin/socat")) {
    std::printf("socat is not installed (scripts/setup installs it)\n");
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
    const std::string ipc = "<front_ipc><active>1</active><magic_words>bench phrase " + r.name + "</magic_words>" +
                            (r.encrypted ? "" : "<encrypt_comm>0</encrypt_comm>") + "</front_ipc>";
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
  std::ofstream(dir / "tunnelrun.xml") << "<product><net_data_redirect><server><active>1</active><cfg_group>"
                                       << servers << "</cfg_group></server><client><active>1</active><cfg_group>"
                                       << clients << "</cfg_group></client></net_data_redirect></product>";
  const int tunnel = spawn_quiet((dir / "tunnelrun").string(), {}, dir.path());

  // socat, two processes chained the same way, one chain per target.
  auto chain = [](std::uint16_t target, std::uint16_t& entry, std::vector<int>& pids) {
    entry = free_port();
    const std::uint16_t middle = free_port();
    const std::string buffer = "65536";
    pids.push_back(spawn_quiet("/usr/bin/socat", {"-b", buffer, "TCP-LISTEN:" + std::to_string(entry) +
                                                                     ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                                                  "TCP:127.0.0.1:" + std::to_string(middle)}));
    pids.push_back(spawn_quiet("/usr/bin/socat", {"-b", buffer, "TCP-LISTEN:" + std::to_string(middle) +
                                                                     ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                                                  "TCP:127.0.0.1:" + std::to_string(target)}));
  };
  std::vector<int> socats;
  std::uint16_t socat_sink = 0, socat_echo = 0;
  chain(sink.port(), socat_sink, socats);
  chain(echo.port(), socat_echo, socats);

  bool ready = wait_ready(socat_echo) && wait_ready(routes[1].back) && wait_ready(routes[3].back);
  if (!ready) {
    std::printf("the relays did not come up\n");
    for (int pid : socats) stop(pid);
    stop(tunnel);
    return 1;
  }

  const std::uint64_t bytes = stream_mib << 20;
  Row enc{"one " + std::to_string(stream_mib) + " MiB stream, encrypted front ends (default)"};
  Row plain{"the same, plain front ends"};
  Row one{"short connections one after another (connect, 1 byte each way, close)"};
  Row eight{"8 at a time"};
  Row hundred{"100 at a time"};
  std::vector<double> loads;
  vorn::testing::BusyLoad busy(load);
  for (int i = 0; i < rounds; ++i) {
    // The stream goes in four parts, each relay's part in turn, so that the
    // relays of a pair meet the same moments of a machine whose load swings.
    constexpr int kParts = 4;
    const std::uint16_t ports[3] = {socat_sink, routes[0].back, routes[2].back};
    double seconds[3] = {};
    bool failed = false;
    for (int part = 0; part < kParts; ++part)
      for (int k = 0; k < 3; ++k) {
        const int at = (part + k) % 3;
        const double mb_s = stream_mb_s(ports[at], bytes / kParts);
        failed = failed || mb_s <= 0;
        seconds[at] += mb_s > 0 ? static_cast<double>(bytes / kParts) / 1e6 / mb_s : 0;
      }
    auto rate = [&](int at) { return failed ? 0 : static_cast<double>(bytes / kParts * kParts) / 1e6 / seconds[at]; };
    enc.add(rate(1), rate(0));
    plain.add(rate(2), rate(0));
    for (auto [row, parallel] : {std::pair{&one, 1}, std::pair{&eight, 8}, std::pair{&hundred, 100}}) {
      const int total = parallel == 1 ? connections / 2 : connections * (parallel == 100 ? 2 : 1);
      int socat_failed = 0, tunnel_failed = 0;
      const double cs = connections_per_s(socat_echo, total, parallel, socat_failed);
      row->add(connections_per_s(routes[1].back, total, parallel, tunnel_failed), cs);
      row->tunnel_failed += tunnel_failed;
      row->socat_failed += socat_failed;
      row->tried += total;
    }
    loads.push_back(vorn::testing::load_average());
    std::printf(
        "round %d (load average %.1f): encrypted stream %.2f x, plain %.2f x; connections %.2f, %.2f, "
        "%.2f x\n",
        i + 1, loads.back(), enc.ratio.back(), plain.ratio.back(), one.ratio.back(), eight.ratio.back(),
        hundred.ratio.back());
    std::fflush(stdout);
  }
  const auto l = spread(loads);
  std::printf(
      "\n%d rounds, tunnelrun paired with two chained socat in each; min / median / max "
      "(streams in MB/s, short connections per second); load average %.1f / %.1f / %.1f%s\n\n",
      rounds, l.min, l.median, l.max,
      load ? (" with " + std::to_string(busy.processes()) + " busy processes of the bench").c_str() : "");
  std::printf("| what | tunnelrun ÷ two chained socat | tunnelrun | two chained socat |\n|---|---|---|---|\n");
  for (const Row* r : {&enc, &plain, &one, &eight, &hundred}) print_row(*r);
  std::printf("\nshort connections that failed (no answer, or refused), of those tried:");
  for (const Row* r : {&one, &eight, &hundred})
    std::printf(" %s: tunnelrun %ld, socat %ld of %ld;", r->what.c_str(), r->tunnel_failed, r->socat_failed,
                r->tried);
  std::printf("\n");

  for (int pid : socats) stop(pid);
  stop(tunnel);
  return 0;
}
