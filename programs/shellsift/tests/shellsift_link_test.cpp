// The scanner beside a master: its hello, scan requests and findings in
// their byte layout, its single instance per prefix, and its exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "avd_files.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "helper_harness.h"
#include "scan_messages.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A text in a NUL-padded 64-byte field.
std::vector<std::uint8_t> field64(const std::string& text) {
  std::vector<std::uint8_t> f(64, 0);
  std::copy(text.begin(), text.begin() + std::min<std::size_t>(64, text.size()), f.begin());
  return f;
}

TEST(ShellsiftLink, HelloRequestsFindingsOneInstanceAndExit) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  TempProgramDir dir;
  fs::create_directories(dir / "qavd");
  ASSERT_EQ(run_sqlite3(dir / "qavd" / "kw.avd", std::string(avd_schema()) +
                                                      "INSERT INTO kw VALUES('webshell_marker',0,0,3);"),
            "");
  const fs::path shell = dir / "site" / "shell.php";
  fs::create_directories(shell.parent_path());
  std::ofstream(shell) << "<?php\nx = webshell_marker(1);\n";
  std::ofstream(dir / "site" / "clean.php") << "<?php echo 1;\n";

  FakeMaster master;
  const std::vector<std::string> args{"--remote=127.0.0.1", "--port=" + std::to_string(master.port()), "--prefix=t1"};
  const int pid = spawn_program(dir / "shellsift", args, dir.path(), dir / "out.txt");
  const fs::path log = dir / "log" / "shellsift_t1.log";
  ASSERT_TRUE(master.wait_for(4117)) << read_file(dir / "out.txt");
  EXPECT_EQ(master.messages(4117)[0].payload,
            (std::vector<std::uint8_t>{0, 0, 0, 0, be32(pid)[0], be32(pid)[1], be32(pid)[2], be32(pid)[3]}));
  ASSERT_TRUE(wait_for_text(log, "Signature reloaded.")) << read_file(log);

  // A length past the payload's bytes is dropped; the requests after it are served.
  ASSERT_TRUE(master.send(4118, {0, 0, 0, 50, 'a', 0}));
  for (const char* name : {"clean.php", "shell.php"}) {
    ASSERT_TRUE(master.send(4118, vorn::shellsift::encode_scan_request((dir / "site" / name).string())));
  }
  ASSERT_TRUE(master.wait_for(4119)) << read_file(log);

  const std::string path = shell.string();
  std::vector<std::uint8_t> want;
  for (auto part : {be32(100), be32(3), be32(static_cast<std::uint32_t>(path.size())), field64("kw.avd"),
                    field64("eCA9IHdlYnNoZWxsX21hcmtlcigxKTs="), field64("webshell_marker")})
    want.insert(want.end(), part.begin(), part.end());
  want.insert(want.end(), path.begin(), path.end());
  want.push_back(0);
  EXPECT_EQ(master.messages(4119)[0].payload, want);

  auto second = run_program(dir / "shellsift", args, dir.path());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("[info]=[savk,s,STDE] info=[shellsift]Only one instance can be run at a time. We must "
                            "exit.[mtx]=\"" +
                            (dir / "shellsift_t1.lck").string() + "\""),
            std::string::npos)
      << second.out;

  ASSERT_TRUE(master.send(4102, {}));
  EXPECT_EQ(wait_program(pid), 0);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("We should exit now..."), std::string::npos);
  EXPECT_NE(text.find("QEL Anti-Virus program exit."), std::string::npos);
  EXPECT_EQ(master.count(4119), 1u) << "a clean file and a bad request give no finding";
}

}  // namespace
