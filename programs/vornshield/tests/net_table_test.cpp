// The nft script of each net state: the lines that carry the rule modes, the
// lists' order of precedence and the port redirection, and (as root) that
// nftables takes every script in a network namespace of the test's own.
#include "net_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

using namespace vorn::drv;
using vorn::shield::NetTableState;
using vorn::shield::render_net_table;

namespace {

NetRule tcp_port(std::uint16_t port, std::uint8_t action) {
  NetRule r;
  r.protocol = 6;
  r.local_port = port;
  r.action = action;
  return r;
}

PortRedirectEntry redirect(std::uint16_t from, std::uint16_t to, const char* remote = nullptr) {
  PortRedirectEntry e;
  e.public_port = from;
  e.private_port = to;
  e.any_remote = remote == nullptr;
  if (remote) ::inet_pton(AF_INET, remote, e.remote.data());
  return e;
}

struct Case {
  const char* what;
  NetTableState state;
  std::vector<std::string> has, lacks;
};

std::vector<Case> cases() {
  NetTableState pass_all, loopback, allow_list, block_list, unloading, redirected, from_one;
  loopback.mode = 3;
  allow_list.mode = 2;
  allow_list.lists[0] = {tcp_port(81, 1)};
  allow_list.lists[2] = {tcp_port(80, 0)};
  block_list.mode = 4;
  block_list.lists[2] = {tcp_port(80, 1), tcp_port(81, 0)};
  unloading.mode = 4;
  unloading.unloading = true;
  unloading.redirects = {redirect(80, 8080)};
  redirected.redirects = {redirect(80, 8080)};
  from_one.redirects = {redirect(80, 8080, "10.0.0.5"), redirect(80, 9090)};
  return {
      {"mode 1: nothing", pass_all, {"delete table inet t"}, {"chain"}},
      {"mode 3: loopback alone",
       loopback,
       {"ip daddr 127.0.0.1 counter accept", "ip saddr 127.0.0.1 counter accept",
        "ip6 daddr ::1 counter accept", "    counter drop\n"},
       {"dnat"}},
      {"mode 2: list 1 blocks before list 3 allows, the rest is dropped",
       allow_list,
       {"meta l4proto 6 th dport 81 counter drop\n    meta l4proto 6 th dport 80 counter accept\n    counter "
        "drop\n"},
       {}},
      {"mode 4: list 3's allow rules, then its block rules, the rest passes",
       block_list,
       {"meta l4proto 6 th dport 81 counter accept\n    meta l4proto 6 th dport 80 counter drop\n  }"},
       {"    counter drop\n"}},
      {"unloading: every packet dropped, nothing redirected",
       unloading,
       {"    counter drop\n"},
       {"dnat", "th dport 80"}},
      {"a redirection changes the port alone",
       redirected,
       {"meta nfproto ipv4 tcp dport 80 counter dnat ip to ip daddr:8080",
        "meta nfproto ipv6 tcp dport 80 counter dnat ip6 to ip6 daddr:8080", "chain redirect_out"},
       {"redirect to", "chain inbound"}},
      {"a redirection for one remote address comes first",
       from_one,
       {"ip saddr 10.0.0.5 tcp dport 80 counter dnat ip to ip daddr:8080\n    meta nfproto ipv4 tcp dport 80 "
        "counter dnat ip to ip daddr:9090"},
       {}},
  };
}

TEST(NetTable, EachStateRendersItsLines) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string script = render_net_table(c.state, "t");
    EXPECT_EQ(script.rfind("table inet t {}\ndelete table inet t\n", 0), 0u) << script;
    for (const auto& line : c.has) EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
    for (const auto& line : c.lacks)
      EXPECT_EQ(script.find(line), std::string::npos) << line << "\n" << script;
  }
}

TEST(NetTable, NftablesTakesEveryScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "nftables needs root";
  // A network namespace of a thread of the test's own: nothing of the host's changes.
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "skip";
      return;
    }
    const std::string self = "/proc/self/task/" + std::to_string(::gettid()) + "/ns/net";
    vorn::shield::CNetTable table(self);
    for (const auto& c : cases()) {
      try {
        table.run(render_net_table(c.state, "t"));
      } catch (const std::exception& e) {
        failure += std::string(c.what) + ": " + e.what() + "\n";
      }
    }
  }).join();
  if (failure == "skip") GTEST_SKIP() << "no network namespace of the test's own";
  EXPECT_EQ(failure, "");
}

}  // namespace
