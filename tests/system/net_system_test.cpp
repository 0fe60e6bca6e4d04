// The driver's network side through the real vornshield: its table lives in a
// network namespace of the test's own (joined to a second one by a veth
// pair), its listen checks decide for a cgroup of the test's own. The rule
// modes and lists come from the driver link's own commands; the port
// redirection and the listen rules from a real host A's configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "driver/port_codec.h"
#include "driver_push.h"
#include "fakes/bind_child.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "listen_checks.h"
#include "net_table.h"
#include "port.h"
#include "vorn/unique_fd.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::drv;
using vorn::UniqueFd;
using vorn::testing::BindChild;
using vorn::testing::read_file;
using vorn::testing::run_program;
using vorn::testing::spawn_program;
using vorn::testing::TempDir;
using vorn::testing::TempProgramDir;
using vorn::testing::wait_for_text;
using vorn::testing::wait_program;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
// The link's addresses exist only inside the two namespaces.
constexpr const char* kShieldAddr = "10.213.9.1";
constexpr const char* kPeerAddr = "10.213.9.2";
// A second address of the shield's link, where only a private listener waits.
constexpr const char* kShieldAddr2 = "10.213.9.11";
constexpr const char* kShieldAddr6 = "fd00:213:9::1";
constexpr const char* kPeerAddr6 = "fd00:213:9::2";

std::string ip(const std::vector<std::string>& args) {
  auto r = run_program(kIp, args);
  return r.exit_code == 0 ? "" : "ip " + ::testing::PrintToString(args) + " failed: " + r.out;
}

// The shield's namespace and a peer's, joined by a veth pair; gone with the
// object. Names carry the process id and a count, so parallel runs never meet.
class NetNamespaces {
 public:
  NetNamespaces() {
    static std::atomic<int> count{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(count++);
    shield = "vn-s-" + tag;
    peer = "vn-p-" + tag;
    const std::string veth_s = "vns" + tag, veth_p = "vnp" + tag;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"netns", "add", shield},
             {"netns", "add", peer},
             {"link", "add", veth_s, "type", "veth", "peer", "name", veth_p},
             {"link", "set", veth_s, "netns", shield},
             {"link", "set", veth_p, "netns", peer},
             {"-n", shield, "addr", "add", std::string(kShieldAddr) + "/24", "dev", veth_s},
             {"-n", peer, "addr", "add", std::string(kPeerAddr) + "/24", "dev", veth_p},
             {"-n", shield, "addr", "add", std::string(kShieldAddr2) + "/24", "dev", veth_s},
             {"-n", shield, "-6", "addr", "add", std::string(kShieldAddr6) + "/64", "dev", veth_s, "nodad"},
             {"-n", peer, "-6", "addr", "add", std::string(kPeerAddr6) + "/64", "dev", veth_p, "nodad"},
             {"-n", shield, "link", "set", veth_s, "up"},
             {"-n", peer, "link", "set", veth_p, "up"},
             {"-n", shield, "link", "set", "lo", "up"},
             {"-n", peer, "link", "set", "lo", "up"}}) {
      error = ip(step);
      if (!error.empty()) return;
    }
  }
  ~NetNamespaces() {
    ip({"netns", "del", shield});
    ip({"netns", "del", peer});
  }
  static fs::path file(const std::string& ns) { return fs::path("/run/netns") / ns; }
  std::string shield, peer;
  std::string error;
};

// Runs fn on a thread that joined the namespace: the sockets it makes belong
// to that namespace wherever they are used afterwards.
template <class F>
auto in_ns(const std::string& ns, F fn) {
  decltype(fn()) result{};
  std::string error;
  std::thread([&] {
    UniqueFd fd(::open(NetNamespaces::file(ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::setns(fd.get(), CLONE_NEWNET) != 0)
      error = "cannot join " + ns + ": " + std::strerror(errno);
    else
      result = fn();
  }).join();
  if (!error.empty()) throw std::runtime_error(error);
  return result;
}

sockaddr_in address(const std::string& addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

sockaddr_in6 address6(const std::string& addr, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
  return a;
}

UniqueFd bound(int type, const std::string& addr, std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = address(addr, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("bind " + addr + ":" + std::to_string(port) + ": " + std::strerror(errno));
  if (type == SOCK_STREAM) ::listen(s.get(), 64);
  return s;
}

// An IPv6-only TCP listener on every IPv6 address.
UniqueFd bound6(int type, std::uint16_t port) {
  UniqueFd s(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  auto a = address6("::", port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("bind [::]:" + std::to_string(port) + ": " + std::strerror(errno));
  if (type == SOCK_STREAM) ::listen(s.get(), 64);
  return s;
}

// A connection begun, not waited for (to an IPv6 address when addr has a ":").
UniqueFd connecting(const std::string& addr, std::uint16_t port) {
  const bool v6 = addr.find(':') != std::string::npos;
  UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (v6) {
    auto a = address6(addr, port);
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    auto a = address(addr, port);
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return s;
}

// 0 once connected, the connection's error, or ETIMEDOUT when neither came
// within the wait.
int outcome(const UniqueFd& s, std::chrono::milliseconds wait) {
  pollfd p{s.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return ETIMEDOUT;
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  return error;
}

// The packets dropped by the rules of a chain of the table, by nft's counters.
std::uint64_t dropped(const std::string& listing, const std::string& chain) {
  std::istringstream in(listing);
  std::uint64_t sum = 0;
  bool inside = false;
  static const std::regex counter(R"(counter packets (\d+) bytes \d+ drop)");
  for (std::string line; std::getline(in, line);) {
    if (line.find("chain ") != std::string::npos)
      inside = line.find("chain " + chain + " ") != std::string::npos;
    std::smatch m;
    if (inside && std::regex_search(line, m, counter)) sum += std::stoull(m[1]);
  }
  return sum;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The daemon of a throw-away program directory, with its state directory.
class Shield {
 public:
  Shield(const TempProgramDir& dir, const fs::path& state, std::vector<std::string> args) : dir_(dir) {
    // The port admits the installation's masters: this test plays host A's.
    args.push_back("--client=" + fs::read_symlink("/proc/self/exe").string());
    setenv("VORN_STATE_DIR", state.c_str(), 1);
    pid_ = spawn_program(dir / "vornshield", args, dir.path(), state / "vornshield.out");
    unsetenv("VORN_STATE_DIR");
    // The line that follows the port's socket, not the clients' line before it.
    up_ = wait_for_text(log(), std::string("Port ") + kPortName + " on ");
  }
  ~Shield() { stop(); }
  int stop() {
    if (pid_ <= 0) return -1;
    vorn::testing::signal_process(pid_, SIGTERM);
    const int rc = wait_program(pid_);
    pid_ = -1;
    return rc;
  }
  fs::path log() const { return dir_ / "log" / "vornshield.log"; }
  bool up() const { return up_; }
  int pid() const { return pid_; }

 private:
  const TempProgramDir& dir_;
  int pid_ = -1;
  bool up_ = false;
};

// The driver port of the stand-in whose state directory is given, connected
// as host A's link connects (client 1).
CPortPtr connect_as_host_a(const fs::path& state) {
  ConnectContext context;
  context.client_type = 1;
  winsys::set_state_dir(state);
  CPortPtr port = vorn::winchore::connect_port(
      kPortName, std::make_shared<vorn::CVectorBuf>(encode_connect_context(context)), kReceiveBufferSize,
      nullptr, 1);
  winsys::set_state_dir({});
  return port;
}

std::string missing_prerequisite() {
  if (::geteuid() != 0) return "network namespaces and nftables need root";
  if (::access(kIp, X_OK) != 0) return "iproute2 (ip) is not installed";
  return "";
}

NetRule tcp_port_80(std::uint8_t action) {
  NetRule r;
  r.action = action;
  r.protocol = 6;
  r.local_port = 80;
  return r;
}

std::vector<std::uint8_t> bytes_of(const NetRule& r) {
  std::vector<std::uint8_t> b(kNetRuleSize);
  encode_net_rule(r, b.data());
  return b;
}

// A namespace or cgroup named for the network side that is not there stops
// the daemon before it starts anything.
TEST(NetSystemTest, AMissingNamespaceOrCgroupIsAUsageError) {
  TempProgramDir dir;
  for (const std::string arg :
       {"--net-namespace=/run/netns/vorn-none-such", "--listen-cgroup=/vorn-none-such"}) {
    auto r = run_program(dir / "vornshield", {arg});
    EXPECT_EQ(r.exit_code, 2) << arg << ": " << r.out;
    EXPECT_NE(r.out.find("vorn-none-such"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir / "log" / "vornshield.log")) << "it started";
}

TEST(NetSystemTest, RuleModesAndNetListsFromTheLinkHoldInTheNamespace) {
  if (auto why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  if (!ns.error.empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << ns.error;
  TempProgramDir dir;
  TempDir state;
  Shield shield(dir, state.path(), {"--net-namespace=" + NetNamespaces::file(ns.shield).string()});
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");

  // The driver link's commands, as host A's link sends them.
  CPortPtr port = connect_as_host_a(state.path());
  port->port_start();
  vorn::kernbridge::CDriverPush::Env env;
  env.log = std::make_shared<vorn::testing::FakeLog>();
  env.port = [&] { return port; };
  env.ready = [] { return true; };
  vorn::kernbridge::CDriverPush push(env);

  const std::string table_name = vorn::shield::net_table_name(state.path());
  vorn::shield::CNetTable table(NetNamespaces::file(ns.shield));
  auto drops = [&](const std::string& chain) { return dropped(table.list(table_name), chain); };

  auto peer_service = in_ns(ns.peer, [] { return bound(SOCK_STREAM, "0.0.0.0", 7001); });
  auto local_service = in_ns(ns.shield, [] { return bound(SOCK_STREAM, "127.0.0.1", 7002); });
  auto web = in_ns(ns.shield, [] { return bound(SOCK_STREAM, "0.0.0.0", 80); });
  auto web6 = in_ns(ns.shield, [] { return bound6(SOCK_STREAM, 80); });
  // A connection that the table drops: its packets are counted dropped, and
  // it is not made (its next try comes a second later, dropped too).
  auto expect_dropped = [&](const std::string& from, const std::string& to_addr, std::uint16_t to_port,
                            const std::string& chain) {
    const std::uint64_t before = drops(chain);
    UniqueFd c = in_ns(from, [&] { return connecting(to_addr, to_port); });
    EXPECT_TRUE(vorn::testing::eventually([&] { return drops(chain) > before; }, 10s))
        << "nothing dropped on " << chain << ":\n"
        << table.list(table_name);
    EXPECT_EQ(outcome(c, 0ms), ETIMEDOUT) << "a dropped connection was made";
  };
  auto expect_made = [&](const std::string& from, const std::string& to_addr, std::uint16_t to_port) {
    UniqueFd c = in_ns(from, [&] { return connecting(to_addr, to_port); });
    EXPECT_EQ(outcome(c, 10s), 0) << from << " -> " << to_addr << ":" << to_port << "\n"
                                  << table.list(table_name);
  };

  // Mode 3: loopback alone.
  push.set_net_loopback_only();
  expect_dropped(ns.shield, kPeerAddr, 7001, "outbound");
  expect_made(ns.shield, "127.0.0.1", 7002);

  // Mode 2 with an empty list 3 blocks; an allow rule for TCP port 80 lets it through.
  push.set_net_list_mode(false, {});
  expect_dropped(ns.peer, kShieldAddr, 80, "inbound");
  push.set_net_list_mode(false, {bytes_of(tcp_port_80(0))});
  expect_made(ns.peer, kShieldAddr, 80);
  expect_made(ns.peer, kShieldAddr6, 80);  // neighbour discovery is not what the rules are about

  // A block rule of list 1 wins over an allow rule of list 2.
  push.set_net_list_mode(false, {});
  push.add_net_items(2, {bytes_of(tcp_port_80(0))});
  push.add_net_items(1, {bytes_of(tcp_port_80(1))});
  expect_dropped(ns.peer, kShieldAddr, 80, "inbound");
  push.add_net_items(1, {});
  expect_made(ns.peer, kShieldAddr, 80);

  // Mode 4: list 3's block rule for TCP port 80 drops it; the rest passes.
  auto web81 = in_ns(ns.shield, [] { return bound(SOCK_STREAM, "0.0.0.0", 81); });
  push.add_net_items(2, {});
  push.set_net_list_mode(true, {bytes_of(tcp_port_80(1))});
  expect_dropped(ns.peer, kShieldAddr, 80, "inbound");
  expect_made(ns.peer, kShieldAddr, 81);

  // Mode 1: no table at all.
  push.set_net_pass_all();
  EXPECT_EQ(table.list(table_name), "");
  expect_made(ns.shield, kPeerAddr, 7001);

  // Stopped in mode 2: the unload blocks every packet, then the table goes.
  push.set_net_list_mode(false, {bytes_of(tcp_port_80(0))});
  EXPECT_NE(table.list(table_name), "");
  port->port_stop();
  EXPECT_EQ(shield.stop(), 0);
  const std::string log = read_file(shield.log());
  EXPECT_NE(log.find("every packet blocked while unloading"), std::string::npos) << log;
  EXPECT_NE(log.find("Net table " + table_name + " removed."), std::string::npos) << log;
  EXPECT_EQ(table.list(table_name), "");
}

// Host A's configuration: the socket-listen line on, port-defender policies
// that refuse listens on one port and on the ports from 30000 (those the
// kernel picks), and a port redirection.
void configure_host_a(const TempProgramDir& dir, std::uint16_t refused, std::uint16_t public_port,
                      std::uint16_t private_port) {
  std::ofstream(dir / "cfg" / "a_cfg.xml")
      << "<?xml "
         "version=\"1.0\"?>\n<product><program><host_role>A</host_role><host_name>net-test-a</host_name>"
         "<exit_delay_s>0</exit_delay_s><ipc><a_port>0</a_port><b_port>0</b_port></ipc>"
         "<cloud><cc><disabled>1</disabled></cc><log><disabled>1</disabled></log></cloud></program>"
         "<loadgauge><socket_listen>1</socket_listen></loadgauge><log><level>debug</level></log></product>\n";
  std::string tunables = read_file(dir / "cfg" / "tunables.xml");
  const std::string settings = "<net_mon><plc><name>no-" + std::to_string(refused) +
                               "</name><active>1</active><plc_type>1</plc_type>"
                               "<port_group><i>" +
                               std::to_string(refused) +
                               "</i></port_group></plc>"
                               "<plc><name>no-high</name><active>1</active><plc_type>1</plc_type>"
                               "<port_group><i>30000-65535</i></port_group></plc></net_mon>"
                               "<tprx><web><name>web</name><active>1</active><local_port>" +
                               std::to_string(public_port) + "</local_port><local_new_port>" +
                               std::to_string(private_port) +
                               "</local_new_port><remote_addr></remote_addr></web></tprx>";
  tunables.insert(tunables.find("<program>") + std::string("<program>").size(), settings);
  std::ofstream(dir / "cfg" / "a_tunables.xml") << tunables;
}

// A cgroup of the test's own, for the listen checks: at the cgroup-v2 root
// they would judge every bind on the machine, other tests' too, by the
// policies of configure_host_a (which refuse the ports the kernel picks).
struct TestCgroup {
  TestCgroup() {
    const fs::path root = vorn::shield::cgroup2_root();
    if (root.empty()) {
      error = "no cgroup-v2 hierarchy is mounted";
      return;
    }
    static int made = 0;
    dir = root / ("vorn-net-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      error = "a cgroup of the test's own cannot be made under " + root.string() + ": " + ec.message();
      dir.clear();
    }
  }
  ~TestCgroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  std::string argument() const { return "--listen-cgroup=" + dir.string(); }
  fs::path dir;
  std::string error;
};

// Host A of the test's program directory: whatever happens, neither host A
// nor a helper it started outlives the test.
struct RunningHostA {
  RunningHostA(const TempProgramDir& program_dir, const fs::path& state) : dir(program_dir) {
    setenv("VORN_STATE_DIR", state.c_str(), 1);
    pid = spawn_program(dir / "deskhand", {}, dir.path(), state / "host_a.out");
    unsetenv("VORN_STATE_DIR");
  }
  ~RunningHostA() {
    if (pid > 0) {
      vorn::testing::signal_process(pid, SIGKILL);
      wait_program(pid);
    }
    vorn::testing::end_programs_of(dir.path());
  }
  RunningHostA(const RunningHostA&) = delete;
  RunningHostA& operator=(const RunningHostA&) = delete;
  int pid = -1;
  const TempProgramDir& dir;
};

// The installation's master started with a library preloaded is not a
// client: its code is not only the installation's.
TEST(NetSystemTest, APreloadedMasterIsRefusedAsAClient) {
  TempProgramDir dir;
  TempDir state;
  configure_host_a(dir, 8181, 8000, 9000);
  TestCgroup cgroup;
  if (!cgroup.error.empty()) GTEST_SKIP() << cgroup.error;
  Shield shield(dir, state.path(), {cgroup.argument()});
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  std::string libc;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && libc.empty();)
      if (line.find("/libc.so") != std::string::npos) libc = line.substr(line.find('/'));
  }
  ASSERT_FALSE(libc.empty());
  setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  setenv("LD_PRELOAD", libc.c_str(), 1);
  int host_a = spawn_program(dir / "deskhand", {}, dir.path(), state / "host_a.out");
  unsetenv("LD_PRELOAD");
  unsetenv("VORN_STATE_DIR");
  ASSERT_GT(host_a, 0);
  const bool refused = wait_for_text(
      shield.log(), "Port client refused (pid " + std::to_string(host_a) + "): its program ", 60s);
  vorn::testing::signal_process(host_a, SIGKILL);
  wait_program(host_a);
  vorn::testing::end_programs_of(dir.path());
  const std::string log = read_file(shield.log());
  EXPECT_TRUE(refused) << log << read_file(state / "host_a.out");
  EXPECT_NE(log.find("but it runs with LD_PRELOAD set"), std::string::npos) << log;
}

// A client is judged for as long as it is connected: a tracer attaching to
// an admitted host A ends its admission at once, and once the tracer has let
// go its process is still not admitted again.
TEST(NetSystemTest, AnAdmittedMasterIsDroppedWhenATracerAttaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "the driver stand-in's port admits root alone";
  TempProgramDir dir;
  TempDir state;
  configure_host_a(dir, 8181, 8000, 9000);
  TestCgroup cgroup;
  if (!cgroup.error.empty()) GTEST_SKIP() << cgroup.error;
  Shield shield(dir, state.path(), {cgroup.argument()});
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  RunningHostA running(dir, state.path());
  const int host_a = running.pid;
  ASSERT_TRUE(wait_for_text(shield.log(), "Listen checks on", 60s))
      << read_file(shield.log()) << read_file(state / "host_a.out");
  if (::ptrace(PTRACE_SEIZE, host_a, nullptr, nullptr) != 0)
    GTEST_SKIP() << "host A cannot be traced here: " << std::strerror(errno);
  const std::string dropped = "Port client dropped (pid " + std::to_string(host_a) + "): ";
  const bool was_dropped = wait_for_text(shield.log(), dropped, 20s);
  // Let go: stopped first, as a seized tracee must be.
  ::ptrace(PTRACE_INTERRUPT, host_a, nullptr, nullptr);
  int status = 0;
  ::waitpid(host_a, &status, __WALL);
  ::ptrace(PTRACE_DETACH, host_a, nullptr, nullptr);
  ASSERT_TRUE(was_dropped) << read_file(shield.log());
  const std::string traced = "it was traced (by pid " + std::to_string(::getpid()) + ") since it started";
  EXPECT_TRUE(wait_for_text(shield.log(),
                            "Port client refused (pid " + std::to_string(host_a) + "): its program ", 60s))
      << "host A came back, or was not seen again:\n"
      << read_file(shield.log());
  const std::string log = read_file(shield.log());
  EXPECT_NE(log.find(traced), std::string::npos) << log;
  EXPECT_TRUE(wait_for_text(shield.log(), "Listen checks off.", 20s)) << "still a client:\n" << log;
}

// Code an admitted client maps later, from outside the system's and the
// installation's directories, ends its admission.
TEST(NetSystemTest, AClientThatMapsCodeFromElsewhereIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "the driver stand-in's port admits root alone";
  TempProgramDir dir;
  TempDir state;
  TestCgroup cgroup;
  if (!cgroup.error.empty()) GTEST_SKIP() << cgroup.error;
  Shield shield(dir, state.path(), {cgroup.argument()});
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  CPortPtr port = connect_as_host_a(state.path());
  ASSERT_TRUE(port) << read_file(shield.log());
  port->port_start();
  // A copy of a system library, mapped for execution from the test's directory.
  TempDir elsewhere;
  const fs::path code = elsewhere / "code.so";
  std::string libc;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && libc.empty();)
      if (line.find("/libc.so") != std::string::npos) libc = line.substr(line.find('/'));
  }
  fs::copy_file(libc, code);
  UniqueFd file(::open(code.c_str(), O_RDONLY | O_CLOEXEC));
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << elsewhere.path() << " allows no code: " << std::strerror(errno);
  const bool dropped = wait_for_text(
      shield.log(),
      "Port client dropped (pid " + std::to_string(::getpid()) + "): it has loaded " + code.string(), 20s);
  ::munmap(mapped, 4096);
  port->port_stop();
  EXPECT_TRUE(dropped) << read_file(shield.log());
}

// A library preloaded into host A is seen by what its loader loaded, with the
// variable renamed in its environment block as soon as it runs.
TEST(NetSystemTest, AMasterPreloadedWithTheVariableWipedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another process's memory is written as root";
  TempProgramDir dir;
  TempDir state;
  configure_host_a(dir, 8181, 8000, 9000);
  TestCgroup cgroup;
  if (!cgroup.error.empty()) GTEST_SKIP() << cgroup.error;
  std::string libc;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && libc.empty();)
      if (line.find("/libc.so") != std::string::npos) libc = line.substr(line.find('/'));
  }
  const std::string libm = (fs::path(libc).parent_path() / "libm.so.6").string();
  ASSERT_TRUE(fs::exists(libm)) << libm;
  // Host A starts before the driver stand-in, whose port it tries again
  // every few seconds: it first connects once its variable is wiped.
  setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  setenv("LD_PRELOAD", libm.c_str(), 1);
  int host_a = spawn_program(dir / "deskhand", {}, dir.path(), state / "host_a.out");
  unsetenv("LD_PRELOAD");
  unsetenv("VORN_STATE_DIR");
  ASSERT_GT(host_a, 0);
  const std::string proc = "/proc/" + std::to_string(host_a);
  // Once it runs its own program, its environment block is its own.
  const bool wiped = vorn::testing::eventually([&] {
    std::error_code ec;
    if (fs::read_symlink(proc + "/exe", ec).filename() != "deskhand") return false;
    // Its loader must have read the variable first: it maps the preloads
    // before the program's libraries, libc among them. Wiped any sooner,
    // nothing is preloaded and host A is rightly admitted.
    if (read_file(proc + "/maps").find("/libc.so.6") == std::string::npos) return false;
    std::ifstream env_in(proc + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(env_in)), {});
    // Read in the middle of its exec, the block may be empty.
    if (environ.empty()) return false;
    const auto at = environ.find("LD_PRELOAD=");
    if (at == std::string::npos) return true;
    std::ifstream stat_in(proc + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 50 && fields >> field;) ++i;
    unsigned long long env_start = 0;
    fields >> env_start;
    UniqueFd mem(::open((proc + "/mem").c_str(), O_RDWR | O_CLOEXEC));
    (void)!::pwrite(mem.get(), "XX", 2, static_cast<off_t>(env_start + at));
    return false;
  });
  Shield shield(dir, state.path(), {cgroup.argument()});
  EXPECT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  const bool refused = shield.up() && wait_for_text(shield.log(), "but its loader preloaded " + libm, 60s);
  vorn::testing::signal_process(host_a, SIGKILL);
  wait_program(host_a);
  vorn::testing::end_programs_of(dir.path());
  EXPECT_TRUE(wiped) << "the variable stayed in host A's environment";
  EXPECT_TRUE(refused) << read_file(shield.log()) << read_file(state / "host_a.out");
}

// A stop of the driver stand-in is the driver's unload: asked of host A, which
// refuses it while it runs; once host A has gone, the same signal stops it.
TEST(NetSystemTest, AStrangersStopIsRefusedWhileHostASaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the driver stand-in needs root";
  TempProgramDir dir;
  TempDir state;
  configure_host_a(dir, 8181, 8000, 9000);
  TestCgroup cgroup;
  if (!cgroup.error.empty()) GTEST_SKIP() << cgroup.error;
  std::vector<std::string> args{cgroup.argument()};
  NetNamespaces ns;
  if (ns.error.empty()) args.push_back("--net-namespace=" + NetNamespaces::file(ns.shield).string());
  Shield shield(dir, state.path(), args);
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  RunningHostA running(dir, state.path());
  int& host_a = running.pid;
  ASSERT_TRUE(wait_for_text(shield.log(), "1 port redirection(s)", 60s))
      << read_file(shield.log()) << read_file(state / "host_a.out");
  const int pid = shield.pid();
  ASSERT_EQ(vorn::testing::signal_process(pid, SIGTERM), 0);
  const fs::path a_log = dir / "log" / "vorn.log";
  EXPECT_TRUE(wait_for_text(shield.log(), "Stop on SIGTERM from pid " + std::to_string(::getpid()), 60s))
      << read_file(shield.log());
  EXPECT_TRUE(wait_for_text(a_log, "Intercept the attempt of hacking master driver!", 20s))
      << read_file(a_log);
  EXPECT_FALSE(vorn::testing::process_ended(pid)) << read_file(shield.log());

  vorn::testing::signal_process(host_a, SIGINT);
  EXPECT_EQ(wait_program(host_a, 60s), 0) << read_file(state / "host_a.out");
  host_a = -1;
  EXPECT_EQ(shield.stop(), 0) << read_file(shield.log());
  EXPECT_NE(read_file(shield.log()).find("Stop on SIGTERM."), std::string::npos) << read_file(shield.log());
}

TEST(NetSystemTest, HostARedirectsAPortAndRefusesListensByItsPolicies) {
  if (auto why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  TestCgroup test_cgroup;
  if (!test_cgroup.error.empty()) GTEST_SKIP() << test_cgroup.error;
  const fs::path cgroup = test_cgroup.dir;
  NetNamespaces ns;
  if (!ns.error.empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << ns.error;

  constexpr std::uint16_t kPublic = 8000, kPrivate = 9000, kRefused = 8181, kAllowed = 8182;
  TempProgramDir dir;
  TempDir state;
  configure_host_a(dir, kRefused, kPublic, kPrivate);
  Shield shield(
      dir, state.path(),
      {"--net-namespace=" + NetNamespaces::file(ns.shield).string(), "--listen-cgroup=" + cgroup.string()});
  ASSERT_TRUE(shield.up()) << read_file(state / "vornshield.out");
  RunningHostA running(dir, state.path());
  int& host_a = running.pid;
  ASSERT_TRUE(wait_for_text(shield.log(), "1 port redirection(s)", 60s))
      << read_file(shield.log()) << read_file(state / "host_a.out");
  ASSERT_TRUE(wait_for_text(shield.log(), "Listen checks on: 2 rule(s)", 10s)) << read_file(shield.log());

  // Only the port changes: a connection to the second address, from the peer
  // or from the host itself, reaches a private listener on that address alone.
  {
    auto served2 = in_ns(ns.shield, [] { return bound(SOCK_STREAM, kShieldAddr2, kPrivate); });
    for (const std::string from : {ns.peer, ns.shield}) {
      SCOPED_TRACE("from " + from);
      UniqueFd c = in_ns(from, [] { return connecting(kShieldAddr2, kPublic); });
      ASSERT_EQ(outcome(c, 10s), 0) << "refused: the address changed too\n" << read_file(shield.log());
      pollfd q{served2.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&q, 1, 10000), 1) << "the second address's private listener got no connection";
      UniqueFd a(::accept4(served2.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_EQ(::send(a.get(), "second", 6, 0), 6);
      pollfd w{c.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&w, 1, 10000), 1);
      char got[16] = {};
      EXPECT_EQ(::recv(c.get(), got, sizeof got, 0), 6);
      EXPECT_STREQ(got, "second");
      sockaddr_in far{};
      socklen_t far_len = sizeof far;
      ASSERT_EQ(::getpeername(c.get(), reinterpret_cast<sockaddr*>(&far), &far_len), 0);
      EXPECT_EQ(ntohs(far.sin_port), kPublic) << "the replies came from another port";
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &far.sin_addr, text, sizeof text);
      EXPECT_STREQ(text, kShieldAddr2) << "the replies came from another address";
    }
  }

  // A client of the peer connects to the public port: the listener on the
  // private port serves it, and its replies come from the public port.
  auto served = in_ns(ns.shield, [] { return bound(SOCK_STREAM, "0.0.0.0", kPrivate); });
  UniqueFd client = in_ns(ns.peer, [] { return connecting(kShieldAddr, kPublic); });
  ASSERT_EQ(outcome(client, 10s), 0) << read_file(shield.log());
  pollfd p{served.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the private port's listener got no connection";
  UniqueFd accepted(::accept4(served.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(::send(accepted.get(), "private", 7, 0), 7);
  pollfd r{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&r, 1, 10000), 1);
  char reply[16] = {};
  EXPECT_EQ(::recv(client.get(), reply, sizeof reply, 0), 7);
  EXPECT_STREQ(reply, "private");
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(client.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), kPublic) << "the replies came from another port";

  // UDP to the public port is not redirected: the public port's socket gets it.
  auto udp_public = in_ns(ns.shield, [] { return bound(SOCK_DGRAM, "0.0.0.0", kPublic); });
  auto udp_private = in_ns(ns.shield, [] { return bound(SOCK_DGRAM, "0.0.0.0", kPrivate); });
  UniqueFd sender = in_ns(ns.peer, [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  auto to = address(kShieldAddr, kPublic);
  ASSERT_EQ(::sendto(sender.get(), "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  pollfd u{udp_public.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&u, 1, 10000), 1) << "the datagram did not reach the public port";
  char byte;
  EXPECT_EQ(::recv(udp_private.get(), &byte, 1, MSG_DONTWAIT), -1) << "a datagram reached the private port";

  // A listen on the port the policy refuses fails and host A writes so;
  // another port listens.
  const fs::path a_log = dir / "log" / "vorn.log";
  {
    BindChild listener(cgroup, {0, NetNamespaces::file(ns.shield)});
    ASSERT_TRUE(listener.ready());
    EXPECT_EQ(listener.bind(kRefused, AF_INET, SOCK_STREAM, true), EPERM);
    EXPECT_TRUE(wait_for_text(a_log, "Socket listen is denied!", 20s)) << read_file(a_log);
    EXPECT_EQ(listener.bind(kAllowed, AF_INET, SOCK_STREAM, true), 0);
    EXPECT_TRUE(wait_for_text(a_log, "Socket listen is allowed.", 20s)) << read_file(a_log);
    // A port the kernel picks (from 32768 here) is one the policies refuse:
    // a bind to port 0 fails; a listen with no bind is shut. Each is told
    // (a process of its own each: a process's refusals are told once a minute).
    auto denied = [&] { return count_of(read_file(a_log), "Socket listen is denied!"); };
    std::size_t before = denied();
    BindChild second(cgroup, {0, NetNamespaces::file(ns.shield)});
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.listen(0, true).error, EPERM) << "bind(0), then listen";
    EXPECT_TRUE(vorn::testing::eventually([&] { return denied() > before; }, 20s)) << read_file(a_log);
    before = denied();
    BindChild third(cgroup, {0, NetNamespaces::file(ns.shield)});
    ASSERT_TRUE(third.ready());
    const auto bare = third.listen(0, false);
    ASSERT_EQ(bare.error, 0);
    EXPECT_EQ(third.wait_listener_shut(), 0) << "a listen with no bind on " << bare.port << " still listens";
    EXPECT_TRUE(vorn::testing::eventually([&] { return denied() > before; }, 20s)) << read_file(a_log);
  }

  // A refusal loop of 10 s as nobody, and one of a process for each try:
  // the lines stay few, the log is not rotated, and a later line counts
  // those left out.
  {
    const std::size_t before = count_of(read_file(a_log), "Socket listen is denied!");
    BindChild looping(cgroup, {65534, NetNamespaces::file(ns.shield)});
    ASSERT_TRUE(looping.ready());
    const int tries = looping.bind_loop(kRefused, 10s);
    ASSERT_GT(tries, 1000) << "the loop hardly ran";
    for (int i = 0; i < 30; ++i) {
      BindChild once(cgroup, {65534, NetNamespaces::file(ns.shield)});
      ASSERT_TRUE(once.ready());
      EXPECT_EQ(once.bind(kRefused, AF_INET, SOCK_STREAM, true), EPERM);
    }
    // The loop's last refusals are told (or left out) once host A has
    // judged them: a listen it allows after them is told after them.
    BindChild last(cgroup, {0, NetNamespaces::file(ns.shield)});
    ASSERT_TRUE(last.ready());
    const std::size_t allowed = count_of(read_file(a_log), "Socket listen is allowed.");
    EXPECT_EQ(last.bind(kAllowed, AF_INET, SOCK_STREAM, true), 0);
    EXPECT_TRUE(vorn::testing::eventually(
        [&] { return count_of(read_file(a_log), "Socket listen is allowed.") > allowed; }, 60s))
        << "host A did not come to the end of the loop's refusals";
    const std::string text = read_file(a_log);
    const std::size_t lines = count_of(text, "Socket listen is denied!") - before;
    EXPECT_LE(lines, 100u) << tries << " refused binds";
    EXPECT_GE(lines, 1u);
    EXPECT_FALSE(fs::exists(dir / "log" / "vorn.log.1")) << "the refusals rotated the log";
    std::cout << "[ figures  ] " << tries << " refused binds in 10 s and 30 processes refused once: " << lines
              << " line(s) of host A\n";
  }

  // A refused listen is shut wherever its socket lives: left to the parent
  // by a child that listened and ended at once, or an MPTCP socket (whose
  // listen the kernel makes on a subflow). Twenty tries of each as nobody; a
  // kind stops at its first listen left standing, so that a failure costs one wait.
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    const bool mptcp = probe >= 0;
    if (probe >= 0) ::close(probe);
    struct Kind {
      const char* what;
      int protocol;
      bool by_child;
    };
    std::vector<Kind> kinds = {{"made by a child that ended", 0, true}};
    if (mptcp) kinds.push_back({"MPTCP", IPPROTO_MPTCP, false});
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.what);
      BindChild holder(cgroup, {65534, NetNamespaces::file(ns.shield)});
      ASSERT_TRUE(holder.ready());
      for (int i = 0; i < 20; ++i) {
        const auto listening = holder.listen(0, false, AF_INET, k.protocol, k.by_child);
        ASSERT_EQ(listening.error, 0) << "try " << i;
        if (holder.wait_listener_shut() != 0) {
          ADD_FAILURE() << "try " << i + 1 << " of 20: the refused listen still listens after 2 s";
          break;
        }
      }
    }
  }

  // Host A gone: no client, no redirection (nobody listens on the public
  // port itself) and no listen checks.
  vorn::testing::signal_process(host_a, SIGINT);
  EXPECT_EQ(wait_program(host_a, 60s), 0) << read_file(state / "host_a.out");
  host_a = -1;
  EXPECT_TRUE(wait_for_text(shield.log(), "Listen checks off.", 10s)) << read_file(shield.log());
  UniqueFd late = in_ns(ns.peer, [] { return connecting(kShieldAddr, kPublic); });
  EXPECT_EQ(outcome(late, 10s), ECONNREFUSED) << read_file(shield.log());
  EXPECT_EQ(BindChild(cgroup, {0, NetNamespaces::file(ns.shield)}).bind(kRefused), 0);
  EXPECT_EQ(shield.stop(), 0);
}

}  // namespace
