// A refused listen repeated in a loop by nobody while clients hammer the port
// it listens on: listen() again on the same socket each time it is shut, a
// new socket for each listen, and MPTCP (a new socket each time). For each
// way, for the time given: the listens made, the connections the looping
// process accepted, and what the clients saw (connected, refused, no answer
// within 50 ms); beside the same loop with the checks off (the control). Needs
// root and cgroup v2.
//   listen_loop_bench [seconds per way (10)] [--clients=N (2)] [--only=TEXT]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/paired_figures.h"
#include "fakes/signals.h"
#include "bench_cgroup.h"
#include "listen_checks.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;

struct Way {
  const char* what;
  int protocol;
  bool same_socket;
};

// What the looping process and the clients share.
struct Shared {
  std::atomic<int> port{0};  // the port it listens on now, 0 none
  std::atomic<bool> stop{false};
  std::atomic<long> listens{0}, accepted{0};
};

// The looping process: listens on a port the kernel picks, accepts whatever
// comes until the listener is shut (or 50 ms pass for a new socket each time),
// then listens again.
[[noreturn]] void loop(const fs::path& procs, const Way& way, Shared& shared) {
  const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(3);
  ::close(fd);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(4);
  int s = -1;
  while (!shared.stop) {
    if (s < 0 || !way.same_socket) {
      if (s >= 0) ::close(s);
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, way.protocol);
      if (s < 0) ::_exit(5);
    }
    if (::listen(s, 4096) != 0) {
      ::close(s);  // a socket the kernel no longer lets listen: a new one
      s = -1;
      continue;
    }
    ++shared.listens;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    shared.port = ntohs(a.sin_port);
    const auto until = clock_type::now() + std::chrono::milliseconds(way.same_socket ? 1000 : 50);
    while (!shared.stop && clock_type::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      if (p.revents & (POLLHUP | POLLERR)) break;
      for (int c; (c = ::accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        ++shared.accepted;
        ::close(c);
      }
    }
  }
  ::_exit(0);
}

struct ClientFigures {
  std::atomic<long> connected{0}, refused{0}, silent{0};
};

// Connects to the port the loop listens on now, again and again.
void hammer(Shared& shared, ClientFigures& f) {
  while (!shared.stop) {
    const int port = shared.port;
    if (!port) continue;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) error = errno;
    if (error == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      socklen_t elen = sizeof error;
      if (::poll(&p, 1, 50) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &elen) != 0)
        error = ETIMEDOUT;
    }
    if (error == 0)
      ++f.connected;
    else if (error == ECONNREFUSED)
      ++f.refused;
    else
      ++f.silent;
    ::close(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 10;
  const int clients = vorn::testing::int_option(argc, argv, "clients", 2);
  std::string only;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  const fs::path cgroup = make_bench_cgroup("listen_loop_bench", "vorn-listen-loop-bench");
  if (cgroup.empty()) return 2;
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return 2;
  int rc = 0;
  {
    vorn::shield::CListenChecks checks(
        cgroup, [](const std::string& line) { std::printf("  (%s)\n", line.c_str()); },
        [](const listen_report&) {});
    vorn::drv::ListenRule every_port;
    every_port.kind = vorn::drv::LISTEN_RULE_WHEN;
    std::vector<Way> ways = {{"same socket", 0, true}, {"new sockets", 0, false}};
    const int m = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (m >= 0) {
      ::close(m);
      ways.push_back({"MPTCP", IPPROTO_MPTCP, false});
    } else {
      std::printf("(MPTCP sockets cannot be made here: its way is left out)\n");
    }
    std::printf("each way for %d s by uid %d, %d clients connecting to its port; load average %.2f\n", seconds,
                kNobody, clients, vorn::testing::load_average());
    std::printf("%-12s %-8s %8s %9s %10s %9s %9s\n", "way", "checks", "listens", "accepted", "connected",
                "refused", "no answer");
    for (const Way& way : ways) {
      if (std::string(way.what).find(only) == std::string::npos) continue;
      for (bool on : {true, false}) {
        checks.update(on, {every_port}, {}, true);
        new (shared) Shared();
        const pid_t pid = ::fork();
        if (pid == 0) loop(cgroup / "cgroup.procs", way, *shared);
        if (pid < 0) {
          rc = 1;
          break;
        }
        ClientFigures f;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) threads.emplace_back([&] { hammer(*shared, f); });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        shared->stop = true;
        for (auto& t : threads) t.join();
        int status = 0;
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
          if (clock_type::now() >= deadline) {
            vorn::testing::signal_process(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "listen_loop_bench: the loop (%s) ended with status %d\n", way.what, status);
          rc = 1;
        }
        std::printf("%-12s %-8s %8ld %9ld %10ld %9ld %9ld\n", way.what, on ? "on" : "off",
                    shared->listens.load(), shared->accepted.load(), f.connected.load(), f.refused.load(),
                    f.silent.load());
        std::fflush(stdout);
      }
    }
    checks.stop();
  }
  ::munmap(shared, sizeof(Shared));
  ::rmdir(cgroup.c_str());
  return rc;
}
