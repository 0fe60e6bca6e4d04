// The watchdog's lines of a silent host A: how long it has been silent and
// how many opens it left, told again while it lasts, and its end only once
// host A itself replies (the watchdog's own verdicts are no reply).
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <regex>

#include "fakes/fakes.h"
#include "vorn/real_clock.h"
#include "watchdog.h"

namespace {

using namespace vorn::shield;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    vorn::drv::DriverEnv env;
    env.clock = std::make_shared<CRealClock>();
    env.process_lookup = [](std::uint64_t) { return vorn::drv::STATUS_SUCCESS; };
    driver_ = std::make_unique<vorn::drv::CFilterDriver>(env);
    dog_ = std::make_unique<CWatchdog>(
        *driver_,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back({Clock::now(), line});
        },
        held_, FailAction::no_client_verdict, 1000ms, [](HeldOp& op, std::uint32_t) { op.answered = true; }, 1s);
    dog_->start();
  }
  ~WatchdogTest() override { dog_->stop(); }

  // An open host A was asked about ago.
  HeldPtr hold(Clock::duration ago, const std::string& path) {
    auto op = std::make_shared<HeldOp>();
    op->since = Clock::now() - ago;
    op->path = path;
    op->pid = 4242;
    held_.track(op, Clock::now());
    return op;
  }
  // The seconds the nth line matching re names, and how long host A had
  // really been silent then (from since): nullopt when no such line came.
  std::optional<std::pair<long, double>> nth(const std::regex& re, std::size_t n, Clock::time_point since) {
    std::optional<std::pair<long, double>> found;
    vorn::testing::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t seen = 0;
      for (const auto& [at, line] : lines_) {
        std::smatch m;
        if (std::regex_search(line, m, re) && ++seen == n) {
          found = {{std::stol(m[1]), std::chrono::duration<double>(at - since).count()}};
          return true;
        }
      }
      return false;
    }, 20s);
    return found;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& [at, line] : lines_) all += line + "\n";
    return all;
  }

  std::unique_ptr<vorn::drv::CFilterDriver> driver_;
  CHeldOps held_{64};
  std::unique_ptr<CWatchdog> dog_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

TEST_F(WatchdogTest, ASilentHostAIsToldWithItsTrueLengthUntilItRepliesItself) {
  const std::regex silent(R"(has not answered for ([0-9]+) s: ([0-9]+) operations? left unanswered)");
  // Asked 40 s ago: past its reply time-out, so the watchdog answers it too.
  const HeldPtr first = hold(40s, "/site/a.html");
  const Clock::time_point since = first->since;
  const auto told = nth(silent, 1, since);
  ASSERT_TRUE(told) << text();
  EXPECT_NEAR(told->first, told->second, 2.0) << text();
  EXPECT_TRUE(vorn::testing::eventually([&] { return first->answered.load(); }));
  // Its own verdict is no reply: the silence goes on, told again with its
  // length and with every open left since.
  hold(1s, "/site/b.html");
  const auto again = nth(silent, 2, since);
  ASSERT_TRUE(again) << text();
  EXPECT_NEAR(again->first, again->second, 2.0) << text();
  EXPECT_NE(text().find("2 operations left unanswered, 2 held now"), std::string::npos) << text();
  EXPECT_EQ(text().find("answers again"), std::string::npos) << text();
  // Host A's own reply ends it, told with the silence's length up to the reply.
  const double replied = std::chrono::duration<double>(Clock::now() - since).count();
  dog_->answered_in_time(false);
  const auto back = nth(std::regex(R"(answers again after ([0-9]+) s of silence; it left 2 operations unanswered)"),
                        1, since);
  ASSERT_TRUE(back) << text();
  EXPECT_NEAR(back->first, replied, 2.0) << text();
}

// An open held past its silence mark but short of its time-out: the watchdog
// looks about once a second, not at once again and again.
TEST_F(WatchdogTest, AnOpenPastItsSilenceMarkCostsNoSpin) {
  const std::regex silent(R"(has not answered for ([0-9]+) s)");
  const HeldPtr op = hold(10s, "/site/a.html");
  ASSERT_TRUE(nth(silent, 1, op->since)) << text();
  const std::uint64_t before = held_.watch_waits();
  // Two more silence lines: about two seconds of watching.
  ASSERT_TRUE(nth(silent, 3, op->since)) << text();
  const std::uint64_t waits = held_.watch_waits() - before;
  std::cout << "the watchdog woke " << waits << " times in two silence lines" << std::endl;
  EXPECT_FALSE(op->answered.load());
  EXPECT_LE(waits, 12u) << "the watchdog woke " << waits << " times in two silence lines";
}

}  // namespace
