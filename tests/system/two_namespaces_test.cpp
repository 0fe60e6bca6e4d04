// Hosts A and B as on two machines: each in a network namespace of its own,
// joined by a veth pair with an address at each end. Host A reaches host B
// only across it (host A's loopback is its own), and a page defaced in host
// A's Timing-Sync directory comes back from host B.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "demo_system.h"
#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;
using vorn::testing::run_program;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
// The link's own addresses: they exist only inside the two namespaces.
constexpr const char* kAddrA = "10.213.7.1";
constexpr const char* kAddrB = "10.213.7.2";

std::string ip(const std::vector<std::string>& args) {
  auto r = run_program(kIp, args);
  return r.exit_code == 0 ? "" : "ip " + ::testing::PrintToString(args) + " failed: " + r.out;
}

// Two namespaces and the veth pair between them; gone with the object.
class TwoNamespaces {
 public:
  TwoNamespaces() {
    const std::string tag = std::to_string(::getpid());
    a = "vorn-a-" + tag;
    b = "vorn-b-" + tag;
    const std::string veth_a = "vva" + tag, veth_b = "vvb" + tag;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"netns", "add", a},
             {"netns", "add", b},
             {"link", "add", veth_a, "type", "veth", "peer", "name", veth_b},
             {"link", "set", veth_a, "netns", a},
             {"link", "set", veth_b, "netns", b},
             {"-n", a, "addr", "add", std::string(kAddrA) + "/24", "dev", veth_a},
             {"-n", b, "addr", "add", std::string(kAddrB) + "/24", "dev", veth_b},
             {"-n", a, "link", "set", veth_a, "up"},
             {"-n", b, "link", "set", veth_b, "up"},
             {"-n", a, "link", "set", "lo", "up"},
             {"-n", b, "link", "set", "lo", "up"}}) {
      error = ip(step);
      if (!error.empty()) return;
    }
  }
  ~TwoNamespaces() {
    // The veth pair goes with its namespaces.
    ip({"netns", "del", a});
    ip({"netns", "del", b});
  }
  std::string a, b;
  std::string error;  // why they could not be made
};

std::string netns_of(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}


TEST(TwoNamespacesTest, TamperOnHostAIsRestoredFromHostBAcrossAVethPair) {
  if (auto why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  if (::access(kIp, X_OK) != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
  if (::access(kNsenter, X_OK) != 0) GTEST_SKIP() << "util-linux's nsenter is not installed";
  TwoNamespaces net;
  if (!net.error.empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << net.error;

  DemoSettings settings;
  settings.locked_on_loop_image = false;
  // A page of this run only, the same on both hosts, so that a restore cannot come from elsewhere.
  settings.prepare = [](const fs::path& root) {
    for (const char* host : {"a", "b"}) {
      const fs::path www = root / host / "demo" / "www";
      fs::create_directories(www);
      std::ofstream(www / "index.html") << "<html><body>page of " << root.filename().string() << "</body></html>\n";
      std::ofstream(www / "about.html") << "about this site\n";
    }
  };
  // nsenter, not "ip netns exec": the hosts keep the mount namespace of their
  // vornshields, which admit no client of another.
  settings.env = {std::string("VORN_DEMO_B_ADDR=") + kAddrB,
                  "VORN_DEMO_A_PREFIX=" + std::string(kNsenter) + " --net=/run/netns/" + net.a,
                  "VORN_DEMO_B_PREFIX=" + std::string(kNsenter) + " --net=/run/netns/" + net.b};
  DemoSystem demo(settings);

  const int a = demo.pid_of("host A"), b = demo.pid_of("host B");
  ASSERT_GT(a, 0) << demo.script_output();
  ASSERT_GT(b, 0) << demo.script_output();
  const std::string own = netns_of(::getpid());
  EXPECT_NE(netns_of(a), own) << "host A runs in the test's network namespace";
  EXPECT_NE(netns_of(b), own) << "host B runs in the test's network namespace";
  EXPECT_NE(netns_of(a), netns_of(b)) << "hosts A and B share a network namespace";

  // Host A loads host B's signed HDB over the link first.
  ASSERT_TRUE(b_hdb_loaded_on_a(demo, "demo-www", std::chrono::seconds(60)))
      << "host A did not load host B's HDB:\n"
      << all_logs(demo.a());

  const fs::path page = demo.a_www() / "index.html";
  const std::string trusted = sha256_of_file(demo.b_www() / "index.html");
  ASSERT_EQ(sha256_of_file(page), trusted);
  std::ofstream(page, std::ios::trunc) << "defaced\n";
  EXPECT_TRUE(wait_until([&] { return sha256_of_file(page) == trusted; }, std::chrono::seconds(30)))
      << "index.html not restored; host A's logs:\n"
      << all_logs(demo.a());
  // The answer's thread writes the line once the page is in place.
  EXPECT_TRUE(
      wait_until([&] { return all_logs(demo.a()).find("File restored successfully.") != std::string::npos; },
                 std::chrono::seconds(10)))
      << all_logs(demo.a());
  EXPECT_NE(all_logs(demo.b()).find("[Send-Over]"), std::string::npos) << all_logs(demo.b());

  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
  EXPECT_TRUE(demo.leftover_processes().empty());
  EXPECT_TRUE(fs::is_empty(demo.tmp())) << "the programs left temporary files";
}

}  // namespace
