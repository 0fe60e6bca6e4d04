// Scheduled tasks of a Timing-Sync policy: which items become backups, what
// a rescan leaves behind, and the backup launch with a stand-in program that
// records the arguments it was started with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/engine_fixture.h"
#include "fakes/manual_clock.h"
#include "vorn/kdi.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/timewheel.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

struct Schedule : CRddCfg {
  explicit Schedule(std::string n) : name(std::move(n)) {}
  const std::string& rdd_cfg_sub_policy_name() override { return name; }
  const std::string& rdd_cfg_log_prefix() override { return name; }
  std::int32_t rdd_cfg_interval_s() override { return 60; }
  std::int32_t rdd_cfg_time_point_s() override { return -1; }
  std::string name;
};

struct HeldPolicy : CRddPolicy {
  void init(const CRddCfgPtr& c, const CRddCallbackPtr& cb) override {
    cfg = c;
    callback = cb;
  }
  CRddCfgPtr get_cfg() override { return cfg; }
  void fire(bool& stop) override { (*callback)(stop); }
  CRddCfgPtr cfg;
  CRddCallbackPtr callback;
};

struct HeldTimewheel : CTimewheel {
  CRddPolicyPtr new_policy() override { return std::make_shared<HeldPolicy>(); }
  void add_policy(const CRddPolicyPtr& p) override { added.push_back(p); }
  void remove_policy(const CRddPolicyPtr& p) override { removed.push_back(p); }
  void remove_all() override {}
  void wake_policy(const CRddPolicyPtr&) override {}
  std::vector<CRddPolicyPtr> added, removed;
};


class ScheduledTasksTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    old_wheel = reg.registry->get_timewheel();
    reg.registry->set_timewheel(wheel);
    saved_cfg = reg.dir.read("cfg/a_cfg.xml");
    tool_dir = tmp / "tool";
    fs::create_directories(tool_dir);
    // Writes each argument followed by a zero byte, then renames so the
    // test never reads a half-written file.
    tool = tool_dir / "fixwright";
    std::ofstream(tool) << "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done "
                           "> \"$d/args.tmp\"\n"
                           "mv \"$d/args.tmp\" \"$d/args\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    set_tool(tool);
  }
  void TearDown() override {
    reg.registry->set_timewheel(old_wheel);
    std::ofstream(reg.dir / "cfg" / "a_cfg.xml") << saved_cfg;
    reg.registry->get_cfg()->cfg_refresh();
    EngineTest::TearDown();
  }
  // The fixture's own settings stay; only the tool's path is added.
  void set_tool(const fs::path& p) {
    std::string text = saved_cfg;
    const std::size_t at = text.find("<program>");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 9, "<fixwright_file>" + p.string() + "</fixwright_file>");
    std::ofstream(reg.dir / "cfg" / "a_cfg.xml") << text;
    reg.registry->get_cfg()->cfg_refresh();
  }
  std::vector<std::string> recorded_args() {
    if (!vorn::testing::eventually([&] { return fs::exists(tool_dir / "args"); })) {
      ADD_FAILURE() << "the stand-in program never wrote its arguments";
      return {};
    }
    std::string all = read_file(tool_dir / "args");
    std::vector<std::string> args;
    for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
      args.push_back(all.substr(at, end - at));
    return args;
  }
  std::vector<std::string> texts(std::uint32_t id) {
    std::vector<std::string> out;
    for (auto& l : reg.log->lines())
      if (l.id == id) out.push_back(l.text);
    return out;
  }

  std::shared_ptr<HeldTimewheel> wheel = std::make_shared<HeldTimewheel>();
  std::shared_ptr<CTimewheel> old_wheel;
  fs::path tool_dir, tool;
  std::string saved_cfg;
};

TEST_F(ScheduledTasksTest, BackupLaunchPassesFourLiteralArguments) {
  auto a = engine(1);
  a->settings().backup_task_save_dir = L"/bak";
  a->start_backup_program(a->settings().dir);
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"--www_backup_full", "--www_backup_encrypt",
                                                       "--www_backup=\"" + root.string() + "\"",
                                                       "--www_backup_save=\"/bak\""}));
  auto notices = texts(vorn::log_id::POLICY_BACKUP);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Launch backup program OK. [PID]=", 0), 0u) << notices[0];
  EXPECT_NE(notices[0].find(" [path]=" + tool.string()), std::string::npos) << notices[0];
}

TEST_F(ScheduledTasksTest, BackupRefusalsStartNothing) {
  struct Case {
    std::wstring directory, save_dir;
    bool tool_present;
    std::string line;
  } cases[] = {
      {L"", L"/bak", true, "[mpi,pbt,STDE] info=Backup target can NOT be empty!"},
      {(tmp / "gone").wstring(), L"/bak", true,
       "[mpi,pbt,STDE] info=Backup target NOT exist! [obj]=" + (tmp / "gone").string()},
      {root.wstring(), L"", true, "[mpi,pbt,STDE] info=Backup save dir NOT set!"},
      {root.wstring(), L"/bak", false,
       "[mpi,pbt,STDE] info=Assistant tool program NOT exist! [path]=" + (tool_dir / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reg.log->clear();
    set_tool(c.tool_present ? tool : tool_dir / "missing");
    auto a = engine(1);
    a->settings().backup_task_save_dir = c.save_dir;
    a->start_backup_program(c.directory);
    auto lines = infos("[mpi,pbt,");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_TRUE(texts(vorn::log_id::POLICY_BACKUP).empty());
  }
  // Every refusal comes before the launch, whose notice none of them wrote.
  EXPECT_FALSE(fs::exists(tool_dir / "args"));
}

TEST_F(ScheduledTasksTest, ItemsNamedAsBackupsLaunchTheToolOthersRescan) {
  auto b = engine(2);
  b->settings().backup_task_save_dir = L"/bak";
  b->settings().rdd_cfg =
      std::make_shared<CRddCfgList>(CRddCfgList{std::make_shared<Schedule>("nightly [BACKUP_POLICY]"),
                                                std::make_shared<Schedule>("[BACKUP_POLICY]weekly")});
  b->register_scheduled_tasks(false);
  ASSERT_EQ(wheel->added.size(), 2u);

  CHashDBPtr fresh;
  vault->create_hash_db(fresh, b);
  b->set_hash_db(fresh);
  bool stop = false;
  {
    // A rescan that cannot walk (another scan holds the HDB) marks nothing.
    auto busy = b->hdb_state().save_gate().enter();
    wheel->added[0]->fire(stop);
  }
  EXPECT_FALSE(vault->sed_file_exists("web1"));
  EXPECT_EQ(infos("There is another thread scanning some dir or saving HDB file").size(), 1u);
  wheel->added[0]->fire(stop);  // a whole rescan: the whole-tree marker follows
  EXPECT_TRUE(vault->sed_file_exists("web1")) << ::testing::PrintToString(infos());
  EXPECT_FALSE(fs::exists(tool_dir / "args"));
  wheel->added[1]->fire(stop);
  EXPECT_EQ(recorded_args().size(), 4u);

  b->register_scheduled_tasks(true);
  EXPECT_EQ(wheel->removed, wheel->added);
}

// Host A's timed full pass while change events arrive: each pass costs
// 100 ms of the engine's clock per object, and the next one waits until the
// pass took no more than 1 % of the time; a tamper that no event told of is
// found by that next pass. A replaced link (events may have been lost while
// it was down) or none lets the pass run at its schedule.
class PacedRescanTest : public ScheduledTasksTest {
 protected:
  void SetUp() override {
    ScheduledTasksTest::SetUp();
    write("a.txt", "a");
    write("b.txt", "b");
    write("c.txt", "c");
    build_signed_hdb();
    utility()->util_set_clock(clock);
    old_kernbridge = reg.registry->get_kernbridge();
    bridge->link = std::make_shared<FakeDriverLink>();
    reg.registry->set_kernbridge(bridge);
    a = engine(1);
    // Every pass reads what changed, as the demo has it.
    a->settings().optimize_check_seconds = 0;
    CHashDBPtr empty;
    vault->create_hash_db(empty, a);
    a->set_hash_db(empty);
    a->load_hdb_from_files();
    a->settings().rdd_cfg = std::make_shared<CRddCfgList>(CRddCfgList{std::make_shared<Schedule>("rescan")});
    a->register_scheduled_tasks(false);
    ASSERT_EQ(wheel->added.size(), 1u);
    deedhand->on_judge = [this](const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record) {
      ++judged;
      clock->advance(std::chrono::milliseconds(100));
      policy->get_action_on_illegal_obj(record);
    };
  }
  void TearDown() override {
    deedhand->on_judge = nullptr;
    reg.registry->set_kernbridge(old_kernbridge);
    ScheduledTasksTest::TearDown();
  }
  // Fires the schedule; the objects the pass judged (0: no pass).
  int fire() {
    const int before = judged.load();
    bool stop = false;
    wheel->added[0]->fire(stop);
    return judged.load() - before;
  }
  std::size_t tampered(const char* rel) {
    std::size_t n = 0;
    for (const auto& t : deedhand->tasks())
      n += t.kind == FONCR_ILLEGAL_TAMPERED && t.record->get_obj_path_w() == (root / rel).wstring();
    return n;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeKernbridge> bridge = std::make_shared<FakeKernbridge>();
  std::shared_ptr<CKernbridge> old_kernbridge;
  std::shared_ptr<CMonitorPLCImpl> a;
  std::atomic<int> judged{0};
};

TEST_F(PacedRescanTest, ATamperNoEventToldOfIsFoundByTheNextPacedPass) {
  const auto t0 = clock->steady_now();
  const int objects = fire();
  ASSERT_EQ(objects, 4) << "the root and its three files";
  const auto cost = clock->steady_now() - t0;
  EXPECT_EQ(a->rescan_pacing().next_pass(), t0 + cost * 100);
  EXPECT_TRUE(deedhand->tasks().empty());

  write("b.txt", "tampered");
  // Within the budget of the last pass: no pass, however often scheduled.
  clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(cost * 50));
  EXPECT_EQ(fire(), 0);
  clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + cost * 100 - clock->steady_now()) -
                 std::chrono::milliseconds(1));
  EXPECT_EQ(fire(), 0);
  EXPECT_EQ(tampered("b.txt"), 0u);

  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fire(), objects);
  EXPECT_EQ(tampered("b.txt"), 1u);
}

TEST_F(PacedRescanTest, WithEventsPossiblyLostThePassRunsAtItsSchedule) {
  struct Case {
    const char* what;
    const char* tampered;
    std::function<void()> change;
  } cases[] = {
      {"the link replaced", "a.txt", [&] { bridge->link = std::make_shared<FakeDriverLink>(); }},
      {"no link", "b.txt", [&] { bridge->link = nullptr; }},
      {"no link still", "c.txt", [] {}},
  };
  ASSERT_EQ(fire(), 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.tampered, "tampered");
    c.change();
    // A schedule of a few seconds, well inside the paced wait of 40 s.
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(fire(), 4);
    EXPECT_EQ(tampered(c.tampered), 1u);
  }
  // Back to one link that stays: paced again after its first pass.
  bridge->link = std::make_shared<FakeDriverLink>();
  EXPECT_EQ(fire(), 4);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(fire(), 0);
}

}  // namespace
