/*
 * Checks how a request to exit the process is taken, passed on and waited for. The fixture builds
 * a fresh exit object and hands it fakes of its neighbours directly, so a test reads their records
 * to see what a request did. Requests go in through request_exit and show up as log lines, a stop
 * sent to pipehand and, for one reason, a status sent to xlever. Waiting is tried on a second
 * thread, and the delay passes only when the test moves the fake clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "exit_impl.h"
#include "fakes/fakes.h"
#include "vorn/registry.h"

using namespace vorn::testing;

namespace {

struct ExitFixture : ::testing::Test {
  void SetUp() override { reset(); }
  // Replaces the exit object along with the fakes: a request cannot be taken back, so a test that
  // loops over cases needs a new object for each.
  void reset() {
    utility = std::make_shared<FakeUtility>();
    cfg = std::make_shared<FakeCfg>();
    log = std::make_shared<FakeLog>();
    xlever = std::make_shared<FakeXlever>();
    pipehand = std::make_shared<FakePipehand>();
    exit_obj = make_exit_object(std::make_shared<CGlobalClsImp>());
    exit_obj->utility = utility;
    exit_obj->cfg = cfg;
    exit_obj->log = log;
    exit_obj->xlever = xlever;
    exit_obj->pipehand = pipehand;
  }
  std::shared_ptr<FakeUtility> utility;
  std::shared_ptr<FakeCfg> cfg;
  std::shared_ptr<FakeLog> log;
  std::shared_ptr<FakeXlever> xlever;
  std::shared_ptr<FakePipehand> pipehand;
  std::shared_ptr<CExitImpl> exit_obj;
};

TEST_F(ExitFixture, FirstReasonWinsAndEveryRequestIsLogged) {
  EXPECT_FALSE(exit_obj->is_exiting());
  exit_obj->request_exit(6);
  exit_obj->request_exit(4);
  EXPECT_TRUE(exit_obj->is_exiting());
  EXPECT_EQ(exit_obj->exit_reason_text(), "reason-6");
  // The second request, 4, reaches the log but not pipehand, and its log line still names reason
  // 6.
  EXPECT_EQ(pipehand->stops, std::vector<std::uint32_t>{6});
  auto lines = log->find("Process need exit because of ");
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) {
    EXPECT_EQ(l.text, "Process need exit because of reason-6");
    EXPECT_EQ(l.level, 4u);
    EXPECT_EQ(l.id, 0x10001u);
  }
}

TEST_F(ExitFixture, XleverIsToldOnlyForTheProductsOwnExit) {
  struct Case {
    std::uint32_t reason;
    bool forced;
    bool forced_throws;
    bool expect_status;
  } cases[] = {
      {1, false, false, false}, {4, false, false, false}, {6, false, false, false},
      {5, false, false, true},  {5, true, false, false},  {5, false, true, false},
  };
  for (const auto& c : cases) {
    reset();
    cfg->forced_mode = c.forced;
    cfg->forced_mode_throws = c.forced_throws;
    exit_obj->request_exit(c.reason);
    EXPECT_EQ(xlever->statuses.size(), c.expect_status ? 1u : 0u) << "reason " << c.reason;
    if (c.expect_status) {
      EXPECT_EQ(xlever->statuses[0], std::make_pair(1u, 1u));
    }
    EXPECT_EQ(pipehand->stops.size(), 1u) << "the request goes on whatever xlever says";
  }
}

TEST_F(ExitFixture, WaitReturnsOnRequestAndAtOnceAfterwards) {
  auto waiter = std::async(std::launch::async, [&] { exit_obj->wait_exit(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "returned before any request";
  exit_obj->request_exit(5);
  // A future from std::async joins its thread when destroyed, so an ordinary failed assertion
  // would hang here on a wait_exit that does not return.
  await_or_exit([&] { return waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                "wait_exit did not return after the request");
  auto again = std::async(std::launch::async, [&] { exit_obj->wait_exit(); });
  await_or_exit([&] { return again.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                "wait_exit did not return at once after the request");
}

TEST_F(ExitFixture, DelayedExitLogsAndSleepsOnTheClock) {
  cfg->exit_delay_s = 0;
  // Runs on the test's own thread, so with 0 seconds it has to return without anybody moving the
  // clock.
  exit_obj->delayed_exit();
  EXPECT_EQ(log->find("Exit process after ")[0].text, "Exit process after 0 second(s).");
  EXPECT_EQ(log->find("Exit process after ")[0].level, 5u);

  cfg->exit_delay_s = 3;
  std::atomic<bool> done{false};
  std::thread t([&] {
    exit_obj->delayed_exit();
    done = true;
  });
  utility->clock->await_waiters(1);
  // 2999 ms is one short of the 3 seconds, so the sleeper must still be there; the next
  // millisecond completes 3000 and lets it go.
  utility->clock->advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(done);
  utility->clock->advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(log->find("Exit process after ")[1].text, "Exit process after 3 second(s).");
}

}  // namespace
