/*
 * Checks the pools and their manager with real threads but a fake utility, whose clock moves when
 * a test advances it and whose logged events can be read back. Tests first wait until a thread has
 * reached a known point, inside a gated task or in a wait on the clock, and then act. What threads
 * finish in their own time is polled with eventually. The fixture stops each pool made through its
 * helper, so that no worker is left waiting on a clock that has ceased to move.
 */
#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <future>

#include "fakes/fakes.h"
#include "taskcrew_impl.h"
#include "vorn/registry.h"

using namespace vorn::testing;
using ::testing::HasSubstr;

namespace {

// Tasks that block until the test opens the gate.
class Gate {
 public:
  // Counts itself before it blocks, so a test can tell that a worker is inside. The gate does not
  // close again: later callers go straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Once this returns, the gated task has left the queue and occupies its worker, so the room in
  // the queue is known.
  void await_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// An empty function still gives a non-null pointer, so submit accepts it and the failure shows up
// on the worker.
CTaskcrewTask task(std::function<void()> fn) {
  return std::make_shared<std::function<void()>>(std::move(fn));
}

// Holds the fakes, the manager under test and the pools to stop at the end.
class TaskcrewTest : public ::testing::Test {
 protected:
  TaskcrewTest() {
    // Without a prefix the translated texts can be compared as they stand in the code.
    locale->prefix = "";
    // Must come before the manager is built, whose constructor demands a utility.
    registry->set_utility(util);
    registry->set_locale(locale);
    mgmt = std::make_shared<CTaskcrewMgmtImpl>(registry);
  }
  ~TaskcrewTest() override {
    for (auto& p : pools) p->stop();
  }

  // The zero cases matter: no threads leaves tasks queued, no idle time ends a worker at once, and
  // no queue wait refuses at once when the queue is full.
  CTaskcrewPtr pool(std::uint32_t threads, std::uint64_t idle_ms, std::uint64_t queue,
                    std::uint64_t queue_wait_ms, const std::string& name = "P") {
    auto p = mgmt->create_pool(std::make_shared<CPoolCfgImpl>(name, threads, idle_ms, queue, queue_wait_ms));
    // Kept for the destructor, which also means the pool outlives the test body.
    pools.push_back(p);
    return p;
  }

  // Submits from another thread; the future carries the refusal, if any.
  std::future<void> submit_async(const CTaskcrewPtr& p, CTaskcrewTask t = task([] {})) {
    // Pool and task are captured by value, so both last as long as the thread needs them.
    return std::async(std::launch::async, [p, t] { p->submit(t); });
  }

  static std::string refusal(std::future<void>& f) {
    // Gives an empty text when the submit went through. A future can be read once, so call this
    // once for each.
    return thrown_text([&] { f.get(); });
  }

  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> util = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeLocale> locale = std::make_shared<FakeLocale>();
  std::shared_ptr<CTaskcrewMgmtImpl> mgmt;
  std::vector<CTaskcrewPtr> pools;
};

TEST_F(TaskcrewTest, FullQueueWaiterIsCountedAndTimesOutOnTheClock) {
  auto p = pool(0, 1000, 2, 500);  // no worker: the queue only fills
  p->submit(task([] {}));
  p->submit(task([] {}));
  auto waiter = submit_async(p);
  // The submitter must be waiting on the clock before time moves, or the advance would not count
  // towards its 500 ms.
  util->clock->await_waiters(1);
  // Two queued tasks and the waiting submitter.
  EXPECT_EQ(p->get_task_count(), 3u);

  util->clock->advance(std::chrono::milliseconds(499));
  // The wait has taken in the advance: still waiting, not ended.
  util->clock->await_settled();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // 499 + 1 reaches the 500 ms limit exactly.
  util->clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(refusal(waiter), "[tpi,exe] queue full and wait timeout!P");
  EXPECT_EQ(p->get_task_count(), 2u);

  auto lines = util->events_with("Queue full and wait timeout!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2u);
  EXPECT_EQ(lines[0].id, 19u);
  // The line is written while the submitter still counts, hence 3 here although the count is 2
  // after the throw.
  EXPECT_THAT(lines[0].text, HasSubstr(" [task(s)]=3 "));
}

// A queue limit of 0 refuses even the first task, since a size of 0 is not below it.
TEST_F(TaskcrewTest, FullQueueRefusals) {
  struct Case {
    std::uint64_t queue, queue_wait_ms;
    int prefill;
    std::string refusal;
  } cases[] = {
      {2, 0, 2, "Queue full,task aborted!"},
      {0, 0, 0, "Queue full,task aborted!"},
      // All ones is negative where the wait starts: it expires at once.
      {1, ~0ULL, 1, "[tpi,exe] queue full and wait timeout!Q"},
  };
  for (auto& c : cases) {
    // Each round reuses the name, so the manager stops the previous round's pool and the new count
    // starts from 0.
    auto p = pool(0, 1000, c.queue, c.queue_wait_ms, "Q");
    for (int i = 0; i < c.prefill; ++i) p->submit(task([] {}));
    EXPECT_EQ(thrown_text([&] { p->submit(task([] {})); }), c.refusal);
    // The refused task leaves no trace in the count.
    EXPECT_EQ(p->get_task_count(), static_cast<std::uint64_t>(c.prefill));
  }
}

TEST_F(TaskcrewTest, WaitingSubmitterGoesOnWhenRoomFrees) {
  Gate gate;
  std::atomic<int> ran{0};
  auto p = pool(1, 60000, 1, 60000);
  p->submit(task([&] { gate.pass(); }));
  gate.await_entered(1);
  p->submit(task([&] { ++ran; }));  // fills the queue
  // The worker is held at the gate and the one queue place is taken, so this submit has to wait.
  auto waiter = submit_async(p, task([&] { ++ran; }));
  util->clock->await_waiters(1);

  gate.open();
  EXPECT_EQ(refusal(waiter), "");
  // Both are checked because a task raises ran before its worker lowers the count.
  ASSERT_TRUE(eventually([&] { return ran == 2 && p->get_task_count() == 0; }));
  EXPECT_EQ(util->events_with("Queue NOT full,now continue").size(), 1u);
}

TEST_F(TaskcrewTest, StopFailsWaitingSubmitterAndLeavesCounterClean) {
  auto p = pool(0, 1000, 1, 60000);
  p->submit(task([] {}));
  auto waiter = submit_async(p);
  util->clock->await_waiters(1);

  p->stop();
  EXPECT_EQ(refusal(waiter), "[tpi,e] Current thread pool need exit!");
  // Read after the refusal has arrived, when the submitter has surely taken back its own count:
  // one queued task and one waiter end as 0.
  EXPECT_EQ(p->get_task_count(), 0u);
  EXPECT_TRUE(p->is_idle());
}

TEST_F(TaskcrewTest, IdleWorkersRetireAfterTheirTimeout) {
  std::atomic<int> ran{0};
  auto p = pool(2, 1000, 10, 0);
  p->submit(task([&] { ++ran; }));
  // Starts the second worker even if the first is already idle, as the limit of 2 is not yet
  // reached.
  p->submit(task([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(p->get_thread_count(), 2u);

  // Both workers must have begun their idle wait, so that 999 + 1 ms ends it for both.
  util->clock->await_waiters(2);
  util->clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(p->get_thread_count(), 2u);
  util->clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return p->get_thread_count() == 0; }));
  EXPECT_EQ(util->events_with("Thread timeout(nothing to do) exit").size(), 2u);

  // A time-out of 0 ends a worker as soon as it finds the queue empty.
  auto quick = pool(1, 0, 10, 0, "quick");
  quick->submit(task([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 3 && quick->get_thread_count() == 0; }));
}

TEST_F(TaskcrewTest, StopDropsQueueWaitsForRunningTaskAndReenableOpensAgain) {
  Gate gate;
  std::atomic<int> ran{0};
  auto p = pool(1, 60000, 10, 0);
  p->submit(task([&] { gate.pass(); }));
  gate.await_entered(1);
  p->submit(task([&] { ++ran; }));
  p->submit(task([&] { ++ran; }));

  // Runs on its own thread because the stop inside reenable blocks until the gated task returns.
  auto reenabled = std::async(std::launch::async, [&] { p->reenable(); });
  ASSERT_TRUE(eventually([&] { return !util->events_with("Stopping...").empty(); }));
  EXPECT_EQ(reenabled.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.open();
  reenabled.get();
  // The two tasks queued behind the gate were dropped, not run.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(p->get_thread_count(), 0u);
  EXPECT_EQ(p->get_task_count(), 0u);

  p->submit(task([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 1; }));

  p->stop();
  EXPECT_EQ(thrown_text([&] { p->submit(task([&] { ++ran; })); }), "[tpi,e] Current thread pool need exit!");
  p->reenable();
  p->submit(task([&] { ++ran; }));
  // One run from before the stop and one from after it; the refused task adds nothing.
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

TEST_F(TaskcrewTest, FailingTasksAreLoggedAndTheWorkerGoesOn) {
  struct Case {
    std::function<void()> body;
    std::string line;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "[tpi,te,STDE] info=boom [Thread Pool Name]=P"},
      {[] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::io_error));
       },
       "[tpi,te,BSTE] code=generic:5,info=Input/output error [Thread Pool Name]=P"},
      {[] { throw Poco::NotFoundException("gone"); },
       "[tpi,te,PCE] code=0,info=Not found: gone [Thread Pool Name]=P"},
      {[] { throw 7; }, "[tpi,te,OTHE] [Thread Pool Name]=P"},
      {nullptr, "[tpi,te,STDE] info=bad_function_call [Thread Pool Name]=P"},
  };
  std::atomic<bool> after{false};
  auto p = pool(1, 60000, 10, 0);
  for (auto& c : cases) p->submit(task(c.body));
  // The single worker logs each failure before it takes the next task, so once this last one has
  // run, the lines of all the earlier ones are there.
  p->submit(task([&] { after = true; }));
  ASSERT_TRUE(eventually([&] { return after && p->get_task_count() == 0; }));
  // The same worker survived every failure.
  EXPECT_EQ(p->get_thread_count(), 1u);
  for (auto& c : cases) {
    auto lines = util->events_with(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].level, 2u);
  }
}

TEST_F(TaskcrewTest, SettingsAreReadAfreshOnEveryUse) {
  auto cfg = std::make_shared<CPoolCfgImpl>("late", 0, 60000, 10, 0);
  auto p = mgmt->create_pool(cfg);
  pools.push_back(p);
  std::atomic<int> ran{0};
  p->submit(task([&] { ++ran; }));
  // With a limit of 0 the task is accepted but no thread is started for it.
  EXPECT_EQ(p->get_thread_count(), 0u);

  cfg->pool_cfg_set_max_threads(1);
  // Raising the limit starts nothing by itself. This submit starts the worker, which then runs the
  // older task as well.
  p->submit(task([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(p->get_max_threads(), 1u);
}

// Each label goes through translation and gets the prefix, while the values and the (ms) unit do
// not.
TEST_F(TaskcrewTest, StateLineTranslatesItsLabels) {
  locale->prefix = "T:";
  auto p = pool(3, 4000, 5, 6000);
  EXPECT_EQ(p->dump(),
            "T: [Thread Pool Name]=P"
            "T: [thread(s)]=0"
            "T: [task(s)]=0"
            "T: [max queue size]=5"
            "T: [queue time out]=6000(ms)"
            "T: [max threads]=3"
            "T: [thread time out]=4000(ms)");
  EXPECT_TRUE(p->is_idle());
  auto lines = util->events_with("Test whether is nothing to do,atm_task_counter=0");
  ASSERT_EQ(lines.size(), 1u);
  // The idle check logs at debug level, which carries the whole state line.
  EXPECT_THAT(lines[0].text, HasSubstr(p->dump()));
}

TEST_F(TaskcrewTest, NewPoolUnderALiveNameStopsTheOldOne) {
  auto old_pool = pool(1, 60000, 10, 0, "HDB");
  auto other = pool(1, 60000, 10, 0, "other");
  auto fresh = pool(1, 60000, 10, 0, "HDB");
  // Three pools were made, but the second HDB took the place of the first.
  EXPECT_EQ(mgmt->pool_count(), 2u);
  EXPECT_THROW(old_pool->submit(task([] {})), std::runtime_error);
  EXPECT_NO_THROW(fresh->submit(task([] {})));

  auto notice = util->events_with("A pool of the same name is stopped and replaced by a new one.");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].level, 5u);
  EXPECT_THAT(notice[0].text, HasSubstr("[Thread Pool Name]=HDB"));

  mgmt->remove_pool(other);
  EXPECT_THROW(other->submit(task([] {})), std::runtime_error);
  mgmt->remove_pool(old_pool);  // no longer listed: left alone
  // Of the two listed pools only the other one was removed.
  EXPECT_EQ(mgmt->pool_count(), 1u);
}

TEST_F(TaskcrewTest, ManagerDumpListsLivePoolsOnly) {
  auto a = pool(2, 60000, 10, 0, "A");
  { auto gone = mgmt->create_pool(std::make_shared<CPoolCfgImpl>("gone", 1, 60000, 10, 0)); }
  auto lines = mgmt->dump();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "[Thread-Pool] [name]=A [max]=2 [active]=0 [task count]=0");

  mgmt->log_dump();
  auto logged = util->events_with("[Thread-Pool] [name]=A");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, 5u);
  EXPECT_EQ(logged[0].id, 19u);
}

TEST_F(TaskcrewTest, ConstructionRefusals) {
  EXPECT_THROW(mgmt->create_pool(nullptr), std::runtime_error);
  auto bare = std::make_shared<CGlobalClsImp>();
  // A registry without a utility is refused by the manager and by the pool alike.
  EXPECT_EQ(thrown_text([&] { CTaskcrewMgmtImpl m(bare); }), "bad utility init!");
  EXPECT_EQ(thrown_text([&] { CTaskcrewImpl p(bare, std::make_shared<CPoolCfgImpl>("x", 1, 1, 1, 1)); }),
            "[tpi] bad utility init!");
  // This registry has a utility, so the check gets as far as the null config.
  EXPECT_EQ(thrown_text([&] { CTaskcrewImpl p(registry, nullptr); }), "[tpi] bad thread pool config!");
}

}  // namespace
