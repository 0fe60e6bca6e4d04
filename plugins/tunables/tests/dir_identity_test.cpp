// A policy's directory is known by its file system and mount and by the
// symbolic links on its path: binds over it or over a parent make it another
// directory, taking them off makes it the same again, a directory removed and
// made again stays the same, and its own mount taken off leaves another one;
// a link put in place of it or of a parent (to anywhere, or to nowhere) makes
// it another directory until the moved one is back. Run in a child with a
// mount namespace of its own.
#include "../engine/dir_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/program_dir.h"

namespace {

// 0, or the number of the first step that failed.
int steps(const std::filesystem::path& root) {
  const std::string site = (root / "site").string(), www = site + "/www",
                    intruder = (root / "intruder").string();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 100;
  CDirIdentity id;
  id.note(www);
  bool changed = true;
  if (id.displaced(&changed) || changed) return 1;
  if (::mount(intruder.c_str(), www.c_str(), nullptr, MS_BIND, nullptr) != 0) return 101;
  auto at = id.displaced(&changed);
  if (!at || at->path != www || at->by_link || !changed) return 2;
  if (!id.displaced(&changed) || changed) return 3;  // said once
  if (::umount(www.c_str()) != 0) return 102;
  if (id.displaced(&changed) || !changed) return 4;
  // Over the parent, where the bound directory has no www.
  if (::mount(intruder.c_str(), site.c_str(), nullptr, MS_BIND, nullptr) != 0) return 103;
  at = id.displaced();
  if (!at || at->path != site) return 5;
  if (::umount(site.c_str()) != 0) return 104;
  std::filesystem::remove_all(www);
  if (id.displaced()) return 6;  // missing: its parent stands for it
  std::filesystem::create_directories(www);
  if (id.displaced()) return 7;  // made again
  // Moved aside for a link: to another directory, to itself, to nowhere;
  // then put back.
  const std::string aside = site + "/www.real";
  for (const std::string& target : {intruder, aside, root.string() + "/nowhere"}) {
    std::filesystem::rename(www, aside);
    std::filesystem::create_directory_symlink(target, www);
    at = id.displaced(&changed);
    if (!at || at->path != www || !at->by_link || at->link != target || !changed) return 9;
    std::filesystem::remove(www);
    std::filesystem::rename(aside, www);
    if (id.displaced(&changed) || !changed) return 10;
  }
  // A parent moved aside for a link to a directory with a www of its own.
  std::filesystem::create_directories(intruder + "/www");
  std::filesystem::rename(site, root / "site.real");
  std::filesystem::create_directory_symlink(intruder, site);
  at = id.displaced();
  if (!at || at->path != site || !at->by_link) return 11;
  std::filesystem::remove(site);
  std::filesystem::rename(root / "site.real", site);
  if (id.displaced()) return 12;
  // The directory's own mount (there when noted) taken off.
  if (::mount(intruder.c_str(), www.c_str(), nullptr, MS_BIND, nullptr) != 0) return 105;
  id.note(www);
  if (::umount(www.c_str()) != 0) return 106;
  at = id.displaced();
  if (!at || at->path != www || at->by_link) return 8;
  return 0;
}

TEST(DirIdentity, MountsOrLinksInPlaceOfTheDirectoryOrAParentOrItsOwnMountGoingDisplaceItAndRemovalDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (binds in a mount namespace of its own)";
  vorn::testing::TempDir dir;
  std::filesystem::create_directories(dir / "site/www");
  std::filesystem::create_directories(dir / "intruder");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(steps(dir.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
