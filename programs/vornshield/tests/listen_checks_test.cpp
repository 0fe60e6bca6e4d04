// The listen checks in the kernel: processes of a cgroup of the test's own
// bind TCP ports while the program decides by the rules given; what it
// decided comes back as reports, an answer kept decides the next bind, and
// processes outside the cgroup, exempt ones, UDP and inactive checks are left
// alone.
#include "listen_checks.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/bind_child.h"
#include "fakes/descriptor_crowd.h"
#include "fakes/fakes.h"
#include "fakes/free_port.h"
#include "listen_rules.h"

namespace fs = std::filesystem;
using namespace vorn::drv;
using vorn::shield::CListenChecks;
using Binder = vorn::testing::BindChild;

namespace {

constexpr uid_t kNobody = 65534;

class ListenChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a cgroup program needs root";
    const fs::path root = vorn::shield::cgroup2_root();
    if (root.empty()) GTEST_SKIP() << "no cgroup-v2 hierarchy is mounted";
    cgroup_ = root / ("vorn-listen-test-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    if (!fs::create_directory(cgroup_, ec) || ec)
      GTEST_SKIP() << "a cgroup of the test's own cannot be made under " << root << ": " << ec.message();
    checks_ = std::make_unique<CListenChecks>(
        cgroup_,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          cv_.notify_all();
        },
        [this](const listen_report& r) {
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back(r);
          cv_.notify_all();
        });
    auto ports = vorn::testing::distinct_free_loopback_ports(2);
    p_ = ports[0];
    q_ = ports[1];
    lookups_ = vorn::kernbridge::system_lookups();
  }
  void TearDown() override {
    if (checks_) checks_->stop();
    if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
  }
  void rules(const std::vector<ListenRule>& r, std::vector<std::uint32_t> exempt = {}, bool active = true,
             bool forget = true) {
    checks_->update(active, r, exempt, forget);
  }
  // The next report of pid, waited for; those of other processes (none in
  // the test's cgroup) are skipped.
  std::optional<listen_report> next_report(pid_t pid) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      while (taken_ < reports_.size() && reports_[taken_].key.tgid != static_cast<std::uint32_t>(pid))
        ++taken_;
      return taken_ < reports_.size();
    });
    if (!got) return std::nullopt;
    return reports_[taken_++];
  }
  std::pair<std::uint64_t, std::uint64_t> program(const std::string& path) {
    auto id = lookups_.program_of(std::wstring(path.begin(), path.end()));
    EXPECT_TRUE(id) << path;
    return id.value_or(std::make_pair(0, 0));
  }

  fs::path cgroup_;
  std::unique_ptr<CListenChecks> checks_;
  std::uint16_t p_ = 0, q_ = 0;
  vorn::kernbridge::ListenRuleLookups lookups_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<listen_report> reports_;
  std::size_t taken_ = 0;
  std::vector<std::string> lines_;  // what the checks logged
};

ListenRule on_port(std::uint16_t port, std::uint8_t kind, std::uint8_t conditions = 0) {
  ListenRule r;
  r.kind = kind;
  r.conditions = conditions;
  r.ports = {{port, port}};
  return r;
}

TEST_F(ListenChecksTest, RulesDecideTheBindsOfTheCgroupAndEachIsReported) {
  const auto self = program("/proc/self/exe"), other = program("/bin/true");
  struct Case {
    const char* what;
    ListenRule rule;
    uid_t uid;
    std::uint8_t v4, v6;  // the verdict on P: LC_PASSED, LC_REFUSED or LC_UNDECIDED
  };
  auto with = [&](ListenRule r, auto fill) {
    fill(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"the port alone", on_port(p_, LISTEN_RULE_WHEN), 0, LC_REFUSED, LC_REFUSED},
      {"another user's port",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UIDS), [](auto& r) { r.uids = {kNobody}; }), 0,
       LC_PASSED, LC_PASSED},
      {"the user's port",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UIDS), [](auto& r) { r.uids = {kNobody}; }), kNobody,
       LC_REFUSED, LC_REFUSED},
      {"root's alone, for another thread user",
       with(on_port(p_, LISTEN_RULE_UNLESS, LISTEN_COND_THREAD_UIDS), [](auto& r) { r.thread_uids = {0}; }),
       kNobody, LC_REFUSED, LC_REFUSED},
      {"root's alone, for root",
       with(on_port(p_, LISTEN_RULE_UNLESS, LISTEN_COND_THREAD_UIDS), [](auto& r) { r.thread_uids = {0}; }),
       0, LC_PASSED, LC_PASSED},
      {"this program's alone",
       with(on_port(p_, LISTEN_RULE_UNLESS, LISTEN_COND_PROGRAMS), [&](auto& r) { r.programs = {self}; }), 0,
       LC_PASSED, LC_PASSED},
      {"another program's alone",
       with(on_port(p_, LISTEN_RULE_UNLESS, LISTEN_COND_PROGRAMS), [&](auto& r) { r.programs = {other}; }), 0,
       LC_REFUSED, LC_REFUSED},
      {"every pid",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_PIDS),
            [](auto& r) {
              r.pids = {{2, ~0ull}};
            }),
       0, LC_REFUSED, LC_REFUSED},
      {"pid 1 alone",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_PIDS),
            [](auto& r) {
              r.pids = {{1, 1}};
            }),
       0, LC_PASSED, LC_PASSED},
      {"a condition the kernel cannot see", on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UNSEEN), 0,
       LC_UNDECIDED, LC_UNDECIDED},
      {"a failing condition beside one the kernel cannot see",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UIDS | LISTEN_COND_UNSEEN),
            [](auto& r) { r.uids = {kNobody}; }),
       0, LC_PASSED, LC_PASSED},
      {"a listed program beside patterns",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_PROGRAMS | LISTEN_COND_PROGRAM_UNSEEN),
            [&](auto& r) { r.programs = {self}; }),
       0, LC_REFUSED, LC_REFUSED},
      {"patterns alone to compare",
       with(on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_PROGRAMS | LISTEN_COND_PROGRAM_UNSEEN),
            [&](auto& r) { r.programs = {other}; }),
       0, LC_UNDECIDED, LC_UNDECIDED},
      {"a policy of no valid type",
       with(on_port(p_, LISTEN_RULE_ALWAYS, LISTEN_COND_UIDS), [](auto& r) { r.uids = {1}; }), 0, LC_REFUSED,
       LC_REFUSED},
      {"left to the client", on_port(p_, LISTEN_RULE_ASK), 0, LC_UNDECIDED, LC_UNDECIDED},
      {"another IPv4 address; any IPv6 one",
       with(on_port(p_, LISTEN_RULE_WHEN), [](auto& r) { r.ipv4 = {htonl(0x7F000002)}; }), 0, LC_PASSED,
       LC_REFUSED},
      {"the IPv4 loopback address",
       with(on_port(p_, LISTEN_RULE_WHEN), [](auto& r) { r.ipv4 = {htonl(INADDR_LOOPBACK)}; }), 0, LC_REFUSED,
       LC_REFUSED},
      {"ports in a range",
       with(on_port(p_, LISTEN_RULE_WHEN),
            [&](auto& r) {
              r.ports = {{1, 2}, {p_, p_}};
            }),
       0, LC_REFUSED, LC_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules({c.rule});
    Binder b(cgroup_, Binder::Options{c.uid, {}});
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(b.bind(p_, AF_INET), c.v4 == LC_REFUSED ? EPERM : 0);
    EXPECT_EQ(b.bind(p_, AF_INET6), c.v6 == LC_REFUSED ? EPERM : 0);
    EXPECT_EQ(b.bind(q_, AF_INET), 0) << "a port no rule names";
    for (auto [port, ipv6, verdict] :
         {std::tuple{p_, 0, c.v4}, std::tuple{p_, 1, c.v6}, std::tuple{q_, 0, std::uint8_t{LC_PASSED}}}) {
      auto r = next_report(b.pid());
      ASSERT_TRUE(r) << "no report of the bind to " << port;
      EXPECT_EQ(r->key.port, port);
      EXPECT_EQ(r->key.ipv6, ipv6);
      EXPECT_EQ(r->verdict, verdict) << port << (ipv6 ? " IPv6" : " IPv4");
      EXPECT_EQ(r->uid, c.uid);
    }
  }
}

// A port the kernel picks is judged too: a bind to port 0 by the port it got
// (it fails), a listen with no bind at all by its listen (it is shut).
TEST_F(ListenChecksTest, AListenOnAPortTheKernelPicksIsRefusedByItsRealPort) {
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  for (int family : {AF_INET, AF_INET6}) {
    for (bool bind_first : {true, false}) {
      SCOPED_TRACE(std::string(family == AF_INET ? "IPv4" : "IPv6") +
                   (bind_first ? ", bind(0)" : ", no bind"));
      Binder b(cgroup_);
      ASSERT_TRUE(b.ready());
      const auto listening = b.listen(0, bind_first, family);
      auto r = next_report(b.pid());
      ASSERT_TRUE(r) << "no report";
      EXPECT_EQ(r->verdict, LC_REFUSED);
      EXPECT_NE(r->key.port, 0);
      EXPECT_EQ(r->key.ipv6, family == AF_INET6);
      if (bind_first) {
        EXPECT_EQ(listening.error, EPERM);
        EXPECT_EQ(r->at_listen, LC_AT_BIND);
      } else {
        ASSERT_EQ(listening.error, 0) << "nothing fails a listen";
        EXPECT_EQ(r->key.port, listening.port);
        EXPECT_EQ(r->at_listen, LC_AT_LISTEN);
        EXPECT_EQ(b.wait_listener_shut(), 0) << "the refused listener still listens";
      }
    }
  }
}

// What a client connecting to the port on the loopback address of the family
// meets: 0 (a connection), ECONNREFUSED, or ETIMEDOUT after 5 s of nothing.
int connect_error(int family, std::uint16_t port) {
  const int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c < 0) return errno;
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  int error = ::connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{c, POLLOUT, 0};
    socklen_t elen = sizeof error;
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &elen) != 0)
      error = ETIMEDOUT;
  }
  ::close(c);
  return error;
}

// Whether a TCP socket of this network namespace listens on the port, as the
// kernel's socket tables show (whoever holds it, or none).
bool listening_on(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

bool mptcp_here() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// A way a refused listen's socket can live.
struct Where {
  const char* what;
  int family, protocol;
  bool by_child, in_message;
};

// Each listen the way, by nobody on a port the kernel picks, refused: a
// connection tried at once is refused, and the listener hangs up within the
// limit having accepted none. A way stops at its first listen that fails, so
// that a failure costs one wait. The TCP ones the kernel closes at once; an
// MPTCP one is shut through a process that holds it (the one that listened
// or its parent, looked in first).
void expect_shut_each_time(const std::filesystem::path& cgroup, const Where& w, int tries) {
  SCOPED_TRACE(w.what);
  Binder b(cgroup, Binder::Options{kNobody, {}});
  ASSERT_TRUE(b.ready());
  const auto limit = std::chrono::seconds(10);
  for (int i = 1; i <= tries; ++i) {
    const auto listening =
        b.listen(0, false, w.family, w.protocol, w.by_child, w.in_message ? Binder::kTakenBack : Binder::kNoMessage);
    ASSERT_EQ(listening.error, 0) << "try " << i;
    const int met = connect_error(w.family, listening.port);
    const auto seen = b.accept_for(limit);
    ASSERT_EQ(seen.error, 0) << "try " << i;
    if (met != ECONNREFUSED || seen.shut_ms < 0 || seen.accepted != 0) {
      ADD_FAILURE() << "try " << i << " of " << tries << ": a connection at once met "
                    << (met ? std::strerror(met) : "a listener") << "; the refused listen "
                    << (seen.shut_ms < 0 ? "still listens after " + std::to_string(limit.count()) + " s"
                                         : "was shut after " + std::to_string(seen.shut_ms) + " ms")
                    << ", having accepted " << seen.accepted << " connections";
      return;
    }
  }
}

// A refused listen takes no connection and is shut wherever its socket lives:
// left to the parent by a child that listened and ended at once, in flight in
// an SCM_RIGHTS message for a while (no process holds it meanwhile), or an
// MPTCP socket (whose listen the kernel makes on a subflow with a cookie of
// its own). Twenty tries of each.
TEST_F(ListenChecksTest, ARefusedListenIsShutWhereverItsSocketLives) {
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  const bool mptcp = mptcp_here();
  std::vector<Where> ways = {{"made by a child that ended", AF_INET, 0, true, false},
                             {"made by a child that ended, IPv6", AF_INET6, 0, true, false},
                             {"in an SCM_RIGHTS message", AF_INET, 0, false, true}};
  if (mptcp) {
    ways.push_back({"MPTCP", AF_INET, IPPROTO_MPTCP, false, false});
    ways.push_back({"MPTCP, IPv6", AF_INET6, IPPROTO_MPTCP, false, false});
    ways.push_back({"MPTCP made by a child that ended", AF_INET, IPPROTO_MPTCP, true, false});
    ways.push_back({"MPTCP in an SCM_RIGHTS message", AF_INET, IPPROTO_MPTCP, false, true});
  }
  for (const Where& w : ways) expect_shut_each_time(cgroup_, w, 20);
  if (!mptcp) GTEST_SKIP() << "MPTCP sockets cannot be made here: only TCP's ways were tried";
}

// The same beside 50 processes holding 19,990 descriptors each (within a hard
// limit of 20,000), which make any walk through every process's descriptors
// slow: the kernel's own shut of a TCP listener does not walk, an MPTCP one's
// holder is found without one.
TEST_F(ListenChecksTest, ARefusedListenIsShutBesideProcessesHoldingManyDescriptors) {
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  vorn::testing::DescriptorCrowd crowd(50, 19990);
  ASSERT_TRUE(crowd.ready());
  expect_shut_each_time(cgroup_, {"made by a child that ended", AF_INET, 0, true, false}, 10);
  if (!mptcp_here()) GTEST_SKIP() << "MPTCP sockets cannot be made here: only TCP's way was tried";
  expect_shut_each_time(cgroup_, {"MPTCP made by a child that ended", AF_INET, IPPROTO_MPTCP, true, false}, 5);
}

// A TCP listener left in flight in a message, no process holding it any more:
// the kernel closes it all the same (no holder is there to shut it), and it
// hangs up once taken back.
TEST_F(ListenChecksTest, ARefusedListenInFlightWithNoHolderIsClosedByTheKernel) {
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Binder b(cgroup_, Binder::Options{kNobody, {}});
    ASSERT_TRUE(b.ready());
    const auto listening = b.listen(0, false, family, 0, false, Binder::kLeftInFlight);
    ASSERT_EQ(listening.error, 0);
    EXPECT_EQ(connect_error(family, listening.port), ECONNREFUSED) << "a connection reached it";
    EXPECT_TRUE(vorn::testing::eventually([&] { return !listening_on(listening.port); },
                                          std::chrono::seconds(10)))
        << "the refused listener in flight still listens after 10 s";
    ASSERT_EQ(b.take_back(), 0);
    EXPECT_EQ(b.wait_listener_shut(std::chrono::milliseconds(0)), 0) << "taken back, it still listens";
  }
}

// A refused listen repeated as soon as it is shut (on the same socket, on a
// new one each time, MPTCP) takes no connection from its first moment: a
// connection tried right after each listen is refused, and none is accepted.
TEST_F(ListenChecksTest, ARefusedListenTakesNoConnectionFromItsFirstMoment) {
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  struct Loop {
    const char* what;
    int family, protocol;
    bool same_socket;
  };
  std::vector<Loop> loops = {{"the same socket", AF_INET, 0, true},
                             {"the same socket, IPv6", AF_INET6, 0, true},
                             {"a new socket each time", AF_INET, 0, false}};
  if (mptcp_here()) {
    loops.push_back({"MPTCP, a new socket each time", AF_INET, IPPROTO_MPTCP, false});
    loops.push_back({"MPTCP, a new socket each time, IPv6", AF_INET6, IPPROTO_MPTCP, false});
  }
  for (const Loop& l : loops) {
    SCOPED_TRACE(l.what);
    Binder b(cgroup_, Binder::Options{kNobody, {}});
    ASSERT_TRUE(b.ready());
    for (int i = 1; i <= 20; ++i) {
      const auto listening = b.listen(0, false, l.family, l.protocol, false, Binder::kNoMessage, l.same_socket);
      ASSERT_EQ(listening.error, 0) << "listen " << i;
      const int met = connect_error(l.family, listening.port);
      // A TCP one is closed by the kernel at once; an MPTCP one's holder shut
      // is not waited for: the next listen is a new socket.
      const bool mptcp = l.protocol == IPPROTO_MPTCP;
      const auto seen = b.accept_for(std::chrono::milliseconds(mptcp ? 50 : 10000));
      ASSERT_EQ(seen.error, 0);
      ASSERT_TRUE(met == ECONNREFUSED && seen.accepted == 0)
          << "listen " << i << ": a connection right after it met " << (met ? std::strerror(met) : "a listener")
          << "; accepted " << seen.accepted;
      if (!mptcp) {
        ASSERT_GE(seen.shut_ms, 0) << "listen " << i << " was not shut within 10 s";
      }
    }
  }
}

// Whether a socket of this network namespace listens on port (an MPTCP
// listener shows as its TCP subflow).
bool listens_on(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line, local, remote, state;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      fields >> local >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

// An MPTCP listen the kernel does not close, left in flight in a message (no
// process holds it to shut it): no connection reaches it from its refusal,
// and the line that tells it is left says so. The shutter may find the socket
// still held before it is sent off, and shut it: then it listens again.
TEST_F(ListenChecksTest, AnMptcpListenLeftInFlightGetsNoConnection) {
  if (!mptcp_here()) GTEST_SKIP() << "MPTCP sockets cannot be made here: " << std::strerror(errno);
  ListenRule every_port;
  every_port.kind = LISTEN_RULE_WHEN;
  rules({every_port});
  Binder b(cgroup_, Binder::Options{kNobody, {}});
  ASSERT_TRUE(b.ready());
  // No holder found for some 11 s: left, and said to take no connection.
  const std::string said =
      "left listening but taking no connection: 1 (1 bound to no interface refuse connections, 0 drop them; 0 in "
      "another network namespace)";
  const auto told = [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(said) != std::string::npos; });
  };
  bool left = false;
  for (int attempt = 1; attempt <= 3 && !left; ++attempt) {
    const auto listening = b.listen(0, false, AF_INET, IPPROTO_MPTCP, false, Binder::kLeftInFlight);
    ASSERT_EQ(listening.error, 0);
    for (int i = 0; i < 3; ++i) {
      const int met = connect_error(AF_INET, listening.port);
      EXPECT_EQ(met, ECONNREFUSED) << "a connection reached it: " << (met ? std::strerror(met) : "accepted");
    }
    // Until the line comes, or the listener is found shut.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock<std::mutex> lock(mutex_);
    bool shut = false;
    while (!(left = told()) && !(shut = !listens_on(listening.port)) && std::chrono::steady_clock::now() < deadline)
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    ASSERT_TRUE(left || shut) << "attempt " << attempt
                              << ": no line says it is left, and it still listens; lines: "
                              << ::testing::PrintToString(lines_);
  }
  EXPECT_TRUE(left) << "each of three listens was shut before it was left in flight";
}

// A bind of an MPTCP socket is a bind of its subflow: refused as TCP's is.
TEST_F(ListenChecksTest, AnMptcpBindIsRefusedAsTcpsIs) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (s < 0) GTEST_SKIP() << "MPTCP sockets cannot be made here: " << std::strerror(errno);
  ::close(s);
  rules({on_port(p_, LISTEN_RULE_WHEN)});
  Binder b(cgroup_);
  ASSERT_TRUE(b.ready());
  for (int family : {AF_INET, AF_INET6}) EXPECT_EQ(b.listen(p_, true, family, IPPROTO_MPTCP).error, EPERM);
  EXPECT_EQ(b.listen(q_, true, AF_INET, IPPROTO_MPTCP).error, 0) << "a port no rule names";
}

// The first listen a rule leaves to the client passes; the client's refusal
// shuts it, and the same listen again fails (after a bind) or is shut.
TEST_F(ListenChecksTest, AClientsRefusalOfAnUndecidedListenShutsIt) {
  for (bool bind_first : {true, false}) {
    SCOPED_TRACE(bind_first ? "bind, then listen" : "listen alone");
    Binder b(cgroup_);
    ASSERT_TRUE(b.ready());
    auto rule = on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UNSEEN);
    if (!bind_first) rule.ports.clear();  // any port: the kernel picks one
    rules({rule});
    const auto listening = b.listen(bind_first ? p_ : 0, bind_first);
    ASSERT_EQ(listening.error, 0);
    auto r = next_report(b.pid());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->verdict, LC_UNDECIDED);
    checks_->keep_answer(r->key, true, r->cookie);
    EXPECT_EQ(b.wait_listener_shut(), 0) << "the refused listener still listens";
    if (bind_first) {
      EXPECT_EQ(b.listen(p_, true).error, EPERM) << "the answer decides the next bind";
    }
  }
}

// Rules pushed again and again while a process binds a port they refuse:
// every bind meets a rule.
TEST_F(ListenChecksTest, ABindWhileTheRulesChangeIsJudged) {
  const std::vector<ListenRule> refuse = {on_port(p_, LISTEN_RULE_WHEN)};
  rules(refuse);
  Binder b(cgroup_);
  ASSERT_TRUE(b.ready());
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    while (!done) rules(refuse);
  });
  int passed = 0;
  for (int i = 0; i < 3000; ++i)
    if (b.bind(p_) != EPERM) ++passed;
  done = true;
  pusher.join();
  EXPECT_EQ(passed, 0) << "binds that met no rule";
}

// An IPv4 address bound through an IPv6 socket (::ffff:a.b.c.d) is what an
// IPv4 list names.
TEST_F(ListenChecksTest, AnIpv4MappedBindMeetsTheIpv4List) {
  auto rule = on_port(p_, LISTEN_RULE_WHEN);
  rule.ipv4 = {htonl(INADDR_LOOPBACK)};
  rules({rule});
  Binder b(cgroup_);
  ASSERT_TRUE(b.ready());
  EXPECT_EQ(b.bind(p_, AF_INET6, SOCK_STREAM, false, true), EPERM);
  rule.ipv4 = {htonl(0x7F000002)};
  rules({rule});
  EXPECT_EQ(b.bind(p_, AF_INET6, SOCK_STREAM, false, true), 0);
}

TEST_F(ListenChecksTest, AnAnswerDecidesTheSameProcessesNextBindUntilTheRulesChange) {
  const std::vector<ListenRule> asked = {on_port(p_, LISTEN_RULE_WHEN, LISTEN_COND_UNSEEN)};
  rules(asked);
  Binder first(cgroup_), second(cgroup_);
  ASSERT_TRUE(first.ready() && second.ready());
  ASSERT_EQ(first.bind(p_), 0);
  auto r = next_report(first.pid());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->verdict, LC_UNDECIDED);
  checks_->keep_answer(r->key, true, r->cookie);
  EXPECT_EQ(first.bind(p_), EPERM);
  EXPECT_EQ(next_report(first.pid())->verdict, LC_REFUSED);
  EXPECT_EQ(first.bind(p_, AF_INET6), 0) << "another address is another question";
  EXPECT_EQ(next_report(first.pid())->verdict, LC_UNDECIDED);
  EXPECT_EQ(second.bind(p_), 0) << "another process is another question";
  EXPECT_EQ(next_report(second.pid())->verdict, LC_UNDECIDED);

  checks_->keep_answer(r->key, false, r->cookie);
  EXPECT_EQ(first.bind(p_), 0);
  EXPECT_EQ(next_report(first.pid())->verdict, LC_PASSED);
  checks_->keep_answer(r->key, true, r->cookie);
  rules(asked);  // pushed again: the answers go
  EXPECT_EQ(first.bind(p_), 0);
  EXPECT_EQ(next_report(first.pid())->verdict, LC_UNDECIDED);
}

TEST_F(ListenChecksTest, ExemptProcessesUdpOutsidersAndInactiveChecksAreLeftAlone) {
  ListenRule all;
  all.kind = LISTEN_RULE_ALWAYS;
  Binder exempt(cgroup_), other(cgroup_);
  ASSERT_TRUE(exempt.ready() && other.ready());
  rules({all}, {static_cast<std::uint32_t>(exempt.pid())});
  EXPECT_EQ(exempt.bind(p_), 0) << "a client's process";
  EXPECT_EQ(other.bind(p_, AF_INET, SOCK_DGRAM), 0) << "UDP";
  EXPECT_EQ(Binder(cgroup_.parent_path()).bind(p_), 0) << "a process outside the cgroup";
  rules({all}, {}, false);
  EXPECT_EQ(other.bind(p_), 0) << "checks off";
  rules({all}, {});
  EXPECT_EQ(exempt.bind(q_), EPERM) << "no longer exempt";
  // The first report since is of that bind: none was made of the others.
  std::unique_lock<std::mutex> lock(mutex_);
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !reports_.empty(); }));
  for (const auto& r : reports_)
    if (r.key.tgid == static_cast<std::uint32_t>(exempt.pid()) ||
        r.key.tgid == static_cast<std::uint32_t>(other.pid()))
      EXPECT_EQ(r.key.port, q_) << "a report of a bind the checks leave alone";
  EXPECT_EQ(reports_.front().key.port, q_);
}

}  // namespace
