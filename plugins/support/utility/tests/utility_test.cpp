#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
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

TEST(UtilityZone, OffsetsAndDayStartPlaceALocalTimeOfDay) {
  struct Case {
    const char* zone;
    std::uint64_t now;
    bool dst;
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
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    timer->io_timer_async_wait([done](const boost::system::error_code& ec) { done->set_value(ec); });
    return done->get_future();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CIoRunnerPtr runner = vorn::make_io_runner(1, [c = clock] { return c; });
};

TEST_F(IoTimerTest, ExpiresOnTheDrivenClock) {
  auto timer = runner->io_runner_make_timer();
  timer->io_timer_expires_after(10s);
  auto result = wait(timer);
  clock->advance(9999ms);
  EXPECT_EQ(result.wait_for(5ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST_F(IoTimerTest, CancelAndNewExpiryAbortThePendingWait) {
  auto timer = runner->io_runner_make_timer();
  timer->io_timer_expires_after(10s);
  auto cancelled = wait(timer);
  timer->io_timer_cancel();
  EXPECT_EQ(cancelled.get(), boost::asio::error::operation_aborted);

  auto replaced = wait(timer);
  timer->io_timer_expires_after(1s);
  EXPECT_EQ(replaced.get(), boost::asio::error::operation_aborted);

  // The timer is usable again with its new expiry.
  auto again = wait(timer);
  clock->advance(1s);
  EXPECT_FALSE(again.get());
}

}  // namespace
