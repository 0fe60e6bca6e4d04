// The ask-data handler and the run mode, on fakes, with the staged handler
// modules loaded from a throw-away program directory.
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "main_impl.h"
#include "vorn/exit.h"
#include "vorn/kernbridge.h"
#include "vorn/policy.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

// An exit object whose state the test sets by hand. wait_exit returns at once, so only the exiting
// flag can keep or end a loop that asks is_exiting.
class SettableExit : public CExit {
 public:
  void wait_exit() override {}
  void request_exit(std::uint32_t) override { exiting = true; }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return exiting; }
  std::atomic<bool> exiting{false};
};

class CountingKernbridge : public CKernbridge {
 public:
  void start() override { ++starts; }
  void stop(bool) override {}
  void wake() override {}
  std::uint32_t get_kernel_data_thread_count() override { return 1; }
  CKDIBasePtr get_driver_link() override { return nullptr; }
  std::atomic<int> starts{0};
};

// Fails in policy_refresh alone; the other methods do nothing or give an empty answer, so an error
// seen in a test comes from the refresh.
class FailingPolicy : public CPolicy {
 public:
  void policy_refresh() override { throw std::runtime_error("refresh refused"); }
  void policy_stats_figures(std::shared_ptr<CBuf>& out, std::uint32_t) override { out.reset(); }
  void policy_dirs_appeared(const std::vector<std::string>&) override {}
  std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>&) override {
    return nullptr;
  }
  bool policy_guards_volume(const std::wstring&) override { return false; }
  void policy_refresh_all() override {}
  void policy_refresh_named(const std::vector<std::string>&) override {}
};

class RunModeTest : public ::testing::Test {
 protected:
  // Fakes already published are fetched back under their concrete types; the others are made by
  // the fixture and replace what the registry holds. This has to precede make_main, which builds
  // the main object from the registry.
  void SetUp() override {
    publish_all(registry_);
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    log_ = std::static_pointer_cast<FakeLog>(registry_->get_log());
    pipehand_ = std::static_pointer_cast<FakePipehand>(registry_->get_pipehand());
    xlever_ = std::static_pointer_cast<FakeXlever>(registry_->get_xlever());
    cfg_->version = 1;  // the driver link has registered the driver's version
    cfg_->loadgauge_cfg = loadgauge_cfg_;
    registry_->set_net(net_);
    registry_->set_loadgauge(loadgauge_);
    registry_->set_exit(exit_);
    registry_->set_kernbridge(kernbridge_);
    registry_->set_deedhand(std::make_shared<FakeDeedhand>());
    // The console's users, for a handler made while the console link is on.
    registry_->set_sql(std::make_shared<FakeSql>());
    registry_->get_program_dir() = vorn::from_fs_path(modules_.path());
    stage("twinhand");
    stage("alarmhand");
  }

  // The server thread holds the main object: it is gone once that thread ended.
  void TearDown() override {
    // Set before the servers are stopped: a server lost while no exit is under way would be made
    // again, and its thread would go on holding the main object.
    exit_->exiting = true;
    std::weak_ptr<CMainImpl> weak = main_;
    main_.reset();
    EXPECT_TRUE(eventually([&] {
      // Repeated in each try, since a server may still have been on its way at the last one. The
      // 30 seconds wake a thread that sleeps between two attempts to listen.
      for (auto& s : net_->servers()) s->net_server_stop();
      utility_->clock->advance(30s);
      return weak.expired();
    }));
  }

  // Links to the built module instead of copying it, so a test can remove the entry from its own
  // directory and leave the build untouched.
  void stage(const std::string& name) {
    fs::create_symlink(fs::path(VORN_STAGE_DIR) / (name + ".so"), modules_ / (name + ".so"));
  }

  // Assigning main_ drops the fixture's hold on an earlier main object, which lives on only as
  // long as one of its threads holds it.
  std::shared_ptr<CMainImpl> make_main() {
    main_ = std::make_shared<CMainImpl>(registry_);
    fill_all_sp(*main_, registry_);
    return main_;
  }

  // The handler comes first: when its module cannot be loaded, the error leaves here before a run
  // mode is chosen or a service started.
  void run() {
    auto m = make_main();
    load_aoad_handlers(m);
    select_run_mode(m);
  }

  std::size_t lines(const std::string& fragment) { return log_->find(fragment).size(); }

  TempDir modules_;
  CGlobalClsPtr registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
  std::shared_ptr<FakeLog> log_;
  std::shared_ptr<FakePipehand> pipehand_;
  std::shared_ptr<FakeXlever> xlever_;
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::shared_ptr<FakeLoadgauge> loadgauge_ = std::make_shared<FakeLoadgauge>();
  std::shared_ptr<FakeLoadgaugeCfg> loadgauge_cfg_ = std::make_shared<FakeLoadgaugeCfg>();
  std::shared_ptr<SettableExit> exit_ = std::make_shared<SettableExit>();
  std::shared_ptr<CountingKernbridge> kernbridge_ = std::make_shared<CountingKernbridge>();
  std::shared_ptr<CMainImpl> main_;
};

TEST_F(RunModeTest, AlarmOnlyInstallationLoadsAlarmhandAndOpensOnlyTheFurtherLink) {
  utility_->alarm_only = true;
  fs::remove(modules_ / "twinhand.so");  // only the right module can be loaded
  cfg_->cloud_cc_disabled = false;
  cfg_->cloud_log_disabled = false;
  // The cloud links and the console are switched on to show that they make no difference here:
  // only the further link is opened and no server is tried.
  cfg_->cs_enabled = true;
  run();
  EXPECT_NE(net_->handler(), nullptr);
  EXPECT_EQ(net_->opened(), std::vector<std::string>{"further.example:1003"});
  EXPECT_EQ(net_->link(0)->starts, 1);
  EXPECT_EQ(pipehand_->started, 0);
  EXPECT_EQ(kernbridge_->starts, 0);
  EXPECT_TRUE(xlever_->starts.empty());
  EXPECT_EQ(net_->server_attempts, 0);
}

TEST_F(RunModeTest, ProtectedHostLoadsTwinhandAndStartsItsServices) {
  // With the other module gone, a handler can only have come from twinhand.
  fs::remove(modules_ / "alarmhand.so");
  run();
  EXPECT_NE(net_->handler(), nullptr);
  EXPECT_EQ(pipehand_->started, 1);
  EXPECT_EQ(kernbridge_->starts, 1);
  EXPECT_EQ(xlever_->starts, std::vector<std::uint32_t>{0});
  EXPECT_EQ(loadgauge_->starts, 1);
  // Both cloud links are off by default: two warnings, no keeper, no uploader.
  EXPECT_TRUE(net_->opened().empty());
  EXPECT_EQ(lines("T:Disable connection to steerhouse."), 1u);
  EXPECT_EQ(lines("T:Disable connection to cloud log center."), 1u);
  EXPECT_EQ(main_->keeper_, nullptr);
  EXPECT_EQ(main_->uploader_, nullptr);
  EXPECT_EQ(main_->reg_guard_, nullptr) << "not on Windows";
}

TEST_F(RunModeTest, AHandlerModuleThatCannotBeLoadedRaisesItsOwnError) {
  fs::remove(modules_ / "twinhand.so");
  // Called without select_run_mode, so the error can only come from loading. The net is left
  // without a handler.
  EXPECT_THROW(load_aoad_handlers(make_main()), Poco::LibraryLoadException);
  EXPECT_EQ(net_->handler(), nullptr);
}

TEST_F(RunModeTest, CloudLinksBringTheKeeperAndTheUploader) {
  struct Case {
    bool keeper_on;
  } cases[] = {{true}, {false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.keeper_on);
    cfg_->cloud_cc_disabled = false;
    cfg_->cloud_log_disabled = false;
    cfg_->keeper_on = c.keeper_on;
    cfg_->tally_maker = std::make_shared<FakeTallyRecordMaker>();
    // The net fake is shared by both cases and its list of opened links grows, so each case looks
    // only at what lies behind this index: 0 and 1 in the first case, 2 and 3 in the second.
    std::size_t first = net_->opened().size();
    run();
    auto opened = net_->opened();
    ASSERT_EQ(opened.size(), first + 2);
    // The log link is opened before the command link, and it is also the one handed to the log as
    // its cloud link. keeper_on decides about the keeper only; the uploader is there in both
    // cases.
    EXPECT_EQ(opened[first], "log.example:1002");
    EXPECT_EQ(opened[first + 1], "cc.example:1001");
    EXPECT_EQ(net_->link(first)->starts, 1);
    EXPECT_EQ(net_->link(first + 1)->starts, 1);
    EXPECT_EQ(log_->cloud_link, net_->link(first));
    EXPECT_EQ(main_->keeper_ != nullptr, c.keeper_on);
    EXPECT_NE(main_->uploader_, nullptr);
  }
}

TEST_F(RunModeTest, TheCommandServerFollowsTheRolesAndTheConsoleLink) {
  // In these rows a server appears for B, or for A together with CS. The create notice goes with A
  // and CS, the tip with B and CS, and the refresh with B alone. With all three set, both texts
  // appear but there is still one server.
  struct Case {
    bool a, b, cs;
    bool server;
    std::size_t create_notice, tips, refreshes;
  } cases[] = {
      {true, false, false, false, 0, 0, 0}, {true, false, true, true, 1, 0, 0},
      {false, true, false, true, 0, 0, 1},  {false, true, true, true, 0, 1, 1},
      {true, true, true, true, 1, 1, 1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::Message() << "A=" << c.a << " B=" << c.b << " CS=" << c.cs);
    log_->clear();
    cfg_->refreshes = 0;
    cfg_->host_a = c.a;
    cfg_->host_b = c.b;
    cfg_->cs_enabled = c.cs;
    // Servers of earlier cases stay in the fake's list, so a new one shows as a growth by one and
    // not as a fixed count.
    std::size_t servers = net_->servers().size();
    run();
    EXPECT_EQ(lines("T:Create net server for CS..."), c.create_notice);
    EXPECT_EQ(lines("T:[Tips] The net server is for CS also..."), c.tips);
    EXPECT_EQ(cfg_->refreshes, static_cast<int>(c.refreshes));
    if (c.server) {
      // The server is made on a thread of its own, so its appearance and its running state have to
      // be waited for.
      ASSERT_TRUE(eventually([&] { return net_->servers().size() == servers + 1; }));
      EXPECT_TRUE(eventually([&] { return net_->servers().back()->running.load(); }));
    }
    // One server however many roles (no second one appears meanwhile).
    EXPECT_EQ(net_->server_attempts, static_cast<int>(net_->servers().size()));
    EXPECT_EQ(net_->servers().size(), servers + (c.server ? 1 : 0));
    // Ends this case's server thread before the next case starts. The exit flag goes up before the
    // stop, or the thread would take the stop for a lost server; it comes down again only when the
    // main object is gone, as the thread may still ask for it until then.
    exit_->exiting = true;
    for (auto& s : net_->servers()) s->net_server_stop();
    std::weak_ptr<CMainImpl> weak = main_;
    main_.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    exit_->exiting = false;
  }
}

// A command server that cannot listen at the start fails the start: a host
// B that answers no A host must not say it works. One lost later is made
// again every thirty seconds until the exit.
TEST_F(RunModeTest, AServerThatCannotListenFailsTheStartAndOneLostLaterIsRetried) {
  cfg_->cs_enabled = true;
  net_->fail_servers = true;
  try {
    run();
    ADD_FAILURE() << "the run mode went on without its command server";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find("The command server cannot listen: [MP,SRV,STDE] info=no server here"),
        std::string::npos)
        << e.what();
  }
  // One attempt and no more: the retry every thirty seconds is for a server that has once been
  // listening, not for the start.
  EXPECT_EQ(net_->server_attempts, 1);
  main_.reset();

  net_->fail_servers = false;
  run();
  ASSERT_EQ(net_->servers().size(), 1u);
  ASSERT_TRUE(eventually([&] { return net_->servers().back()->running.load(); }));
  // Order matters: the fake has to refuse new servers before the running one is stopped, or the
  // replacement would succeed and no retry line would be logged.
  net_->fail_servers = true;
  net_->servers().back()->net_server_stop();
  const std::string retry = "[MP,SRV,STDE] info=no server hereT: We will retry after 30 seconds...";
  ASSERT_TRUE(eventually([&] { return lines(retry) == 1; }));
  auto line = log_->find(retry)[0];
  EXPECT_EQ(line.id, 0x10028u);
  EXPECT_EQ(line.level, 0u);
  utility_->clock->await_waiters(1);
  // The loss brought the first retry line; the two steps of 30 seconds bring the second and the
  // third.
  EXPECT_TRUE(advance_through(*utility_->clock, 30s, [&] { return lines(retry); }));
  EXPECT_TRUE(advance_through(*utility_->clock, 30s, [&] { return lines(retry); }));
  // Set while the thread sleeps. The last 30 seconds wake it, it finds the exit under way and ends
  // without a further attempt, so the count stays at 3.
  exit_->exiting = true;
  utility_->clock->advance(30s);
  std::weak_ptr<CMainImpl> weak = main_;
  main_.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(lines(retry), 3u);
}

TEST_F(RunModeTest, ResourceMonitorIsTriedTenTimesHalfASecondApart) {
  // A start_result of 1 means started, 0 refused. With driver version 0 the ten rounds pass
  // without a call to the monitor, hence 10 sleeps and 0 starts; a refusing monitor is called in
  // each round, 10 and 10. Success at the first try needs no sleep.
  struct Case {
    std::uint32_t driver_version;
    bool enabled;
    std::uint32_t start_result;
    int sleeps, starts;
  } cases[] = {
      {0, true, 1, 10, 0},   // no driver version: never started
      {1, true, 0, 10, 10},  // the monitor keeps refusing
      {1, true, 1, 0, 1},
      {1, false, 1, 0, 0},  // switched off: no attempt
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::Message() << c.driver_version << c.enabled << c.start_result);
    cfg_->version = c.driver_version;
    loadgauge_cfg_->enabled = c.enabled;
    loadgauge_->start_result = c.start_result;
    loadgauge_->starts = 0;
    auto m = make_main();
    int waits = utility_->clock->waits_started();
    // Runs on another thread because the run mode sleeps on the clock that this test has to move.
    // The lambda holds the main object by value, so it stays alive until the run is over.
    auto done = std::async(std::launch::async, [m] { run_ab_mode(m); });
    for (int i = 0; i < c.sleeps; ++i) {
      // Waits for exactly the next sleep, so each advance of 500 ms ends one round. Ten of them
      // make 5 seconds on the fake clock.
      ASSERT_TRUE(eventually([&] { return utility_->clock->waits_started() == waits + i + 1; }));
      utility_->clock->await_waiters(1);
      utility_->clock->advance(500ms);
    }
    // Checked before get(), which would block without limit on a run mode that is stuck; get()
    // then raises an error thrown on the other thread.
    vorn::testing::await_ready(done, "the run mode never ended");
    done.get();
    EXPECT_EQ(utility_->clock->waits_started(), waits + c.sleeps);
    EXPECT_EQ(loadgauge_->starts, c.starts);
    EXPECT_EQ(lines("T:Disable connection to steerhouse."), 1u) << "the run mode went on";
    log_->clear();
  }
}

TEST_F(RunModeTest, MissingMonitorSettingsEndTheRunModeAndAFailedRefreshDoesNot) {
  cfg_->loadgauge_cfg = nullptr;
  try {
    run();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[mi,dwfabm] bad resource monitor config!");
  }
  // The missing settings are noticed only after pipehand has been started, and the error does not
  // stop it again.
  EXPECT_EQ(pipehand_->started, 1) << "what started before keeps running";

  cfg_->loadgauge_cfg = loadgauge_cfg_;
  registry_->set_policy(std::make_shared<FailingPolicy>());
  // The registry guard is made on Windows only and after the policy refresh, so its presence
  // proves that the refused refresh was logged and passed over.
  utility_->is_windows = true;
  run();
  auto failed = log_->find("[MP,STDE-1] info=refresh refused");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 2u);
  EXPECT_NE(main_->reg_guard_, nullptr) << "the run mode went on past the refresh";
}

}  // namespace
