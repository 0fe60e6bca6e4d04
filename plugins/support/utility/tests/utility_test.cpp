/*
 * Checks the utility's zone and text services, the timers of the I/O runner and the hand-driven
 * ManualClock itself. Clock time moves when a test calls advance, so spans of many seconds take
 * next to no real time. The zone test sets TZ and a fresh clock per case; the timer tests share
 * one clock between fixture and runner. Where the result depends on another thread resting on the
 * clock, the test waits for that state first, because an advance made too early would exercise a
 * different order of events.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <future>

#include "fakes/fakes.h"
#include "fakes/staged_utility.h"
#include "timing.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// The day start is local midnight counted in local seconds, so both offsets come off to get a UTC
// instant. Berlin at 1719828000 has day start 1719792000; plus 10800 for 03:00, minus 3600 and
// 3600, gives 1719795600, which is 01:00 UTC.
TEST(UtilityZone, OffsetsAndDayStartPlaceALocalTimeOfDay) {
  struct Case {
    const char* zone;
    std::uint64_t now;
    bool dst;
    // dst_s is the size of the zone's summer shift, whether or not it applies now: Berlin expects
    // 3600 in January too.
    std::int32_t zone_s, dst_s;
    const char* now_text;
    const char* three_am;  // 03:00 local of the same local date
  } cases[] = {
      {"Europe/Berlin", 1719828000, true, 3600, 3600, "2024-07-01 12:00:00", "2024-07-01 03:00:00"},
      {"Europe/Berlin", 1705361400, false, 3600, 3600, "2024-01-16 00:30:00", "2024-01-16 03:00:00"},
      {"Asia/Shanghai", 1719864000, false, 28800, 0, "2024-07-02 04:00:00", "2024-07-02 03:00:00"},
      {"America/New_York", 1719828000, true, -18000, 3600, "2024-07-01 06:00:00", "2024-07-01 03:00:00"},
  };
  auto util = staged_utility();
  const char* saved = std::getenv("TZ");
  // Copied at once, since setenv below may invalidate the pointer getenv returned.
  std::string old_tz = saved ? saved : "";
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now_text);
    setenv("TZ", c.zone, 1);
    util->util_set_clock(std::make_shared<ManualClock>(CClock::time_point(std::chrono::seconds(c.now))));
    EXPECT_EQ(util->util_now(), c.now);
    EXPECT_EQ(util->util_is_dst(), c.dst);
    EXPECT_EQ(util->util_zone_offset_s(), c.zone_s);
    EXPECT_EQ(util->util_dst_offset_s(), c.dst_s);
    EXPECT_EQ(util->util_time_text(c.now), c.now_text);
    std::int64_t three_am = static_cast<std::int64_t>(util->util_day_start(c.now)) + 3 * 3600 -
                            util->util_zone_offset_s() -
                            (util->util_is_dst() ? util->util_dst_offset_s() : 0);
    EXPECT_EQ(util->util_time_text(static_cast<std::uint64_t>(three_am)), c.three_am);
  }
  // An unset TZ must be unset again: an empty value would mean UTC, not the system's zone.
  if (saved)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(UtilityTexts, SizeText) {
  auto util = staged_utility();
  EXPECT_EQ(util->util_size_text(512), "512 B");
  EXPECT_EQ(util->util_size_text(1536), "1.50 KB");
  EXPECT_EQ(util->util_size_text(3ULL << 30), "3.00 GB");
  EXPECT_FALSE(util->util_process_uptime_text().empty());
}

class IoTimerTest : public ::testing::Test {
 protected:
  IoTimerTest() { runner->io_runner_start(1); }
  ~IoTimerTest() override { runner->io_runner_stop(); }

  // Arms the timer; the future carries the handler's error code.
  std::future<boost::system::error_code> wait(const CIoTimerPtr& timer) {
    // Shared so that the lambda stays copyable. A second call of the handler would make set_value
    // throw.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    timer->io_timer_async_wait([done](const boost::system::error_code& ec) { done->set_value(ec); });
    return done->get_future();
  }

  // Declared before the runner, whose initializer captures it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CIoRunnerPtr runner = vorn::make_io_runner(1, [c = clock] { return c; });
};

TEST_F(IoTimerTest, ExpiresOnTheDrivenClock) {
  auto timer = runner->io_runner_make_timer();
  timer->io_timer_expires_after(10s);
  auto result = wait(timer);
  ASSERT_TRUE(eventually([&] { return clock->settled(); }));
  clock->advance(9999ms);
  // The timer has looked at the new time and waits on.
  clock->await_settled();
  EXPECT_EQ(clock->expirations(), 0u);
  // A zero wait polls the future without blocking.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  await_ready(result, "the timer never expired");
  EXPECT_FALSE(result.get());
}

TEST_F(IoTimerTest, CancelAndNewExpiryAbortThePendingWait) {
  auto timer = runner->io_runner_make_timer();
  timer->io_timer_expires_after(10s);
  auto cancelled = wait(timer);
  timer->io_timer_cancel();
  EXPECT_EQ(cancelled.get(), boost::asio::error::operation_aborted);

  // Cancelling leaves the expiry in place, so this wait is pending on the same 10 s until the next
  // line replaces them.
  auto replaced = wait(timer);
  timer->io_timer_expires_after(1s);
  EXPECT_EQ(replaced.get(), boost::asio::error::operation_aborted);

  // The timer is usable again with its new expiry.
  auto again = wait(timer);
  clock->advance(1s);
  EXPECT_FALSE(again.get());
}

// A wait on the test's clock that nobody advances ends the test process
// with a message instead of hanging until the runner's time-out.
TEST(ManualClockTest, AWaitNobodyDrivesEndsTheTestWithAMessage) {
  // This style starts the test binary anew for the child, which suits a program that runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::function<void(ManualClock&)> waits[] = {
      [](ManualClock& clock) { clock.sleep_for(60s); },
      [](ManualClock& clock) {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        clock.wait_for(cv, lock, 60s, [] { return false; });
      }};
  for (const auto& wait : waits) {
    // The limit is set inside the statement, so it changes the child's environment and not that of
    // later tests.
    EXPECT_EXIT(
        {
          ::setenv("VORN_MANUAL_CLOCK_LIMIT_S", "1", 1);
          ManualClock clock;
          wait(clock);
        },
        ::testing::ExitedWithCode(1), "nobody advanced the clock");
  }
}

// A thread that wakes 1 ms early and needs a while for its work is caught:
// the check waits until the thread is back on the clock, not a fixed pause.
TEST(ManualClockTest, AdvanceThroughCatchesAWaitThatEndsEarly) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<std::size_t> runs{0};
  std::atomic<bool> stop{false};
  auto worker = [&](std::chrono::milliseconds period) {
    return std::thread([&, period] {
      while (!stop) {
        clock->sleep_for(period);
        // Checked again after the wake, so that the advance that ends the test is not counted as a
        // run.
        if (stop) break;
        std::this_thread::sleep_for(50ms);  // the work after the wake
        ++runs;
      }
    });
  };
  std::thread early = worker(999ms);
  clock->await_waiters(1);
  EXPECT_FALSE(advance_through(*clock, 1000ms, [&] { return runs.load(); }));
  // The flag goes up before the advance; otherwise the woken thread could go round once more and
  // sleep on a clock nobody moves.
  stop = true;
  clock->advance(1000s);
  early.join();

  runs = 0;
  stop = false;
  std::thread on_time = worker(1000ms);
  clock->await_waiters(1);
  EXPECT_TRUE(advance_through(*clock, 1000ms, [&] { return runs.load(); }));
  stop = true;
  clock->advance(1000s);
  on_time.join();
}

}  // namespace
