// The utility plug-in's services for the assistant tool, through the loaded plug-in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/staged_utility.h"

namespace fs = std::filesystem;

namespace {

CUtility& u() { return *staged_utility(); }

TEST(UtilityToolOps, Base64BothWays) {
  // The rows cover each padding length: one byte left over gives two "=", two give one, three
  // none. The last row contains a zero byte, hence its explicit length, and yields both "/" and
  // "+".
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"abcdefg", "YWJjZGVmZw=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(u().util_base64_encode(c.raw.data(), c.raw.size(), false, false), c.text);
    EXPECT_EQ(u().util_base64_decode(c.text, 0), c.raw);
  }
  // Line breaks and blanks between the characters are skipped, wherever they fall.
  EXPECT_EQ(u().util_base64_decode("YWJj\r\nZGVm Zw==", 0), "abcdefg");
  // In turn: a group cut short, padding inside a group, too much padding, a foreign character, and
  // bad padding after a good group.
  for (const char* bad : {"YWJ", "YW=j", "Y===", "YW*j", "YWJjZ==="})
    EXPECT_THROW(u().util_base64_decode(bad, 0), std::invalid_argument) << bad;
}

TEST(UtilityToolOps, LeadingNumbersInDecimalOrHex) {
  // Flag 1 reads the number at the start and ignores the rest, here ".p7"; a 0x prefix, in either
  // case, switches to hex.
  EXPECT_EQ(u().util_text_to_u64("0x1234567812345678.p7", 1), 0x1234567812345678ull);
  EXPECT_EQ(u().util_text_to_u64("42abc", 1), 42u);
  EXPECT_EQ(u().util_text_to_u32("0x00120196", 1), 0x00120196u);
  EXPECT_EQ(u().util_text_to_u32("0XFFFFFFFF", 1), 0xFFFFFFFFu);
  // Nine hex digits: one more than the 32-bit maximum accepted above.
  EXPECT_THROW(u().util_text_to_u32("0x100000000", 1), std::out_of_range);
  EXPECT_THROW(u().util_text_to_u64("p7", 1), std::invalid_argument);
  // A prefix without digits is an error here, whereas util_stoul reads it as zero.
  EXPECT_THROW(u().util_text_to_u64("0x", 1), std::invalid_argument);
  // Without the flag only plain decimals pass, as before.
  EXPECT_THROW(u().util_text_to_u64("0x10", 0), std::invalid_argument);
}

TEST(UtilityToolOps, FilesLinesAndRelativePaths) {
  vorn::testing::TempDir dir;
  std::ofstream(dir / "bom", std::ios::binary) << "\xEF\xBB\xBFx";
  // Two of the three mark bytes: a file shorter than the mark must give false, as a missing one
  // does.
  std::ofstream(dir / "short", std::ios::binary) << "\xEF\xBB";
  EXPECT_TRUE(u().util_has_utf8_bom(vorn::from_fs_path(dir / "bom")));
  EXPECT_FALSE(u().util_has_utf8_bom(vorn::from_fs_path(dir / "short")));
  EXPECT_FALSE(u().util_has_utf8_bom(vorn::from_fs_path(dir / "missing")));

  std::istringstream in("a\r\nb\n\r\nlast");
  std::vector<std::string> lines;
  u().util_read_stream_lines(in, lines);
  // Carriage returns are dropped, the empty line stays and the unterminated last line counts.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));

  std::wstring rel;
  // The flag picks the separator of the result: slashes with true, backslashes with false.
  EXPECT_EQ(u().util_relative_path(rel, L"/www", L"/www/img/a.png", true), L"img/a.png");
  EXPECT_EQ(u().util_relative_path(rel, L"/www", L"/www/img/a.png", false), L"img\\a.png");

  const std::wstring out = vorn::from_fs_path(dir / "appended");
  u().util_append_file(out, u().util_random_bytes(3));
  u().util_append_file(out, u().util_random_bytes(4));
  // 3 and 4 bytes make 7, so the second call added to the file instead of replacing it.
  EXPECT_EQ(fs::file_size(dir / "appended"), 7u);

  // The path is folded before it is used, and the caller's string is rewritten to the folded form.
  std::wstring made = vorn::from_fs_path(dir / "x" / ".." / "y" / "z");
  u().util_make_normal_dir(made);
  EXPECT_EQ(made, vorn::from_fs_path(dir / "y" / "z"));
  EXPECT_TRUE(fs::is_directory(dir / "y" / "z"));
}

TEST(UtilityToolOps, TreeCopyKeepsContentModesAndLinksAndNeverOverwritesUnasked) {
  vorn::testing::TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  fs::create_directories(src / "a" / "b");
  std::ofstream(src / "a" / "b" / "f") << "deep";
  std::ofstream(src / "top") << "top";
  fs::permissions(src / "top", fs::perms(0600));
  // An absolute target outside the tree: the copy must contain the link, not the file behind it.
  fs::create_symlink("/etc/passwd", src / "link");
  std::vector<std::string> report;
  u().util_copy_tree(report, vorn::from_fs_path(src), vorn::from_fs_path(dst), true, true, false);
  ASSERT_FALSE(report.empty());
  // The two directories are "a" and "a/b"; the root of the copy is not counted. "deep" and "top"
  // make the 7 bytes.
  EXPECT_EQ(report.back(), "Copy finished. [dirs]=2 [files]=2 [links]=1 [bytes]=7 [failed]=0");
  EXPECT_EQ(vorn::testing::read_file(dst / "a" / "b" / "f"), "deep");
  EXPECT_EQ(fs::status(dst / "top").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::read_symlink(dst / "link"), "/etc/passwd");

  // Changed in the target, so the next copy shows whether it is left alone.
  std::ofstream(dst / "top", std::ios::trunc) << "changed";
  report.clear();
  u().util_copy_tree(report, vorn::from_fs_path(src), vorn::from_fs_path(dst), true, true, false);
  EXPECT_EQ(vorn::testing::read_file(dst / "top"), "changed");
  // Both files and the link exist already and count as failed; existing directories do not.
  EXPECT_NE(report.back().find("[failed]=3"), std::string::npos) << report.back();
  // A link planted where a file goes is replaced, not written through.
  std::ofstream(dir / "outside") << "outside";
  fs::remove(dst / "a" / "b" / "f");
  fs::create_symlink(dir / "outside", dst / "a" / "b" / "f");
  report.clear();
  // The last argument now allows overwriting, so the three former failures succeed.
  u().util_copy_tree(report, vorn::from_fs_path(src), vorn::from_fs_path(dst), true, true, true);
  EXPECT_EQ(vorn::testing::read_file(dst / "top"), "top");
  EXPECT_EQ(vorn::testing::read_file(dir / "outside"), "outside");
  EXPECT_FALSE(fs::is_symlink(dst / "a" / "b" / "f"));
  EXPECT_NE(report.back().find("[failed]=0"), std::string::npos) << report.back();
}

}  // namespace

namespace {

// The master starts its helpers from threads that block SIGTERM (a service
// takes its signals through a signalfd): a helper must still end on one.
TEST(UtilityToolOps, AProgramLaunchedWhileSignalsAreBlockedEndsOnSigterm) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal mask is inherited through fork and exec, so the launcher has to clear it for
  // the new program.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto launcher = u().util_make_launcher();
  // The program would run for 60 s, longer than the 20 s waited below, so only the signal can
  // explain its end in time.
  const pid_t pid = static_cast<pid_t>(launcher->launch("/bin/sleep", {"60"}));
  // Restored before the next assertion, which may leave the test: later tests on this thread must
  // not run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(vorn::testing::signal_process(pid, SIGTERM), 0);
  // The launcher reaps it: gone from the process table once it ended.
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::signal_process(pid, 0) != 0; }, std::chrono::seconds(20)))
      << "the launched program ignored SIGTERM";
}

}  // namespace
