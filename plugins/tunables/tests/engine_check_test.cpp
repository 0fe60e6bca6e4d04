// Object checks of host A against a real signed HDB built by host B from a
// real tree; the delayed re-check and the continuous write on a driven clock;
// loading refusals; checks racing HDB reloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <future>
#include <thread>

#include "engine/delay_optimize_helper.h"
#include "fakes/engine_fixture.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

class EngineCheckTest : public EngineTest {
 protected:
  // On disk for the HDB: a.txt, b.txt, gone.txt, lost/x.txt, lost/sub/, skip/s.txt, c.tmp.
  void site() {
    write("a.txt", "a");
    write("b.txt", "b");
    write("gone.txt", "g");
    write("gone2.txt", "g");
    write("lost/x.txt", "x");
    fs::create_directories(root / "lost" / "sub");
    write("skip/s.txt", "s");
    write("c.tmp", "c");
  }
  std::uint32_t verdict(const std::shared_ptr<CMonitorPLCImpl>& a, const CARPPtr& r) {
    return a->get_action_on_illegal_obj(r);
  }
};

TEST_F(EngineCheckTest, VerdictsAndFixTasksOfChangedObjects) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  ASSERT_TRUE(a->get_hash_db()->is_loaded());
  EXPECT_EQ(infos("New HDB loaded.").size(), 1u);

  write("b.txt", "tampered");
  write("new.txt", "n");
  fs::create_directories(root / "newdir");
  fs::remove(root / "gone.txt");
  fs::remove(root / "gone2.txt");
  fs::remove_all(root / "lost");
  std::string b_hash;
  a->get_hash_db()->get_obj_hash(b_hash, (root / "b.txt").wstring());

  struct Case {
    const char* rel;
    bool is_dir;
    std::uint32_t sfop;
    const char* new_rel;
    std::uint32_t verdict;
    std::vector<std::pair<std::string, std::uint32_t>> tasks;  // in posting order
  } cases[] = {
      {"a.txt", false, ARP_OP_TPL_READ, "", 2, {}},
      {"", true, ARP_OP_TPL_READ, "", 2, {}},
      {"b.txt", false, ARP_OP_TPL_READ, "", 3, {{"b.txt", FONCR_ILLEGAL_TAMPERED}}},
      {"new.txt", false, ARP_OP_TPL_READ, "", 3, {{"new.txt", FONCR_ILLEGAL_ADD_FILE}}},
      {"newdir", true, ARP_OP_TPL_READ, "", 3, {{"newdir", FONCR_ILLEGAL_ADD_DIR}}},
      {"gone.txt", false, ARP_OP_TPL_READ, "", 3, {{"gone.txt", FONCR_FILE_LOST}}},
      {"gone2.txt", false, ARP_OP_TPL_RENAME, "moved.txt", 3, {{"gone2.txt", FONCR_FILE_ILLEGAL_RENAME}}},
      // Everything the HDB lists below a lost directory goes first, then the directory.
      {"lost",
       true,
       ARP_OP_TPL_READ,
       "",
       3,
       {{"lost/sub", FONCR_DIR_LOST}, {"lost/x.txt", FONCR_FILE_LOST}, {"lost", FONCR_DIR_LOST}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rel + std::string(" ") + std::to_string(c.sfop));
    const std::size_t before = deedhand->tasks().size();
    auto r = record(c.rel[0] ? (root / c.rel).wstring() : root.wstring(), c.is_dir, c.sfop,
                    c.new_rel[0] ? (root / c.new_rel).wstring() : L"");
    // A record that was already found wrong is refused at once afterwards, so each case comes first.
    EXPECT_EQ(verdict(a, r), c.verdict);
    auto tasks = deedhand->tasks();
    std::vector<std::pair<std::string, std::uint32_t>> posted;
    for (std::size_t i = before; i < tasks.size(); ++i) {
      std::string p = vorn::to_utf8(tasks[i].record->get_obj_path_w());
      posted.emplace_back(p == root.string() ? "" : p.substr(root.string().size() + 1), tasks[i].kind);
    }
    std::sort(posted.begin(), posted.end() - (posted.empty() ? 0 : 1));
    EXPECT_EQ(posted, c.tasks);
  }
  // The tampered file's task carries the hash the HDB holds.
  for (auto& t : deedhand->tasks())
    if (t.kind == FONCR_ILLEGAL_TAMPERED) {
      EXPECT_EQ(t.record->get_correct_hash(), b_hash);
    }
  // One warning line per posted difference under the task id.
  std::size_t warnings = 0;
  for (auto& l : reg.log->lines())
    warnings += l.id == vorn::log_id::TASK_A && l.level == vorn::log_level::WARNING;
  EXPECT_EQ(warnings, 6u);

  // The tampered file stays refused while its node is marked wrong, without a second task.
  const std::size_t posted = deedhand->tasks().size();
  EXPECT_EQ(verdict(a, record((root / "b.txt").wstring(), false, ARP_OP_TPL_READ)), 3u);
  EXPECT_EQ(deedhand->tasks().size(), posted);
  EXPECT_EQ(infos("Access denied because of current object is restoring.").size(), 1u);
}

// A FIFO, socket or device put in a protected file's place is never opened
// for reading (that would wait for a writer for ever): it is an object that
// differs from the HDB. Host B's scan leaves one out of its HDB and ends.
TEST_F(EngineCheckTest, SpecialFilesAreDifferentObjectsAndNeverHangAScan) {
  write("index.php", "<?php home();");
  write("page.php", "<?php page();");
  ASSERT_EQ(::mkfifo((root / "queue").c_str(), 0644), 0);
  auto scan = std::async(std::launch::async, [&] { build_signed_hdb(); });
  await_or_exit([&] { return scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                "host B's scan of a tree holding a FIFO never ended");
  scan.get();
  auto a = loaded_a();
  ASSERT_TRUE(a->get_hash_db()->is_loaded());
  EXPECT_FALSE(a->hdb_has_obj(full("queue")));

  fs::remove(root / "index.php");
  ASSERT_EQ(::mkfifo((root / "index.php").c_str(), 0644), 0);
  auto check = std::async(std::launch::async,
                          [&] { return verdict(a, record(full("index.php"), false, ARP_OP_TPL_READ)); });
  await_or_exit([&] { return check.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                "the check of a FIFO in a protected file's place never ended");
  EXPECT_EQ(check.get(), 3u);
  EXPECT_EQ(verdict(a, record(full("queue"), false, ARP_OP_TPL_READ)), 3u);
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("index.php"), FONCR_ILLEGAL_TAMPERED},
                                                                {s("queue"), FONCR_ILLEGAL_ADD_FILE}}));
}

TEST_F(EngineCheckTest, ExemptObjectsAndModes) {
  reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key +
                    "</key><key_pass>sign pass</key_pass><ca>" + ca.cert +
                    "</ca></hdb_sign><exclusion><item>.tmp</item></exclusion>");
  reg.registry->get_cfg()->cfg_refresh();
  site();
  build_signed_hdb();
  auto a = loaded_a();
  boost::property_tree::ptree items;
  items.add("skip.path", "skip");
  auto parsed =
      reg.registry->get_cfg()->cfg_parse_condition_items(items, a->settings().dir, a->settings().plc_name);
  utility()->util_make_keyed_index(a->settings().exception_index);
  for (auto& item : *parsed)
    for (auto& p : item->get_paths()) a->settings().exception_index->index_add(p, boost::any(item), true);
  write("skip/s.txt", "changed");
  write("c.tmp", "changed");

  struct Case {
    const char* rel;
    bool exempt;
  } cases[] = {{"a.txt", false}, {"skip/s.txt", true}, {"skip", true}, {"c.tmp", true}, {"b.txt", false}};
  for (auto& c : cases)
    EXPECT_EQ(a->check_obj_by_path((root / c.rel).wstring(), false, false), c.exempt) << c.rel;
  EXPECT_EQ(infos("[Monitor-Skipped] Cache or progress file skipped! [obj path]=").size(), 1u);
  EXPECT_TRUE(deedhand->tasks().empty());

  // The check switch exempts everything, except in a policy that does not skip cache files.
  reg.registry->get_cfg()->cfg_check_switch(true, true);
  EXPECT_TRUE(a->check_obj_by_path((root / "a.txt").wstring(), false, true));
  a->disable_cache_file_skip();
  EXPECT_FALSE(a->check_obj_by_path((root / "a.txt").wstring(), false, true));
  reg.registry->get_cfg()->cfg_check_switch(true, false);

  // RW-Switch with read and write allowed exempts everything; host B may not ask.
  auto rw = engine(1, "rw", 1);
  rw->rw_allow_write(true, true);
  EXPECT_TRUE(rw->check_obj_by_path((root / "a.txt").wstring(), false, false));
  auto b = engine(2, "b");
  EXPECT_THROW(b->check_obj(record((root / "a.txt").wstring(), false, ARP_OP_TPL_READ)), std::runtime_error);

  // Smart-Sync policies let everything through; operation 80 answers for Timing-Sync only.
  auto smart = engine(1, "smart", 3);
  EXPECT_EQ(smart->get_action_on_illegal_obj(record((root / "new.txt").wstring(), false, ARP_OP_TPL_READ)),
            2u);
  EXPECT_FALSE(smart->is_obj_in_hdb(record((root / "a.txt").wstring(), false, ARP_OP_TPL_READ)));
  EXPECT_TRUE(a->is_obj_in_hdb(record((root / "a.txt").wstring(), false, ARP_OP_TPL_READ)));
  EXPECT_TRUE(a->is_obj_in_hdb(record((root / "skip").wstring(), true, ARP_OP_TPL_READ)));
  EXPECT_TRUE(a->hdb_has_obj((root / "skip").wstring()));
  EXPECT_FALSE(a->hdb_has_obj((root / "none").wstring()));
}

// Only the partial-files directory the policy made (or took again) at the top
// of its directory is left unjudged, and only while it is still that one; a
// root-only lookalike anywhere else is judged like any other directory.
TEST_F(EngineCheckTest, OnlyThePartialFilesDirectoryThePolicyNotedIsLeftUnjudged) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  auto rw = engine(1, "rw", 1);
  const fs::path top = root / ".vorn-partial";
  const fs::path lookalike = root / "lost" / ".vorn-partial";
  fs::create_directories(lookalike);
  fs::permissions(lookalike, fs::perms::owner_all, fs::perm_options::replace);
  write("lost/.vorn-partial/shell.php", "<?php system($_GET['c']);");
  auto judged = [&](const std::shared_ptr<CMonitorPLCImpl>& p, const fs::path& path) {
    return !p->check_obj_by_path(vorn::from_fs_path(path), fs::is_directory(path), false);
  };
  for (auto& p : {a, rw}) {
    EXPECT_TRUE(judged(p, lookalike / "shell.php"));
    EXPECT_TRUE(judged(p, lookalike));
  }

  // Made by the policy: what waits in it is not judged, by that policy alone.
  ASSERT_TRUE(a->prepare_partial_dir());
  struct stat st {};
  ASSERT_EQ(::lstat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  write(".vorn-partial/d/page.html.nftcache", "part");
  EXPECT_FALSE(judged(a, top / "d" / "page.html.nftcache"));
  EXPECT_FALSE(judged(a, top));
  EXPECT_TRUE(judged(a, lookalike / "shell.php"));
  EXPECT_TRUE(judged(rw, top / "d" / "page.html.nftcache")) << "noted by another policy";
  // Opened up, or replaced by another directory of the name: judged again.
  fs::permissions(top, fs::perms::all, fs::perm_options::replace);
  EXPECT_TRUE(judged(a, top / "d" / "page.html.nftcache"));
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_FALSE(judged(a, top / "d"));
  fs::rename(top, root / "old-partial");  // kept: its inode is not handed on
  fs::create_directories(top / "d");
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(judged(a, top / "d"));
  // Taken again by the policy when it is still of the product's user.
  ASSERT_TRUE(a->prepare_partial_dir());
  EXPECT_FALSE(judged(a, top / "d"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(top.c_str(), 33, 33), 0);
    EXPECT_FALSE(a->prepare_partial_dir()) << "another user's directory was taken";
    EXPECT_TRUE(judged(a, top / "d"));
  }
}

TEST_F(EngineCheckTest, RenameOfAnExceptedDirectoryHoldingAProtectedFile) {
  write("ex/p.txt", "p");
  build_signed_hdb();
  auto a = loaded_a();
  boost::property_tree::ptree items;
  items.add("ex.path", "ex");
  items.add("ex.path", "ex2");
  auto parsed =
      reg.registry->get_cfg()->cfg_parse_condition_items(items, a->settings().dir, a->settings().plc_name);
  utility()->util_make_keyed_index(a->settings().exception_index);
  for (auto& p : (*parsed)[0]->get_paths())
    a->settings().exception_index->index_add(p, boost::any((*parsed)[0]), true);
  // ex/ is excepted and so is ex/p.txt: nothing protected is inside.
  auto rename = record((root / "ex").wstring(), true, ARP_OP_TPL_RENAME, (root / "ex2").wstring());
  EXPECT_TRUE(a->all_dir_items_excepted(rename, true));
  // Only the directory is excepted now: its file is protected.
  utility()->util_make_keyed_index(a->settings().exception_index);
  boost::property_tree::ptree only_dir;
  only_dir.add("d.path", "ex");
  auto dir_item = (*reg.registry->get_cfg()->cfg_parse_condition_items(only_dir, a->settings().dir,
                                                                       a->settings().plc_name))[0];
  struct DirOnly : CConditionOrExceptionPLC {
    std::shared_ptr<CConditionOrExceptionPLC> inner;
    std::wstring dir;
    const std::string& get_name() override { return inner->get_name(); }
    const std::vector<std::wstring>& get_paths() override { return inner->get_paths(); }
    bool is_match(const std::shared_ptr<CARP>& r, bool rw, bool& go_on) override {
      return r->get_obj_path_w() == dir && inner->is_match(r, rw, go_on);
    }
  };
  auto only = std::make_shared<DirOnly>();
  only->inner = dir_item;
  only->dir = (root / "ex").wstring();
  a->settings().exception_index->index_add(only->dir,
                                           boost::any(std::shared_ptr<CConditionOrExceptionPLC>(only)), true);
  EXPECT_FALSE(a->all_dir_items_excepted(rename, true));
  EXPECT_EQ(infos("Found one NOT exception item in source directory: " + s("ex/p.txt")).size(), 1u);
  // A file rename is never in question.
  EXPECT_TRUE(a->all_dir_items_excepted(
      record((root / "ex/p.txt").wstring(), false, ARP_OP_TPL_RENAME, (root / "q.txt").wstring()), true));
}

TEST_F(EngineCheckTest, AFileHeldByAnotherProcessIsCheckedAgainAfterTheDelay) {
  site();
  build_signed_hdb();
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto a = loaded_a();
  write("b.txt", "tampered");
  std::atomic<bool> held{true};
  a->settings().readable_check = [&](const std::wstring&) { return !held.load(); };

  auto r = record((root / "b.txt").wstring(), false, ARP_OP_TPL_READ);
  EXPECT_EQ(verdict(a, r), 3u);
  EXPECT_TRUE(deedhand->tasks().empty());
  auto delayed = infos("[Obj Checking Will Be Delayed] info=");
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_NE(
      delayed[0].find("[Need Retry]The process cannot access the file because it is being used by another "
                      "process. [File]=" +
                      s("b.txt")),
      std::string::npos);
  held = false;
  EXPECT_TRUE(advance_through(*clock, milliseconds(3000), [&] { return deedhand->tasks().size(); }));
  ASSERT_TRUE(
      eventually([&] { return infos("[Delay Check File Obj Correct Execute] Finished").size() == 1; }));
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("b.txt"), FONCR_ILLEGAL_TAMPERED}}));

  // Held at the delayed look as well: only logged, never examined again.
  write("a.txt", "tampered too");
  held = true;
  EXPECT_EQ(verdict(a, record((root / "a.txt").wstring(), false, ARP_OP_TPL_READ)), 3u);
  clock->advance(milliseconds(3000));
  ASSERT_TRUE(eventually([&] {
    for (auto& l : reg.log->lines())
      if (l.level == vorn::log_level::WARNING && l.text.find("[Need Retry]") != std::string::npos)
        return true;
    return false;
  }));
  clock->advance(milliseconds(10000));
  EXPECT_EQ(deedhand->tasks().size(), 1u);
}

// A removal whose notice never came is found by the look at the directories
// of the losses told, a moment after they calm down, not by the next full scan.
TEST_F(EngineCheckTest, ALossNeverToldIsFoundByTheLookThatFollowsTheLossesTold) {
  site();
  write("lost/y.txt", "y");
  write("lost/sub/z.txt", "z");
  build_signed_hdb();
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto a = loaded_a();
  fs::remove(root / "lost" / "x.txt");
  fs::remove(root / "lost" / "y.txt");
  fs::remove_all(root / "lost" / "sub");
  // Only x.txt's loss is told.
  EXPECT_EQ(verdict(a, record((root / "lost" / "x.txt").wstring(), false, ARP_OP_TPL_READ)), 3u);
  EXPECT_EQ(deedhand->tasks().size(), 1u);
  // y.txt and the directory sub (with what it held) are found; x.txt, whose
  // loss is being put right, is not checked again.
  EXPECT_TRUE(
      advance_through(*clock, milliseconds(1000), [&] { return deedhand->tasks().size() > 1 ? 1u : 0u; }));
  ASSERT_TRUE(eventually([&] { return deedhand->tasks().size() >= 4; }));
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("lost/x.txt"), FONCR_FILE_LOST},
                                                                {s("lost/y.txt"), FONCR_FILE_LOST},
                                                                {s("lost/sub"), FONCR_DIR_LOST},
                                                                {s("lost/sub/z.txt"), FONCR_FILE_LOST}}));
  ASSERT_TRUE(eventually([&] { return !infos("Objects found missing after the losses told: 2").empty(); }));
  EXPECT_EQ(deedhand->tasks().size(), 4u);
}

TEST_F(EngineCheckTest, ContinuousWritesEndInOneDelayedUpdate) {
  write("w.txt", "0");
  build_signed_hdb();
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto b = engine(2);
  CHashDBPtr hdb;
  vault->create_hash_db(hdb, b);
  b->set_hash_db(hdb);
  b->update_tree(record((root / "w.txt").wstring(), false, ARP_OP_TPL_CREATE), true);
  auto starts = [&] { return infos("[Continuous Write Delay Execute] Start").size(); };
  for (int i = 1; i <= 3; ++i) {
    write("w.txt", std::to_string(i));
    b->update_tree(record((root / "w.txt").wstring(), false, ARP_OP_TPL_WRITE), false);
    if (i < 3) clock->advance(milliseconds(1000));
  }
  EXPECT_EQ(infos("[Continuous Write Optimized] info=").size(), 3u);
  EXPECT_TRUE(advance_through(*clock, milliseconds(3000), starts));
  ASSERT_TRUE(eventually([&] { return infos("[Continuous Write Delay Execute] Finished").size() == 1; }));
  std::string hash;
  hdb->get_obj_hash(hash, (root / "w.txt").wstring());
  EXPECT_EQ(hash, reg.registry->get_crypto()->crypto_hash_text("3", 4));

  // Renamed before the delay ran out: the update follows the node to its new path.
  write("w.txt", "4");
  b->update_tree(record((root / "w.txt").wstring(), false, ARP_OP_TPL_WRITE), false);
  fs::rename(root / "w.txt", root / "v.txt");
  b->update_tree(record((root / "w.txt").wstring(), false, ARP_OP_TPL_RENAME, (root / "v.txt").wstring()),
                 true);
  clock->advance(milliseconds(3000));
  ASSERT_TRUE(eventually([&] { return infos("[Continuous Write Delay Execute] Finished").size() == 2; }));
  EXPECT_EQ(infos("[Continuous Write Delay Execute] Obj path changed. [New Path]=" + s("v.txt")).size(), 1u);
  EXPECT_FALSE(hdb->has_obj_of_kind((root / "w.txt").wstring(), false));
  hdb->get_obj_hash(hash, (root / "v.txt").wstring());
  EXPECT_EQ(hash, reg.registry->get_crypto()->crypto_hash_text("4", 4));
}

TEST_F(EngineCheckTest, HostBCreatesRemovesAndRenamesReachTheHdbOnTheDelay) {
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto b = engine(2);
  CHashDBPtr hdb;
  vault->create_hash_db(hdb, b);
  b->set_hash_db(hdb);
  auto finished = [&] { return infos("[Continuous Write Delay Execute] Finished").size(); };
  auto hash_of = [&](const char* rel) {
    std::string hash;
    hdb->get_obj_hash(hash, (root / rel).wstring());
    return hash;
  };
  auto hash_text = [&](const std::string& content) {
    return reg.registry->get_crypto()->crypto_hash_text(content, 4);
  };

  // A created file is hashed once the delay has passed.
  write("n.txt", "new");
  b->update_tree(record((root / "n.txt").wstring(), false, ARP_OP_TPL_CREATE), false);
  EXPECT_TRUE(advance_through(*clock, milliseconds(3000), finished));
  EXPECT_EQ(hash_of("n.txt"), hash_text("new"));

  // A remove while a delayed update waits cancels it and takes the node out.
  write("n.txt", "changed");
  b->update_tree(record((root / "n.txt").wstring(), false, ARP_OP_TPL_WRITE), false);
  fs::remove(root / "n.txt");
  b->update_tree(record((root / "n.txt").wstring(), false, ARP_OP_TPL_REMOVE), true);
  EXPECT_FALSE(hdb->has_obj_of_kind((root / "n.txt").wstring(), false));
  clock->advance(milliseconds(3000));
  clock->advance(milliseconds(3000));
  EXPECT_EQ(infos("[Continuous Write Delay Execute] Start").size(), 1u);
  EXPECT_FALSE(hdb->has_obj_of_kind((root / "n.txt").wstring(), false));

  // A rename of an object the HDB does not know is a create of the new name:
  // at once when the change is applied at once, else after the delay.
  write("v.txt", "renamed");
  b->update_tree(record((root / "u.txt").wstring(), false, ARP_OP_TPL_RENAME, (root / "v.txt").wstring()),
                 true);
  EXPECT_EQ(infos("[Optimized: Treat Rename as Create] info=").size(), 1u);
  EXPECT_EQ(hash_of("v.txt"), hash_text("renamed"));
  write("y.txt", "later");
  b->update_tree(record((root / "x.txt").wstring(), false, ARP_OP_TPL_RENAME, (root / "y.txt").wstring()),
                 false);
  EXPECT_EQ(infos("[Optimized: Treat Rename as Create] info=").size(), 2u);
  EXPECT_TRUE(advance_through(*clock, milliseconds(3000), finished));
  EXPECT_EQ(hash_of("y.txt"), hash_text("later"));
  EXPECT_FALSE(hdb->has_obj_of_kind((root / "u.txt").wstring(), false));

  // A rename of a known object moves its node at once.
  fs::rename(root / "v.txt", root / "w.txt");
  b->update_tree(record((root / "v.txt").wstring(), false, ARP_OP_TPL_RENAME, (root / "w.txt").wstring()),
                 true);
  EXPECT_EQ(hash_of("w.txt"), hash_text("renamed"));
  EXPECT_FALSE(hdb->has_obj_of_kind((root / "v.txt").wstring(), false));
  EXPECT_EQ(infos("[Optimized: Treat Rename as Create] info=").size(), 2u);
}

TEST_F(EngineCheckTest, UnloadedHdbAnswersBySettingAndLogsRarely) {
  auto a = engine(1);
  for (bool deny : {false, true}) {
    a->settings().deny_all_if_hdb_not_loaded = deny;
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(a->get_action_on_illegal_obj(record((root / "x").wstring(), false, ARP_OP_TPL_READ)),
                deny ? 3u : 2u);
  }
  // The first line comes only once the throttle's span has passed since construction.
  EXPECT_LE(infos("HDB not load currently.[Deny Current Request]=").size(), 1u);
  EXPECT_TRUE(deedhand->tasks().empty());
}

TEST_F(EngineCheckTest, FileObjectFill) {
  write("f.txt", "data");
  fs::create_directories(root / "d");
  fs::create_symlink("f.txt", root / "l");
  fs::create_directory_symlink("d", root / "ld");
  fs::permissions(root / "f.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto fill = [&](const std::shared_ptr<CMonitorPLCImpl>& e, const char* rel, bool is_dir) {
    auto info = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
    info->set_full_path((root / rel).wstring());
    info->set_is_dir(is_dir);
    e->fill_file_obj_info(info, nullptr, false);
    return info;
  };
  auto a = engine(1);
  a->settings().ext_monitor_flags = 1 | 2 | 4 | 8;
  auto f = fill(a, "f.txt", false);
  EXPECT_EQ(f->get_size(), 4u);
  EXPECT_EQ(f->get_file_hash(), reg.registry->get_crypto()->crypto_hash_text("data", 4));
  EXPECT_EQ(f->get_hash_algorithm(), 4u);
  EXPECT_EQ(f->get_attributes(), 0x1u);
  EXPECT_EQ(f->get_security_data(), "mode=0444");
  EXPECT_EQ(f->get_modify_time(), utility()->util_get_modify_time((root / "f.txt").wstring()));
  EXPECT_EQ(fill(a, "d", true)->get_attributes(), 0x10u);
  auto l = fill(a, "l", false);
  EXPECT_TRUE(l->is_symlink());
  EXPECT_EQ(l->get_symlink_target(), L"f.txt");
  EXPECT_TRUE(l->get_file_hash().empty());
  EXPECT_EQ(l->get_attributes(), 0x400u);
  EXPECT_EQ(infos("Hash calculation is ignored because target is symlink object. [File]=" + s("l")).size(),
            1u);
  // Host B without kept links: a linked directory is not read as a link, its link bit is cleared.
  auto b = engine(2, "b");
  b->settings().ext_monitor_flags = 1;
  b->settings().keep_symbol_link = false;
  auto ld = fill(b, "ld", true);
  EXPECT_FALSE(ld->is_symlink());
  EXPECT_EQ(ld->get_attributes() & 0x400u, 0u);
  // Hash-excepted files are not hashed.
  utility()->util_make_keyed_index(a->settings().hash_exception_index);
  boost::property_tree::ptree items;
  items.add("h.path", "f.txt");
  auto item = (*reg.registry->get_cfg()->cfg_parse_condition_items(items, a->settings().dir,
                                                                   a->settings().plc_name))[0];
  a->settings().hash_exception_index->index_add(item->get_paths()[0], boost::any(item), true);
  EXPECT_TRUE(fill(a, "f.txt", false)->get_file_hash().empty());
  EXPECT_EQ(infos("Hash calculation is ignored. [File]=" + s("f.txt")).size(), 1u);
  EXPECT_THROW(a->fill_file_obj_info(nullptr, nullptr, false), std::runtime_error);
}

TEST_F(EngineCheckTest, Ring3MonitorSwitch) {
  auto a = engine(1);
  a->switch_ring3_monitor(false);
  tunables()->use_kernbridge = false;
  a->switch_ring3_monitor(false);
  EXPECT_EQ(infos(), (std::vector<std::string>{"T:Ring0 monitor is ON and Ring3 monitor is forced OFF.",
                                               "T:Ring3 monitor is OFF."}));
  EXPECT_FALSE(a->get_ring3_monitor());
}

TEST_F(EngineCheckTest, LoadRefusalsKeepTheInstalledHdb) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  auto installed = a->get_hash_db();
  reg.log->clear();
  // A damaged file: refused by the signature check, nothing installed.
  std::string bytes = file_text(hdb_file());
  bytes[bytes.size() / 2] ^= 0x01;
  a->load_hdb_from_memory(true, hdb_file().string(), bytes_buf(bytes), file_buf(sig_file()));
  EXPECT_EQ(a->get_hash_db(), installed);
  EXPECT_TRUE(infos("New HDB loaded.").empty());
  // A load that the policy's stop ends.
  *a->is_policy_need_exit() = 1;
  a->load_hdb_from_files();
  EXPECT_EQ(a->get_hash_db(), installed);
  EXPECT_EQ(infos("[mplci,lnhd,STDE] info=T:[mpi,lnhd] Monitor policy is stopped-1!").size(), 1u);
  *a->is_policy_need_exit() = 0;
  // A busy loader gives up at once.
  {
    auto busy = a->hdb_state().load_gate().enter();
    a->load_hdb_from_files();
    EXPECT_FALSE(a->scan_dir_guarded(a->settings().dir, &a->exit_flag(), true));
  }
  EXPECT_EQ(infos("There is another thread loading HDB or enumerating some dir, we should abort...").size(),
            1u);
  EXPECT_EQ(infos("We want scan dir=" + root.string()).size(), 1u);
  EXPECT_EQ(a->get_hash_db(), installed);
}

}  // namespace

namespace {
CARPPtr with_source(CARPPtr r, std::uint32_t source) {
  r->set_source(source);
  return r;
}
}  // namespace

// A reported change is looked at even when the file was verified a moment ago;
// only a rescan may pass over it.
TEST_F(EngineCheckTest, AReportedChangeIsCheckedRightAfterAVerification) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  ASSERT_GT(a->settings().optimize_check_seconds, 0u);
  auto seen = [&](const char* rel, std::uint32_t source) {
    return verdict(a, with_source(record((root / rel).wstring(), false, ARP_OP_TPL_READ), source));
  };
  ASSERT_EQ(seen("a.txt", ARP_SRC_KERNEL_DRIVER), 2u);
  ASSERT_EQ(seen("b.txt", ARP_SRC_KERNEL_DRIVER), 2u);
  write("a.txt", "A");
  write("b.txt", "B");
  EXPECT_EQ(seen("b.txt", ARP_SRC_SCAN_DIR_AO_OBJ), 2u);  // the rescan's shortcut stays
  EXPECT_EQ(seen("a.txt", ARP_SRC_KERNEL_DRIVER), 3u);
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("a.txt"), FONCR_ILLEGAL_TAMPERED}}));
}

// A rescan opens a file only when it changed since it was last hashed; a
// reported change always opens it, and a file changed a moment ago is not
// taken as settled.
TEST_F(EngineCheckTest, ARescanOpensOnlyFilesThatChanged) {
  site();
  build_signed_hdb();
  auto a = engine(1);
  a->settings().optimize_check_seconds = 0;
  CHashDBPtr empty;
  vault->create_hash_db(empty, a);
  a->set_hash_db(empty);
  a->load_hdb_from_files();
  std::atomic<int> opens{0};
  a->settings().readable_check = [&](const std::wstring&) {
    ++opens;
    return true;
  };
  auto opened_by = [&](const char* rel, std::uint32_t source, std::uint32_t want) {
    SCOPED_TRACE(std::string(rel) + " from source " + std::to_string(source));
    const int before = opens.load();
    EXPECT_EQ(verdict(a, with_source(record((root / rel).wstring(), false, ARP_OP_TPL_READ), source)), want);
    return opens.load() - before;
  };

  // Written a moment ago: every look reads it.
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 2), 1);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 2), 1);

  a->unchanged_files().set_settle_ns(0);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 2), 1);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 2), 0);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_PATCH_LOST, 2), 0);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_KERNEL_DRIVER, 2), 1);

  // Same size, times put back: the status-change time still tells.
  struct stat before {};
  ASSERT_EQ(::stat((root / "a.txt").c_str(), &before), 0);
  write("a.txt", "A");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(opened_by("a.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 3), 1);
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("a.txt"), FONCR_ILLEGAL_TAMPERED}}));
}

// A rescan hands the web-shell scanner the scripts it had to read (new or
// changed since host A last read them), not every script it meets: the
// scanner's reads of a whole site would come back at each rescan. Other
// sources, and a file that was never read, still go to it.
TEST_F(EngineCheckTest, ARescanHandsTheScannerOnlyScriptsReadAgain) {
  write("a.php", "<?php echo 1;");
  write("b.php", "<?php echo 2;");
  write("c.txt", "c");
  build_signed_hdb();
  auto a = engine(1);
  a->settings().optimize_check_seconds = 0;
  CHashDBPtr empty;
  vault->create_hash_db(empty, a);
  a->set_hash_db(empty);
  a->load_hdb_from_files();
  a->unchanged_files().set_settle_ns(0);
  struct ScannerCfg : CAntiVirusCfg {
    boost::property_tree::ptree tree;
    const boost::property_tree::ptree& settings_tree() override { return tree; }
  };
  auto scanner = std::make_shared<ScannerCfg>();
  scanner->tree.put("active", "1");
  scanner->tree.put("extensions", "php");
  a->settings().anti_virus = scanner;
  auto pipehand = std::make_shared<FakePipehand>();
  const auto old_pipehand = reg.registry->get_pipehand();
  reg.registry->set_pipehand(pipehand);
  // What the judge does with a record: the scanner is asked, then the object checked.
  auto scanned = [&](const char* rel, std::uint32_t source) {
    SCOPED_TRACE(std::string(rel) + " from source " + std::to_string(source));
    const std::size_t before = pipehand->entries.size();
    auto r = with_source(record((root / rel).wstring(), false, ARP_OP_TPL_READ), source);
    a->check_anti_virus(r);
    verdict(a, r);
    return pipehand->entries.size() - before;
  };

  struct Case {
    const char* what;
    const char* file;
    std::uint32_t source;
    std::size_t want;
    std::function<void()> before;
  } cases[] = {
      {"first read", "a.php", ARP_SRC_SCAN_DIR_AO_OBJ, 1, [] {}},
      {"unchanged since read", "a.php", ARP_SRC_SCAN_DIR_AO_OBJ, 0, [] {}},
      {"unchanged, a lost-file pass", "a.php", ARP_SRC_SCAN_DIR_PATCH_LOST, 0, [] {}},
      {"an event, not a rescan", "a.php", ARP_SRC_KERNEL_DRIVER, 1, [] {}},
      {"changed since read", "a.php", ARP_SRC_SCAN_DIR_AO_OBJ, 1, [&] { write("a.php", "<?php evil();"); }},
      {"never read", "b.php", ARP_SRC_SCAN_DIR_AO_OBJ, 1, [] {}},
      {"not a script", "c.txt", ARP_SRC_SCAN_DIR_AO_OBJ, 0, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    EXPECT_EQ(scanned(c.file, c.source), c.want);
  }
  reg.registry->set_pipehand(old_pipehand);
}

// Before the web server is told to serve a file, host A looks at it: as it
// was when last hashed, it is served without reading it again; changed since
// (no event told of it: same size and times put back, or emptied, as a write
// through a mapping leaves it), it is hashed first, refused and put back
// within a second.
TEST_F(EngineCheckTest, AFileIsServedOnlyAsItWasLastVerified) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  a->unchanged_files().set_settle_ns(0);
  std::atomic<int> opens{0};
  a->settings().readable_check = [&](const std::wstring&) {
    ++opens;
    return true;
  };
  auto served = [&](const char* rel, int reads) {
    SCOPED_TRACE(rel);
    const int before = opens.load();
    const bool serve = a->check_before_serving(record((root / rel).wstring(), false, ARP_OP_TPL_READ));
    EXPECT_EQ(opens.load() - before, reads);
    return serve;
  };
  EXPECT_TRUE(served("a.txt", 1));
  EXPECT_TRUE(served("a.txt", 0)) << "an unchanged file was read again";
  EXPECT_TRUE(served("b.txt", 1));

  struct stat before {};
  ASSERT_EQ(::stat((root / "a.txt").c_str(), &before), 0);
  write("a.txt", "A");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
  EXPECT_FALSE(served("a.txt", 1)) << "a file changed unseen was served";
  ASSERT_EQ(::truncate((root / "b.txt").c_str(), 0), 0);
  EXPECT_FALSE(served("b.txt", 1)) << "an emptied file was served";
  const std::map<std::string, std::uint32_t> put_back{{s("a.txt"), FONCR_ILLEGAL_TAMPERED},
                                                      {s("b.txt"), FONCR_ILLEGAL_TAMPERED}};
  EXPECT_TRUE(eventually([&] { return task_kinds() == put_back; })) << "the changed files were not put back";
  // Made whole again: served.
  write("b.txt", "b");
  EXPECT_TRUE(served("b.txt", 1));
}

// The look a second after a refused serve is at the state the web server was
// refused. Put right and changed again meanwhile, the page is its new
// change's report's to put back (whose evidence names the writer): the look
// passes over it, and the web server's next question finds it anyway.
TEST_F(EngineCheckTest, TheLookAfterARefusedServeIsAtTheStateRefused) {
  site();
  build_signed_hdb();
  auto a = loaded_a();
  a->unchanged_files().set_settle_ns(0);
  ASSERT_EQ(::truncate((root / "b.txt").c_str(), 0), 0);
  EXPECT_FALSE(a->check_before_serving(record((root / "b.txt").wstring(), false, ARP_OP_TPL_READ)));
  write("b.txt", "b");
  write("b.txt", "changed again");
  ASSERT_TRUE(eventually([&] {
    return !infos("Changed again since the web server was refused it").empty() || !task_kinds().empty();
  })) << "the look a second later never came";
  EXPECT_TRUE(task_kinds().empty()) << "the look judged a state the web server was not refused";
}
