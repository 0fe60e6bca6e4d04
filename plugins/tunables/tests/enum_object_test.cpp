// The directory walk of a monitor policy: the utility plug-in's enumerator
// over a real temporary tree, judged against a real HDB tree.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "engine/enum_object_plc_impl.h"
#include "tests/hdb_fixture.h"
#include "vorn/pool_cfg.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The real HDB; its shrink is also noted so that a test can tell whether it ran.
class WalkHdb : public CHashDBImpl {
 public:
  using CHashDBImpl::CHashDBImpl;
  // The hook runs before the real shrink, so it sees what had been judged by the time the walk
  // asked for it.
  void shrink_old_node(steady_point t0, const std::wstring& dir) override {
    if (before_shrink) before_shrink();
    shrinks.emplace_back(t0, dir);
    CHashDBImpl::shrink_old_node(t0, dir);
  }
  // The arguments of each call in order; the directory is relative to the policy directory, such
  // as L"d".
  std::vector<std::pair<steady_point, std::wstring>> shrinks;
  std::function<void()> before_shrink;
};

// Joins a real enumerator and a real HDB through a fake judge: the walk hands each object to
// deedhand, whose hook checks it against hdb. The HDB is not given to the policy here; a test does
// that itself or through tree().
class EnumObjectTest : public HdbTest {
 protected:
  void SetUp() override {
    HdbTest::SetUp();
    utility()->util_set_clock(clock);
    // The registry's own deedhand is kept so that TearDown can put it back.
    old_deedhand = reg.registry->get_deedhand();
    reg.registry->set_deedhand(deedhand);
    engine = policy("web1", root);
    hdb = std::make_shared<WalkHdb>(reg.registry, 4, vorn::from_fs_path(tmp / "hdb" / "web1.hdb"), engine);
    // The judge checks each object against the HDB, which stamps the nodes it meets.
    deedhand->on_judge = [this](const std::shared_ptr<CMonitorPLC>&, const CARPPtr& record) {
      const std::string path = vorn::to_utf8(static_cast<FakeArp&>(*record).path);
      const std::string base = root.string();
      // The HDB is asked by relative path: root/d/b.txt becomes "d/b.txt". The root itself has to
      // be mapped to "" separately, as cutting one character past its end would throw
      // out_of_range.
      hdb->check_file_obj_correct(record_of(path == base ? "" : path.substr(base.size() + 1)));
    };
  }
  void TearDown() override {
    reg.registry->set_deedhand(old_deedhand);
    HdbTest::TearDown();
  }

  // On disk: a.txt, d/b.txt, d/e/. In the HDB besides: lost.txt, gone/, gone/x.txt, d/old.txt.
  void tree() {
    write("a.txt", "a");
    write("d/b.txt", "b");
    fs::create_directories(root / "d" / "e");
    for (auto rel : {"a.txt", "d", "d/b.txt", "d/e"}) insert(*hdb, rel);
    // These exist on disk only long enough to be inserted; removing them afterwards leaves HDB
    // entries that no walk can meet.
    for (auto rel : {"lost.txt", "gone/x.txt", "d/old.txt"}) write(rel, "x");
    for (auto rel : {"lost.txt", "gone", "gone/x.txt", "d/old.txt"}) insert(*hdb, rel);
    fs::remove_all(root / "gone");
    fs::remove(root / "lost.txt");
    fs::remove(root / "d" / "old.txt");
    engine->set_hash_db(hdb);
    // The walk thus begins a second after the insertions, so an entry it does not stamp is older
    // than its start.
    clock->advance(milliseconds(1000));
  }
  // The walker gets the address of the fixture's stop flag, so a test can set the flag after
  // building the walker. Construction throws when the registry lacks a deedhand or a deedbook.
  std::shared_ptr<CEnumObjectPLCImpl> walker(const fs::path& dir, bool shrink = false) {
    return std::make_shared<CEnumObjectPLCImpl>(reg.registry, engine, vorn::from_fs_path(dir), &stop, shrink);
  }
  std::vector<std::string> walk(const std::shared_ptr<CEnumObjectPLCImpl>& w) {
    std::vector<std::string> errors;
    // Exceptions thrown during the walk arrive here as texts, so tests compare the list instead of
    // catching.
    utility()->util_walk_tree(errors, w);
    return errors;
  }
  std::vector<std::string> judged() {
    std::vector<std::string> out;
    for (auto& r : deedhand->judged()) out.push_back(vorn::to_utf8(static_cast<FakeArp&>(*r).path));
    return out;
  }
  // Keyed by path, so the order of posting does not matter, and a path posted twice would show as
  // one entry.
  std::map<std::string, std::uint32_t> lost() {
    std::map<std::string, std::uint32_t> out;
    for (auto& t : deedhand->tasks()) {
      auto& r = static_cast<FakeArp&>(*t.record);
      EXPECT_EQ(r.source, ARP_SRC_SCAN_DIR_PATCH_LOST);
      out[vorn::to_utf8(r.path)] = t.kind;
    }
    return out;
  }
  // An empty name is handled apart because root / "" would end in a separator and match no judged
  // path.
  std::string s(const std::string& rel) { return rel.empty() ? root.string() : (root / rel).string(); }
  std::vector<std::string> lines(const std::string& fragment) {
    std::vector<std::string> out;
    for (auto& l : reg.log->find(fragment)) out.push_back(l.text);
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeDeedhand> deedhand = std::make_shared<FakeDeedhand>();
  std::shared_ptr<CDeedhand> old_deedhand;
  std::shared_ptr<CMonitorPLCImpl> engine;
  std::shared_ptr<WalkHdb> hdb;
  std::atomic<bool> stop{false};
};

TEST_F(EnumObjectTest, OnHostAEveryObjectIsJudgedAndTheUnseenArePostedLost) {
  tree();
  EXPECT_TRUE(walk(walker(root)).empty());
  // Order counts here: the root comes first and a directory before its contents.
  EXPECT_EQ(judged(), (std::vector<std::string>{s(""), s("a.txt"), s("d"), s("d/b.txt"), s("d/e")}));
  for (auto& r : deedhand->judged()) EXPECT_EQ(static_cast<FakeArp&>(*r).source, ARP_SRC_SCAN_DIR_AO_OBJ);
  EXPECT_EQ(lost(), (std::map<std::string, std::uint32_t>{{s("d/old.txt"), FONCR_FILE_LOST},
                                                          {s("gone"), FONCR_DIR_LOST},
                                                          {s("gone/x.txt"), FONCR_FILE_LOST},
                                                          {s("lost.txt"), FONCR_FILE_LOST}}));
  const std::string head = "T:[Enum-Obj][Policy Name]=web1 [enum-begin-dir]=" + root.string() + " [info]=";
  EXPECT_EQ(lines("Enum dir start"), std::vector<std::string>{head + "T:Enum dir start..."});
  auto finished = reg.log->find("Enum dir finished");
  ASSERT_EQ(finished.size(), 1u);
  // Only the beginning is compared, because the measured speed follows it.
  EXPECT_EQ(finished[0].text.rfind(head + "T:Enum dir finished! [Object Counter]=5T: [AVG Scan Speed]=", 0),
            0u);
  EXPECT_EQ(finished[0].level, vorn::log_level::WARNING);
}

TEST_F(EnumObjectTest, AWalkBelowThePolicyDirectoryListsOnlyItsOwnPart) {
  tree();
  EXPECT_TRUE(walk(walker(root / "d")).empty());
  EXPECT_EQ(judged(), (std::vector<std::string>{s("d"), s("d/b.txt"), s("d/e")}));
  // lost.txt and gone are just as absent from disk, but they lie outside d and must not be
  // reported by this walk.
  EXPECT_EQ(lost(), (std::map<std::string, std::uint32_t>{{s("d/old.txt"), FONCR_FILE_LOST}}));
}

// The walk leaves out the partial-files directory the policy noted, not one
// that merely carries its name.
TEST_F(EnumObjectTest, OnlyThePartialFilesDirectoryThePolicyNotedIsLeftOut) {
  tree();
  write(".vorn-partial/x.php", "x");
  fs::permissions(root / ".vorn-partial", fs::perms::owner_all, fs::perm_options::replace);
  // The judged list grows over both walks, so the counts are totals. After the second walk a.txt
  // stands at 2, which proves that it ran, while the noted directory stays at 1.
  auto times_judged = [&](const std::string& rel) {
    auto all = judged();
    return std::count(all.begin(), all.end(), s(rel));
  };
  EXPECT_TRUE(walk(walker(root)).empty());
  EXPECT_EQ(times_judged(".vorn-partial"), 1);
  EXPECT_EQ(times_judged(".vorn-partial/x.php"), 1);
  ASSERT_TRUE(engine->prepare_partial_dir());
  EXPECT_TRUE(walk(walker(root)).empty());
  EXPECT_EQ(times_judged(".vorn-partial"), 1) << "judged again once noted";
  EXPECT_EQ(times_judged(".vorn-partial/x.php"), 1);
  EXPECT_EQ(times_judged("a.txt"), 2);
}

TEST_F(EnumObjectTest, OnHostBTheTreeIsShrunkOnlyWhenAsked) {
  engine->settings().ab_flag = 2;
  // Not keeping symbolic links is what makes the walker skip them; with the default settings it
  // does not.
  engine->settings().keep_symbol_link = false;
  tree();
  auto plain = walker(root / "d");
  EXPECT_TRUE(plain->skip_symbolic_links());
  EXPECT_TRUE(walk(plain).empty());
  EXPECT_TRUE(hdb->shrinks.empty());
  // d/old.txt is missing on disk here too, but host B posts no lost objects: its own directory is
  // what the HDB is built from.
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_TRUE(walk(walker(root / "d", true)).empty());
  ASSERT_EQ(hdb->shrinks.size(), 1u);
  // The manual clock has stood still since tree(), so the time handed to the shrink can be
  // compared exactly.
  EXPECT_EQ(hdb->shrinks[0].first, clock->steady_now());
  EXPECT_EQ(hdb->shrinks[0].second, L"d");
  EXPECT_TRUE(deedhand->tasks().empty());
}

TEST_F(EnumObjectTest, StoppedWalksJudgeNothingMore) {
  tree();
  stop = true;
  // The flag ends the walk quietly, with no error and a finishing line that counts 0 objects. The
  // HDB entries it never reached must not be posted as lost.
  EXPECT_TRUE(walk(walker(root)).empty());
  EXPECT_TRUE(judged().empty());
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_FALSE(reg.log->find("Monitor policy is stopped! Exit enum work...").empty());
  EXPECT_EQ(reg.log->find("T:Monitor policy is stopped! T:Enum dir finished! [Object Counter]=0").size(), 1u);

  // A policy being stopped throws out of the walk instead.
  stop = false;
  *engine->is_policy_need_exit() = 1;
  // The walk gathers more than one failure, so the same text is listed twice.
  EXPECT_EQ(walk(walker(root)), (std::vector<std::string>{"T:Policy stopped!", "T:Policy stopped!"}));
}

TEST_F(EnumObjectTest, WithoutAnHdbTheEndOfTheWalkFails) {
  write("a.txt", "a");
  EXPECT_EQ(walk(walker(root)), std::vector<std::string>{"[eopi,af]HDB NOT init! [plc]=web1"});
  // The root and a.txt are judged before the failure, since the policy's HDB is first missed at
  // the end.
  EXPECT_EQ(judged().size(), 2u);
}

TEST_F(EnumObjectTest, ProgressLinesByCountAndByTime) {
  // The paths below lie outside the root, and the fixture's hook would throw when cutting the root
  // off "/x".
  deedhand->on_judge = nullptr;
  auto w = walker(root);
  w->start();
  auto counted = [&] { return reg.log->find("[progress][Found-Obj-Counter]=").size(); };
  // The loop makes 4998 calls and the next line one more. That is 4999, yet the line reports 5000,
  // so one object is already counted before the first call.
  for (int i = 1; i < 4999; ++i) w->on_object(L"/x", false);
  EXPECT_EQ(counted(), 0u);
  w->on_object(L"/x", false);
  EXPECT_EQ(lines("[progress][Found-Obj-Counter]="),
            std::vector<std::string>{"T:[Enum-Obj][Policy Name]=web1 [enum-begin-dir]=" + root.string() +
                                     " [info]=T:[progress][Found-Obj-Counter]=5000"});

  auto current = [&] { return reg.log->find("[progress][crt-obj]=").size(); };
  clock->advance(milliseconds(19999));
  w->on_object(L"/y", false);
  EXPECT_EQ(current(), 0u);
  // This completes 20000 ms, so the next object is named. "/z" follows at the same instant and
  // gets no line, because the interval has started anew.
  clock->advance(milliseconds(1));
  w->on_object(L"/y", false);
  w->on_object(L"/z", false);
  ASSERT_EQ(current(), 1u);
  EXPECT_NE(reg.log->find("[progress][crt-obj]=")[0].text.find("[info]=T:[progress][crt-obj]=/y"),
            std::string::npos);
}

TEST_F(EnumObjectTest, ConstructionNeedsTheActionsAndTheRecordFactory) {
  EXPECT_FALSE(walker(root)->skip_symbolic_links());
  auto deedbook = reg.registry->get_deedbook();
  struct Case {
    std::function<void()> clear, restore;
    const char* text;
  } cases[] = {
      {[&] { reg.registry->set_deedhand(nullptr); }, [&] { reg.registry->set_deedhand(deedhand); },
       "Bad deedhand Init!"},
      {[&] { reg.registry->set_deedbook(nullptr); }, [&] { reg.registry->set_deedbook(deedbook); },
       "Bad deedbook Init!"},
  };
  // Each case takes one part out of the registry and puts it back, so the next case lacks only its
  // own. ADD_FAILURE does not leave the loop, so the restore also runs when nothing was thrown.
  for (auto& c : cases) {
    c.clear();
    try {
      walker(root);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    c.restore();
  }
}

}  // namespace

// Host B judges its files on the enumeration helper pool: every file exactly
// once and all of them before the walk ends (the shrink comes after the last);
// a failure in the middle ends the walk with that failure, and nothing is
// judged once the walk has returned.
TEST_F(EnumObjectTest, OnHostBFilesAreJudgedOnTheHelperPoolEachOnceBeforeTheWalkEnds) {
  engine->settings().ab_flag = 2;
  tunables()->pool = std::make_shared<CPoolCfgImpl>("enum_dir_helper", 4, 10000, 10000, 30000);
  // A destructor resets the pool, because a failing ASSERT returns from the test early.
  struct RestorePool {
    std::shared_ptr<FakeTunables> t;
    ~RestorePool() { t->pool = nullptr; }
  } restore{tunables()};
  // Filled before the first walk and only read afterwards, so the helper threads can look paths up
  // without a lock.
  std::set<std::string> files;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 50; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".html";
      write(rel, rel);
      files.insert(s(rel));
    }
  engine->set_hash_db(hdb);
  struct Case {
    const char* name;
    std::string failing;  // the file whose judgement throws, or none
  } cases[] = {{"all judged", ""}, {"a failure in the middle", s("d2/f25.html")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hand = std::make_shared<FakeDeedhand>();
    reg.registry->set_deedhand(hand);
    std::atomic<int> judging{0}, most_at_once{0};
    hand->on_judge = [&](const std::shared_ptr<CMonitorPLC>&, const CARPPtr& record) {
      const std::string path = vorn::to_utf8(static_cast<FakeArp&>(*record).path);
      if (!files.count(path)) return;  // a directory, judged on the walk's own thread
      const int now = ++judging;
      // Raises the maximum without a lock. A failed exchange reloads m: with now at 3 and m at 2,
      // if another thread stores 4 first, m becomes 4 and the loop ends.
      for (int m = most_at_once; now > m && !most_at_once.compare_exchange_weak(m, now);) {
      }
      std::this_thread::yield();
      --judging;
      // Thrown after the counter has gone down again, so the failing file does not distort the
      // number judged at once.
      if (path == c.failing) throw std::runtime_error("judge failed");
    };
    std::size_t judged_at_shrink = 0;
    hdb->shrinks.clear();
    auto w = walker(root, true);
    // Notes how many objects were judged when the shrink begins; a file judged later would make
    // this differ from the final count.
    hdb->before_shrink = [&] { judged_at_shrink = hand->judged().size(); };
    const auto errors = walk(w);
    const auto judged_now = hand->judged().size();
    // A multiset keeps repeats, so a file judged twice fails the comparison where a set would hide
    // it.
    std::multiset<std::string> judged_files;
    for (auto& r : hand->judged()) {
      const std::string p = vorn::to_utf8(static_cast<FakeArp&>(*r).path);
      if (files.count(p)) judged_files.insert(p);
    }
    if (c.failing.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(judged_files, std::multiset<std::string>(files.begin(), files.end()));
      ASSERT_EQ(hdb->shrinks.size(), 1u);
      EXPECT_EQ(judged_at_shrink, judged_now);
    } else {
      // Thrown to the walk where it stops, and again by the end of the walk (no shrink then).
      ASSERT_FALSE(errors.empty());
      for (auto& e : errors) EXPECT_EQ(e, "judge failed");
      EXPECT_TRUE(hdb->shrinks.empty());
      EXPECT_EQ(judged_files.count(c.failing), 0u);
      for (auto& p : judged_files) EXPECT_EQ(judged_files.count(p), 1u) << p;
    }
    // Files are judged on the pool's four threads, no more.
    EXPECT_LE(most_at_once.load(), 4);
    // The hook refers to variables of this round, while hdb lives on into the next.
    hdb->before_shrink = nullptr;
    // The pool has ended with the walk: nothing more is judged.
    w.reset();
    EXPECT_EQ(hand->judged().size(), judged_now);
  }
  // The last round's judge refers to variables that are gone by now, so it must not stay in the
  // registry.
  reg.registry->set_deedhand(deedhand);
}
