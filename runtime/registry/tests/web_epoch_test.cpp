// The web verdict epoch's file: only a file of root that nobody else may
// write is read, and host A makes such a file in place of any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fakes/program_dir.h"
#include "vorn/web_epoch.h"

namespace fs = std::filesystem;
using vorn::testing::TempDir;

namespace {

// A setting wins over the port once its blanks are cut. Without one the port text names the file:
// " 45000 " is trimmed and used, while "../x" holds more than digits and falls back to 44311, so a
// port text cannot lead out of /run.
TEST(WebEpochTest, PathIsTheSettingOrOnePerMasterPort) {
  EXPECT_EQ(vorn::web_epoch_file(" /x/epoch ", "80"), "/x/epoch");
  EXPECT_EQ(vorn::web_epoch_file("", " 45000 "), "/run/vorn-web-epoch-45000");
  EXPECT_EQ(vorn::web_epoch_file("", "../x"), "/run/vorn-web-epoch-44311");
  EXPECT_EQ(vorn::web_epoch_file("", ""), "/run/vorn-web-epoch-44311");
}

TEST(WebEpochTest, ReadersSeeEveryBumpUntilTheFileIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's: run as root";
  TempDir dir;
  const std::string path = (dir.path() / "epoch").string();
  // A view opens its file once, when it is made. This one stays empty for good, which is why
  // another view is made after publishing.
  vorn::WebEpochView missing(path);
  EXPECT_FALSE(missing.read());

  vorn::web_epoch_bump(path);
  EXPECT_FALSE(fs::exists(path)) << "a bump made the file";
  vorn::web_epoch_publish(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  vorn::WebEpochView view(path);
  const auto first = view.read();
  ASSERT_TRUE(first);
  vorn::web_epoch_bump(path);
  // A new file starts at 0 and publishing adds 1, so first is 1 and the view now reads 2 through
  // the mapping it already has.
  EXPECT_EQ(view.read(), *first + 1);

  // The mode is checked again at each read: 0666 has the write bits of group and others, so the
  // open view refuses the file, and it reads on once 0644 is back.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(view.read()) << "a file others may write is read";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(view.read(), *first + 1);
  vorn::web_epoch_withdraw(path);
  EXPECT_FALSE(view.read()) << "a withdrawn file is read";
}

// Files host A finds in its place: none is read, each is replaced by a file
// of its own when host A publishes.
TEST(WebEpochTest, AFileNotHostAsOwnIsNeitherReadNorKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const fs::path&)> make;
  } cases[] = {
      {"writable by others",
       [](const fs::path& p, const fs::path&) {
         vorn::web_epoch_publish(p.string());
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       }},
      {"another user's",
       [](const fs::path& p, const fs::path&) {
         vorn::web_epoch_publish(p.string());
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a link to root's file",
       [](const fs::path& p, const fs::path& other) {
         // The target would pass by itself; the name is refused because the view opens it without
         // following a link.
         vorn::web_epoch_publish(other.string());
         fs::create_symlink(other, p);
       }},
      {"a second name of root's file",
       [](const fs::path& p, const fs::path& other) {
         vorn::web_epoch_publish(other.string());
         fs::create_hard_link(other, p);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "epoch", other = dir.path() / "other";
    c.make(path, other);
    EXPECT_FALSE(vorn::WebEpochView(path.string()).read()) << c.what;
    vorn::web_epoch_publish(path.string());
    struct stat st {};
    // lstat looks at the name itself, so a link left in place would show as a link and not as the
    // file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 022) == 0) << c.what;
    EXPECT_TRUE(vorn::WebEpochView(path.string()).read()) << c.what;
  }
}

}  // namespace
