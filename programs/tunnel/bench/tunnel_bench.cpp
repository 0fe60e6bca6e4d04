// Throughput of one 1 GiB stream and connections per second of short
// requests through two tunnelrun programs (a server and a client, with the
// default settings: framed front-ends encrypted), paired in every repetition
// with two socat processes forwarding the same way (TCP-LISTEN -> TCP, three
// TCP hops between the user and the served program). Prints min/median/max
// of the figures and of the ratios tunnelrun / socat. A program, not a test.
//
//   tunnel_bench [repetitions] [stream MiB] [connections]
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "tunnel_testing.h"

using namespace std::chrono;
using tunnel_testing::dial;
using tunnel_testing::EchoServer;
using tunnel_testing::free_port;
using tunnel_testing::recv_bytes;
using tunnel_testing::send_all;
using vorn::testing::print_spread;
using vorn::testing::spawn_quiet;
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

// One short request: connect, 64 bytes each way, close.
bool short_request(std::uint16_t port) {
  static const std::string request = tunnel_testing::random_bytes(64, 3);
  auto fd = dial(port);
  return fd.get() >= 0 && send_all(fd.get(), request) && recv_bytes(fd.get(), request.size()) == request;
}

// Connections per second of `total` short requests, `parallel` at a time; 0 when one failed.
double connections_per_s(std::uint16_t port, int total, int parallel) {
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
  return failed ? 0 : total / s;
}

bool wait_ready(std::uint16_t port) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    if (short_request(port)) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

void write_config(const TempProgramDir& dir, const std::string& sections) {
  std::ofstream(dir / "tunnelrun.xml") << "<product><net_data_redirect>" << sections << "</net_data_redirect></product>";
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
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::uint64_t stream_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 400;
  constexpr int kParallel = 100;
  if (!std::filesystem::exists("/usr/bin/socat")) {
    std::printf("socat is not installed (scripts/setup installs it)\n");
    return 1;
  }

  SinkServer sink;
  EchoServer echo;
  // Per target: the tunnel's front-end and back-end ports, the socat chain's two.
  struct Route {
    const char* name;
    std::string ipc;
    std::uint16_t target;
    std::uint16_t front = free_port(), back = free_port();
  };
  const std::string encrypted = "<front_ipc><active>1</active><magic_words>bench phrase</magic_words></front_ipc>";
  const std::string plain =
      "<front_ipc><active>1</active><magic_words>bench phrase</magic_words><encrypt_comm>0</encrypt_comm></front_ipc>";
  std::vector<Route> routes = {{"sink", encrypted, sink.port()},
                               {"echo", encrypted, echo.port()},
                               {"sink-plain", plain, sink.port()},
                               {"echo-plain", plain, echo.port()}};
  TempProgramDir server_dir("server"), client_dir("client");
  std::string servers, clients;
  for (auto& r : routes) {
    servers += server_item(r.name, r.front, r.back, r.ipc);
    clients += client_item(r.name, r.front, r.target, r.ipc);
  }
  write_config(server_dir, "<server><active>1</active><cfg_group>" + servers + "</cfg_group></server>");
  write_config(client_dir, "<client><active>1</active><cfg_group>" + clients + "</cfg_group></client>");
  const int server = spawn_quiet((server_dir / "tunnelrun").string(), {}, server_dir.path());
  const int client = spawn_quiet((client_dir / "tunnelrun").string(), {}, client_dir.path());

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

  bool ready = wait_ready(socat_echo);
  for (auto& r : routes)
    if (std::string(r.name).find("echo") == 0) ready = ready && wait_ready(r.back);
  if (!ready) {
    std::printf("the relays did not come up\n");
    for (int pid : socats) stop(pid);
    stop(client);
    stop(server);
    return 1;
  }

  const std::uint64_t bytes = stream_mib << 20;
  std::vector<double> mb_tunnel, mb_plain, mb_socat, mb_ratio, mb_plain_ratio;
  std::vector<double> cps_tunnel, cps_plain, cps_socat, cps_ratio, cps_plain_ratio;
  for (int i = 0; i < reps; ++i) {
    const double s = stream_mb_s(socat_sink, bytes);
    const double t = stream_mb_s(routes[0].back, bytes);
    const double p = stream_mb_s(routes[2].back, bytes);
    mb_socat.push_back(s);
    mb_tunnel.push_back(t);
    mb_plain.push_back(p);
    if (s > 0) {
      mb_ratio.push_back(t / s);
      mb_plain_ratio.push_back(p / s);
    }
    const double cs = connections_per_s(socat_echo, connections, kParallel);
    const double ct = connections_per_s(routes[1].back, connections, kParallel);
    const double cp = connections_per_s(routes[3].back, connections, kParallel);
    cps_socat.push_back(cs);
    cps_tunnel.push_back(ct);
    cps_plain.push_back(cp);
    if (cs > 0) {
      cps_ratio.push_back(ct / cs);
      cps_plain_ratio.push_back(cp / cs);
    }
  }
  std::printf("one %llu MiB stream, %d repetitions:\n", static_cast<unsigned long long>(stream_mib), reps);
  print_spread("  socat chain (MB/s)", mb_socat);
  print_spread("  tunnelrun, encrypted (MB/s)", mb_tunnel);
  print_spread("  tunnelrun, framed plain (MB/s)", mb_plain);
  print_spread("  ratio tunnelrun encrypted / socat", mb_ratio);
  print_spread("  ratio tunnelrun plain / socat", mb_plain_ratio);
  std::printf("%d short requests, %d at a time:\n", connections, kParallel);
  print_spread("  socat chain (connections/s)", cps_socat);
  print_spread("  tunnelrun, encrypted (connections/s)", cps_tunnel);
  print_spread("  tunnelrun, framed plain (connections/s)", cps_plain);
  print_spread("  ratio tunnelrun encrypted / socat", cps_ratio);
  print_spread("  ratio tunnelrun plain / socat", cps_plain_ratio);

  for (int pid : socats) stop(pid);
  stop(client);
  stop(server);
  return 0;
}
