// Directory answers read from listings, checked against stat on real trees.
#include "dirchange/path_kinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using namespace vorn::platform;

namespace {

bool stat_says_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Files, directories, links to either, a fifo, names that are gone, a name
// asked twice: every answer given agrees with stat, links are left to stat.
TEST(PathKindsTest, AnswersFromAListingAgreeWithStat) {
  vorn::testing::TempDir tmp;
  const std::string root = tmp.path().string();
  for (int i = 0; i < 12; ++i) std::ofstream(tmp / ("f" + std::to_string(i))) << "x";
  fs::create_directory(tmp / "d");
  fs::create_directory(tmp / "e");
  fs::create_directory_symlink(tmp / "d", tmp / "to-dir");
  fs::create_symlink(tmp / "f0", tmp / "to-file");
  ASSERT_EQ(::mkfifo((root + "/p").c_str(), 0600), 0);
  const std::vector<std::string> names = {"f0", "f1",   "f2",     "f3",      "f4", "f5",      "f6",   "f7",
                                          "f8", "f9",   "f10",    "f11",     "d",  "e",       "p",    "gone",
                                          "f3", "gone", "to-dir", "to-file", ".",  "d/inner", "../x", "e/"};
  PathKinds kinds;
  for (auto& n : names) kinds.add(root + "/" + n);
  kinds.resolve();
  EXPECT_EQ(kinds.directories_read(), 1u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto kind = kinds.kind(i);
    const bool by_listing =
        names[i].find('/') == std::string::npos && names[i] != "." && names[i].rfind("to-", 0) != 0;
    EXPECT_EQ(kind != PathKinds::kAsk, by_listing);
    if (kind != PathKinds::kAsk)
      EXPECT_EQ(kind == PathKinds::kDirectory, stat_says_directory(root + "/" + names[i]));
  }
}

// A listing is read only where it costs less than asking path by path.
TEST(PathKindsTest, ReadsADirectoryOnlyWhenItHoldsEnoughOfThePaths) {
  vorn::testing::TempDir tmp;
  const std::string root = tmp.path().string();
  fs::create_directory(tmp / "big");
  for (int i = 0; i < 3000; ++i)
    std::ofstream(tmp / "big" / ("file-with-a-longer-name-" + std::to_string(i)));
  struct Case {
    const char* name;
    std::string dir;
    int paths;
    bool read;
  };
  const Case cases[] = {
      {"too few paths", root, 7, false},
      {"enough paths", root, 8, true},
      {"a few paths in a large directory", root + "/big", 20, false},
      {"most of a large directory", root + "/big", 2500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathKinds kinds;
    for (int i = 0; i < c.paths; ++i) kinds.add(c.dir + "/file-with-a-longer-name-" + std::to_string(i));
    kinds.resolve();
    EXPECT_EQ(kinds.directories_read(), c.read ? 1u : 0u);
    EXPECT_EQ(kinds.kind(0), c.read ? PathKinds::kNotDirectory : PathKinds::kAsk);
  }
}

// Under a directory that is gone, or under a file, stat finds nothing; a
// directory that cannot be listed leaves its paths to stat.
TEST(PathKindsTest, PathsUnderNoDirectory) {
  vorn::testing::TempDir tmp;
  const std::string root = tmp.path().string();
  std::ofstream(tmp / "file") << "x";
  fs::create_directory(tmp / "locked");
  fs::create_directory(tmp / "locked" / "sub");
  fs::permissions(tmp / "locked", fs::perms::owner_exec);
  const bool can_list = ::access((root + "/locked").c_str(), R_OK) == 0;  // root may list anything
  PathKinds kinds;
  for (int i = 0; i < 8; ++i) {
    kinds.add(root + "/gone/x" + std::to_string(i));
    kinds.add(root + "/file/x" + std::to_string(i));
    kinds.add(root + "/locked/sub");
  }
  kinds.resolve();
  for (std::size_t i = 0; i < 24; ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(kinds.kind(i), can_list ? PathKinds::kDirectory : PathKinds::kAsk);
    } else {
      EXPECT_EQ(kinds.kind(i), PathKinds::kNotDirectory);
    }
  }
  fs::permissions(tmp / "locked", fs::perms::owner_all);
}
