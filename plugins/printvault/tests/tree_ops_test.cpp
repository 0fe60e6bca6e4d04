/*
 * Runs CHashDBImpl through walks, inserts, renames, removals, shrinking, listing and comparison on
 * small trees whose files really lie on disk. Most tests build the same tree with tree(), change
 * files or the clock, call an operation and then look at nodes, the index, the change counter or
 * the log. Time comes from a manual clock, so a node gets a later touch time only if a test
 * advances the clock first and touches the node afterwards; the tests on untouched nodes depend on
 * that order. Lists are compared as sets because the order within them is not fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "fakes/manual_clock.h"
#include "hdb_fixture.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class TreeOpsTest : public HdbTest {
 protected:
  // The clock is swapped before a test makes its tree, so that touch times come from it.
  void SetUp() override {
    HdbTest::SetUp();
    utility()->util_set_clock(clock);
  }
  // a/x, a/y, a/s/t, b/, c — inserted from the disk.
  std::shared_ptr<CHashDBImpl> tree() {
    // Each file holds its own path as content: sizes follow from the name (a/x has 3 bytes) and
    // the four hashes differ.
    for (const char* f : {"a/x", "a/y", "a/s/t", "c"}) write(f, f);
    fs::create_directories(root / "b");
    auto hdb = make_hdb();
    for (const char* rel : {"a", "a/x", "a/y", "a/s", "a/s/t", "b", "c"}) insert(*hdb, rel);
    return hdb;
  }
  // Directories get a trailing slash, so a wrong kind shows up as a wrong path.
  static std::set<std::wstring> paths(const CHashObjListPtr& list) {
    std::set<std::wstring> out;
    for (auto& [dir, path] : *list) out.insert(path + (dir ? L"/" : L""));
    return out;
  }
  // Collects the paths a walk visits. A multiset keeps a second visit visible, the mutex is there
  // because callbacks may run on several threads, and an answer of false keeps the walk from going
  // below that node.
  std::multiset<std::wstring> walk(CHashDBImpl& hdb, const CHashNodePtr& start,
                                   std::function<bool(const CHashNodePtr&)> answer = nullptr) {
    std::mutex m;
    std::multiset<std::wstring> seen;
    hdb.enum_nodes_and_wait("test", true, start, [&](const CHashNodePtr& n) {
      std::lock_guard<std::mutex> lock(m);
      seen.insert(hdb.node_relative_path(n));
      return answer ? answer(n) : true;
    });
    return seen;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // An empty holder, which asks for a real change instead of parking an object.
  std::shared_ptr<void> none;
};

TEST_F(TreeOpsTest, WalkSeesEachNodeOnce) {
  auto hdb = tree();
  using S = std::multiset<std::wstring>;
  EXPECT_EQ(walk(*hdb, hdb->root()), (S{L"", L"a", L"a/x", L"a/y", L"a/s", L"a/s/t", L"b", L"c"}));
  EXPECT_EQ(walk(*hdb, hdb->find_node(L"a/x")), S{L"a/x"});
  EXPECT_EQ(walk(*hdb, hdb->root(), [](auto&) { return false; }), S{L""});
  EXPECT_EQ(walk(*hdb, hdb->root(), [&](auto& n) { return n->name != "a"; }), (S{L"", L"a", L"b", L"c"}));
  // One line for each of the four walks above; a walk added before this changes the count.
  EXPECT_EQ(reg.log->find(",waiting enum all leaves exit, HDB path=").size(), 4u);
  EXPECT_EQ(reg.log->find(",enum all finished, HDB path=").size(), 4u);

  // A callback that fails for a directory ends that task; the others go on.
  std::string failure = hdb->enum_nodes_and_wait("test", true, hdb->root(), [](const CHashNodePtr& n) {
    if (n->name == "s") throw std::runtime_error("walk broke");
    return true;
  });
  // The failure comes back as the returned text, not as an exception.
  EXPECT_NE(failure.find("walk broke"), std::string::npos);
}

TEST_F(TreeOpsTest, TwoWalksOfOneTreeRunOneAfterTheOther) {
  auto hdb = tree();
  std::atomic<int> current{0}, overlaps{0};
  auto walker = [&](int id) {
    // A walk meets the root first and writes its id there. If the other walk ran at the same time,
    // one of them would meet a node while current holds the other's id.
    hdb->enum_all_leaves("walk", true, [&, id](const CHashNodePtr& n) {
      if (n == hdb->root()) current = id;
      if (current != id) ++overlaps;
      std::this_thread::yield();
      return true;
    });
  };
  std::thread one(walker, 1), two(walker, 2);
  one.join();
  two.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(TreeOpsTest, InsertMakesDirectoriesAndTouchesTheWayUp) {
  auto hdb = make_hdb();
  const auto before = hdb->get_change_counter();
  clock->advance(std::chrono::seconds(5));
  write("p/q/f", "content");
  auto node = insert(*hdb, "p/q/f");
  // Three nodes come into being, but one insert is one change.
  EXPECT_EQ(hdb->get_change_counter(), before + 1);
  EXPECT_TRUE(hdb->find_node(L"p")->is_dir && hdb->find_node(L"p/q")->is_dir);
  EXPECT_EQ(node->size, 7u);
  EXPECT_EQ(node->file_hash.text(), record_of("p/q/f")->get_file_hash());
  // Touched at 5 s means not touched before 5 s; the loop climbs from the file up to the root,
  // whose parent is empty.
  for (CHashNodePtr n = node; n; n = n->parent.lock())
    EXPECT_FALSE(hdb->touched_before(*n, CClock::steady_point(std::chrono::seconds(5))));

  // A directory record where a file was: a directory without children.
  auto dir = record_of("p/q/f");
  dir->set_is_dir(true);
  dir->set_file_hash("");
  std::weak_ptr<CHashNode> out;
  EXPECT_EQ(hdb->insert_obj(out, none, dir).lock(), node);
  EXPECT_TRUE(node->is_dir);
  EXPECT_EQ(node->size, 0u);
  EXPECT_FALSE(node->children);
  EXPECT_THROW(hdb->insert_obj(out, none, nullptr), std::runtime_error);
}

TEST_F(TreeOpsTest, InsertUnderKnownDirectoriesFilesOneNewNode) {
  auto hdb = tree();
  // Taken before the advance but equal to the time after it, so that touches from tree() lie
  // before it.
  const CClock::steady_point later = clock->steady_now() + std::chrono::seconds(5);
  clock->advance(std::chrono::seconds(5));
  write("a/s/u", "new content");
  const auto before = hdb->get_change_counter();
  const auto s = hdb->find_node(L"a/s");
  const auto t = hdb->find_node(L"a/s/t");
  auto u = insert(*hdb, "a/s/u");
  ASSERT_TRUE(u);
  EXPECT_EQ(hdb->find_node(L"a/s/u"), u);
  EXPECT_EQ(u->parent.lock(), s);
  EXPECT_EQ(u->name, "u");
  EXPECT_FALSE(u->is_dir);
  EXPECT_EQ(u->size, 11u);
  EXPECT_EQ(u->file_hash.text(), record_of("a/s/u")->get_file_hash());
  EXPECT_EQ(u->security_data, record_of("a/s/u")->get_security_data());
  EXPECT_EQ(hdb->get_change_counter(), before + 1);
  // The new node and every directory above it are touched; its sibling is not.
  for (const wchar_t* path : {L"a/s/u", L"a/s", L"a", L""})
    EXPECT_FALSE(hdb->touched_before(*hdb->find_node(path), later)) << vorn::to_utf8(path);
  EXPECT_TRUE(hdb->touched_before(*t, later));
  // A second insert of the same path changes the node in place.
  write("a/s/u", "other");
  EXPECT_EQ(insert(*hdb, "a/s/u"), u);
  EXPECT_EQ(u->size, 5u);
  EXPECT_EQ(hdb->get_change_counter(), before + 2);

  // Bad names never become nodes, whatever lies above them.
  for (const char* bad : {"a/../x", "a//x", "a/s/."}) {
    SCOPED_TRACE(bad);
    auto r = record_of("a/x");
    r->set_relative_path(vorn::from_utf8(bad));
    std::weak_ptr<CHashNode> out;
    EXPECT_THROW(hdb->insert_obj(out, none, r), CBadObjNameError);
  }
  EXPECT_EQ(hdb->get_change_counter(), before + 2);
  // Eight nodes from tree(), root included, and a/s/u.
  EXPECT_EQ(walk(*hdb, hdb->root()).size(), 9u);
}

TEST_F(TreeOpsTest, InsertsOnManyThreadsUnderOneDirectoryAllLand) {
  auto hdb = tree();
  constexpr int kThreads = 8, kEach = 50;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) write("b/f" + std::to_string(t) + "_" + std::to_string(i), "x");
  // Records are read from disk up front, so the threads do nothing but insert and compete for the
  // tree.
  std::vector<std::vector<CFileObjInfoPtr>> records(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      records[t].push_back(record_of("b/f" + std::to_string(t) + "_" + std::to_string(i)));
  const auto before = hdb->get_change_counter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::weak_ptr<CHashNode> out;
      std::shared_ptr<void> holder;
      for (auto& r : records[t]) hdb->insert_obj(out, holder, r);
    });
  for (auto& th : threads) th.join();
  const auto b = hdb->find_node(L"b");
  ASSERT_TRUE(b->children);
  // 8 threads with 50 files each make 400 children, 400 changes and, as every file holds x, 400
  // nodes under one hash.
  EXPECT_EQ(b->children->size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& child : *b->children) EXPECT_EQ(child->parent.lock(), b);
  EXPECT_EQ(hdb->get_change_counter(), before + kThreads * kEach);
  // Equal content shares one hash text through the index.
  EXPECT_EQ(hdb->index().lookup((*b->children->begin())->file_hash.text())->size(),
            static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(TreeOpsTest, HoldersGetTheParkedObjectBackInsteadOfAChange) {
  auto hdb = tree();
  auto x = hdb->find_node(L"a/x");
  const std::string hash = x->file_hash.text();
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::shared_ptr<void> holder = first;
  std::weak_ptr<CHashNode> out;
  write("a/x", "changed");
  // Nothing is parked yet, so this parks first and leaves the hash alone, although the file on
  // disk has changed.
  hdb->insert_obj(out, holder, record_of("a/x"));
  EXPECT_EQ(x->rare.attachment(), first);
  EXPECT_EQ(x->file_hash.text(), hash);  // nothing else changed
  holder = second;
  // The node already holds first, so second is not parked and the caller gets first back.
  hdb->insert_obj(out, holder, record_of("a/x"));
  EXPECT_EQ(holder, first);

  holder = second;
  hdb->rename_obj(holder, full("a/x"), full("a/z"));
  EXPECT_EQ(holder, first);
  EXPECT_EQ(hdb->find_node(L"a/x"), x);
  holder = second;
  hdb->remove_obj(holder, full("a/x"));
  EXPECT_EQ(holder, first);
  EXPECT_EQ(hdb->find_node(L"a/x"), x);

  hdb->insert_obj(out, none, record_of("a/x"));  // an update drops what was parked
  EXPECT_FALSE(x->rare.attachment());
  EXPECT_NE(x->file_hash.text(), hash);
}

TEST_F(TreeOpsTest, RenamesAndMoves) {
  auto hdb = tree();
  auto x = hdb->find_node(L"a/x");
  auto y_hash = hdb->find_node(L"a/y")->file_hash.text();
  auto counter = hdb->get_change_counter();
  hdb->rename_obj(none, full("a/x"), full("a/y"));
  EXPECT_EQ(hdb->find_node(L"a/y"), x);
  EXPECT_FALSE(hdb->find_node(L"a/x"));
  EXPECT_EQ(x->name, "y");
  EXPECT_TRUE(hdb->index().lookup(y_hash)->empty());  // the replaced sibling left the index
  EXPECT_EQ(hdb->get_change_counter(), counter + 1);

  hdb->rename_obj(none, full("a/y"), full("b/w"));
  EXPECT_EQ(hdb->find_node(L"b/w"), x);
  EXPECT_EQ(x->parent.lock(), hdb->find_node(L"b"));
  EXPECT_EQ(hdb->node_relative_path(x), L"b/w");

  struct Case {
    std::string from, to, error;
  };
  // Each case fails in its own check: parent missing, parent a file, parent below the moved
  // directory, source unknown. The lookups after the loop show that a failed move leaves the nodes
  // where they were.
  for (const Case& c : {Case{"b/w", "missing/w", "new relative parent path NOT Found! Path=missing/w"},
                        Case{"b/w", "c/w", "new relative parent path is NOT Dir! Path=c/w"},
                        Case{"a", "a/s/a", "new relative parent path is under the object! Path=a/s/a"},
                        Case{"gone", "b/v",
                             "[hdbi,ro] NOT Found! [Old Path]=" + (root / "gone").string() +
                                 "[New Path]=" + (root / "b/v").string()}}) {
    SCOPED_TRACE(c.to);
    try {
      hdb->rename_obj(none, full(c.from), full(c.to));
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(hdb->find_node(L"b/w"), x);
  EXPECT_TRUE(hdb->find_node(L"a/s/t"));
  // The zero character is added as a string of length one, since a literal would end at it.
  EXPECT_THROW(hdb->rename_obj(none, full("b/w"), full("b/bad") + std::wstring(1, L'\0') + L"name"),
               CBadObjNameError);
  EXPECT_THROW(hdb->rename_obj(none, vorn::from_fs_path(root), full("b/v")), std::runtime_error);
  EXPECT_EQ(hdb->find_node(L"b/w"), x);
}

TEST_F(TreeOpsTest, RemovalAndShrinkOfUntouchedNodes) {
  auto hdb = tree();
  auto counter = hdb->get_change_counter();
  // Even a removal that finds nothing counts as a change.
  hdb->remove_obj(none, full("nothing"));
  EXPECT_EQ(hdb->get_change_counter(), counter + 1);
  EXPECT_THROW(hdb->remove_obj(none, vorn::from_fs_path(root)), std::runtime_error);

  // A pass from t0 that saw only a/x and b.
  clock->advance(std::chrono::seconds(1));
  const auto t0 = clock->steady_now();
  // Checking a correct record touches its node, which is how a pass marks what it has seen.
  hdb->check_file_obj_correct(record_of("a/x"));
  hdb->check_file_obj_correct(record_of("b"));
  CHashObjListPtr list;
  // a is listed although a/x below it was seen: checking a child does not touch its parent.
  EXPECT_EQ(paths(hdb->collect_untouched_nodes(list, t0, L"")),
            (std::set<std::wstring>{L"a/", L"a/y", L"a/s/", L"a/s/t", L"c"}));
  EXPECT_EQ(paths(hdb->collect_untouched_nodes(list, t0, L"a/s")),
            (std::set<std::wstring>{L"a/s/", L"a/s/t"}));
  EXPECT_THROW(hdb->collect_untouched_nodes(list, t0, full("a")), std::runtime_error);

  counter = hdb->get_change_counter();
  hdb->shrink_old_node(t0, L"a/s");
  EXPECT_FALSE(hdb->find_node(L"a/s"));
  EXPECT_TRUE(hdb->find_node(L"a/y"));
  // Two nodes went, a/s and a/s/t, but the pass counts once.
  EXPECT_EQ(hdb->get_change_counter(), counter + 1);

  // Everything untouched goes, each logged once.
  clock->advance(std::chrono::seconds(1));
  reg.log->clear();
  hdb->shrink_old_node(clock->steady_now(), L"");
  EXPECT_TRUE(hdb->is_empty());
  for (const char* p : {"a", "a/x", "a/y", "b", "c"})
    EXPECT_EQ(reg.log->find("Shrink old node.Obj path=" + (root / p).string() + " ").size(), 1u) << p;
  // a/s and a/s/t went in the pass before, so five of the seven nodes remain to be logged.
  EXPECT_EQ(reg.log->find("Shrink old node.").size(), 5u);
}

TEST_F(TreeOpsTest, ShrinkTakesEmptiedParentsUnlessTheyWereSeen) {
  for (bool seen : {false, true}) {
    SCOPED_TRACE(seen ? "parent seen" : "parent not seen");
    auto hdb = tree();
    clock->advance(std::chrono::seconds(1));
    const auto t0 = clock->steady_now();
    if (seen) hdb->check_file_obj_correct(record_of("a"));
    // With a/x and a/y gone, a/s is the last child of a, so shrinking it leaves a empty.
    hdb->remove_obj(none, full("a/x"));
    hdb->remove_obj(none, full("a/y"));
    reg.log->clear();
    hdb->shrink_old_node(t0, L"a/s");
    EXPECT_FALSE(hdb->find_node(L"a/s"));
    EXPECT_EQ(static_cast<bool>(hdb->find_node(L"a")), seen);
    // a/s and a/s/t are logged in both rounds; a itself makes the third line when it was not seen.
    EXPECT_EQ(reg.log->find("Shrink old node.").size(), seen ? 2u : 3u);
    fs::remove_all(root);
    fs::create_directories(root);
  }
}

TEST_F(TreeOpsTest, SubNodesOfADirectory) {
  auto hdb = tree();
  CHashObjListPtr list;
  EXPECT_EQ(paths(hdb->get_sub_nodes(list, L"a")),
            (std::set<std::wstring>{L"a/", L"a/x", L"a/y", L"a/s/", L"a/s/t"}));
  EXPECT_EQ(list->front(), std::make_pair(true, std::wstring(L"a")));
  // An empty directory gives an empty list, without itself.
  EXPECT_TRUE(hdb->get_sub_nodes(list, L"b")->empty());
  EXPECT_THROW(hdb->get_sub_nodes(list, L"none"), std::runtime_error);
  EXPECT_THROW(hdb->get_sub_nodes(list, full("a")), std::runtime_error);
}

TEST_F(TreeOpsTest, ComparisonWithAnOlderTree) {
  auto older = tree();
  auto newer = make_hdb("web2");
  for (const char* rel : {"a", "a/x", "a/y", "a/s", "a/s/t", "b", "c"}) insert(*newer, rel);
  clock->advance(std::chrono::seconds(1));
  CHashObjListPtr changed, added, removed;
  newer->diff_with_old_hdb(older, changed, added, removed);
  EXPECT_TRUE(changed->empty() && added->empty() && removed->empty());
  // Each file keeps the older hash as its previous one, also when nothing changed.
  for (const wchar_t* f : {L"a/x", L"a/y", L"a/s/t", L"c"})
    EXPECT_EQ(newer->find_node(f)->rare.previous_hash()->text(), older->find_node(f)->file_hash.text());

  // c gone, g new, a/x rewritten, a/s now a file, a/y not hashed yet.
  newer = make_hdb("web2");
  write("g", "g");
  write("a/x", "rewritten");
  fs::remove_all(root / "a/s");
  write("a/s", "file now");
  for (const char* rel : {"a", "a/x", "a/s", "b", "g"}) insert(*newer, rel);
  auto y = record_of("a/y");
  y->set_file_hash("");
  y->set_size(0);
  std::weak_ptr<CHashNode> out;
  newer->insert_obj(out, none, y);
  // A previous hash already in the older tree must win over that tree's current hash.
  older->find_node(L"a/x")->rare.set_previous_hash(CNodeHash(std::string("kept")));
  // Without this step the inserts would carry the comparison's own start time, and no node would
  // count as untouched.
  clock->advance(std::chrono::seconds(1));
  newer->diff_with_old_hdb(older, changed, added, removed);
  EXPECT_EQ(paths(removed), (std::set<std::wstring>{L"c"}));
  // a/s is not here, since a change of kind is listed as added, and its old child a/s/t is listed
  // nowhere. a changed because the directory's own data on disk did.
  EXPECT_EQ(paths(changed), (std::set<std::wstring>{L"a/", L"a/x"}));
  EXPECT_EQ(paths(added), (std::set<std::wstring>{L"g", L"a/s"}));
  EXPECT_EQ(newer->find_node(L"a/x")->rare.previous_hash()->text(), "kept");
  // An unhashed new file takes the older size and is not compared.
  EXPECT_EQ(newer->find_node(L"a/y")->size, 3u);
  EXPECT_THROW(newer->diff_with_old_hdb(newer, changed, added, removed), std::runtime_error);
}

// Nodes of removed objects make room for new ones: churn does not grow the
// tree's storage.
TEST_F(TreeOpsTest, RemovedNodesMakeRoomForNewOnes) {
  for (int i = 0; i < 200; ++i) write("d/f" + std::to_string(i), std::to_string(i));
  auto hdb = make_hdb();
  std::shared_ptr<void> holder;
  for (int i = 0; i < 200; ++i) insert(*hdb, "d/f" + std::to_string(i));
  // Measured when the tree is full once; the twenty rounds of removing and inserting the same 200
  // files must not add to it.
  const std::size_t mapped = hdb->arena().mapped_bytes();
  EXPECT_GT(mapped, 0u);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) hdb->remove_obj(holder, full("d/f" + std::to_string(i)));
    for (int i = 0; i < 200; ++i) insert(*hdb, "d/f" + std::to_string(i));
  }
  EXPECT_EQ(hdb->arena().mapped_bytes(), mapped);
  CHashObjListPtr list;
  EXPECT_EQ(hdb->get_sub_nodes(list, L"d")->size(), 201u);  // the directory and its files
}

}  // namespace
