// The copies of the guarded trees: what a client changed is taken in, and
// nothing a stranger changed meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "guarded_trees.h"

namespace fs = std::filesystem;
using vorn::shield::CGuardedTrees;
using vorn::testing::read_file;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class GuardedTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    write(root_ / "f", "kept\n");
    write(root_ / "g", "g\n");
    write(root_ / "sub" / "h", "h\n");
    trees_.set_roots({{root_.string(), ""}});
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

  vorn::testing::TempDir dir_;
  fs::path root_ = dir_ / "guarded";
  CGuardedTrees trees_{[](const std::string&) {}};
};

// Each case: the client's change and a stranger's, both made before the
// client's is taken in (a loaded machine reads their events late).
TEST_F(GuardedTreesTest, AClientsChangeIsTakenInWithoutAStrangersMadeMeanwhile) {
  struct Case {
    const char* what;
    std::function<void()> client, stranger;
    std::vector<CGuardedTrees::Taken> taken;  // what the client's change names
    std::map<std::string, std::optional<std::string>> after_put_back;  // nullopt: absent
  } cases[] = {
      {"a write, then another file removed",
       [&] { write(root_ / "f", "kept\nclient\n"); },
       [&] { fs::remove(root_ / "g"); },
       {{path("f"), false}},
       {{"f", "kept\nclient\n"}, {"g", "g\n"}}},
      {"a write, then the file written removed (its last copy comes back)",
       [&] { write(root_ / "f", "kept\nclient\n"); },
       [&] { fs::remove(root_ / "f"); },
       {{path("f"), false}},
       {{"f", "kept\n"}, {"g", "g\n"}}},
      {"a removal, then a file added",
       [&] { fs::remove(root_ / "g"); },
       [&] { write(root_ / "n", "new\n"); },
       {{path("g"), true}},
       {{"g", std::nullopt}, {"n", std::nullopt}, {"f", "kept\n"}}},
      {"a directory made with a file, then a file of another directory replaced",
       [&] {
         fs::create_directories(root_ / "d");
         write(root_ / "d" / "x", "x\n");
       },
       [&] {
         write(dir_ / "other", "other\n");
         fs::rename(dir_ / "other", root_ / "sub" / "h");
       },
       {{path("d"), false}},
       {{"d/x", "x\n"}, {"sub/h", "h\n"}}},
      {"a rename, then the old name made again",
       [&] { fs::rename(root_ / "g", root_ / "g2"); },
       [&] { write(root_ / "g", "stranger\n"); },
       {{path("g"), true}, {path("g2"), false}},
       {{"g", std::nullopt}, {"g2", "g\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.client();
    c.stranger();
    trees_.take_in(root_.string(), c.taken);
    trees_.put_back(root_.string());
    for (const auto& [rel, want] : c.after_put_back) {
      if (want)
        EXPECT_EQ(read_file(root_ / rel), *want) << rel;
      else
        EXPECT_FALSE(fs::exists(root_ / rel)) << rel;
    }
    trees_.set_roots({});
    fs::remove_all(root_);
  }
}

// Put back as root, from the tree's own directories: a directory swapped for
// a link to elsewhere while the tree is put back is not followed, and
// nothing outside the tree is written or has its mode changed.
TEST_F(GuardedTreesTest, PuttingBackNeverFollowsALinkOutOfTheTree) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write(outside / "h", "outside\n");
  fs::permissions(outside / "h", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(root_ / "sub" / "h");
  trees_.set_between_passes([&] {
    fs::remove_all(root_ / "sub");
    fs::create_directory_symlink(outside, root_ / "sub");
  });
  trees_.put_back(root_.string());
  EXPECT_EQ(read_file(outside / "h"), "outside\n");
  EXPECT_EQ(fs::status(outside / "h").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // The next put-back takes the link away and makes the directory again.
  trees_.set_between_passes(nullptr);
  trees_.put_back(root_.string());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "sub")));
  EXPECT_EQ(read_file(root_ / "sub" / "h"), "h\n");
  EXPECT_EQ(read_file(outside / "h"), "outside\n");
}

}  // namespace
