#include "vorn/native_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vorn/text.h"

namespace fs = std::filesystem;

namespace {

class NativeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-nlog-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }
  fs::path dir_;
};

TEST_F(NativeLogTest, LinesAreCtimeBlankTextCrLf) {
  CNativeLog log(vorn::from_fs_path(dir_ / "." / "prog"), "native_err.log");
  fs::path file = dir_ / "log" / "native_err.log";
  EXPECT_EQ(log.path(), file);
  EXPECT_TRUE(fs::is_directory(dir_ / "log"));
  EXPECT_FALSE(fs::exists(file)) << "nothing is written before the first line";

  log.write("first line");
  log.write("");
  log.write("multi\nline");
  const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
  std::string text = content(file);
  std::string line1 = text.substr(0, text.find("\r\n") + 2);
  ASSERT_TRUE(std::regex_match(line1.substr(0, 24), stamp)) << line1;
  EXPECT_EQ(line1.substr(24), " first line\r\n");
  std::string rest = text.substr(line1.size());
  EXPECT_EQ(rest.substr(24, 3), " \r\n") << "an empty text gives the time, a blank and CR LF";
  EXPECT_EQ(rest.substr(27 + 24), " multi\nline\r\n");
}

TEST_F(NativeLogTest, FileLargerThanTheCapIsDeletedAndStartedAfresh) {
  CNativeLog log(vorn::from_fs_path(dir_ / "prog"), "cap.log");
  fs::path file = dir_ / "log" / "cap.log";
  const std::uint64_t line_size = 24 + 1 + 1 + 2;  // time, blank, "x", CR LF
  // A sparse file just short of the cap: the next line makes it exactly the cap.
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, CNativeLog::kMaxSize - line_size);
  log.write("x");
  EXPECT_EQ(fs::file_size(file), CNativeLog::kMaxSize) << "a file of exactly the cap stays";
  log.write("y");
  EXPECT_FALSE(fs::exists(file)) << "a write past the cap deletes the file";
  log.write("z");
  std::string text = content(file);
  EXPECT_EQ(text.size(), line_size);
  EXPECT_EQ(text.substr(24), " z\r\n");
}

TEST_F(NativeLogTest, UnwritableDirectoryReportsEveryAttemptAndDoesNotThrow) {
  // Tests run as root, who writes anywhere: a directory in place of the file makes the open fail.
  CNativeLog log(vorn::from_fs_path(dir_ / "prog"), "blocked.log");
  fs::create_directories(dir_ / "log" / "blocked.log");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(log.write("a"));
  EXPECT_NO_THROW(log.write("b"));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string expected = "Open log file failed,log file=\"" + (dir_ / "log" / "blocked.log").string() + "\"\n";
  EXPECT_EQ(out, expected + expected);
}

}  // namespace
