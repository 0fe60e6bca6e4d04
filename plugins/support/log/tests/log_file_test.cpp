// The log file's level filter, rotation and file mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fakes/small_file_system.h"

#include "fakes/program_dir.h"
#include "log_file.h"

namespace fs = std::filesystem;
using vorn::log::LogFile;
using vorn::log::LogSettings;
using vorn::testing::read_file;
using vorn::testing::TempDir;

TEST(LogFile, LevelsByNameOrNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> level;
  };
  for (const Case& c : {Case{"debug", 7}, Case{"NOTICE", 5}, Case{"Warning", 4}, Case{"fatal", 0}, Case{"3", 3},
                        Case{"8", std::nullopt}, Case{"", std::nullopt}, Case{"verbose", std::nullopt},
                        Case{"notice ", std::nullopt}})
    EXPECT_EQ(vorn::log::parse_level(c.text), c.level) << c.text;
}

TEST(LogFile, WritesWhatTheLevelLetsThroughAndWhatIsForced) {
  TempDir dir;
  LogSettings s;
  s.file = dir / "vorn.log";
  LogFile log(s);  // notice by default
  EXPECT_FALSE(log.wants(6));
  for (std::uint32_t level = 0; level < 8; ++level) log.write(level, "line at " + std::to_string(level) + "\n");
  EXPECT_EQ(read_file(s.file), "line at 0\nline at 1\nline at 2\nline at 3\nline at 4\nline at 5\n");

  log.force_all_levels(true);
  EXPECT_TRUE(log.wants(7));
  log.write(7, "forced debug\n");
  log.force_all_levels(false);
  log.write(7, "dropped again\n");
  EXPECT_NE(read_file(s.file).find("forced debug\n"), std::string::npos);
  EXPECT_EQ(read_file(s.file).find("dropped again"), std::string::npos);
  EXPECT_EQ(log.lines_written(), 7u);
}

TEST(LogFile, RotatesAtItsSizeKeepsTheCountAndIsNotWorldReadable) {
  TempDir dir;
  LogSettings s;
  s.file = dir / "vorn.log";
  s.level = 7;
  s.max_bytes = 100;
  s.keep = 2;
  // An older file readable by everybody is narrowed when it is opened.
  std::ofstream{s.file};
  ::chmod(s.file.c_str(), 0644);
  LogFile log(s);
  const std::string line(30, 'x');
  for (int i = 0; i < 20; ++i) log.write(6, std::to_string(i % 10) + line + "\n");

  EXPECT_TRUE(fs::exists(dir / "vorn.log.1"));
  EXPECT_TRUE(fs::exists(dir / "vorn.log.2"));
  EXPECT_FALSE(fs::exists(dir / "vorn.log.3"));
  for (auto name : {"vorn.log", "vorn.log.1", "vorn.log.2"}) {
    if (!fs::exists(dir / name)) continue;
    EXPECT_LE(fs::file_size(dir / name), 100u + line.size() + 2) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
  // The newest lines are in the live file, the ones before in .1.
  EXPECT_NE(read_file(dir / "vorn.log.1").find("9" + line), std::string::npos);
}

// A full disk: the lines it refuses are lost whole (the one it took a part of
// is taken back), and once it takes lines again one line tells how many were
// lost, between when and when, and why.
TEST(LogFile, AFullDiskLosesWholeLinesAndTellsHowManyOnceItTakesThemAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  TempDir dir;
  vorn::testing::SmallFileSystem small(dir / "small", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  LogSettings s;
  s.file = dir / "small" / "vorn.log";
  s.max_bytes = 0;
  s.format = [](std::uint32_t level, const std::string& text) { return "<" + std::to_string(level) + "> " + text + "\n"; };
  LogFile log(s);
  log.write(5, "first\n");
  // The log's first page has room left; nothing else has.
  small.fill(dir / "small" / "filler");
  const std::string body(999, 'x');
  for (int i = 0; i < 10; ++i) log.write(5, std::to_string(i) + body + "\n");
  const std::uint64_t kept = log.lines_written() - 1;
  ASSERT_LT(kept, 10u) << "the disk took every line";
  fs::remove(dir / "small" / "filler");
  log.write(5, "back\n");

  std::istringstream in(read_file(s.file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1 + kept + 2) << read_file(s.file);
  EXPECT_EQ(lines.front(), "first");
  for (std::uint64_t i = 0; i < kept; ++i) EXPECT_EQ(lines[1 + i], std::to_string(i) + body) << "line " << i;
  EXPECT_TRUE(std::regex_match(lines[1 + kept],
                               std::regex("<4> " + std::to_string(10 - kept) +
                                          " lines could not be written between [-0-9: ]+ and [-0-9: ]+ "
                                          "\\(No space left on device\\)\\.")))
      << lines[1 + kept];
  EXPECT_EQ(lines.back(), "back");
}

// A second's text is the local time in the zone of the moment it was made; a
// zone set meanwhile shows from the next second asked on.
TEST(LogFile, TheTimeTextFollowsTheZoneFromTheNextSecond) {
  const char* was = std::getenv("TZ");
  const std::string before = was ? was : "";
  ::setenv("TZ", "UTC0", 1);
  vorn::log::SecondText stamp;
  EXPECT_EQ(stamp.of(1000000000), "2001-09-09 01:46:40");
  EXPECT_EQ(stamp.of(1000000000), "2001-09-09 01:46:40");
  ::setenv("TZ", "JST-9", 1);
  EXPECT_EQ(stamp.of(1000000001), "2001-09-09 10:46:41");
  EXPECT_EQ(stamp.of(1000000001), "2001-09-09 10:46:41");
  EXPECT_EQ(stamp.of(999999999), "2001-09-09 10:46:39");
  if (was)
    ::setenv("TZ", before.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
