/*
 * Runs one serving net_peer process and two asking ones against it, then checks both sides. Each
 * client's exit code and output show what it saw, and the server's captured output shows what got
 * through. The server stays up across both cases, so its totals cover the two together.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"

using namespace vorn::testing;

namespace {

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(NetTwoProcesses, AForeignCertificateIsRefusedAndAGoodOneGetsItsAnswer) {
  if (const std::string why = vorn::testing::loopback_problem(); !why.empty()) GTEST_SKIP() << why;
  TestPki pki;
  TestCert ca = pki.make_ca("ca");
  TestCert other = pki.make_ca("other-ca");
  TestCert host_b = pki.make_cert(ca, "host-b");
  TestCert host_a = pki.make_cert(ca, "host-a");
  TestCert rogue = pki.make_cert(other, "rogue");

  auto out = pki.dir() / "server.out";
  int pid = spawn_program(NET_PEER, {"serve", ca.cert, host_b.cert, host_b.key}, pki.dir(), out);
  ASSERT_TRUE(wait_for_text(out, "port ")) << read_file(out);
  std::string listing = read_file(out);
  std::string port = listing.substr(listing.find("port ") + 5);
  // Cut at the line end, since log lines may follow the port in the same file.
  port = port.substr(0, port.find('\n'));

  struct Case {
    const char* what;
    TestCert cert;
    int exit_code;
    const char* output;
  };
  const Case cases[] = {
      {"certificate from another CA", rogue, 3, "refused: "},
      {"certificate from the installation's CA", host_a, 0, "answer: answer:web-root:ping"},
  };
  for (const auto& c : cases) {
    RunResult r =
        run_program(NET_PEER, {"ask", ca.cert, c.cert.cert, c.cert.key, port, "7", "web-root", "ping"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.what << "\n" << r.out;
  }

  vorn::testing::signal_process(pid, SIGTERM);
  // Waiting for the exit before reading the file means the server's output is complete.
  wait_program(pid);
  std::string server = read_file(out);
  EXPECT_EQ(count(server, "refused peer"), 1u) << server;
  // Both clients send command 7, so a count of one shows that the rogue's never reached the
  // handler.
  EXPECT_EQ(count(server, "command 7"), 1u) << server;
}

}  // namespace
