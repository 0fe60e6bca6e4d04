// Listens the listen checks refuse, made by nobody in each way a socket can
// be held: by the process that listened, left to it by a child that listened
// and ended, MPTCP, in flight in an SCM_RIGHTS message (its descriptor closed,
// taken back 50 ms later), and with processes holding many descriptors each
// beside it. For each way, listens on ports the kernel picks while a
// connector knocks at each for a second; printed: how many still listened
// after that second, the connections each accepted and how long until it was
// shut, beside the same listen with the checks off in the same try (the
// control: every one stands and accepts). Needs root and cgroup v2.
// --only=TEXT runs the ways whose name holds TEXT (a way alone shows its own
// figures: a slow way can hold up the next ones' reports).
//   listen_shut_bench [tries per way (20)] [--crowd=P (50)] [--crowd-fds=N (19990)] [--only=TEXT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bind_child.h"
#include "fakes/descriptor_crowd.h"
#include "fakes/paired_figures.h"
#include "bench_cgroup.h"
#include "listen_checks.h"

namespace fs = std::filesystem;
using vorn::testing::BindChild;

namespace {

constexpr uid_t kNobody = 65534;

// Connects to the port again and again until stopped: each connection the
// listener's queue took counts.
class Knocker {
 public:
  Knocker(int family, std::uint16_t port) : family_(family), port_(port), thread_([this] { run(); }) {}
  ~Knocker() {
    stop_ = true;
    thread_.join();
  }
  int connected() const { return connected_; }

 private:
  void run() {
    while (!stop_) {
      const int s = ::socket(family_, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      sockaddr_storage a{};
      socklen_t len;
      if (family_ == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port_);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port_);
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
      }
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0 || errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t elen = sizeof error;
        if (::poll(&p, 1, 100) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 &&
            error == 0)
          ++connected_;
      }
      ::close(s);
    }
  }
  int family_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::thread thread_;
};

struct Way {
  const char* what;
  int protocol;
  bool by_child, in_message, crowd;
};

struct Figures {
  int tries = 0, standing = 0;
  std::vector<double> accepted, shut_ms;
};

// One listen of the way, knocked at for a second: what the listener saw.
std::optional<BindChild::Accepted> one_listen(const fs::path& cgroup, const Way& way) {
  BindChild b(cgroup, BindChild::Options{kNobody, {}});
  if (!b.ready()) return std::nullopt;
  const auto listening = b.listen(0, false, AF_INET, way.protocol, way.by_child,
                                  way.in_message ? BindChild::kTakenBack : BindChild::kNoMessage);
  if (listening.error != 0) return std::nullopt;
  Knocker knocker(AF_INET, listening.port);
  const auto seen = b.accept_for(std::chrono::seconds(1));
  if (seen.error != 0) return std::nullopt;
  return seen;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-9s standing after 1 s: %2d of %d\n", what, f.standing, f.tries);
  vorn::testing::print_spread(std::string("    connections accepted per listen"), f.accepted);
  if (!f.shut_ms.empty()) vorn::testing::print_spread("    shut after (ms)", f.shut_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int tries = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 20;
  const int crowd_processes = vorn::testing::int_option(argc, argv, "crowd", 50);
  const int crowd_fds = vorn::testing::int_option(argc, argv, "crowd-fds", 19990);
  std::string only;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  const fs::path cgroup = make_bench_cgroup("listen_shut_bench", "vorn-listen-bench");
  if (cgroup.empty()) return 2;
  int rc = 0;
  {
    vorn::shield::CListenChecks checks(
        cgroup, [](const std::string& line) { std::printf("  (%s)\n", line.c_str()); },
        [](const listen_report&) {});
    vorn::drv::ListenRule every_port;
    every_port.kind = vorn::drv::LISTEN_RULE_WHEN;
    const bool mptcp = [] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
      if (s >= 0) ::close(s);
      return s >= 0;
    }();
    // The crowd's ways last: the crowd stays once made.
    std::vector<Way> ways = {{"plain", 0, false, false, false},
                             {"by a child that ended", 0, true, false, false},
                             {"in an SCM_RIGHTS message", 0, false, true, false}};
    if (mptcp) {
      ways.push_back({"MPTCP", IPPROTO_MPTCP, false, false, false});
      ways.push_back({"MPTCP by a child that ended", IPPROTO_MPTCP, true, false, false});
      ways.push_back({"MPTCP in an SCM_RIGHTS message", IPPROTO_MPTCP, false, true, false});
    }
    ways.push_back({"by a child that ended, beside the crowd", 0, true, false, true});
    if (mptcp) {
      ways.push_back({"MPTCP by a child that ended, beside the crowd", IPPROTO_MPTCP, true, false, true});
    } else {
      std::printf("(MPTCP sockets cannot be made here: its ways are left out)\n");
    }
    std::printf(
        "%d listens by uid %d per way, each knocked at for 1 s; the crowd: %d processes holding %d "
        "descriptors each; load average %.2f\n",
        tries, kNobody, crowd_processes, crowd_fds, vorn::testing::load_average());
    std::unique_ptr<vorn::testing::DescriptorCrowd> crowd;
    for (const Way& way : ways) {
      if (std::string(way.what).find(only) == std::string::npos) continue;
      if (way.crowd && !crowd) {
        crowd = std::make_unique<vorn::testing::DescriptorCrowd>(crowd_processes, crowd_fds);
        if (!crowd->ready()) {
          std::fprintf(stderr, "listen_shut_bench: the crowd cannot hold its descriptors\n");
          rc = 1;
          break;
        }
      }
      Figures refused, control;
      for (int i = 0; i < tries; ++i) {
        for (bool on : {true, false}) {
          checks.update(on, {every_port}, {}, true);
          const auto seen = one_listen(cgroup, way);
          if (!seen) {
            std::fprintf(stderr, "listen_shut_bench: a listen %s failed\n", way.what);
            rc = 1;
            continue;
          }
          Figures& f = on ? refused : control;
          ++f.tries;
          if (seen->shut_ms < 0) ++f.standing;
          f.accepted.push_back(seen->accepted);
          if (seen->shut_ms >= 0) f.shut_ms.push_back(seen->shut_ms);
        }
      }
      std::printf("%s (load %.2f)\n", way.what, vorn::testing::load_average());
      print("refused", refused);
      print("control", control);
    }
    checks.stop();
  }
  ::rmdir(cgroup.c_str());
  return rc;
}
