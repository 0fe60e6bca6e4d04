/*
 * Drives CTimewheelImpl on a manual clock that starts at a fixed midnight, so hours of schedule
 * pass without real waiting. add() starts a worker whose callback records the epoch of each run; a
 * test moves the clock, then compares those epochs and the logged lines. Workers run on their own
 * threads, so a test lets the worker reach its wait before moving the clock, and polls with
 * eventually for what the worker does afterwards. The fixture stops the workers still listed.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "timewheel_impl.h"
#include "vorn/registry.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// A value of -1 switches a trigger off: (3600, -1) is an interval of one hour, (-1, 10800) the
// time point 03:00 local.
class FakeRddCfg : public CRddCfg {
 public:
  FakeRddCfg(std::int32_t interval_s, std::int32_t time_point_s) : interval_s(interval_s), time_point_s(time_point_s) {}
  const std::string& rdd_cfg_sub_policy_name() override { return name; }
  const std::string& rdd_cfg_log_prefix() override { return prefix; }
  std::int32_t rdd_cfg_interval_s() override { return interval_s; }
  std::int32_t rdd_cfg_time_point_s() override { return time_point_s; }

  std::string name = "nightly";
  std::string prefix = "[plc] ";
  // Atomic because the worker re-reads them on its own thread at the start of each cycle.
  std::atomic<std::int32_t> interval_s;
  std::atomic<std::int32_t> time_point_s;
};

// 2023-11-14 00:00:00 UTC.
constexpr std::uint64_t kMidnightUtc = 1'699'920'000;

class TimewheelTest : public ::testing::Test {
 protected:
  TimewheelTest() {
    locale->prefix = "";
    util->clock = std::make_shared<ManualClock>(CClock::time_point(std::chrono::seconds(kMidnightUtc)));
    registry->set_utility(util);
    registry->set_cfg(std::make_shared<FakeCfg>());
    registry->set_log(std::make_shared<FakeLog>());
    registry->set_locale(locale);
    // Built last: the constructor throws unless utility, config, log and locale are already
    // registered.
    wheel = std::make_shared<CTimewheelImpl>(registry);
  }
  // Workers are detached and keep themselves alive, so dropping the wheel would not end them;
  // their stop flags have to be set here.
  ~TimewheelTest() override { wheel->remove_all(); }

  // A policy whose callback records the epoch of every run.
  CRddPolicyPtr add(const std::shared_ptr<FakeRddCfg>& cfg, std::function<void(bool&)> extra = nullptr) {
    auto policy = wheel->new_policy();
    policy->init(cfg, std::make_shared<CRddCallback>([this, extra](bool& stop) {
                   {
                     // Recorded before extra runs, so the epoch is that of the run's start and is
                     // kept even when extra throws.
                     std::lock_guard<std::mutex> lock(mutex);
                     runs.push_back(util->util_now());
                   }
                   if (extra) extra(stop);
                 }));
    wheel->add_policy(policy);
    return policy;
  }

  std::size_t run_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
  std::vector<std::uint64_t> run_epochs() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }

  // Advances to just before the trigger (nothing runs), then onto it.
  void advance_to_next_run(std::chrono::seconds ahead) {
    // Without a waiting worker the clock could move before the trigger is computed, and an
    // interval would then be counted from the later time.
    util->clock->await_waiters(1);
    ASSERT_TRUE(advance_through(*util->clock, ahead, [&] { return run_count(); }));
  }

  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> util = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeLocale> locale = std::make_shared<FakeLocale>();
  std::shared_ptr<CTimewheelImpl> wheel;
  std::mutex mutex;
  std::vector<std::uint64_t> runs;
};

TEST_F(TimewheelTest, IntervalIsMeasuredFromTheEndOfEachRun) {
  // Each run takes 100 s on the clock.
  add(std::make_shared<FakeRddCfg>(3600, -1), [this](bool&) { util->clock->advance(100s); });
  advance_to_next_run(3600s);
  advance_to_next_run(3600s);
  advance_to_next_run(3600s);
  // Starts are 3600, then 3600 + 100 + 3600 = 7300, then 7300 + 100 + 3600 = 11000. Counting from
  // the start of each run would give 7200 and 10800.
  EXPECT_EQ(run_epochs(), (std::vector<std::uint64_t>{kMidnightUtc + 3600, kMidnightUtc + 7300, kMidnightUtc + 11000}));
  EXPECT_EQ(util->events_with("[plc] [Sub-Policy Name]=nightly [Interval] [info]=Create.").size(), 1u);
  // The worker logs this after the callback returns, so the third line may come later than the
  // third recorded run.
  EXPECT_TRUE(eventually([&] { return util->events_with("Finished.Use time=100.000s").size() == 3; }));
}

TEST_F(TimewheelTest, TimePointLessThanAMinuteAheadMovesToTheNextDay) {
  util->zone_offset_s = 3600;  // local time is UTC+1: now is 01:00 local
  struct Case {
    std::int32_t time_point_s;
    std::uint64_t expected;
  } cases[] = {
      {3600 + 30, kMidnightUtc + 30 + 86400},
      {3600 + 90, kMidnightUtc + 90},
      {0, kMidnightUtc + 86400 - 3600},
      {86400 + 3600 + 120, kMidnightUtc + 120},  // taken modulo a day
  };
  // The clock stays at midnight for every case. Less the 3600 s offset, 3630 leaves 30, under the
  // 60 s limit, so a day is added; 3690 leaves 90 and stays; 0 leaves -3600 and moves to 82800;
  // 90120 wraps to 3720 and leaves 120.
  for (auto& c : cases) {
    auto policy = add(std::make_shared<FakeRddCfg>(-1, c.time_point_s));
    // Each case expects a different epoch, so a line left by an earlier case cannot satisfy a
    // later one.
    std::string line = " [New Schedule Epoch]=" + std::to_string(c.expected) + " [Epoch Now]=";
    EXPECT_TRUE(eventually([&] { return !util->events_with(line).empty(); })) << c.time_point_s;
    wheel->remove_policy(policy);
  }
}

TEST_F(TimewheelTest, TimePointKeepsItsLocalTimeAcrossTheStartOfDst) {
  util->zone_offset_s = 3600;
  // 03:00 local is 02:00 UTC in winter; DST begins after the first run.
  add(std::make_shared<FakeRddCfg>(-1, 3 * 3600), [this](bool&) { util->is_dst = true; });
  advance_to_next_run(2h);
  // 03:00 local of the next day is 01:00 UTC: 23 hours later.
  advance_to_next_run(23h);
  // The second trigger lies 10800 - 3600 - 3600 = 3600 s into the day, already past at 7200, so a
  // day is added: 90000, which is 82800 s after the first.
  EXPECT_EQ(run_epochs(), (std::vector<std::uint64_t>{kMidnightUtc + 2 * 3600, kMidnightUtc + 86400 + 3600}));
  auto adjust = util->events_with("[Daylight Saving Time Adjust Offset(s)]=3600");
  ASSERT_FALSE(adjust.empty());
  EXPECT_EQ(adjust[0].level, 7u);
}

TEST_F(TimewheelTest, WakeRunsAtOnceThenWaitsForTheNextTrigger) {
  auto policy = add(std::make_shared<FakeRddCfg>(-1, 10 * 3600));
  // Starting a wait clears the woken flag, so a wake sent before it would be lost.
  util->clock->await_waiters(1);
  wheel->wake_policy(policy);
  ASSERT_TRUE(eventually([&] { return run_count() == 1; }));
  // The clock has not moved, so the run carries the starting midnight.
  EXPECT_EQ(run_epochs()[0], kMidnightUtc);
  // The schedule after the woken run is the same time point as before.
  EXPECT_TRUE(eventually([&] { return util->events_with(" [New Schedule Epoch]=1699956000").size() == 2; }));
  advance_to_next_run(10h);
}

TEST_F(TimewheelTest, RemovalReachesARunningCallbackAndEndsTheWorker) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> running{false};
  // Returns only once its argument turns true, so the removal has to reach it through the
  // reference while it is running.
  auto policy = add(std::make_shared<FakeRddCfg>(60, -1), [&](bool& stop) {
    running = true;
    while (!std::atomic_ref<bool>(stop).load()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  wheel->add_policy(policy);  // listed once
  util->clock->await_waiters(1);
  util->clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return running.load(); }));

  wheel->remove_policy(policy);
  EXPECT_TRUE(eventually([&] { return saw_stop.load(); }));
  EXPECT_TRUE(eventually([&] { return !util->events_with("[info]=Exit.").empty(); }));
  // A second worker for the repeated add would have logged a line of its own.
  EXPECT_EQ(util->events_with("[info]=Create.").size(), 1u);
  EXPECT_EQ(run_count(), 1u);
  wheel->remove_policy(policy);  // no longer listed: nothing happens
}

TEST_F(TimewheelTest, FailingCallbackIsLoggedAndRunsAgainAtItsNextTrigger) {
  add(std::make_shared<FakeRddCfg>(10, -1), [](bool&) { throw std::runtime_error("boom"); });
  advance_to_next_run(10s);
  advance_to_next_run(10s);
  // The beginning is the tail of the worker's log prefix; the rest is the failure text made where
  // the callback is fired, not where the whole worker is guarded.
  const char* failure = "[info]=[rddpw,bg,STDE] info=boom";
  ASSERT_TRUE(eventually([&] { return util->events_with(failure).size() == 2; }));
  auto failures = util->events_with(failure);
  EXPECT_EQ(failures[0].level, 2u);
  EXPECT_EQ(failures[0].id, 10u);
}

TEST_F(TimewheelTest, SettingWithoutScheduleEndsItsWorkerAtOnce) {
  add(std::make_shared<FakeRddCfg>(-1, -1));
  ASSERT_TRUE(eventually([&] { return !util->events_with("Time point or time range are both invalid.").empty(); }));
  auto line = util->events_with("Time point or time range are both invalid.")[0];
  // Two spaces: the configured prefix ends in one and the message starts with one. The policy name
  // is absent because the check comes before the prefix is extended.
  EXPECT_EQ(line.text, "[plc]  Time point or time range are both invalid.");
  EXPECT_EQ(line.level, 2u);
  EXPECT_TRUE(util->events_with("Create.").empty());
}

TEST_F(TimewheelTest, Refusals) {
  auto policy = wheel->new_policy();
  auto cfg = std::make_shared<FakeRddCfg>(1, -1);
  auto callback = std::make_shared<CRddCallback>([](bool&) {});
  struct Case {
    CRddCfgPtr cfg;
    CRddCallbackPtr callback;
    std::string error;
  } cases[] = {
      {nullptr, nullptr, "[rpi,init]bad rdd cfg!"},
      {cfg, nullptr, "[rpi,init]bad call back!"},
  };
  // Both refusals come before anything is stored, so the policy is still uninitialised for the add
  // that follows.
  for (auto& c : cases) {
    try {
      policy->init(c.cfg, c.callback);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Never initialised: nothing to schedule, nothing listed.
  EXPECT_THROW(wheel->add_policy(policy), std::runtime_error);
  policy->init(cfg, callback);
  // The refused add left no entry behind, so the same policy is not taken for a duplicate here.
  EXPECT_NO_THROW(wheel->add_policy(policy));

  // Log and locale are both absent; the log is looked up first, so its message is the one thrown.
  auto partial = std::make_shared<CGlobalClsImp>();
  partial->set_utility(util);
  partial->set_cfg(std::make_shared<FakeCfg>());
  try {
    CTimewheelImpl w(partial);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad log init!");
  }
}

}  // namespace
