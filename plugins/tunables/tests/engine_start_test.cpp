// Start and stop by update mode on a real directory, with their log
// sequences; the scan entry points; fixing the differences between two HDBs;
// the monitor object handle.
#include <thread>

#include "engine/monitor_obj_handle.h"
#include "fakes/engine_fixture.h"
#include "fakes/one_link_net.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

class EngineStartTest : public EngineTest {
 protected:
  void site() {
    write("a.txt", "a");
    write("d/b.txt", "b");
    fs::create_directories(root / "e");
  }
  fs::path sed_file(const std::string& name = "web1") { return tmp / "hdb" / (name + ".hdb.sed"); }
  fs::path dff_file(const std::string& name = "web1") { return tmp / "hdb" / (name + ".hdb.dff"); }
  // The start lines of the engine, in order, up to "Monitor policy loaded.".
  // Threads of the engines of earlier tests may still write their last lines: only this engine's count.
  std::vector<std::string> start_lines(const std::string& name = "web1") {
    std::vector<std::string> out;
    for (auto& l : reg.log->lines()) {
      if (l.id != vorn::log_id::POLICY_A && l.id != vorn::log_id::POLICY_B) continue;
      if (l.text.find("[Policy Name]=" + name + " ") == std::string::npos) continue;
      // The detached interval task of an earlier test's engine of the same
      // name may write its exit line late, into this test's log.
      if (l.text.find("[Thread Interval Task] policy need exit.") != std::string::npos) continue;
      auto at = l.text.find(" [info]=");
      if (at == std::string::npos) continue;
      out.push_back(l.text.substr(at + 8));
      if (out.back() == "T:Monitor policy loaded.") break;
    }
    return out;
  }
  void wait_scan_done() {
    ASSERT_TRUE(eventually([&] { return !reg.log->find("Enum dir finished!").empty(); }));
  }
  std::string hdb_line() { return "T:HDB file NOT exist! [HDB]=" + hdb_file().string(); }
  const std::string ring0 = "T:Ring0 monitor is ON and Ring3 monitor is forced OFF.";
};

TEST_F(EngineStartTest, HostBFirstStartBuildsTheHdbAndARestartLoadsIt) {
  site();
  auto b = engine(2);
  b->settings().rescan_when_start = false;
  b->start();
  EXPECT_EQ(start_lines(),
            (std::vector<std::string>{"T:Loading monitor policy ...", "T:Timing-Sync Mode...", hdb_line(),
                                      "T:Scan monitor directory is required because of: HDB is empty.",
                                      "T:Scan monitor directory is required because of: The entire monitor "
                                      "directory has NOT been scanned.",
                                      ring0, "T:Monitor policy loaded."}));
  ASSERT_TRUE(eventually([&] { return fs::exists(sed_file()); }));
  EXPECT_TRUE(fs::exists(hdb_file()) && fs::exists(sig_file()));
  b->stop();
  auto saved = load_saved();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->has_obj_of_kind((root / "d/b.txt").wstring(), false));

  // Restart: the HDB loads and verifies, nothing asks for a scan.
  reg.log->clear();
  auto again = engine(2);
  again->settings().rescan_when_start = false;
  again->start();
  EXPECT_EQ(start_lines(), (std::vector<std::string>{"T:Loading monitor policy ...", "T:Timing-Sync Mode...",
                                                     "T:Loading HDB from memory ...", "T:New HDB loaded.",
                                                     ring0, "T:Monitor policy loaded."}));
  EXPECT_FALSE(reg.log->find("HDB file PKCS#7 digital signature verify passed.").empty());
  EXPECT_TRUE(again->get_hash_db()->has_obj_of_kind((root / "a.txt").wstring(), false));
}

TEST_F(EngineStartTest, HostBWithADamagedHdbRescansAndReplacesIt) {
  site();
  build_signed_hdb();
  std::string bytes = file_text(hdb_file());
  bytes[bytes.size() / 3] ^= 0x20;
  std::ofstream(hdb_file(), std::ios::binary | std::ios::trunc) << bytes;
  reg.log->clear();
  auto b = engine(2);
  b->settings().rescan_when_start = false;
  b->start();
  EXPECT_FALSE(reg.log->find("HDB file PKCS#7 digital signature verify failure! HDB file damaged!").empty());
  EXPECT_TRUE(infos("New HDB loaded.").empty());
  EXPECT_EQ(infos("Scan monitor directory is required because of: HDB is empty.").size(), 1u);
  ASSERT_TRUE(eventually([&] { return fs::exists(sed_file()); }));
  b->stop();
  EXPECT_TRUE(load_saved());
}

TEST_F(EngineStartTest, HostATimingSyncStarts) {
  site();
  // Without an HDB file: no load, no scan; the scan waits for the first HDB.
  auto a = engine(1);
  a->start();
  EXPECT_EQ(start_lines(), (std::vector<std::string>{
                               "T:Loading monitor policy ...", "T:Timing-Sync Mode...", hdb_line(),
                               "T:Can NOT scan monitor directory[User config(when policy start)],because "
                               "of HDB is not loaded.",
                               ring0, "T:Monitor policy loaded."}));
  EXPECT_TRUE(a->start_scan_deferred());
  a->stop();

  // With a signed HDB: loaded, then scanned; the scan posts what differs.
  build_signed_hdb();
  write("extra.txt", "x");
  reg.log->clear();
  const std::size_t judged_before = deedhand->judged().size();
  auto loaded = engine(1);
  loaded->start();
  EXPECT_EQ(start_lines(),
            (std::vector<std::string>{
                "T:Loading monitor policy ...", "T:Timing-Sync Mode...", "T:Loading HDB from memory ...",
                "T:Old HDB is empty and skip finding different.", "T:New HDB loaded.",
                "T:Scan monitor directory is required because of: User config(when policy start).", ring0,
                "T:Monitor policy loaded."}));
  wait_scan_done();
  // The root, a.txt, d, d/b.txt, e and extra.txt are judged by the scan.
  EXPECT_EQ(deedhand->judged().size() - judged_before, 6u);
}

// Host B's answers are taken only from the name peers.b_hosts gives: a host A
// whose setting names another does not protect, and says which names differ;
// one that names it protects once host B has answered for the policy.
TEST_F(EngineStartTest, HostAWhoseHostBIsNotTheListedOneDoesNotProtect) {
  site();
  build_signed_hdb();
  auto link = std::make_shared<FakeNetLink>();
  link->ready = true;
  const auto old_net = reg.registry->get_net();
  reg.registry->set_net(std::make_shared<OneLinkNet>(link));
  for (const std::string listed : {"host-b", "hots-b"}) {
    SCOPED_TRACE(listed);
    reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key +
                      "</key><key_pass>sign pass</key_pass><ca>" + ca.cert +
                      "</ca></hdb_sign><peers><b_hosts>" + listed + "</b_hosts></peers>");
    reg.registry->get_cfg()->cfg_refresh();
    auto a = engine(1);
    a->settings().b_addr = "192.0.2.1";
    a->settings().b_port = 44300;
    a->start();
    a->load_hdb_from_files();
    std::pair<bool, std::string> state;
    {
      std::lock_guard<std::mutex> lock(tunables()->states_mutex);
      state = tunables()->policy_states["web1"];
    }
    if (listed == "host-b") {
      // Listed, but host B has not said yet what it serves for the policy.
      EXPECT_EQ(state, std::make_pair(false, std::string("starting: host B 192.0.2.1:44300 has not answered for "
                                                         "this policy yet")));
    } else {
      EXPECT_FALSE(state.first);
      EXPECT_EQ(state.second,
                "host B 192.0.2.1:44300 presents the certificate name \"host-b\", which peers.b_hosts "
                "(\"hots-b\") does not name: a changed file is not put back");
    }
    a->stop();
  }
  reg.registry->set_net(old_net);
}

TEST_F(EngineStartTest, AFirstHdbStartsTheDeferredScan) {
  site();
  auto a = engine(1);
  a->start();
  ASSERT_TRUE(a->start_scan_deferred());
  build_signed_hdb();
  reg.log->clear();
  a->load_hdb_from_files();
  EXPECT_FALSE(a->start_scan_deferred());
  ASSERT_TRUE(eventually([&] { return !infos("Scan directory finished.").empty(); }));
  EXPECT_EQ(infos("Scan directory is required because of: HDB is loaded the first time.").size(), 1u);
  EXPECT_FALSE(reg.log->find("Enum dir finished!").empty());
}

// What was written while the product was down passed unrefused: an RW-Switch
// policy compares its directory with its HDB at start, as Timing-Sync does.
TEST_F(EngineStartTest, RwSwitchWithAnHdbChecksItsDirectoryAtStart) {
  site();
  build_signed_hdb();
  write("extra.txt", "written while nothing refused it");
  reg.log->clear();
  const auto judged_before = deedhand->judged().size();
  auto rw = engine(1, "web1", 1);
  rw->start();
  EXPECT_EQ(infos("Scan monitor directory is required because of: User config(when policy start).").size(), 1u);
  wait_scan_done();
  EXPECT_GE(deedhand->judged().size() - judged_before, 6u) << "the scan judged the directory's objects";
  rw->stop();
}

TEST_F(EngineStartTest, RwSwitchAndSmartSyncStarts) {
  auto rw = engine(1, "rw", 1);
  rw->start();
  // Off Windows it keeps host B's HDB (none yet here) to put back what it
  // could not refuse.
  EXPECT_EQ(start_lines("rw"),
            (std::vector<std::string>{"T:Loading monitor policy ...", "T:RW-Switch Mode...",
                                      "T:HDB file NOT exist! [HDB]=" + hdb_file("rw").string(),
                                      "T:Can NOT scan monitor directory[User config(when policy start)],because "
                                      "of HDB is not loaded.",
                                      "T:Monitor policy loaded."}));
  ASSERT_TRUE(rw->get_hash_db());
  EXPECT_FALSE(rw->get_hash_db()->is_loaded());
  EXPECT_TRUE(rw->start_scan_deferred()) << "the first HDB to arrive starts the check";
  reg.log->clear();
  auto smart = engine(1, "smart", 3);
  smart->start();
  EXPECT_EQ(start_lines("smart"),
            (std::vector<std::string>{"T:Loading monitor policy ...", "T:Smart-Sync Mode...",
                                      "T:Monitor policy loaded."}));
  EXPECT_FALSE(smart->get_hash_db());
  auto rw_b = engine(2, "rwb", 1);
  try {
    rw_b->start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bad ab_flag! Only accept A policy.");
  }
}

TEST_F(EngineStartTest, StopEndsAScanPromptlyAndLeavesNoMarker) {
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 100; ++f) write("d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  std::atomic<bool> in_walk{false}, release{false};
  deedhand->on_judge = [&](const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record) {
    in_walk = true;
    while (!release) std::this_thread::yield();
    policy->update_tree(record, true);
  };
  auto b = engine(2);
  b->start();
  ASSERT_TRUE(eventually([&] { return in_walk.load(); }));
  b->stop();
  release = true;
  wait_scan_done();
  ASSERT_TRUE(eventually([&] { return !reg.log->find("Monitor policy is stopped!").empty(); }));
  EXPECT_LT(deedhand->judged().size(), 100u);
  EXPECT_FALSE(fs::exists(sed_file()));
  EXPECT_FALSE(fs::exists(hdb_file()));
  // A second stop changes and logs nothing.
  const auto lines = reg.log->lines().size();
  b->stop();
  EXPECT_EQ(infos("Shutting down monitor policy...").size(), 1u);
  EXPECT_EQ(infos("Monitor policy stopped.").size(), 1u);
  EXPECT_EQ(reg.log->lines().size(), lines);
  // A stop without a start logs nothing.
  reg.log->clear();
  engine(1, "idle")->stop();
  EXPECT_TRUE(infos("=idle ").empty()) << ::testing::PrintToString(infos());
}

TEST_F(EngineStartTest, FixListsBetweenTwoHdbs) {
  write("keep.txt", "k");
  write("upd.txt", "1");
  write("old.txt", "o");
  fs::create_directories(root / "olddir");
  fs::create_directories(root / "kind");
  build_signed_hdb();
  auto a = loaded_a();
  ASSERT_TRUE(a->get_hash_db()->is_loaded());

  // Host B's tree changes and its new HDB arrives.
  write("upd.txt", "2");
  write("new.txt", "n");
  fs::create_directories(root / "newdir");
  fs::remove(root / "old.txt");
  fs::remove(root / "olddir");
  fs::remove(root / "kind");
  write("kind", "now a file");
  build_signed_hdb();
  reg.log->clear();
  a->load_hdb_from_files();
  EXPECT_EQ(task_kinds(), (std::map<std::string, std::uint32_t>{{s("upd.txt"), FONCR_SYNC_UPDATE_FILE},
                                                                {s("new.txt"), FONCR_SYNC_CREATE_FILE},
                                                                {s("newdir"), FONCR_SYNC_CREATE_DIR},
                                                                {s("kind"), FONCR_SYNC_CREATE_FILE},
                                                                {s("old.txt"), FONCR_SYNC_REMOVE_FILE},
                                                                {s("olddir"), FONCR_SYNC_REMOVE_DIR}}));
  std::string hash;
  for (auto& t : deedhand->tasks()) {
    EXPECT_EQ(t.record->get_source(), ARP_SRC_FIX_DIFFERENT);
    if (t.kind == FONCR_SYNC_UPDATE_FILE || t.kind == FONCR_SYNC_CREATE_FILE) {
      EXPECT_EQ(t.record->get_correct_hash(),
                a->get_hash_db()->get_obj_hash(hash, t.record->get_obj_path_w()));
    }
  }
  auto heads = infos("Fixing different:[need");
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].rfind("T:Fixing different:[need update obj][counter]=", 0), 0u);
  EXPECT_EQ(heads[2], "T:Fixing different:[need del obj][counter]=2");
  EXPECT_EQ(infos("Different fixed.").size(), 1u);
  EXPECT_TRUE(fs::exists(dff_file()));
  EXPECT_TRUE(vault->read_dff_file("web1"));

  // Loading the same HDB again finds nothing more to fix.
  deedhand = std::make_shared<FakeDeedhand>();
  reg.registry->set_deedhand(deedhand);
  a->load_hdb_from_files();
  EXPECT_TRUE(deedhand->tasks().empty());

  // Passive mode installs a new HDB without looking for differences.
  a->settings().rescan_when_start = false;
  reg.log->clear();
  write("upd.txt", "3");
  build_signed_hdb();
  a->load_hdb_from_files();
  EXPECT_EQ(infos("[Passive Mode]Skip finding different.").size(), 1u);
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_EQ(infos("New HDB loaded.").size(), 1u);
}

TEST_F(EngineStartTest, PostScans) {
  site();
  build_signed_hdb();
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto a = loaded_a();
  a->settings().rescan_when_start = false;
  a->post_scan_dir((root / "d").wstring());
  EXPECT_EQ(infos("[Passive Mode]Skip post scan dir work.").size(), 1u);
  a->settings().rescan_when_start = true;

  a->post_scan_dir((root / "missing").wstring());
  ASSERT_TRUE(eventually([&] { return !infos("[Post Scan][Dir NOT Exist Now]=" + s("missing")).empty(); }));

  // Busy scan lock: a retry every second until the lock is free, then one scan.
  auto busy = a->hdb_state().load_gate().enter();
  a->post_scan_dir((root / "d").wstring());
  auto retries = [&] { return infos("[Post Scan]We will retry 1s later.[scan dir]=" + s("d")).size(); };
  ASSERT_TRUE(eventually([&] { return retries() == 1; }));
  EXPECT_TRUE(advance_through(*clock, milliseconds(1000), retries));
  busy.unlock();
  clock->advance(milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return !infos("[Post Scan]finished.[scan dir]=" + s("d")).empty(); }));
  EXPECT_EQ(reg.registry->get_taskcrew()->pool_count() > 0, true);
}

TEST_F(EngineStartTest, MonitorObjectHandle) {
  CWindowsMonitorObjHandle handle(reg.registry, 0);
  handle.open((root / "missing").wstring());
  EXPECT_FALSE(handle.is_open());
  auto lines = reg.log->find("Open monitor object failed! [error code]=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[wmoh,omoh,STDE] info=T:Open monitor object failed! [error code]=2T: [error info]=" +
                reg.registry->get_winchore()->winchore_error_text(2) + "T: [obj]=" + s("missing"));
  EXPECT_EQ(lines[0].level, vorn::log_level::CRITICAL);
  EXPECT_EQ(lines[0].id, vorn::log_id::POLICY_A);
  handle.open(root.wstring());
  ASSERT_TRUE(handle.is_open());
  const int first = handle.native_handle();
  handle.open(root.wstring());
  EXPECT_TRUE(handle.is_open());
  // The first descriptor was closed before the second was made.
  EXPECT_EQ(handle.native_handle(), first);
  // A link in place of the directory is not followed.
  fs::create_directory_symlink(root, tmp / "link");
  handle.open((tmp / "link").wstring());
  EXPECT_FALSE(handle.is_open());
}

}  // namespace
