// A sender and a receiver process over a real TLS link on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"
#include "vorn/byte_order.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

std::string sha256(const fs::path& file) {
  RunResult r = run_program("/usr/bin/sha256sum", {file.string()});
  // sha256sum prints the 64 hex digits first and the file name after them, so the cut leaves only
  // the digest.
  return r.out.substr(0, 64);
}

// Under the size whose hash follows the data: the break point holds the hash from the start.
TEST(TransferTwoProcesses, AKilledSendResumesFromTheBreakPointFile) {
  TestPki pki;
  TestCert ca = pki.make_ca("ca");
  TestCert host_b = pki.make_cert(ca, "host-b");
  TestCert host_a = pki.make_cert(ca, "host-a");
  fs::path www = pki.dir() / "www";
  fs::create_directories(www);
  fs::path source = pki.dir() / "big.bin";
  {
    // The fixed seed gives the same bytes on each run. The enclosing block closes the stream, so
    // the whole file is on disk before the sender opens it.
    std::mt19937_64 rng(11);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 6 * 1024 * 1024 / 8; ++i) {
      std::uint64_t v = rng();
      out.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  // Both processes get the same settings. log_progress=1 is essential: the sender counts its own
  // progress lines to decide when to kill itself, and first waits for one in the receiver's
  // output.
  const std::vector<std::string> settings = {"resume_unit=65536", "block_size=65536", "flush_interval_ms=0",
                                             "log_progress=1"};
  auto recv_out = pki.dir() / "recv.out";
  std::vector<std::string> recv_args = {"recv", ca.cert, host_b.cert, host_b.key, www.string()};
  recv_args.insert(recv_args.end(), settings.begin(), settings.end());
  int pid = spawn_program(XFER_PEER, recv_args, pki.dir(), recv_out);
  ASSERT_TRUE(wait_for_text(recv_out, "port ")) << read_file(recv_out);
  std::string listing = read_file(recv_out);
  std::string port = listing.substr(listing.find("port ") + 5);
  port = port.substr(0, port.find('\n'));

  // Without the kill settings the peer's limit stays at -1, so the second run sends to the end.
  auto send_args = [&](bool kill) {
    std::vector<std::string> a = {"send", ca.cert,         host_a.cert, host_a.key,
                                  port,   source.string(), "D/big.bin"};
    a.insert(a.end(), settings.begin(), settings.end());
    if (kill) {
      a.push_back("kill_after_blocks=80");
      a.push_back("receiver_out=" + recv_out.string());
    }
    return a;
  };
  RunResult killed = run_program(XFER_PEER, send_args(true));
  // This text tells the intended SIGKILL from the peer's early exits, such as code 6 when the
  // receiver wrote no block in time.
  ASSERT_NE(killed.out.find("killing myself"), std::string::npos) << killed.out;

  // Interrupted: the break-point file holds the state of the receive.
  // The partial files wait outside what is served: in the root-only partial-files directory.
  const fs::path partial = www / ".vorn-partial";
  fs::path bp_file = partial / "D" / "big.bin.nftrfbp";
  ASSERT_TRUE(wait_for_text(recv_out, "[Begin-Recv]"));
  ASSERT_TRUE(fs::exists(bp_file)) << read_file(recv_out);
  ASSERT_TRUE(fs::exists(partial / "D" / "big.bin.nftcache"));
  EXPECT_EQ(fs::status(partial).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(www / "D" / "big.bin"));
  for (auto& e : fs::recursive_directory_iterator(www)) {
    const auto rel = e.path().lexically_relative(www).string();
    // The directory D itself may already exist, but nothing may show up below it until the
    // transfer is complete.
    EXPECT_TRUE(rel.rfind(".vorn-partial", 0) == 0 || rel == "D") << rel << " is visible in the served tree";
  }
  std::string bp = read_file(bp_file);
  ASSERT_EQ(bp.size(), 272u);
  auto at = [&](int offset, int bytes) {
    return vorn::read_be(reinterpret_cast<const std::uint8_t*>(bp.data()) + offset, bytes);
  };
  // The block marks start at this offset: 48 bytes of numbers plus two 64-byte fields make 176.
  EXPECT_EQ(at(0, 4), 176u);
  EXPECT_EQ(at(4, 4), 65536u);
  EXPECT_EQ(at(8, 4), 4u);
  EXPECT_EQ(at(12, 4), 0u);
  EXPECT_EQ(at(16, 8), 0xB56A9B790ABE7542ull);
  EXPECT_NE(at(24, 8), 0u);
  EXPECT_EQ(at(32, 8), 6291456u);
  // 6291456 bytes / 65536 per block = 96 blocks, one mark byte each, hence the file size of 176 +
  // 96 = 272.
  EXPECT_EQ(at(40, 8), 96u);
  std::string hash = sha256(source);
  EXPECT_EQ(bp.substr(48, 64), hash);
  EXPECT_EQ(bp.substr(112, 64), std::string(64, '\0'));
  std::size_t marked = 0;
  for (std::size_t i = 176; i < bp.size(); ++i) {
    EXPECT_TRUE(bp[i] == 0 || bp[i] == 'S') << i;
    marked += bp[i] == 'S';
  }
  EXPECT_GT(marked, 0u);
  // The peer kills itself when its incremented count exceeds 80, which is at the 81st progress
  // line, so no more than 81 blocks can be marked.
  EXPECT_LE(marked, 81u);

  RunResult resumed = run_program(XFER_PEER, send_args(false));
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("[Resume From Break Point,Start Sending File Data-1,Progress="),
            std::string::npos)
      << resumed.out;
  // The receiver is a separate process with its own output, so its end is awaited before the final
  // file and the removal of the partial ones are checked.
  ASSERT_TRUE(wait_for_text(recv_out, "[Recv-Over]"));
  EXPECT_TRUE(wait_for_text(recv_out, "[Begin-Recv,Resume Frome Breakpoint,Progress="))
      << read_file(recv_out);
  EXPECT_EQ(sha256(www / "D" / "big.bin"), hash);
  EXPECT_FALSE(fs::exists(bp_file));
  EXPECT_FALSE(fs::exists(partial / "D" / "big.bin.nftcache"));

  // The same receiver served both sends and keeps running its server loop, so it has to be stopped
  // by a signal and then waited for.
  vorn::testing::signal_process(pid, SIGTERM);
  wait_program(pid);
}

}  // namespace
