/*
 * Drives the scheduler on a fake clock and reads its effects from fakes: runs are recorded with
 * the clock's time, while log lines and counter events are collected by FakeLog and FakeUtility.
 * Timed tasks run away from the test's thread, so a test moves the clock and then waits for the
 * effect before it checks. The stubs return fixed numbers that the full report test finds again in
 * its lines. The last two tests cover the class counter by itself, without a scheduler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fakes.h"
#include "oddjobs_impl.h"
#include "vorn/bytebarge.h"
#include "vorn/loadgauge.h"
#include "vorn/net.h"
#include "vorn/registry.h"
#include "vorn/taskcrew.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Each call makes a new object, so two tasks made here do not count as the same one.
COddjobsTask task(std::function<void()> fn) {
  return std::make_shared<std::function<void()>>(std::move(fn));
}

// Keeps the order of the log, which the report tests compare line by line.
std::vector<std::string> texts(const std::vector<LogLine>& lines, std::uint32_t id) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.id == id) out.push_back(l.text);
  return out;
}

class OddjobsTest : public ::testing::Test {
 protected:
  // The interfaces must be in the registry before make(), since the scheduler's constructor reads
  // them.
  OddjobsTest() {
    locale->prefix = "";
    registry->set_utility(util);
    registry->set_cfg(cfg);
    registry->set_log(log);
    registry->set_locale(locale);
  }

  std::shared_ptr<COddjobsImpl> make() { return std::make_shared<COddjobsImpl>(registry); }

  // A task that records the clock's time at the start of each run.
  COddjobsTask recording(std::chrono::milliseconds run_time = 0ms) {
    // The lambda refers to the fixture, so the scheduler must go first; as a local of the test
    // body it does.
    return task([this, run_time] {
      const auto started =
          std::chrono::duration_cast<std::chrono::milliseconds>(util->clock->steady_now().time_since_epoch());
      // Counted once its own time has passed, so that the test's next step
      // starts from the run's end, never races it.
      if (run_time.count()) util->clock->advance(run_time);
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back(started);
    });
  }
  // Locked because runs grows on the thread that runs the tasks.
  std::size_t run_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }

  // Moves the clock to just before the next run (nothing runs), then onto it.
  void expect_next_run_after(std::chrono::milliseconds period) {
    ASSERT_TRUE(advance_through(*util->clock, period, [&] { return run_count(); }));
  }

  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> util = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<FakeLocale> locale = std::make_shared<FakeLocale>();
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> runs;
};

TEST_F(OddjobsTest, RunsOnePeriodAfterAddingThenOnePeriodAfterEachRunEnds) {
  auto jobs = make();
  jobs->add_task(recording(300ms), 1000);
  expect_next_run_after(1000ms);
  expect_next_run_after(1000ms);
  expect_next_run_after(1000ms);
  std::lock_guard<std::mutex> lock(mutex);
  // A run takes 300 ms: the first starts at 1000 and ends at 1300, so the next starts at 2300,
  // ends at 2600 and is followed by 3600.
  EXPECT_THAT(runs, ElementsAre(1000ms, 2300ms, 3600ms));
}

TEST_F(OddjobsTest, ListingIsByTaskObject) {
  auto jobs = make();
  auto t = recording();
  // Period 0 is not listed, and the same task can still be added later.
  jobs->add_task(t, 0);
  EXPECT_EQ(jobs->task_count(), 0u);

  jobs->add_task(t, 1000);
  jobs->add_task(t, 50);  // already listed: keeps its first period
  EXPECT_EQ(jobs->task_count(), 1u);
  auto copy = std::make_shared<std::function<void()>>(*t);  // the same callable, another object
  jobs->add_task(copy, 1000);
  EXPECT_EQ(jobs->task_count(), 2u);
  jobs->remove_task(copy);
  // With the copy removed, one run is due after 1000 ms: the original's, on its first period and
  // not the 50 ms one.
  expect_next_run_after(1000ms);

  jobs->remove_task(recording());
  EXPECT_EQ(jobs->task_count(), 1u);
  jobs->remove_task(t);
  EXPECT_EQ(jobs->task_count(), 0u);
  // Five periods go by after the removal; the count of one from before must not grow.
  util->clock->advance(5000ms);
  // The scheduler has looked at the new time (and run anything due) once its wait has taken it in.
  util->clock->await_settled();
  EXPECT_EQ(run_count(), 1u);
}

TEST_F(OddjobsTest, FailingTaskIsLoggedAndKeepsItsSchedule) {
  auto jobs = make();
  std::atomic<int> calls{0};
  jobs->add_task(task([&] {
                   ++calls;
                   throw std::runtime_error("boom");
                 }),
                 100);
  jobs->add_task(std::make_shared<std::function<void()>>(), 100);  // holds an empty callable
  for (int round = 1; round <= 2; ++round) {
    util->clock->advance(100ms);
    // Both tasks fail once a round, one with boom and one with bad_function_call, so the log holds
    // 2 such lines after the first round and 4 after the second.
    ASSERT_TRUE(eventually([&] { return log->find("[mti,aoth,").size() == 2u * round; }));
  }
  // The second call proves that the throw did not end the schedule.
  EXPECT_EQ(calls, 2);
  auto lines = log->find("[mti,aoth,STDE] info=boom");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2u);
  EXPECT_EQ(lines[0].id, 9u);
  EXPECT_EQ(log->find("[mti,aoth,STDE] info=bad_function_call").size(), 2u);
}

struct StubLoadgauge : FakeLoadgauge {
  std::uint32_t loadgauge_start() override { return 1; }
  std::uint8_t loadgauge_process_cpu_percent() override { return 3; }
  std::uint64_t loadgauge_process_memory() override { return 1000; }
  std::uint8_t loadgauge_os_cpu_percent() override { return 40; }
  std::uint64_t loadgauge_os_memory() override { return 2000; }
};
// The report reads the two host counts; the other methods are there to complete the interface.
struct StubNet : CNet {
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>&) override {}
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  CNetServerPtr net_make_server() override { return nullptr; }
  CNetLinkPtr net_open_link(const std::string&, std::uint16_t) override { return nullptr; }
  CNetLinkPtr net_open_cloud_link(const std::string&, std::uint16_t) override { return nullptr; }
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return hook; }
  std::shared_ptr<CNetConsoleHook> hook;
  std::uint32_t net_server_host_count() override { return 2; }
  std::uint32_t net_client_host_count() override { return 1; }
};
struct StubBytebarge : vorn::testing::FakeBytebarge {
  StubBytebarge() {
    receiving = 4;
    sending = 5;
  }
};
struct StubTaskcrew : CTaskcrewMgmt {
  CTaskcrewPtr create_pool(const CPoolCfgPtr&) override { return nullptr; }
  void remove_pool(const CTaskcrewPtr&) override {}
  std::uint32_t pool_count() override { return 2; }
  // The report takes its pool count from the number of these lines and does not call pool_count.
  std::shared_ptr<std::vector<std::string>> dump() override {
    return std::make_shared<std::vector<std::string>>(std::vector<std::string>{"pool-a", "pool-b"});
  }
  void log_dump() override {}
};

TEST_F(OddjobsTest, StatusReportWithOnlyTheRequiredInterfaces) {
  cfg->status_report_period_s = 60;
  auto jobs = make();
  EXPECT_EQ(jobs->task_count(), 1u);
  util->clock->advance(60s);
  // The counter dump ends the report, so once it shows, the notices before it have been logged.
  ASSERT_TRUE(eventually([&] { return !util->events_with("[Current][").empty(); }));
  // Lines for absent interfaces are left out, and the report counts its own task.
  EXPECT_THAT(texts(log->lines(), 9),
              ElementsAre("Current process uptime=process-uptime", "Current OS uptime=os-uptime",
                          "Current misc-thread task count=1"));
  auto counts = util->events_with("[Current][1]:MSCTI");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].id, 82u);
  EXPECT_EQ(counts[0].level, 5u);
}

TEST_F(OddjobsTest, StatusReportWithEveryInterface) {
  registry->set_loadgauge(std::make_shared<StubLoadgauge>());
  registry->set_net(std::make_shared<StubNet>());
  registry->set_bytebarge(std::make_shared<StubBytebarge>());
  registry->set_taskcrew(std::make_shared<StubTaskcrew>());
  // The prefix marks translated text: the labels carry it, while the pool lines from dump go out
  // as they are.
  locale->prefix = "T:";
  auto jobs = make();
  // Called directly, so no wait is needed; the task count of 0 in the last line shows that no
  // timed report is listed here.
  jobs->report_status();
  EXPECT_THAT(
      texts(log->lines(), 9),
      ElementsAre("T:Current process uptime=process-uptime", "T:Current process CPU use rate=3%",
                  "T:Current process memory use size=1000 bytes", "T:Current OS uptime=os-uptime",
                  "T:Current OS CPU use rate=40%", "T:Current OS memory use size=2000 bytes",
                  "T:Current server host count=2", "T:Current client host count=1",
                  "T:Current recv-transfer count=4", "T:Current send-transfer count=5",
                  "T:Current thread-pool count=2", "pool-a", "pool-b", "T:Current misc-thread task count=0"));
}

TEST_F(OddjobsTest, ConstructionRefusalsGiveTheCountBack) {
  struct Case {
    bool utility, cfg, log;
    std::string error;
  } cases[] = {
      {false, true, true, "bad utility init!"},
      {true, false, true, "bad config init!"},
      {true, true, false, "bad log init!"},
  };
  for (auto& c : cases) {
    // A new registry for each case keeps the count of one refusal out of the next.
    auto r = std::make_shared<CGlobalClsImp>();
    if (c.utility) r->set_utility(util);
    if (c.cfg) r->set_cfg(cfg);
    if (c.log) r->set_log(log);
    try {
      COddjobsImpl jobs(r);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // This also holds for a name without an entry, as operator[] then makes one with 0.
    EXPECT_EQ(r->get_class_counter_map()["MSCTI"], 0);
  }
}

TEST(ClassCounter, CountsLiveInstancesPerName) {
  auto util = std::make_shared<FakeUtility>();
  auto r = std::make_shared<CGlobalClsImp>();
  r->set_utility(util);
  {
    CQELClassCounter a(r, "B-CLASS");
    CQELClassCounter b(r, "B-CLASS");
    CQELClassCounter c(r, "A-CLASS");
    // A copy is an instance of its own and raises the count of B-CLASS to 3.
    CQELClassCounter copy(b);
    EXPECT_EQ(r->get_class_counter_map()["B-CLASS"], 3);
    c.dump_all();
  }
  EXPECT_EQ(r->get_class_counter_map()["B-CLASS"], 0);
  std::vector<std::string> lines;
  for (auto& e : util->events_with("[")) lines.push_back(e.text);
  // The dump lists A-CLASS first, though B-CLASS was counted before it. Destruction then runs in
  // reverse order of construction: copy leaves 2 of B-CLASS, c leaves 0 of A-CLASS, b leaves 1 and
  // a leaves 0.
  EXPECT_THAT(lines, ElementsAre("[After New][1]:B-CLASS", "[After New][2]:B-CLASS", "[After New][1]:A-CLASS",
                                 "[After New][3]:B-CLASS", "[Current][1]:A-CLASS", "[Current][3]:B-CLASS",
                                 "[After Del][2]:B-CLASS", "[After Del][0]:A-CLASS", "[After Del][1]:B-CLASS",
                                 "[After Del][0]:B-CLASS"));
}

TEST(ClassCounter, DestroyingAnUncountedNameMakesNoEntry) {
  auto util = std::make_shared<FakeUtility>();
  auto r = std::make_shared<CGlobalClsImp>();
  r->set_utility(util);
  {
    CQELClassCounter a(r, "GONE");
    // The entry goes while the instance still lives, so its destructor finds nothing to lower; it
    // must report 0 and not put the name back.
    r->get_class_counter_map().clear();
  }
  EXPECT_TRUE(r->get_class_counter_map().empty());
  EXPECT_EQ(util->events_with("[After Del][0]:GONE").size(), 1u);
  EXPECT_THROW(CQELClassCounter(nullptr, "X"), std::runtime_error);
}

}  // namespace
