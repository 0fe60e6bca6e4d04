// File operations confined beneath the transfer's directory: what a peer may
// set on a file, and refusals that must stay refusals whatever errno held.
#include "beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"

using namespace vorn::bytebarge;
namespace fs = std::filesystem;

namespace {

TEST(BeneathDir, SetModeKeepsThePermissionBitsAlone) {
  vorn::testing::TempDir tmp;
  std::ofstream(tmp / "page.php") << "x";
  BeneathDir dir(tmp.path().string());
  struct Case {
    std::uint32_t asked;
    mode_t got;
  } cases[] = {{04755, 0755}, {02750, 0750}, {01777, 0777}, {07644, 0644}, {0600, 0600}};
  for (const auto& c : cases) {
    dir.set_mode("page.php", c.asked);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "page.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.got) << std::oct << c.asked;
  }
}

TEST(BeneathDir, ARefusedPathIsRefusedWhateverErrnoHeldBefore) {
  vorn::testing::TempDir tmp;
  fs::create_directories(tmp / "base");
  std::ofstream(tmp / "victim") << "x";
  fs::create_directory_symlink(tmp.path(), tmp / "base" / "out");
  BeneathDir dir((tmp / "base").string());
  for (const char* rel : {"../victim", "/etc/passwd", "out/victim"}) {
    for (int stale : {ENOENT, ENOTDIR, 0}) {
      errno = stale;
      EXPECT_THROW(dir.remove(rel), std::runtime_error) << rel << " errno " << stale;
      std::uint64_t size = 0;
      errno = stale;
      // A link out of the tree is not followed: there is no object beneath.
      if (std::string(rel) == "out/victim")
        EXPECT_EQ(dir.stat(rel, size), 0) << "errno " << stale;
      else
        EXPECT_THROW(dir.stat(rel, size), std::runtime_error) << rel << " errno " << stale;
    }
  }
  EXPECT_TRUE(fs::exists(tmp / "victim"));
  // A name that is not there is still nothing to remove, and no object.
  std::uint64_t size = 0;
  EXPECT_NO_THROW(dir.remove("gone/none"));
  EXPECT_EQ(dir.stat("gone/none", size), 0);
}

// A file written afresh at a name that shares its file with another (a
// tampered page linked into evidence) leaves the other name's content; a file
// of one name is emptied in place.
TEST(BeneathDir, AFileWrittenAfreshLeavesOtherNamesOfItAlone) {
  vorn::testing::TempDir tmp;
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked elsewhere" : "one name");
    std::ofstream(tmp / "page.html") << "defaced";
    struct stat before {};
    ASSERT_EQ(::stat((tmp / "page.html").c_str(), &before), 0);
    if (linked) fs::create_hard_link(tmp / "page.html", tmp / "kept.html");
    BeneathDir dir(tmp.path().string());
    dir.write_empty_file("page.html");
    EXPECT_EQ(fs::file_size(tmp / "page.html"), 0u);
    struct stat after {};
    ASSERT_EQ(::stat((tmp / "page.html").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, !linked);
    if (linked) {
      std::ifstream in(tmp / "kept.html");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "defaced");
      fs::remove(tmp / "kept.html");
    }
  }
}

}  // namespace
