#include "vorn/native_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

// Logs are 0640 whatever the umask, and one an older version made wider is
// narrowed at its first line.
TEST_F(NativeLogTest, TheFileIsReadableByItsGroupAtMost) {
  const mode_t old_mask = ::umask(0);
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / "log" / "wide.log") << "older\r\n";
  fs::permissions(dir_ / "log" / "wide.log", fs::perms(0666));
  for (const char* name : {"native_err.log", "wide.log"}) {
    CNativeLog log(vorn::from_fs_path(dir_ / "prog"), name);
    log.write("line");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "log" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  ::umask(old_mask);
  EXPECT_EQ(content(dir_ / "log" / "wide.log").substr(0, 7), "older\r\n");
}

// The program directory's main configuration sets the size and the files
// kept, as for the product's log; a line that reaches the size rotates.
TEST_F(NativeLogTest, RotatesByTheProductLogsSettings) {
  const std::uint64_t line_size = 24 + 1 + 1 + 2;  // time, blank, one character, CR LF
  fs::create_directories(dir_ / "cfg");
  std::ofstream(dir_ / "cfg" / "a_cfg.xml") << "<product><log><max_size_mb>1</max_size_mb><keep>2</keep></log></product>";
  const fs::path file = dir_ / "log" / "cap.log";
  CNativeLog log(vorn::from_fs_path(dir_ / "prog"), "cap.log");
  const std::uint64_t cap = 1u << 20;
  // A sparse file just short of the size: the next line makes it exactly the size.
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary); }
  for (const char* text : {"a", "b", "c"}) {
    fs::resize_file(file, cap - line_size);
    log.write(text);
    EXPECT_FALSE(fs::exists(file)) << "the line that reaches the size rotates the file";
    log.write("z");
    EXPECT_EQ(fs::file_size(file), line_size);
  }
  // Two kept: the newest rotated file ends with the last line before it.
  EXPECT_EQ(content(fs::path(file.string() + ".1")).substr(cap - line_size + 24), " c\r\n");
  EXPECT_EQ(content(fs::path(file.string() + ".2")).substr(cap - line_size + 24), " b\r\n");
  EXPECT_FALSE(fs::exists(file.string() + ".3"));

  // Without settings: 20 MB and five kept; a bad value keeps the default.
  EXPECT_EQ(vorn::log_rotation_of(dir_ / "none").max_bytes, 20u << 20);
  EXPECT_EQ(vorn::log_rotation_of(dir_ / "none").keep, 5u);
  std::ofstream(dir_ / "cfg" / "a_cfg.xml", std::ios::trunc)
      << "<product><log><max_size_mb>x</max_size_mb><keep>500</keep></log></product>";
  EXPECT_EQ(vorn::log_rotation_of(dir_).max_bytes, 20u << 20);
  EXPECT_EQ(vorn::log_rotation_of(dir_).keep, 100u);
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

  // A log directory that cannot be made: the same, and no throw at the making.
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "log") << "a file where the directory would go";
  std::unique_ptr<CNativeLog> unmade;
  EXPECT_NO_THROW(unmade = std::make_unique<CNativeLog>(vorn::from_fs_path(dir_ / "other" / "prog"), "x.log"));
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(unmade->write("a"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Open log file failed,log file=\"" + (dir_ / "other" / "log" / "x.log").string() + "\"\n");
}

}  // namespace
