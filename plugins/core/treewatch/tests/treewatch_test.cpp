// Watchers on real temporary trees, through their own threads.
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"
#include "treewatch_fixture.h"
#include "vorn/text.h"
#include "vorn/winchore.h"

namespace fs = std::filesystem;
using namespace treewatch_test;

namespace {

// The stream closes at the end of the statement. Empty content gives a create record alone; with
// content, a write record follows it.
void touch(const fs::path& p, const std::string& content = {}) {
  std::ofstream(p) << content;
}

class LiveTest : public TreewatchTest {
 protected:
  ~LiveTest() override {
    // The watch thread holds the watcher (and through it the fakes); let it end first.
    if (watcher) {
      watcher->stop();
      EXPECT_TRUE(utility->wait_for("Monitor stopped."));
    }
  }

  // 0xFF turns on all seven filter bits and security changes. A failed assertion leaves only this
  // method, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void start(std::uint32_t flags = 0xFF) {
    watcher = make_watcher();
    fs::create_directories(root);
    watcher->set_monitor_dir(vorn::from_fs_path(root) + L"/");
    watcher->set_notify_flags(flags);
    watcher->start();
    // The line is logged once the directory is open, on the watch thread. A change made before
    // that could go unseen.
    ASSERT_TRUE(utility->wait_for("Monitor directory begin..."));
  }

  std::string at(const std::string& rel) { return (root / rel).string(); }

  // What arrived before the sentinel, which is made now.
  std::vector<Seen> settle() {
    // A new name each time, zz-end-1, zz-end-2 and so on, so an earlier sentinel cannot end a
    // later wait. The file is left empty so that no write record trails into the next call.
    const std::string sentinel = at("zz-end-" + std::to_string(++sentinels));
    touch(sentinel);
    return collector.take_until([&](const Seen& s) { return s.fop == ARP_FOP_CREATE && s.path == sentinel; });
  }

  // Declared before root, which is initialised from it. Both directories outlive the destructor
  // body, so they still exist while the watch thread ends.
  vorn::testing::TempDir base;
  // The monitored directory; a test may name it otherwise before start().
  fs::path root = base.path();
  vorn::testing::TempDir outside;
  std::shared_ptr<CTreewatchImpl> watcher;
  int sentinels = 0;
};

}  // namespace

TEST_F(LiveTest, EachChangeReachesTheCallbackAsItsRecord) {
  ASSERT_NO_FATAL_FAILURE(start());
  touch(root / "a.txt", "x");
  EXPECT_EQ(settle(),
            (std::vector<Seen>{{ARP_FOP_CREATE, at("a.txt"), ""}, {ARP_FOP_WRITE_CONTENT, at("a.txt"), ""}}));

  fs::remove(root / "a.txt");
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_REMOVE, at("a.txt"), ""}}));

  touch(root / "b");
  fs::create_directory(root / "sub");
  // Takes the records of the preparation, so that the next call returns the rename alone.
  settle();
  // Both names lie in the tree, so the two halves join into one record. The moves below cross its
  // edge and have only one half to show: coming in is a create, going out a remove.
  fs::rename(root / "b", root / "sub" / "c");
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_RENAME, at("b"), at("sub/c")}}));

  touch(outside / "in.txt");
  fs::rename(outside / "in.txt", root / "in.txt");
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_CREATE, at("in.txt"), ""}}));

  fs::rename(root / "in.txt", outside / "out.txt");
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_REMOVE, at("in.txt"), ""}}));
}

// Names outside ASCII, in the monitored directory's own name too, arrive as
// they are on disk; so does a name that is not UTF-8.
TEST_F(LiveTest, NamesOutsideAsciiArriveUnchanged) {
  // Changed before start(), which creates the directory and hands its name to the watcher.
  root = base / "\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge";
  ASSERT_NO_FATAL_FAILURE(start());
  // The last name is a lone byte that is not valid UTF-8. It has to survive the way into a wide
  // string and back to compare equal.
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87", accented = "accentu\xC3\xA9.html",
                    cyrillic = "\xD0\x9A\xD0\xB8\xD1\x80.html", latin1 = "caf\xE9";
  fs::create_directory(root / chinese);
  settle();
  touch(root / chinese / accented);
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_CREATE, at(chinese + "/" + accented), ""}}));
  fs::rename(root / chinese / accented, root / cyrillic);
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_RENAME, at(chinese + "/" + accented), at(cyrillic)}}));
  touch(root / latin1);
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_CREATE, at(latin1), ""}}));
  fs::remove(root / latin1);
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_REMOVE, at(latin1), ""}}));
}

TEST_F(LiveTest, ANewSubdirectoryFilledAtOnceIsReportedWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_directories(root / "n" / "m");
  touch(root / "n" / "f1");
  touch(root / "n" / "m" / "f2");
  auto seen = settle();
  for (const char* rel : {"n", "n/m", "n/f1", "n/m/f2"}) {
    // Order and repeats are left open; each path only has to show up at least once.
    bool added = std::count(seen.begin(), seen.end(), Seen{ARP_FOP_CREATE, at(rel), ""}) >= 1;
    EXPECT_TRUE(added) << rel;
  }
  // A file made later in the new directory shows its watch is in place.
  touch(root / "n" / "m" / "f3");
  EXPECT_EQ(settle(), (std::vector<Seen>{{ARP_FOP_CREATE, at("n/m/f3"), ""}}));
}

TEST_F(LiveTest, SecurityBitAloneWatchesPermissionChangesOnly) {
  // Leaves just the security bit in the filter. settle() would wait in vain here, as its sentinel
  // is a creation, so the permission change itself ends the wait.
  ASSERT_NO_FATAL_FAILURE(start(0x80));
  touch(root / "a", "x");
  fs::permissions(root / "a", fs::perms::owner_read);
  const std::string a = at("a");
  auto before =
      collector.take_until([&](const Seen& s) { return s.fop == ARP_FOP_WRITE_CONTENT && s.path == a; });
  // Neither the creation of the file nor the write to it was reported.
  EXPECT_TRUE(before.empty());
}

TEST_F(LiveTest, NothingReachesTheCallbackAfterStop) {
  ASSERT_NO_FATAL_FAILURE(start());
  touch(root / "before");
  settle();
  // Drops the callback under the lock, so a change read after this finds nobody to deliver to.
  watcher->stop();
  touch(root / "after");
  ASSERT_TRUE(utility->wait_for("Monitor stopped."));
  EXPECT_EQ(collector.size(), 0u);
  // Stopping for good: a second start runs a thread that ends at once.
  watcher->start();
  ASSERT_TRUE(utility->wait_for("Monitor stopped.", 2));
  EXPECT_EQ(collector.size(), 0u);
  // Lines with this tag come from the catch in watch_loop; both threads ended without an error.
  EXPECT_EQ(utility->count("[dmi,tmd"), 0u);
}

TEST_F(LiveTest, ASecondStartOfARunningWatcherDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  watcher->start();
  touch(root / "a");
  settle();
  EXPECT_EQ(utility->count("Monitor directory begin..."), 1u);
}

namespace {
// Gives a text that depends on the code alone, so the whole log line can be compared.
struct NamedWinchore : vorn::testing::FakeWinchore {
  std::string winchore_error_text(std::uint32_t code) override { return "text of " + std::to_string(code); }
};
}  // namespace

TEST_F(LiveTest, AFailedWatchIsLoggedAndLeavesTheWatcherMarkedRunning) {
  registry->set_winchore(std::make_shared<NamedWinchore>());
  touch(root / "file");
  watcher = make_watcher();
  // start() checks only that the path exists, not that it is a directory, so the failure comes
  // later, on the watch thread, where it can only be logged.
  watcher->set_monitor_dir(vorn::from_fs_path(root / "file"));  // exists, so start accepts it
  watcher->start();
  ASSERT_TRUE(utility->wait_for("Monitor stopped."));
  auto lines = utility->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2u);
  EXPECT_EQ(lines[0].text,
            "[dmi,tmd,STDE] info=Open monitor dir failed! [Error Code]=20 [Error Info]=text of 20 "
            "[monitor dir]=" +
                (root / "file").string());
  // watch_loop does not clear the running flag when it ends, so this call returns at once and no
  // second stop line appears.
  watcher->start();
  EXPECT_EQ(utility->count("Monitor stopped."), 1u);
  watcher.reset();
}

TEST_F(TreewatchTest, StartRefusals) {
  vorn::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(CTreewatch&)> setup;
    std::string error;
  };
  const std::wstring missing = vorn::from_fs_path(tmp / "missing");
  // Ordered as start() makes its checks. Each case meets the earlier ones, by its setup or by the
  // default filter and buffer size, so that it reaches its own.
  const Case cases[] = {
      {"no directory", [](CTreewatch&) {}, "[dmi,smd]You haven't set monitor dir yet!"},
      {"no filter bit",
       [&](CTreewatch& w) {
         w.set_monitor_dir(vorn::from_fs_path(tmp.path()));
         // 0x200 lies outside the bits that are kept, 0x7F and 0x80, so the filter becomes 0.
         w.set_notify_flags(0x200);
       },
       "[dmi,smd]You haven't set monitor flag yet!"},
      {"no buffer",
       [&](CTreewatch& w) {
         w.set_monitor_dir(vorn::from_fs_path(tmp.path()));
         w.set_cache_size(0);
       },
       "[dmi,smd]Bad monitor cache size!"},
      {"missing directory", [&](CTreewatch& w) { w.set_monitor_dir(missing); },
       "[dmi,smd]Dir NOT exist! [dir]=" + (tmp / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = make_watcher();
    c.setup(*w);
    try {
      w->start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A refusal is thrown to the caller before any thread exists, so nothing is logged.
  EXPECT_TRUE(utility->lines().empty());
}

TEST_F(TreewatchTest, ConstructionNeedsLocaleDeedbookAndCfgInThatOrder) {
  auto expect_error = [&](const char* text) {
    try {
      CTreewatchImpl w(registry);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  // The services go in the reverse of the order they are checked and are not put back. With cfg
  // and deedbook both gone, the deedbook error shows that it is checked first.
  registry->set_cfg(nullptr);
  expect_error("bad cfg init!");
  registry->set_deedbook(nullptr);
  expect_error("bad deedbook init!");
  registry->set_locale(nullptr);
  expect_error("bad locale init!");
}

TEST_F(TreewatchTest, PluginPublishesAFactoryOfWatchers) {
  // Set before load_plugin, so that the plug-in is looked for in the staged tree.
  registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
  registry->load_plugin("treewatch");
  ASSERT_TRUE(registry->get_treewatch());
  // The factory passes its registry on to the watcher, whose constructor would throw without the
  // fixture's locale, deedbook and cfg.
  EXPECT_TRUE(registry->get_treewatch()->new_watcher());
}
