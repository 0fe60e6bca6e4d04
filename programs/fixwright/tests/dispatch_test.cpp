// The dispatch inside the test process, where the tool counts as installed
// in the shared registry's program directory: the commands that demand it
// run, and the plug-ins' results can be checked directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "enable_cloud_comm.h"
#include "in_process.h"
#include "tool_env.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/registry.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

TEST(FixwrightStructureRecord, ExactBytesOfASmallTreeAndItsRestore) {
  TempDir tmp;
  const fs::path root = tmp / "www";
  write_bytes(root / "images" / "logo.png", std::string(1532, 'p'));
  write_bytes(root / "index.html", "hello");
  fs::create_directories(root / "empty");
  const fs::path record = tmp / "rec" / "dsrr.log";
  const std::string out = dispatch({"--dsrr_src=" + root.string(), "--dsrr_log=" + record.string()});
  EXPECT_NE(out.find("Recording...\nTotal=4,save to=" + record.string()), std::string::npos) << out;
  EXPECT_EQ(read_file(record), "\x02\x02" + root.string() +
                                   "\r\n-1,empty\r\n-1,images\r\n1532,images/logo.png\r\n5,index.html\r\n");

  // The compressed copy beside it holds the same bytes.
  auto compress = tool_registry().registry->get_compress();
  compress->decompress_file(vorn::from_fs_path(record.string() + ".bin"), vorn::from_fs_path(tmp / "copy"));
  EXPECT_EQ(read_file(tmp / "copy"), read_file(record));

  // Without a destination the recorded root is rebuilt.
  if (::geteuid() != 0) GTEST_SKIP() << "a structure restore runs as root only";
  fs::remove_all(root);
  const std::string restored = dispatch({"--dsrr_dst", "", "--dsrr_log=" + record.string()});
  EXPECT_NE(restored.find("Records read=4\nNow restore...\nRestore finished.Successfully restore=4"),
            std::string::npos)
      << restored;
  EXPECT_TRUE(fs::is_directory(root / "empty"));
  EXPECT_EQ(fs::file_size(root / "images" / "logo.png"), 1532u);
  EXPECT_EQ(fs::file_size(root / "index.html"), 5u);
}

TEST(FixwrightStructureRecord, AnEmptyRootGivesTheHeaderAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  const std::string out = dispatch({"--dsrr_src=" + (tmp / "empty").string(), "--dsrr_log=" + (tmp / "r").string()});
  EXPECT_NE(out.find("Total=0,"), std::string::npos) << out;
  EXPECT_EQ(read_file(tmp / "r"), "\x02\x02" + (tmp / "empty").string() + "\r\n");
}

// A name with a line break would start a record line of its own: it is left
// out, and the record is not written through a link planted at its path.
TEST(FixwrightStructureRecord, NamesTheRecordCannotHoldAreLeftOutAndNoLinkIsWrittenThrough) {
  TempDir tmp;
  const fs::path root = tmp / "site";
  write_bytes(root / "a.txt", "abc");
  write_bytes(root / "evil\r\n5000000000,big.bin", "x");
  write_bytes(tmp / "victim", "precious");
  const fs::path record = tmp / "rec.log";
  fs::create_symlink(tmp / "victim", record);
  const std::string out = dispatch({"--dsrr_src=" + root.string(), "--dsrr_log=" + record.string()});
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(read_file(record), "\x02\x02" + root.string() + "\r\n3,a.txt\r\n") << out;
  EXPECT_NE(out.find("[dsrr,rcd] A name with a line break cannot be recorded and is left out,file=" +
                     (root / "evil\\x0D\\x0A5000000000,big.bin").string()),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(record.string() + ".new"));
}

TEST(FixwrightCloudProtected, AProtectedConfigurationStaysProtected) {
  SupportRegistry& s = tool_registry();
  const fs::path cfg = s.dir / "cfg";
  write_bytes(cfg / "data.key", std::string(32, 'q'));
  auto crypto = s.registry->get_crypto();
  const std::string plain = "<product><program><conn_log_active>0</conn_log_active></program></product>";
  CBufPtr sealed = crypto->crypto_protect_bytes(plain.data(), plain.size());
  const fs::path b = cfg / "b_cfg.xml";
  write_bytes(b, std::string(reinterpret_cast<const char*>(sealed->cbuf_data()), sealed->cbuf_size()));
  fs::permissions(b, fs::perms(0640));

  auto printed = std::make_shared<std::vector<std::string>>();
  auto printer = std::make_shared<vorn::fixwright::CEnableCloudComm::Printer>(
      [printed](const std::string& line) { printed->push_back(line); });
  vorn::fixwright::CEnableCloudComm(s.registry, printer).enable_file(b);

  bool is_protected = false;
  CBufPtr now = crypto->crypto_read_protected_file(vorn::from_fs_path(b), is_protected);
  const std::string text(reinterpret_cast<const char*>(now->cbuf_data()), now->cbuf_size());
  EXPECT_TRUE(is_protected);
  EXPECT_EQ(read_file(b).find("conn_log_active"), std::string::npos);
  EXPECT_NE(text.find("<conn_log_active>1</conn_log_active>"), std::string::npos) << text;
  EXPECT_NE(text.find("<enable>1</enable>"), std::string::npos) << text;
  EXPECT_EQ(fs::status(b).permissions(), fs::perms(0640));
  EXPECT_EQ(*printed, std::vector<std::string>{"Enable cloud communication: " + b.string()});
  fs::remove(b);
  fs::remove(cfg / "data.key");
}

}  // namespace

namespace {

TEST(FixwrightRunCondition, TheInstalledDirectoryAndRootAreBothRequired) {
  auto utility = std::make_shared<FakeUtility>();
  auto winchore = std::make_shared<FakeWinchore>();
  const vorn::fixwright::CRunCondition installed(utility, winchore, L"/vorn/fixwright");
  const vorn::fixwright::CRunCondition elsewhere(utility, winchore, L"/opt/vorn/./fixwright");
  winchore->is_admin = true;
  EXPECT_NO_THROW(installed.check_run_condition(false));
  EXPECT_EQ(thrown_text([&] { elsewhere.check_run_condition(false); }),
            "You MUST run current program under /vorn directory! [crt]=/opt/vorn");
  EXPECT_EQ(thrown_text([&] { elsewhere.check_run_condition(true); }),
            "You MUST run current program under /vorn directory! [crt]=/opt/vorn");
  // Without root the product is not acted on, wherever the program lies
  // (that is the cause to tell another user); the advisory commands go on
  // with a tip.
  winchore->is_admin = false;
  EXPECT_EQ(thrown_text([&] { installed.check_run_condition(false); }), "You MUST run as root or administrator!");
  EXPECT_EQ(thrown_text([&] { elsewhere.check_run_condition(false); }), "You MUST run as root or administrator!");
  {
    CoutCapture capture;
    EXPECT_NO_THROW(installed.check_run_condition(true));
    EXPECT_EQ(capture.text(), "[Tips] If any error occured, please run as root or administrator!\n");
  }
  // On Windows the rights alone count, wherever the program lies.
  utility->is_windows = true;
  EXPECT_EQ(thrown_text([&] { elsewhere.check_run_condition(false); }), "You MUST run as root or administrator!");
  winchore->is_admin = true;
  EXPECT_NO_THROW(elsewhere.check_run_condition(false));
}

TEST(FixwrightRunCondition, AStructureRestoreWithoutRootWritesNothing) {
  TempDir tmp;
  write_bytes(tmp / "rec.log", std::string("\x02\x02/r\r\n-1,d\r\n5,d/f\r\n"));
  auto utility = std::make_shared<FakeUtility>();
  auto winchore = std::make_shared<FakeWinchore>();
  winchore->is_admin = false;
  // Placed in the installed directory, so only the missing rights refuse it.
  const vorn::fixwright::CRunCondition no_root(utility, winchore, L"/vorn/fixwright");
  const std::vector<std::string> args = {"--dsrr_dst=" + (tmp / "dst").string(),
                                         "--dsrr_log=" + (tmp / "rec.log").string()};
  EXPECT_EQ(dispatch(args, &no_root), "[fxw,STDE] info=You MUST run as root or administrator!\n");
  EXPECT_FALSE(fs::exists(tmp / "dst"));
  // With root it restores, though the tool does not lie in the installed directory.
  winchore->is_admin = true;
  const vorn::fixwright::CRunCondition elsewhere(utility, winchore, L"/opt/vorn/fixwright");
  EXPECT_NE(dispatch(args, &elsewhere).find("Successfully restore=2"), std::string::npos);
  EXPECT_EQ(fs::file_size(tmp / "dst" / "d" / "f"), 5u);
}

}  // namespace
