// Restore tasks on a real monitored tree with a real HDB and engine: the
// retry loop on a driven clock, the roads of a file's content (empty file,
// same-hash local copy, host B), attributes and links, and the actions by
// reason code.
#include "restore_tasks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/engine_fixture.h"
#include "fakes/restore_fixture.h"
#include "file_obj_info_impl.h"
#include "read_keeper.h"
#include "vorn/log_ids.h"
#include "wrrf_impl.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

class RestoreTasksTest : public RestoreFixture<> {
 protected:
  static void SetUpTestSuite() {
    RestoreFixture::SetUpTestSuite();
    // The evidence database of the tests that keep evidence.
    support_registry().registry->load_plugin("sql");
  }
  void SetUp() override {
    RestoreFixture::SetUp();
    drive_clock();
    swap_in(&CGlobalCls::get_net, &CGlobalCls::set_net, net);
    tunables()->wrrf = vorn::tunables::make_wrrf(reg.registry);
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    swap_in(&CGlobalCls::get_printvault, &CGlobalCls::set_printvault, vault);
    engine = policy("web1", root);
    engine->settings().b_addr = "192.0.2.7";
    engine->settings().b_port = 44300;
    vault->create_hash_db(hdb, engine);
    engine->set_hash_db(hdb);
    tasks = std::make_shared<CRestoreTasks>(reg.registry,
                                            [this](const std::shared_ptr<CMonitorPLC>&, std::uint32_t kind) {
                                              std::lock_guard<std::mutex> lock(count_mutex);
                                              return ++counted[kind];
                                            });
  }
  void TearDown() override {
    tasks->stop();
    RestoreFixture::TearDown();
  }

  // Runs the task on a thread of its own, moving the clock on whenever the
  // task sleeps; its answer, or -1 when it did not end.
  int run_driving_clock(const CTaskPtr& t) {
    std::atomic<int> result{-1};
    // One advance per wait: a wait still ending when it is looked at again
    // would be moved twice, and a check of the link skipped.
    int advanced_for = clock->waits_started();
    std::thread runner([&] { result = tasks->run_restore_task(t) ? 1 : 0; });
    eventually([&] {
      const int started = clock->waits_started();
      if (clock->waiters() == 1 && started > advanced_for) {
        advanced_for = started;
        clock->advance(milliseconds(100));
      }
      return result.load() >= 0;
    });
    if (result.load() < 0) {
      if (!net->opened().empty()) net->link(0)->ready = true;
      clock->advance(milliseconds(10000));
    }
    runner.join();
    return result.load();
  }

  // A record of the object as the engine would post it, with the HDB's hash.
  CARPPtr record(const std::string& rel, bool is_dir = false, const std::string& new_rel = "") {
    auto r = std::make_shared<FakeArp>();
    r->set_obj_path_dir(full(rel), is_dir);
    if (!new_rel.empty()) r->set_obj_path_new(full(new_rel));
    std::string hash;
    try {
      hdb->get_obj_hash(hash, full(rel));
    } catch (const std::exception&) {
    }
    r->correct_hash = hash;
    return r;
  }
  CTaskPtr task(std::uint32_t reason, const CARPPtr& r, const CFileObjInfoPtr& file_record = nullptr) {
    return tasks->make_task(engine, r, reason, nullptr, file_record);
  }
  // The link to host B, opened by a first, offline attempt and then up.
  std::shared_ptr<FakeNetLink> link_opened_offline() {
    write("lost.txt", "lost");
    insert_all({"lost.txt"});
    fs::remove(root / "lost.txt");
    EXPECT_EQ(run_driving_clock(task(FONCR_FILE_LOST, record("lost.txt"))), 0);
    if (net->opened().size() != 1) return nullptr;
    auto link = net->link(0);
    link->ready = true;
    return link;
  }
  void insert_all(std::initializer_list<const char*> rels) {
    for (auto rel : rels) insert(static_cast<CHashDBImpl&>(*hdb), rel);
  }
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::shared_ptr<CPrintvaultImpl> vault;
  std::shared_ptr<CMonitorPLCImpl> engine;
  CHashDBPtr hdb;
  std::shared_ptr<CRestoreTasks> tasks;
  std::mutex count_mutex;
  std::map<std::uint32_t, std::uint64_t> counted;
};

TEST_F(RestoreTasksTest, FailingTaskRetriesWithAFixedPauseUpToTheMaximum) {
  engine->settings().max_failed_retry = 3;
  engine->settings().failed_retry_interval = 5000;
  auto t = task(FONCR_UNSET, record("a.txt"));
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    tasks->run_task_with_retry(t);
    ended = true;
  });
  for (int pause = 1; pause <= 2; ++pause) {
    ASSERT_TRUE(eventually([&] { return clock->waits_started() == pause && clock->waiters() == 1; }))
        << pause;
    clock->advance(milliseconds(4999));
    // The pause has looked at the time and goes on.
    clock->await_settled();
    EXPECT_EQ(clock->waiters(), 1) << "the pause is 5000 ms";
    EXPECT_EQ(lines("Restart").size(), std::size_t(pause - 1)) << "the pause is 5000 ms";
    clock->advance(milliseconds(1));
  }
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  runner.join();
  auto all = reg.log->lines();
  std::vector<std::string> texts;
  for (auto& l : all)
    if (l.id == vorn::log_id::TASK_A) texts.push_back(l.text);
  const std::string bad = "[Unknown: ]12288[" + std::to_string(t->seq) + "][reason-12288]";
  const std::string rec = (root / "a.txt").string();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       bad + "Start" + rec,
                       "[Failed]" + bad + "[deedhand,aot-1,STDE] info=[deedhand,rk]bad logic-2." + rec,
                       bad + "[failed counter]=1[we can still retry]=2,we will retry after 5000(ms)" + rec,
                       bad + "Restart" + rec,
                       "[Failed]" + bad + "[deedhand,aot-1,STDE] info=[deedhand,rk]bad logic-2." + rec,
                       bad + "[failed counter]=2[we can still retry]=1,we will retry after 5000(ms)" + rec,
                       bad + "Restart" + rec,
                       "[Failed]" + bad + "[deedhand,aot-1,STDE] info=[deedhand,rk]bad logic-2." + rec,
                       "[Failed]" + bad + "Retry has reached the maximum but still fails! Abort!" + rec,
                   }));
}

TEST_F(RestoreTasksTest, MaximumZeroGivesUpAtOnceAndAGonePolicyCancels) {
  engine->settings().max_failed_retry = 0;
  auto t = task(FONCR_UNSET, record("a.txt"));
  tasks->run_task_with_retry(t);
  EXPECT_EQ(lines("Retry has reached the maximum but still fails! Abort!").size(), 1u);
  EXPECT_TRUE(lines("[failed counter]").empty());

  auto orphan = task(FONCR_FILE_LOST, record("a.txt"));
  engine.reset();
  tasks->run_task_with_retry(orphan);
  EXPECT_EQ(lines("[Task Canceled(Policy invalid now-1)]").size(), 1u);
}

TEST_F(RestoreTasksTest, TamperedFileComesBackFromASameHashCopyWithoutAskingHostB) {
  write("a.txt", "good content");
  write("copy/b.txt", "good content");
  insert_all({"a.txt", "copy", "copy/b.txt"});
  write("a.txt", "tampered");
  auto t = task(FONCR_ILLEGAL_TAMPERED, record("a.txt"));
  ASSERT_FALSE(t->record->get_correct_hash().empty());
  EXPECT_TRUE(tasks->run_restore_task(t));
  EXPECT_EQ(content(root / "a.txt"), "good content");
  EXPECT_EQ(lines("File restored(copy from local),same hash file=" + (root / "copy/b.txt").string()).size(),
            1u);
  EXPECT_TRUE(net->opened().empty());
  EXPECT_FALSE(hdb->restoring_mark(false, full("a.txt"), false));

  // A link put in the file's place is replaced; what it points to stays untouched.
  std::ofstream(tmp / "outside.txt") << "not ours";
  fs::remove(root / "a.txt");
  fs::create_symlink(tmp / "outside.txt", root / "a.txt");
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record("a.txt"))));
  EXPECT_FALSE(fs::is_symlink(root / "a.txt"));
  EXPECT_EQ(content(root / "a.txt"), "good content");
  EXPECT_EQ(content(tmp / "outside.txt"), "not ours");
}

// A file put back has its reads kept by the driver at once, large or small.
TEST_F(RestoreTasksTest, AFilePutBackHasItsReadsKept) {
  auto bridge = std::make_shared<FakeKernbridge>();
  auto link = std::make_shared<FakeDriverLink>();
  bridge->link = link;
  swap_in(&CGlobalCls::get_kernbridge, &CGlobalCls::set_kernbridge,
          std::static_pointer_cast<CKernbridge>(bridge));
  for (auto [rel, good] : {std::pair<std::string, std::string>{"large.txt", std::string(2u << 20, 'g')},
                           {"a.txt", "good content"}}) {
    write(rel, good);
    write("copy/" + rel, good);
    insert_all({rel.c_str(), "copy", ("copy/" + rel).c_str()});
    write(rel, "tampered");
    ASSERT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record(rel))));
    ASSERT_EQ(content(root / rel), good);
  }
  ASSERT_TRUE(eventually([&] { return link->restored_calls().size() == 2; }))
      << "the files put back were not told";
  auto told = link->restored_calls();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::wstring>{full("a.txt"), full("large.txt")}));
}

// A file found wrong has its kept reads dropped before it is put back; one
// that is gone has none to drop, and a wiped site must not cost a driver
// command a file for nothing.
TEST_F(RestoreTasksTest, OnlyAFileStillThereHasItsKeptReadsDroppedBeforeItIsPutBack) {
  auto bridge = std::make_shared<FakeKernbridge>();
  auto link = std::make_shared<FakeDriverLink>();
  bridge->link = link;
  swap_in(&CGlobalCls::get_kernbridge, &CGlobalCls::set_kernbridge,
          std::static_pointer_cast<CKernbridge>(bridge));
  for (const char* rel : {"gone.txt", "wrong.txt"}) {
    write(rel, "good content");
    write(std::string("copy/") + rel, "good content");
    insert_all({rel, "copy", (std::string("copy/") + rel).c_str()});
  }
  fs::remove(root / "gone.txt");
  write("wrong.txt", "tampered");
  ASSERT_TRUE(tasks->run_restore_task(task(FONCR_FILE_LOST, record("gone.txt"))));
  ASSERT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record("wrong.txt"))));
  EXPECT_EQ(content(root / "gone.txt"), "good content");
  EXPECT_EQ(content(root / "wrong.txt"), "good content");
  const auto dropped = link->dropped_calls();
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), full("wrong.txt")), 1)
      << "the wrong file was not dropped";
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), full("gone.txt")), 0)
      << "a file that was gone was dropped";
}

// Pages put back gather while a batch is on its way; stop drops what waits.
TEST(ReadKeeper, BatchesGatherWhileOneIsOnItsWay) {
  std::mutex mutex;
  std::vector<std::vector<std::wstring>> batches;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  CReadKeeper keeper([&](const std::vector<std::wstring>& paths) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(paths);
    }
    open.wait();
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.size();
  };
  keeper.add(L"/w/0");
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  for (int i = 1; i <= 100; ++i) keeper.add(L"/w/" + std::to_wstring(i));
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(batches[0], std::vector<std::wstring>{L"/w/0"});
  ASSERT_EQ(batches[1].size(), 100u) << "the pages added meanwhile did not go as one batch";
  EXPECT_EQ(batches[1].back(), L"/w/100");
}

// A retry after another task already put the good content back: the file is
// left as it is (nothing moved away, nothing asked of host B).
TEST_F(RestoreTasksTest, TamperedFileThatIsGoodAgainIsLeftAlone) {
  write("a.txt", "good content");
  insert_all({"a.txt"});
  const auto before = fs::last_write_time(root / "a.txt");
  auto t = task(FONCR_ILLEGAL_TAMPERED, record("a.txt"));
  ASSERT_FALSE(t->record->get_correct_hash().empty());
  // As the check that posted the task left it: marked as found wrong.
  hdb->found_wrong_mark(true, full("a.txt"), true);
  EXPECT_TRUE(tasks->run_restore_task(t));
  EXPECT_EQ(content(root / "a.txt"), "good content");
  EXPECT_EQ(fs::last_write_time(root / "a.txt"), before);
  EXPECT_FALSE(hdb->found_wrong_mark(false, full("a.txt"), false))
      << "a good file left marked is refused to readers";
  EXPECT_EQ(lines("OK!").size(), 1u);
  EXPECT_TRUE(net->opened().empty());
  EXPECT_EQ(counted[to_wire(CounterKind::moved_to_evidence)], 0u);

  // Still tampered: the usual road (here host B, offline), the tampered copy taken out first.
  engine->settings().actions_on_illegal_obj = 1;
  write("a.txt", "tampered");
  EXPECT_EQ(run_driving_clock(task(FONCR_ILLEGAL_TAMPERED, record("a.txt"))), 0);
  EXPECT_EQ(lines("[B Host NOT online]").size(), 1u);
  // Taken out of the site and not given back: said at critical level, with the page and the way back.
  ASSERT_FALSE(fs::exists(root / "a.txt"));
  const auto missing = reg.log->find("A page is missing from the site");
  ASSERT_FALSE(missing.empty()) << log_text();
  EXPECT_EQ(missing[0].level, vorn::log_level::CRITICAL);
  EXPECT_NE(missing[0].text.find("Path=" + (root / "a.txt").string()), std::string::npos) << missing[0].text;
  EXPECT_NE(missing[0].text.find("It comes back once host B answers"), std::string::npos) << missing[0].text;
}

TEST_F(RestoreTasksTest, EmptyFileRecordIsRestoredAsAnEmptyFile) {
  write("e.txt", "");
  insert_all({"e.txt"});
  write("e.txt", "junk");
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record("e.txt"))));
  EXPECT_TRUE(fs::exists(root / "e.txt"));
  EXPECT_EQ(fs::file_size(root / "e.txt"), 0u);
  EXPECT_EQ(lines("Empty file restored.").size(), 1u);
  EXPECT_TRUE(net->opened().empty());
}

// Another directory at the policy's path (here a tmpfs over it, on the
// test's own directory): nothing is written into it and the attempt fails,
// to be tried again; once the directory is back the task does its work.
TEST_F(RestoreTasksTest, NothingIsRestoredIntoADirectoryThatIsNotThePoliciesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a tmpfs over the policy's directory)";
  write("e.txt", "");
  insert_all({"e.txt"});
  write("e.txt", "junk");
  engine->dir_identity().note(root.string());
  ASSERT_EQ(::mount("none", root.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    bool done = false;
    void operator()() {
      if (!done) ::umount2(at.c_str(), MNT_DETACH);
      done = true;
    }
    ~Unmount() { (*this)(); }
  } unmount{root};
  const auto t = task(FONCR_ILLEGAL_TAMPERED, record("e.txt"));
  EXPECT_THROW(tasks->run_restore_task(t), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(root)) << "written into the directory that stood there";
  EXPECT_TRUE(engine->dir_displaced());
  unmount();
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record("e.txt"))));
  EXPECT_EQ(fs::file_size(root / "e.txt"), 0u);
}

TEST_F(RestoreTasksTest, AttributesAndLinkTargetsAreWrittenBack) {
  write("a.txt", "good");
  fs::permissions(root / "a.txt", fs::perms(0640));
  fs::last_write_time(root / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::create_directories(root / "target");
  fs::create_symlink("target", root / "link");
  auto saved = record_of("a.txt");
  insert_all({"a.txt", "target"});
  insert(static_cast<CHashDBImpl&>(*hdb), "link", true);
  engine->settings().ext_monitor_flags = 1 | 4 | 8;

  fs::permissions(root / "a.txt", fs::perms(0777));
  fs::last_write_time(root / "a.txt", fs::file_time_type::clock::now());
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_TAMPER_ATTRIBUTE, record("a.txt"), saved)));
  EXPECT_EQ(utility()->util_get_modify_time(full("a.txt")), saved->get_modify_time());
  EXPECT_EQ(fs::status(root / "a.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(lines("OK!").size(), 1u);

  // The same from the HDB alone, without a file record.
  fs::permissions(root / "a.txt", fs::perms(0600));
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_TAMPER_SECURITY, record("a.txt"))));
  EXPECT_EQ(fs::status(root / "a.txt").permissions() & fs::perms::all, fs::perms(0640));

  fs::remove(root / "link");
  fs::create_symlink("/etc", root / "link");
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_TAMPER_DIR_SYMLINK, record("link", true))));
  EXPECT_EQ(fs::read_symlink(root / "link"), fs::path("target"));
  EXPECT_EQ(lines("Symbol link object restored.").size(), 1u);
}

// A policy that keeps owner and group puts them back with the mode; one that
// does not leaves the owner as it finds it.
TEST_F(RestoreTasksTest, OwnerAndGroupAreWrittenBackWhenThePolicyKeepsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  write("a.txt", "good");
  const std::string path = (root / "a.txt").string();
  ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);
  auto saved = record_of("a.txt");
  saved->set_security_data(utility()->util_get_security_data(full("a.txt"), true));
  insert_all({"a.txt"});
  engine->settings().ext_monitor_flags = 8;
  auto owner = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::make_pair(st.st_uid, st.st_gid);
  };
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    engine->settings().keep_linux_unix_file_obj_owner_and_group = keep;
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(tasks->run_restore_task(task(FONCR_TAMPER_SECURITY, record("a.txt"), saved)));
    EXPECT_EQ(owner(), keep ? std::make_pair(uid_t{1234}, gid_t{2345}) : std::make_pair(uid_t{0}, gid_t{0}));
  }
}

// A page emptied in place (a read-only open with O_TRUNC) is put back as a
// new file, root's by default: it keeps the page's owner, group and mode,
// whether its good copy comes from a same-hash file or from host B.
TEST_F(RestoreTasksTest, APagePutBackKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  write("copy/same.html", "good page");
  write("local.html", "good page");
  write("remote.html", "only on host B");
  insert_all({"copy", "copy/same.html", "local.html", "remote.html"});
  auto link = link_opened_offline();
  ASSERT_TRUE(link);
  // Host B's file arrives as a new file, root's, renamed into place.
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    write("arrived.tmp", "only on host B");
    fs::rename(root / "arrived.tmp", root / "remote.html");
    engine->set_restore_result(full("remote.html"), true, 0);
  };
  for (const char* page : {"local.html", "remote.html"}) {
    SCOPED_TRACE(page);
    const std::string path = (root / page).string();
    ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ::close(::open(path.c_str(), O_RDONLY | O_TRUNC));
    EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record(page))));
    EXPECT_NE(content(root / page), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(RestoreTasksTest, LinkRecordedOnAnotherPlatformBecomesAnEmptyFile) {
  // A link record as a Windows host encodes it: the platform field says so.
  auto here = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
  here->set_relative_path(L"l");
  here->set_symlink_target(L"x");
  CBufPtr bytes;
  here->to_buffer(bytes);
  bytes->cbuf_data()[15] = 1;
  auto r = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
  r->init_from_buffer(bytes);
  ASSERT_TRUE(r->is_windows_record());
  ASSERT_TRUE(r->is_symlink());
  write("l", "x");
  insert_all({"l"});
  EXPECT_TRUE(tasks->restore_symlink(task(FONCR_ILLEGAL_TAMPERED, record("l"), r)));
  EXPECT_EQ(fs::file_size(root / "l"), 0u);
  auto found = reg.log->find("Symbol link object is from different OS!");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, 3u);
}

// The first restore towards a host B waits for the link it opened to come up.
TEST_F(RestoreTasksTest, FirstRestoreWaitsForTheLinkItOpened) {
  write("big.bin", "good");
  insert_all({"big.bin"});
  write("big.bin", "bad");
  const std::wstring path = full("big.bin");
  auto t = task(FONCR_ILLEGAL_TAMPERED, record("big.bin"));
  std::atomic<int> result{-1};
  std::thread runner([&] { result = tasks->run_restore_task(t) ? 1 : 0; });
  bool waiting = eventually([&] { return clock->waiters() == 1 && !net->opened().empty(); });
  if (waiting) {
    auto link = net->link(0);
    link->on_send_cmd = [&](std::uint32_t, const std::string&) {
      std::ofstream(root / "big.bin", std::ios::trunc) << "good";
      engine->set_restore_result(path, true, 0);
    };
    link->ready = true;
  }
  clock->advance(milliseconds(100));
  const bool ended = eventually([&] { return result.load() >= 0; });
  if (!ended) clock->advance(milliseconds(10000));
  runner.join();
  ASSERT_TRUE(waiting) << "the restore did not wait for the new link";
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(content(root / "big.bin"), "good");
  EXPECT_TRUE(lines("[B Host NOT online]").empty());
  EXPECT_EQ(lines("File restored successfully.").size(), 1u);
  engine->cancel_restore_wait(path);
}

TEST_F(RestoreTasksTest, HostBRoadRequestsWaitsAndTakesTheAnswer) {
  write("big.bin", "good");
  insert_all({"big.bin"});
  write("big.bin", "bad");
  const std::wstring path = full("big.bin");

  // Offline: the link just opened gets 50 checks 100 ms apart to come up;
  // it does not, so nothing is sent and the attempt fails and may be retried.
  auto t = task(FONCR_ILLEGAL_TAMPERED, record("big.bin"));
  const int sleeps_before = clock->waits_started();
  EXPECT_EQ(run_driving_clock(t), 0);
  EXPECT_EQ(clock->waits_started() - sleeps_before, 50);
  EXPECT_EQ(lines("[B Host NOT online].Remote=192.0.2.7:44300").size(), 1u);
  EXPECT_EQ(t->cancel.load(), 0);
  ASSERT_EQ(net->opened(), std::vector<std::string>{"192.0.2.7:44300"});
  auto link = net->link(0);
  EXPECT_EQ(link->starts.load(), 1);

  // Host B sends the file and the transfer's end reports it.
  link->ready = true;
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    std::ofstream(root / "big.bin", std::ios::trunc) << "good";
    engine->set_restore_result(path, true, 0);
  };
  EXPECT_TRUE(tasks->run_restore_task(t));
  EXPECT_EQ(content(root / "big.bin"), "good");
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, UADC_REQ_RESTORE_FILE);
  EXPECT_EQ(sent[0].policy, "web1");
  std::string wanted;
  EXPECT_EQ(tunables()->wrrf->get_obj_path(
                wanted, utility()->util_copy_buf(reinterpret_cast<const std::uint8_t*>(sent[0].body.data()),
                                                 sent[0].body.size())),
            "big.bin");
  EXPECT_EQ(lines("Request restore file sent,wait...").size(), 1u);
  EXPECT_EQ(lines("File restored successfully.").size(), 1u);
  std::uint8_t already = 9;
  engine->is_obj_restoring(path, &already);
  EXPECT_EQ(already, 0) << "the task takes its waiter out again";
  engine->cancel_restore_wait(path);

  // Lost again. Host B answers with an error: the task is aborted, not retried.
  fs::remove(root / "big.bin");
  link->on_send_cmd = [&](std::uint32_t, const std::string&) { engine->set_restore_result(path, false, 1); };
  auto t2 = task(FONCR_FILE_LOST, record("big.bin"));
  EXPECT_FALSE(tasks->run_restore_task(t2));
  EXPECT_EQ(t2->cancel.load(), 1);
  EXPECT_EQ(lines("Task Abort!File restored failed! [Failed Before]= 0 time(s)").size(), 1u);

  // A second task for an object already being restored gives up.
  engine->is_obj_restoring(path, &already);
  auto t3 = task(FONCR_FILE_LOST, record("big.bin"));
  EXPECT_FALSE(tasks->run_restore_task(t3));
  EXPECT_EQ(t3->cancel.load(), 1);
  EXPECT_EQ(lines("Some other thread is restoring this file.Current task aborted!").size(), 1u);
  engine->cancel_restore_wait(path);

  // A send the link refuses.
  link->fail_sends = true;
  EXPECT_FALSE(tasks->run_restore_task(task(FONCR_FILE_LOST, record("big.bin"))));
  EXPECT_EQ(lines("Request restore file failed! Remote=192.0.2.7:44300").size(), 1u);
}

// A lost file a scan finds comes without a hash: host B is asked for the
// content the HDB records, and never with an empty hash (host B refuses it).
TEST_F(RestoreTasksTest, HostBIsAskedForTheHashTheHdbRecordsNeverAnEmptyOne) {
  write("big.bin", "good");
  insert_all({"big.bin"});
  const std::string recorded = record("big.bin")->get_correct_hash();
  ASSERT_FALSE(recorded.empty());
  fs::remove(root / "big.bin");
  const std::wstring path = full("big.bin");
  auto without_hash = [&] {
    auto r = record("big.bin");
    std::static_pointer_cast<FakeArp>(r)->correct_hash.clear();
    return r;
  };
  // The offline attempt opens the link.
  EXPECT_EQ(run_driving_clock(task(FONCR_FILE_LOST, without_hash())), 0);
  ASSERT_EQ(net->opened().size(), 1u) << log_text();
  auto link = net->link(0);
  link->ready = true;
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    std::ofstream(root / "big.bin", std::ios::trunc) << "good";
    engine->set_restore_result(path, true, 0);
  };
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_FILE_LOST, without_hash())));
  EXPECT_EQ(content(root / "big.bin"), "good");
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  std::string wanted;
  EXPECT_EQ(tunables()->wrrf->get_wanted_hash(
                wanted, utility()->util_copy_buf(reinterpret_cast<const std::uint8_t*>(sent[0].body.data()),
                                                 sent[0].body.size())),
            recorded);
  engine->cancel_restore_wait(path);

  // A file record that names no content either: nothing is asked, and a
  // retry would ask nothing better.
  fs::remove(root / "big.bin");
  auto file_record = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
  file_record->set_relative_path(L"big.bin");
  file_record->set_is_dir(false);
  file_record->set_size(4);
  auto t = task(FONCR_FILE_LOST, without_hash(), file_record);
  EXPECT_FALSE(tasks->run_restore_task(t));
  EXPECT_EQ(t->cancel.load(), 1);
  EXPECT_EQ(lines("Correct hash unknown, restore from B host aborted!").size(), 1u);
  EXPECT_EQ(link->sent().size(), 1u);
}

TEST_F(RestoreTasksTest, NotEnoughRoomForTheLocalCopyFailsTheAttemptWithoutAskingHostB) {
  write("a.txt", "good content");
  write("b.txt", "good content");
  insert_all({"a.txt", "b.txt"});
  fs::remove(root / "a.txt");
  std::error_code ec;
  auto space = fs::space(root, ec);
  ASSERT_FALSE(ec);
  // A recorded size beyond the volume's free space.
  auto r = record_of("b.txt");
  r->set_size(space.available + (1ull << 30));
  auto t = task(FONCR_FILE_LOST, record("a.txt"), r);
  EXPECT_FALSE(tasks->run_restore_task(t));
  EXPECT_EQ(lines("[Try copy from local failed] No enough space! Free space=").size(), 1u);
  EXPECT_TRUE(net->opened().empty());
}

TEST_F(RestoreTasksTest, ActionsByReasonCode) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint32_t reason;
    const char* rel;
    const char* new_rel;
    bool expected;
    std::function<void()> check;
  };
  write("keep.txt", "k");
  insert_all({"keep.txt"});
  const Case cases[] = {
      {"sync remove file", [&] { write("gone.txt", "x"); }, FONCR_SYNC_REMOVE_FILE, "gone.txt", "", true,
       [&] {
         EXPECT_FALSE(fs::exists(root / "gone.txt"));
         EXPECT_EQ(counted[12], 1u);
       }},
      {"sync remove dir", [&] { write("gd/x", "x"); }, FONCR_SYNC_REMOVE_DIR, "gd", "", true,
       [&] { EXPECT_FALSE(fs::exists(root / "gd")); }},
      // A removal that cannot happen fails the attempt instead of reporting OK.
      {"sync remove fails", [&] { write("plain", "x"); }, FONCR_SYNC_REMOVE_FILE, "plain/x", "", true, [] {}},
      {"sync create dir over a file", [&] { write("nd", "file"); }, FONCR_SYNC_CREATE_DIR, "nd", "", true,
       [&] { EXPECT_TRUE(fs::is_directory(root / "nd")); }},
      {"sync create dir fails", [&] { write("blocker", "file"); }, FONCR_SYNC_CREATE_DIR, "blocker/sub", "",
       false, [&] { EXPECT_FALSE(fs::exists(root / "blocker/sub")); }},
      {"dir lost", [] {}, FONCR_DIR_LOST, "lost/dir", "", true,
       [&] { EXPECT_TRUE(fs::is_directory(root / "lost/dir")); }},
      {"file rename moved back", [&] { write("renamed.txt", "r"); }, FONCR_FILE_ILLEGAL_RENAME, "orig.txt",
       "renamed.txt", true,
       [&] {
         EXPECT_EQ(content(root / "orig.txt"), "r");
         EXPECT_FALSE(fs::exists(root / "renamed.txt"));
       }},
      {"sync rename", [&] { write("old.txt", "o"); }, FONCR_SYNC_FILE_RENAME, "old.txt", "moved/new.txt",
       true, [&] { EXPECT_EQ(content(root / "moved/new.txt"), "o"); }},
      {"illegal add without the action", [&] { write("added.php", "X"); }, FONCR_ILLEGAL_ADD_FILE,
       "added.php", "", true, [&] { EXPECT_TRUE(fs::exists(root / "added.php")); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto t = task(c.reason, record(c.rel, false, c.new_rel));
    if (std::string(c.name) == "sync remove fails") {
      // remove_all of a path below a file reports ENOTDIR.
      EXPECT_FALSE(tasks->run_restore_task(t));
      EXPECT_EQ(lines("Remove object failed!").size(), 1u);
      continue;
    }
    EXPECT_EQ(tasks->run_restore_task(t), c.expected);
    c.check();
  }
  auto removed = lines("[Update][");
  bool found = false;
  for (auto& l : removed) found |= l.find("[reason-8196]OK!") != std::string::npos;
  EXPECT_TRUE(found);

  // An object the HDB no longer knows is not restored again.
  auto lost = task(FONCR_FILE_LOST, record("never.txt"));
  EXPECT_FALSE(tasks->run_restore_task(lost));
  EXPECT_EQ(lost->cancel.load(), 1);
  EXPECT_EQ(lines("File NOT in HDB now,restore abort!").size(), 1u);
  EXPECT_THROW(tasks->run_restore_task(task(FONCR_NO_PROBLEM, record("keep.txt"))), std::runtime_error);
  EXPECT_THROW(tasks->run_restore_task(task(0x1234, record("keep.txt"))), std::runtime_error);
}

// Tasks on the pool give their thread back while host B answers: one thread
// has every request out before any answer comes, each answer ends its task
// (its attributes and the count of the run), a failed answer is tried again
// after the pause, and a file back already is not asked for again. The
// answers threads outlast a restore and end only after an idle stretch.
TEST_F(RestoreTasksTest, PooledTasksOnOneThreadAskForEveryLostFileBeforeAnyAnswer) {
  CPoolCfgPtr one;
  reg.registry->get_cfg()->cfg_get_default_pool_cfg()->pool_cfg_clone(one);
  one->pool_cfg_set_max_threads(1);
  tunables()->pool = one;
  tasks->start();
  constexpr int kFiles = 12;
  std::vector<std::string> rels;
  for (int i = 0; i < kFiles; ++i) {
    rels.push_back("lost" + std::to_string(i) + ".txt");
    write(rels.back(), "good " + std::to_string(i));
    insert(static_cast<CHashDBImpl&>(*hdb), rels.back().c_str());
  }
  // The link to host B is opened by a first, offline attempt.
  fs::remove(root / rels[0]);
  EXPECT_EQ(run_driving_clock(task(FONCR_FILE_LOST, record(rels[0]))), 0);
  ASSERT_EQ(net->opened().size(), 1u);
  auto link = net->link(0);
  link->ready = true;
  for (auto& rel : rels) fs::remove(root / rel);

  auto progress = std::make_shared<fix_progress>();
  progress->expected = std::make_shared<std::atomic<std::uint64_t>>(kFiles);
  progress->finished = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (auto& rel : rels) tasks->post_task(engine, record(rel), FONCR_FILE_LOST, progress, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == kFiles; }))
      << link->sent().size() << " of " << kFiles << " requests out on one thread\n"
      << log_text();
  EXPECT_EQ(progress->finished->load(), 0u);
  EXPECT_EQ(tasks->answer_threads(), CHostBRoad::kAnswerThreads)
      << "waits handed off: the answers are awaited";

  // A failed answer: the task asks again after its pause.
  engine->set_restore_result(full(rels[0]), false, 0);
  ASSERT_TRUE(eventually([&] {
    if (clock->waiters() > 0) clock->advance(milliseconds(1000));
    return link->sent().size() == kFiles + 1;
  })) << log_text();
  EXPECT_EQ(lines("File restored failed! [Failed Before]= 0 time(s)").size(), 1u);

  for (int i = kFiles - 1; i >= 0; --i) {
    write(rels[static_cast<std::size_t>(i)], "good " + std::to_string(i));
    engine->set_restore_result(full(rels[static_cast<std::size_t>(i)]), true, 0);
  }
  ASSERT_TRUE(eventually([&] { return progress->finished->load() == kFiles; })) << log_text();
  EXPECT_EQ(lines("File restored successfully.").size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(lines("[Update or add file obj] All done. [policy name]=web1").size(), 1u);
  // Every wait answered: the answers threads are kept for the next restores.
  EXPECT_EQ(tasks->answer_threads(), CHostBRoad::kAnswerThreads);
  std::uint8_t already = 9;
  engine->is_obj_restoring(full(rels[1]), &already);
  EXPECT_EQ(already, 0) << "the answer takes the waiter out again";
  engine->cancel_restore_wait(full(rels[1]));

  // Lost once more by the task of its directory, but back already: no request.
  tasks->post_task(engine, record(rels[2]), FONCR_FILE_LOST, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return lines("File already restored.").size() == 1; })) << log_text();
  EXPECT_EQ(link->sent().size(), kFiles + 1u);

  // One file lost alone: one answer, and still every answers thread ends.
  fs::remove(root / rels[3]);
  tasks->post_task(engine, record(rels[3]), FONCR_FILE_LOST, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == kFiles + 2u; })) << log_text();
  write(rels[3], "good 3");
  engine->set_restore_result(full(rels[3]), true, 0);
  ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() == kFiles + 1u; }))
      << log_text();
  EXPECT_EQ(tasks->answer_threads(), CHostBRoad::kAnswerThreads)
      << "a restore after the first starts no answers thread and ends none";

  // No wait out for the idle end: every answers thread ends.
  tasks->set_answers_idle_end(milliseconds(50));
  EXPECT_TRUE(eventually([&] { return tasks->answer_threads() == 0; }))
      << tasks->answer_threads() << " answers threads still running when idle";
  // The next restore starts one again, which takes its answer.
  fs::remove(root / rels[4]);
  tasks->post_task(engine, record(rels[4]), FONCR_FILE_LOST, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == kFiles + 3u; })) << log_text();
  EXPECT_EQ(tasks->answer_threads(), 1u);
  write(rels[4], "good 4");
  engine->set_restore_result(full(rels[4]), true, 0);
  ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() == kFiles + 2u; }))
      << log_text();
}

// Every slot taken, a task waits for one: a slot given back by an answer or
// by a failed send lets exactly that many waiting tasks go on, each answer
// reaches the handler, and a stop lets the tasks still waiting go.
TEST_F(RestoreTasksTest, HostBRoadSlotsGivenBackLetWaitingTasksGoOn) {
  std::atomic<int> answered{0};
  CHostBRoad road(reg.registry, utility(), [&](const CTaskPtr&, bool ok, std::uint8_t) {
    if (ok) ++answered;
  });
  road.open_waits();
  for (std::size_t i = 0; i < CHostBRoad::kMostAwaited; ++i) ASSERT_TRUE(road.await_slot());
  std::atomic<int> slots{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] { road.await_slot() ? ++slots : ++refused; });

  road.take_answer(std::make_shared<CTask>(), true, 0);
  EXPECT_TRUE(eventually([&] { return slots.load() == 1 && answered.load() == 1; }, milliseconds(20000)))
      << slots.load() << " tasks got a slot, " << answered.load() << " answers handled";
  road.free_slot();
  EXPECT_TRUE(eventually([&] { return slots.load() == 2; }, milliseconds(20000))) << slots.load() << " tasks got a slot";
  EXPECT_EQ(refused.load(), 0);

  road.refuse_waits();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(slots.load(), 2);
  EXPECT_EQ(refused.load(), 1);
  road.end_answers();
}

// Answers that come while an answers thread is awake are taken by it, no
// other woken for them; one more waiting than there are awake threads wakes
// another, so a handler held up never holds a backlog.
TEST_F(RestoreTasksTest, HostBRoadWakesAnAnswersThreadOnlyForMoreAnswersThanAwakeOnes) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false, third_queued = false;
  std::map<std::uint8_t, std::thread::id> taken;
  CHostBRoad road(reg.registry, utility(), [&](const CTaskPtr&, bool, std::uint8_t abort) {
    std::unique_lock<std::mutex> lock(mutex);
    taken[abort] = std::this_thread::get_id();
    // The first answer holds its thread until released; the second, until the third is queued.
    if (abort == 1) released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    if (abort == 2) released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return third_queued; });
  });
  road.open_waits();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(road.await_slot());
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return taken.size();
  };
  // Every thread asleep, then one awake and held in the handler.
  ASSERT_TRUE(eventually([&] { return road.answer_threads_asleep() == 4; }));
  road.take_answer(std::make_shared<CTask>(), true, 1);
  ASSERT_TRUE(eventually([&] { return count() == 1; })) << "the first answer is taken";
  road.take_answer(std::make_shared<CTask>(), true, 2);
  road.take_answer(std::make_shared<CTask>(), true, 3);
  {
    std::lock_guard<std::mutex> lock(mutex);
    third_queued = true;
  }
  released_cv.notify_all();
  // Two waiting for one awake thread: another wakes and takes them while the first is held.
  ASSERT_TRUE(eventually([&] { return count() == 3; })) << "a backlog wakes another thread";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  road.end_answers();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(taken[2], taken[1]) << "the backlog's answer went to another thread";
  // The woken thread took the second answer and, awake, the third: no third thread.
  EXPECT_EQ(taken[3], taken[2]) << "an awake thread takes what is queued before it sleeps";
}

// The first restores after a start find the link to host B still making its
// first connection: each waits for it as the one that opened it does, and
// none says host B is offline or a page missing while the link comes up.
TEST_F(RestoreTasksTest, RestoresThatFindTheNewLinkConnectingWaitForIt) {
  engine->settings().actions_on_illegal_obj = 1;
  // Two threads, one for each page's restore.
  reg.registry->get_cfg()->cfg_get_default_pool_cfg()->pool_cfg_clone(tunables()->pool);
  tunables()->pool->pool_cfg_set_max_threads(2);
  tasks->start();
  tunables()->pool.reset();
  write("a.html", "good a");
  write("b.html", "good b");
  insert_all({"a.html", "b.html"});
  write("a.html", "tampered a");
  write("b.html", "tampered b");
  tasks->post_task(engine, record("a.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  tasks->post_task(engine, record("b.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 2 || !lines("[B Host NOT online]").empty(); }))
      << log_text();
  ASSERT_EQ(net->opened().size(), 1u);
  auto link = net->link(0);
  ASSERT_TRUE(lines("[B Host NOT online]").empty()) << log_text();
  link->ready = true;
  clock->advance(milliseconds(100));
  ASSERT_TRUE(eventually([&] { return link->sent().size() == 2; })) << log_text();
  write("a.html", "good a");
  write("b.html", "good b");
  engine->set_restore_result(full("a.html"), true, 0);
  engine->set_restore_result(full("b.html"), true, 0);
  ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() == 2; })) << log_text();
  EXPECT_TRUE(reg.log->find("A page is missing from the site").empty()) << log_text();
}

// Host B does not answer (its link is down) while 200 pages are tampered,
// each tried twice: one line of each kind says so for the lapse, not one per
// page and attempt, and when host B answers again one line of each kind
// counts the pages and the lines left out. Bound: two critical lines a lapse.
TEST_F(RestoreTasksTest, AHostBLapseIsToldOnceWithThePagesCounted) {
  engine->settings().actions_on_illegal_obj = 1;
  std::vector<std::string> pages;
  for (int i = 0; i < 200; ++i) {
    pages.push_back("p" + std::to_string(i) + ".html");
    write(pages.back(), "good " + std::to_string(i));
    insert(static_cast<CHashDBImpl&>(*hdb), pages.back().c_str());
  }
  const auto critical = [&] {
    std::size_t n = 0;
    for (const auto& l : reg.log->lines()) n += l.level == vorn::log_level::CRITICAL;
    return n;
  };
  for (int attempt = 0; attempt < 2; ++attempt)
    for (const auto& page : pages) {
      write(page, "tampered");
      ASSERT_EQ(run_driving_clock(task(FONCR_ILLEGAL_TAMPERED, record(page))), 0) << page;
    }
  EXPECT_EQ(lines("[B Host NOT online]").size(), 1u);
  EXPECT_EQ(lines("A page is missing from the site").size(), 1u);
  EXPECT_EQ(critical(), 2u) << log_text();

  // Host B answers again.
  ASSERT_EQ(net->opened().size(), 1u);
  auto link = net->link(0);
  link->ready = true;
  write("p0.html", "tampered");
  std::thread runner(
      [&] { EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record("p0.html")))); });
  ASSERT_TRUE(eventually([&] { return link->sent().size() == 1; })) << log_text();
  write("p0.html", "good 0");
  engine->set_restore_result(full("p0.html"), true, 0);
  runner.join();
  EXPECT_EQ(lines("[Restore]Host B is online again. Remote=192.0.2.7:44300, 200 page(s) found it offline "
                  "meanwhile [lines left out since the last one]=399")
                .size(),
            1u)
      << log_text();
  EXPECT_EQ(lines("[Restore]Host B gives pages back again. Remote=192.0.2.7:44300, 200 page(s) were missing "
                  "from the site meanwhile")
                .size(),
            1u)
      << log_text();
  EXPECT_EQ(critical(), 2u);
}

// A request that timed out keeps its hash for host B's late answer, only
// while the HDB still names that content: an answer to an older request
// does not undo a change host B made meanwhile.
TEST_F(RestoreTasksTest, ALateAnswerIsTakenOnlyForTheContentTheHdbStillNames) {
  write("late.html", "good");
  insert(static_cast<CHashDBImpl&>(*hdb), "late.html");
  const std::wstring path = full("late.html");
  std::string good;
  hdb->get_obj_hash(good, path);
  std::uint8_t busy = 0;
  engine->is_obj_restoring(path, &busy);
  engine->add_restoring_obj(path, 4);
  engine->note_restore_wanted_hash(path, good);
  clock->advance(milliseconds(20001));
  engine->clean_timed_out_restores();
  engine->cancel_restore_wait(path);
  std::string hash;
  ASSERT_TRUE(engine->get_restore_wanted_hash(path, hash)) << log_text();
  EXPECT_EQ(hash, good);
  write("late.html", "changed on host B");
  insert(static_cast<CHashDBImpl&>(*hdb), "late.html");
  std::string now;
  ASSERT_NE(hdb->get_obj_hash(now, path), good);
  EXPECT_FALSE(engine->get_restore_wanted_hash(path, hash));
}

// Host B's link is down while 30 pages are tampered and each task's retries
// run out: that is said once for the lapse, and when the link comes back up
// every one of those pages is asked for again at once, not left to the next
// rescan.
TEST_F(RestoreTasksTest, PagesWhoseRetriesRanOutWhileHostBWasAwayAreAskedAgainWhenItIsBack) {
  engine->settings().actions_on_illegal_obj = 1;
  engine->settings().max_failed_retry = 1;
  tasks->start();
  constexpr int kPages = 30;
  auto page = [](int i) { return "p" + std::to_string(i) + ".html"; };
  for (int i = 0; i < kPages; ++i) {
    write(page(i), "good " + std::to_string(i));
    insert(static_cast<CHashDBImpl&>(*hdb), page(i).c_str());
  }
  for (int i = 0; i < kPages; ++i) {
    write(page(i), "tampered");
    auto t = task(FONCR_ILLEGAL_TAMPERED, record(page(i)));
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      tasks->run_task_with_retry(t);
      ended = true;
    });
    ASSERT_TRUE(eventually([&] {
      if (clock->waiters() == 1) clock->advance(milliseconds(100));
      return ended.load();
    })) << page(i);
    runner.join();
  }
  EXPECT_EQ(lines("Retry has reached the maximum but still fails! Abort!").size(), 1u) << log_text();
  ASSERT_EQ(net->opened().size(), 1u);
  auto link = net->link(0);
  EXPECT_TRUE(link->sent().empty());

  link->ready = true;
  ASSERT_TRUE(link->fire_callback());
  ASSERT_TRUE(eventually([&] { return link->sent().size() == std::size_t(kPages); }))
      << link->sent().size() << " pages asked again\n"
      << log_text();
  EXPECT_EQ(lines("[Restore]Host B answers again. Remote=192.0.2.7:44300, 30 page(s) ran out of retries "
                  "meanwhile, asked again now [lines left out since the last one]=29")
                .size(),
            1u)
      << log_text();
  for (int i = 0; i < kPages; ++i) {
    write(page(i), "good " + std::to_string(i));
    engine->set_restore_result(full(page(i)), true, 0);
  }
  EXPECT_TRUE(eventually([&] { return lines("File restored successfully.").size() == std::size_t(kPages); }))
      << log_text();
}

// A tampered page is taken out and asked of host B on the pool. While the
// answer is awaited, and a second report of the page gives way to that
// restore, the page is on its way back, not lost; an answer without the page
// says it is missing.
TEST_F(RestoreTasksTest, APageOnItsWayBackIsNotReportedMissing) {
  engine->settings().actions_on_illegal_obj = 1;
  tasks->start();
  write("page.html", "good");
  insert_all({"page.html"});
  auto link = link_opened_offline();
  ASSERT_TRUE(link);
  const auto missing = [&] { return reg.log->find("A page is missing from the site").size(); };

  write("page.html", "tampered");
  tasks->post_task(engine, record("page.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == 1; })) << log_text();
  EXPECT_FALSE(fs::exists(root / "page.html")) << "the tampered page is taken out first";
  tasks->post_task(engine, record("page.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return !lines("Some other thread is restoring this file.").empty(); }))
      << log_text();
  write("page.html", "good");
  engine->set_restore_result(full("page.html"), true, 0);
  ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() == 1; })) << log_text();
  EXPECT_EQ(missing(), 0u) << log_text();

  // Host B answers without the page: now it is missing, and said so once.
  write("page.html", "tampered again");
  tasks->post_task(engine, record("page.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == 2; })) << log_text();
  EXPECT_EQ(missing(), 0u) << log_text();
  engine->set_restore_result(full("page.html"), false, 1);
  ASSERT_TRUE(eventually([&] { return missing() == 1; })) << log_text();
  EXPECT_EQ(reg.log->find("A page is missing from the site").at(0).level, vorn::log_level::CRITICAL);

  // Telling it left no restore behind: the next one asks host B again.
  write("page.html", "tampered once more");
  tasks->post_task(engine, record("page.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return link->sent().size() == 3; })) << log_text();
  engine->set_restore_result(full("page.html"), true, 0);
}

// A tamper reported twice, the second report while the first one's restore
// awaits host B: the second gives way, and the evidence holds one copy of
// the page and one row.
TEST_F(RestoreTasksTest, ATamperReportedTwiceIsKeptInEvidenceOnce) {
  engine->settings().actions_on_illegal_obj = 1;
  engine->evidence().set_dir((tmp / "evidence").wstring());
  engine->init_evidence_db();
  tasks->start();
  write("page.html", "good");
  insert_all({"page.html"});
  auto link = link_opened_offline();
  ASSERT_TRUE(link);

  write("page.html", "tampered");
  for (int report = 0; report < 2; ++report)
    tasks->post_task(engine, record("page.html"), FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
  // The evidence's row and line follow the request to host B.
  ASSERT_TRUE(eventually([&] {
    return link->sent().size() == 1 && !lines("Some other thread is restoring this file.").empty() &&
           !lines("[Restore]Illegal file obj moved to evidence dir.").empty();
  })) << log_text();
  std::vector<fs::path> copies;
  for (const auto& e : fs::recursive_directory_iterator(tmp / "evidence" / "web1"))
    if (e.is_regular_file()) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u) << log_text();
  EXPECT_EQ(content(copies[0]), "tampered");
  EXPECT_EQ(evidence_rows(tmp / "evidence" / "web1.db"),
            "0|" + (root / "page.html").string() + "|" + copies[0].string() + "\n");
  EXPECT_EQ(lines("[Restore]Illegal file obj moved to evidence dir.").size(), 1u);
  EXPECT_EQ(counted[to_wire(CounterKind::moved_to_evidence)], 1u);
  write("page.html", "good");
  engine->set_restore_result(full("page.html"), true, 0);
  ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() == 1; })) << log_text();
}

// Sees each line as it is written.
class SeeingLog : public FakeLog {
 public:
  std::function<void(const std::string&)> seen;
  void log_at(std::uint32_t level, std::uint32_t id, const std::string& t) override {
    if (seen) seen(t);
    FakeLog::log_at(level, id, t);
  }
};

// The put-back of a tampered page waits for none of its evidence: the row and
// the line come once the good copy is in place (from a same-hash file, or an
// empty page written afresh) or asked of host B, and nothing of them is
// lost: the evidence, linked to the tampered file, keeps its content
// whichever way the good copy comes.
TEST_F(RestoreTasksTest, ATamperedPageIsPutBackBeforeItsEvidenceIsRecorded) {
  engine->settings().actions_on_illegal_obj = 1;
  engine->evidence().set_dir((tmp / "evidence").wstring());
  engine->init_evidence_db();
  write("copy/same.html", "good local");
  write("local.html", "good local");
  write("remote.html", "good remote");
  write("empty.html", "");
  insert_all({"copy", "copy/same.html", "local.html", "remote.html", "empty.html"});
  auto link = link_opened_offline();
  ASSERT_TRUE(link);
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    write("arrived.tmp", "good remote");
    fs::rename(root / "arrived.tmp", root / "remote.html");
    engine->set_restore_result(full("remote.html"), true, 0);
  };
  auto log = std::make_shared<SeeingLog>();
  swap_in(&CGlobalCls::get_log, &CGlobalCls::set_log, std::shared_ptr<CLog>(log));
  std::string rows;
  for (const char* page : {"local.html", "empty.html", "remote.html"}) {
    SCOPED_TRACE(page);
    const std::size_t sent_before = link->sent().size();
    std::optional<std::string> page_at_line;
    std::size_t sent_at_line = 0;
    log->seen = [&](const std::string& text) {
      if (text.find("[Restore]Illegal file obj moved to evidence dir.") == std::string::npos) return;
      page_at_line = content(root / page);
      sent_at_line = link->sent().size();
    };
    write(page, "defaced");
    EXPECT_TRUE(tasks->run_restore_task(task(FONCR_ILLEGAL_TAMPERED, record(page))));
    log->seen = nullptr;
    ASSERT_TRUE(page_at_line) << "no evidence line";
    if (std::string(page) == "local.html")
      EXPECT_EQ(*page_at_line, "good local") << "the line came before the put-back";
    else if (std::string(page) == "empty.html")
      EXPECT_EQ(*page_at_line, "") << "the line came before the put-back";
    else
      EXPECT_EQ(sent_at_line, sent_before + 1) << "the line came before host B was asked";
    const fs::path kept = tmp / "evidence" / "web1" / page;
    EXPECT_EQ(content(kept), "defaced");
    EXPECT_EQ(log->find("[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" +
                        (root / page).string() + ",dst_path=" + kept.string())
                  .size(),
              1u);
    rows += "0|" + (root / page).string() + "|" + kept.string() + "\n";
  }
  EXPECT_EQ(evidence_rows(tmp / "evidence" / "web1.db"), rows);
  EXPECT_EQ(counted[to_wire(CounterKind::moved_to_evidence)], 3u);
}

// While host B sends no file, a page's retries meet the restore of it that
// is under way: giving way is said once for the lapse, and when host B
// sends again one line counts the pages and the lines left out. Out of a
// lapse each is said.
TEST_F(RestoreTasksTest, TasksGivingWayWhileHostBSendsNothingAreToldOnce) {
  std::vector<std::string> pages;
  for (int i = 0; i < 10; ++i) {
    pages.push_back("p" + std::to_string(i) + ".html");
    write(pages.back(), "good " + std::to_string(i));
    insert(static_cast<CHashDBImpl&>(*hdb), pages.back().c_str());
    fs::remove(root / pages.back());
  }
  write("q.html", "good q");
  insert_all({"q.html"});
  fs::remove(root / "q.html");
  // The link to host B is opened by a first, offline attempt; then host B
  // answers a request without the file.
  EXPECT_EQ(run_driving_clock(task(FONCR_FILE_LOST, record(pages[0]))), 0);
  ASSERT_EQ(net->opened().size(), 1u);
  auto link = net->link(0);
  link->ready = true;
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    engine->set_restore_result(full(pages[0]), false, 0);
  };
  EXPECT_FALSE(tasks->run_restore_task(task(FONCR_FILE_LOST, record(pages[0]))));
  ASSERT_EQ(lines("File restored failed!").size(), 1u) << log_text();

  const std::string gave_way = "Some other thread is restoring this file.Current task aborted!";
  auto meet_restore = [&](const std::string& page) {
    std::uint8_t busy = 0;
    engine->is_obj_restoring(full(page), &busy);
    auto t = task(FONCR_FILE_LOST, record(page));
    EXPECT_FALSE(tasks->run_restore_task(t));
    EXPECT_EQ(t->cancel.load(), 1);
    engine->cancel_restore_wait(full(page));
  };
  for (const auto& page : pages) meet_restore(page);
  EXPECT_EQ(lines(gave_way).size(), 1u) << log_text();

  // Host B sends again.
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    write("q.html", "good q");
    engine->set_restore_result(full("q.html"), true, 0);
  };
  EXPECT_TRUE(tasks->run_restore_task(task(FONCR_FILE_LOST, record("q.html"))));
  EXPECT_EQ(lines("[Restore]Host B answers again. Remote=192.0.2.7:44300, 10 page(s) met another task "
                  "restoring them meanwhile [lines left out since the last one]=9")
                .size(),
            1u)
      << log_text();
  meet_restore(pages[1]);
  meet_restore(pages[2]);
  EXPECT_EQ(lines(gave_way).size(), 3u) << log_text();
}

TEST_F(RestoreTasksTest, PostedTasksRunOnThePoolAndTheLastOfARunSaysAllDone) {
  tasks->start();
  for (auto rel : {"r1.txt", "r2.txt", "r3.txt"}) write(rel, "x");
  auto progress = std::make_shared<fix_progress>();
  progress->expected = std::make_shared<std::atomic<std::uint64_t>>(3);
  progress->finished = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (auto rel : {"r1.txt", "r2.txt", "r3.txt"})
    tasks->post_task(engine, record(rel), FONCR_SYNC_REMOVE_FILE, progress, nullptr);
  ASSERT_TRUE(eventually([&] { return progress->finished->load() == 3; }));
  ASSERT_TRUE(eventually([&] { return lines("[Update or add file obj] All done.").size() == 1; }));
  EXPECT_EQ(lines("[Update or add file obj] All done. [policy name]=web1").size(), 1u);
  for (auto rel : {"r1.txt", "r2.txt", "r3.txt"}) EXPECT_FALSE(fs::exists(root / rel));

  // A B policy's task is only written down.
  auto b = policy("b1", root);
  b->settings().ab_flag = 2;
  write("stay.txt", "x");
  tasks->post_task(b, record("stay.txt"), FONCR_SYNC_REMOVE_FILE, nullptr, nullptr);
  auto sync = reg.log->find("[Sync][");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].id, vorn::log_id::POLICY_B);
  EXPECT_TRUE(fs::exists(root / "stay.txt"));
}

// A writer let through while host B is asked marks the file as being changed
// (refused to the web server), and its close is not looked at during the
// restore: the restore's end looks at the file again (host A with its signed
// HDB loaded), and a file found as the HDB has it is no longer refused.
class RestoreOverAChangeTest : public RestoreFixture<EngineTest> {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    write("page.html", "good");
    build_signed_hdb();
    a = loaded_a();
    ASSERT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded()) << log_text();
    a->settings().b_addr = "192.0.2.7";
    a->settings().b_port = 44300;
    drive_clock();
    swap_in(&CGlobalCls::get_net, &CGlobalCls::set_net, net);
    // Its own request encoder: run alone, no earlier suite has left one.
    tunables()->wrrf = vorn::tunables::make_wrrf(reg.registry);
    tasks = std::make_shared<CRestoreTasks>(
        reg.registry,
        [n = std::uint64_t{0}](const std::shared_ptr<CMonitorPLC>&, std::uint32_t) mutable { return ++n; });
  }
  void TearDown() override {
    tasks->stop();
    RestoreFixture::TearDown();
  }
  // The page tampered with and its restore task after a first attempt with
  // host B offline (the link is opened and the attempt fails): first is 0.
  auto tampered_after_a_first_attempt(const std::wstring& path, int& first_result) {
    write("page.html", "bad");
    auto r = std::make_shared<FakeArp>();
    r->set_obj_path_dir(path, false);
    a->get_hash_db()->get_obj_hash(r->correct_hash, path);
    auto t = tasks->make_task(a, r, FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
    std::atomic<int> first{-1};
    std::thread runner([&] { first = tasks->run_restore_task(t) ? 1 : 0; });
    EXPECT_TRUE(eventually([&] {
      if (clock->waiters() >= 1) clock->advance(milliseconds(100));
      return first.load() >= 0;
    }));
    runner.join();
    first_result = first.load();
    return t;
  }
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::shared_ptr<CMonitorPLCImpl> a;
  std::shared_ptr<CRestoreTasks> tasks;
};

TEST_F(RestoreOverAChangeTest, ChangeDuringTheRestoreIsLookedAtWhenItEnds) {
  auto hdb = a->get_hash_db();
  const std::wstring path = (root / "page.html").wstring();
  int first = -1;
  auto t = tampered_after_a_first_attempt(path, first);
  if (HasFailure()) return;
  ASSERT_EQ(first, 0);
  auto link = net->link(0);
  link->ready = true;
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    hdb->changing_mark(true, path, 1);  // the writer's open
    std::ofstream(root / "page.html", std::ios::trunc) << "bad again";
    hdb->changing_mark(true, path, -1);  // its close
    std::ofstream(root / "page.html", std::ios::trunc) << "good";
    a->set_restore_result(path, true, 0);
  };
  ASSERT_TRUE(tasks->run_restore_task(t)) << log_text();
  EXPECT_EQ(content(root / "page.html"), "good");
  EXPECT_FALSE(hdb->changing_mark(false, path, 0)) << "the restored page stays refused\n" << log_text();
}

// A truncate by path just after host B's copy is in place is told after it
// was made, while the restore's marks still stand: refused then, it is judged
// when the restore ends, whether the task waited for host B's answer or
// handed the wait off. Else the page stays empty until the next rescan.
TEST_F(RestoreOverAChangeTest, AChangeToldBeforeTheRestoreEndsIsJudgedWhenItEnds) {
  auto hdb = a->get_hash_db();
  const std::wstring path = (root / "page.html").wstring();
  int first = -1;
  auto t = tampered_after_a_first_attempt(path, first);
  if (HasFailure()) return;
  ASSERT_EQ(first, 0);
  auto link = net->link(0);
  link->ready = true;
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "the wait handed off" : "the task waits");
    write("page.html", "bad");
    hdb->found_wrong_mark(true, path, true);  // the check that found it tampered
    std::atomic<std::uint32_t> refused{0};
    link->on_send_cmd = [&](std::uint32_t, const std::string&) {
      std::ofstream(root / "page.html", std::ios::trunc) << "good";
      fs::resize_file(root / "page.html", 0);
      auto told = record(path, false, ARP_OP_TPL_WRITE);
      told->set_source(ARP_SRC_KERNEL_DRIVER);
      told->set_pos(ARP_POS_POST);
      refused = a->get_action_on_illegal_obj(told);
      a->set_restore_result(path, true, 0);
    };
    const std::size_t before = deedhand->tasks().size();
    if (handed) {
      const std::size_t restored = lines("File restored successfully.").size();
      tasks->start();
      tasks->post_task(a, t->record, FONCR_ILLEGAL_TAMPERED, nullptr, nullptr);
      ASSERT_TRUE(eventually([&] { return lines("File restored successfully.").size() > restored; }))
          << log_text();
    } else {
      ASSERT_TRUE(tasks->run_restore_task(tasks->make_task(a, t->record, FONCR_ILLEGAL_TAMPERED, nullptr, nullptr)))
          << log_text();
    }
    EXPECT_EQ(refused.load(), 3u) << "judged while the restore ran\n" << log_text();
    ASSERT_TRUE(eventually([&] { return deedhand->tasks().size() > before; }))
        << "the truncated page was not judged again\n"
        << log_text();
    const auto again = deedhand->tasks().at(before);
    EXPECT_EQ(again.record->get_obj_path_w(), path);
    EXPECT_EQ(again.kind, FONCR_ILLEGAL_TAMPERED);
    // The next round starts from the page as the HDB has it.
    std::ofstream(root / "page.html", std::ios::trunc) << "good";
    hdb->restoring_mark(true, path, false);
  }
}

// The tamperer opened the page before the restore put it aside: its close is
// told under the page's new place, or not at all, and must not keep the
// restored page refused.
TEST_F(RestoreOverAChangeTest, AWriterOfThePagePutAsideDoesNotKeepItRefused) {
  auto hdb = a->get_hash_db();
  const std::wstring path = (root / "page.html").wstring();
  hdb->changing_mark(true, path, 1);  // the tamperer's open, its close never told
  int first = -1;
  auto t = tampered_after_a_first_attempt(path, first);
  if (HasFailure()) return;
  auto link = net->link(0);
  link->ready = true;
  link->on_send_cmd = [&](std::uint32_t, const std::string&) {
    std::ofstream(root / "page.html", std::ios::trunc) << "good";
    a->set_restore_result(path, true, 0);
  };
  ASSERT_TRUE(tasks->run_restore_task(t)) << log_text();
  EXPECT_FALSE(hdb->changing_mark(false, path, 0)) << "the restored page stays refused\n" << log_text();
}

}  // namespace
