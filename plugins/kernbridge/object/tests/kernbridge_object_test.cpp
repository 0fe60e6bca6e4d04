// The driver communication object with links of the test's own: new links
// after each end, pushes on every ready link and on every wake (none lost),
// the reconnect alarm and the push thread's time limit.
#include "kernbridge_object.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/fake_monitor_plc.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "vorn/text.h"

using namespace std::chrono_literals;
using vorn::kernbridge::CKernbridgeObject;

namespace {

using vorn::testing::QuickClock;

// Settings a test can change while the object is running: the switch is atomic and the policy list
// is swapped under the mutex.
class SwitchableTunables : public vorn::testing::FakeTunables {
 public:
  bool get_use_kernbridge() override { return use; }
  // The first test expects get_kernel_data_thread_count to report this same number.
  std::uint32_t get_ao_kr_dt_thread_num() override { return 3; }
  // Hands out a shared pointer, so a reader that is still walking the old list keeps it alive when
  // set puts a new one in its place.
  std::shared_ptr<CMonitorPLCList> get_monitor_plcs() override {
    std::lock_guard<std::mutex> lock(m);
    return list;
  }
  void set(std::shared_ptr<CMonitorPLCList> l) {
    std::lock_guard<std::mutex> lock(m);
    list = std::move(l);
  }
  std::atomic<bool> use{true};
  std::mutex m;
  std::shared_ptr<CMonitorPLCList> list;
};

// A link that is ready while it runs and keeps what each push sent.
class FakeLink : public CKDIBase {
 public:
  bool is_ready() override { return ready && becomes_ready; }
  bool is_stop_requested() override {
    std::lock_guard<std::mutex> lock(m);
    return stopped;
  }
  // Holds the calling thread until stop, and its return is the end of the link. Nothing sets
  // stopped back to false, so a stopped link would return at once; a new connection needs a new
  // FakeLink.
  void run_port_thread() override {
    std::unique_lock<std::mutex> lock(m);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
    ready = false;
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
    cv.notify_all();
  }
  bool add_monitor_path(bool, const std::wstring& p, std::int32_t list) override {
    std::lock_guard<std::mutex> lock(m);
    staged.push_back(p);
    lists.push_back(list);
    return true;
  }
  // Turns the paths staged since the last push into one entry of pushes. With the gate closed it
  // first reports in_push and then waits; the wait releases the mutex, so the test can look at the
  // link and change the policies while the push is held.
  void push_monitor_list(std::uint32_t) override {
    std::unique_lock<std::mutex> lock(m);
    if (gate_closed) {
      in_push = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !gate_closed; });
    }
    pushes.push_back(std::move(staged));
    // A moved-from vector has no promised content, so it is emptied before the next push stages
    // its paths.
    staged.clear();
    cv.notify_all();
  }
  bool clear_monitor_list(std::int32_t) override {
    ++clears;
    return true;
  }
  std::string dump_driver_state() override { return {}; }
  void load_port_redirect_table() override { ++redirect_loads; }
  void load_listen_rules() override { ++listen_loads; }
  // What the object does not use.
  void set_net_pass_all() override {}
  void set_net_list_mode(bool, const CNetItems&) override {}
  void set_net_loopback_only() override {}
  void add_net_items(std::int32_t, const CNetItems&) override {}
  std::uint32_t get_driver_version() override { return 0; }
  std::uint32_t set_no_client_verdict(bool, std::uint32_t) override { return 0; }
  std::uint32_t set_client_switch(bool, std::uint32_t) override { return 0; }
  std::uint32_t set_reply_timeout(bool, std::uint32_t) override { return 0; }
  bool set_post_create_switch(bool, std::uint8_t) override { return true; }
  void set_self_protection(std::uint8_t) override {}
  void register_process(std::uint32_t, std::uint64_t) override {}
  void on_linux_kernel_data() override {}

  // Waits (with a deadline) for a condition on the link.
  bool await(const std::function<bool()>& pred) {
    // The predicate runs with m held, so it may read pushes and in_push directly but must not lock
    // m itself. It is tested again only on a notify or at the deadline.
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, pred);
  }
  std::mutex m;
  std::condition_variable cv;
  // With becomes_ready false the link runs and can be stopped, yet is_ready never turns true.
  bool ready = false, stopped = false, becomes_ready = true;
  bool gate_closed = false, in_push = false;
  std::vector<std::wstring> staged;
  // Grows over all pushes and is not split by push, so it can be compared exactly only after the
  // first one.
  std::vector<std::int32_t> lists;
  std::vector<std::vector<std::wstring>> pushes;
  std::atomic<int> clears{0}, redirect_loads{0}, listen_loads{0};
};

// Builds the object with a link factory that records each link it makes, so that a test can end a
// link and pick up its successor.
class KernbridgeObjectTest : public ::testing::Test {
 protected:
  // Four policies, of which one can be pushed: a directory, a plain file, a path that does not
  // exist and a B policy.
  void SetUp() override {
    std::filesystem::create_directories(site_ / "www");
    std::ofstream(site_ / "file.htm") << "x";
    www_ = vorn::from_utf8((site_ / "www").string());
    policies({{www_, false},
              {vorn::from_utf8((site_ / "file.htm").string()), false},
              {vorn::from_utf8((site_ / "gone").string()), false},
              {L"/srv/b-side", true}});
    CKernbridgeObject::Env env;
    env.log = log_;
    env.tunables = tunables_;
    env.clock = std::make_shared<QuickClock>();
    // Fills in the flags before the link is listed, so link() never returns one that is half set
    // up. A test has to choose links_ready_ and close_gate_ before start, since a link takes them
    // over when it is made.
    env.make_link = [this] {
      auto l = std::make_shared<FakeLink>();
      l->becomes_ready = links_ready_;
      l->gate_closed = close_gate_;
      std::lock_guard<std::mutex> lock(m_);
      links_.push_back(l);
      return l;
    };
    object_ = std::make_shared<CKernbridgeObject>(env);
  }
  // Shuts the object down while the fixture is whole: links_ and m_, which the factory uses, are
  // declared after object_ and would be destroyed before it.
  void TearDown() override { object_->shutdown(); }
  void policies(const std::vector<std::pair<std::wstring, bool>>& list) {
    auto l = std::make_shared<CMonitorPLCList>();
    for (auto& [dir, b] : list) l->push_back(std::make_shared<vorn::testing::FakeMonitorPLC>("p", dir, b, 0));
    tunables_->set(l);
  }
  // Waits for the link with this index, counted from 0 in the order of making. It returns null
  // when none came in time, so callers assert on it first.
  std::shared_ptr<FakeLink> link(std::size_t i) {
    std::shared_ptr<FakeLink> out;
    vorn::testing::eventually([&] {
      std::lock_guard<std::mutex> lock(m_);
      if (links_.size() > i) out = links_[i];
      return out != nullptr;
    });
    return out;
  }

  vorn::testing::TempDir site_;
  std::wstring www_;
  std::shared_ptr<vorn::testing::FakeLog> log_ = std::make_shared<vorn::testing::FakeLog>();
  std::shared_ptr<SwitchableTunables> tunables_ = std::make_shared<SwitchableTunables>();
  std::shared_ptr<CKernbridgeObject> object_;
  std::mutex m_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  bool links_ready_ = true, close_gate_ = false;
};

TEST_F(KernbridgeObjectTest, PushesToEveryLinkAndOnWake) {
  object_->start();
  auto first = link(0);
  ASSERT_TRUE(first) << "no link within 10 s";
  ASSERT_TRUE(first->await([&] { return first->pushes.size() == 1; })) << "no push within 10 s";
  EXPECT_EQ(first->pushes[0], std::vector<std::wstring>{www_});  // only the A policy's directory
  EXPECT_EQ(first->lists, std::vector<std::int32_t>{1});
  EXPECT_EQ(log_->find("[dci,trc][Skip]Object is NOT directory(Only accept monitor dir).[Object]=").size(),
            1u);
  EXPECT_EQ(log_->find("[dci,trc][Skip]Monitor object NOT exist. [obj]=").size(), 1u);
  EXPECT_EQ(object_->get_kernel_data_thread_count(), 3u);

  // No policy has changed here: a wake alone is enough for another push.
  object_->wake();
  ASSERT_TRUE(first->await([&] { return first->pushes.size() == 2; }))
      << "the wake pushed nothing within 10 s";
  // The link ends: a new one is made and served.
  first->stop();
  auto second = link(1);
  ASSERT_TRUE(second) << "no new link within 10 s";
  ASSERT_TRUE(second->await([&] { return second->pushes.size() == 1; })) << "the new link got no push";
  // The load counters are polled because the load methods do not notify the condition variable
  // that await sleeps on.
  EXPECT_TRUE(vorn::testing::eventually([&] { return second->redirect_loads.load() >= 1; }))
      << "no redirect table";
  EXPECT_TRUE(vorn::testing::eventually([&] { return second->listen_loads.load() >= 1; }))
      << "no listen rules";
  // A stop that clears the rules empties the driver's list of the role.
  object_->stop(true);
  // Read without waiting, so the clearing has to be done by the time stop(true) returns.
  EXPECT_GE(second->clears.load(), 1);
}

// Each round holds one push at the gate, changes the policies, wakes the object and then opens the
// gate. The held push staged its paths before the change, so only a further push can carry the new
// directory.
TEST_F(KernbridgeObjectTest, WakeDuringAPushIsNotLost) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<FakeLink> l;
    if (round == 0) {
      close_gate_ = true;
      object_->start();
      l = link(0);
      ASSERT_TRUE(l);
    } else {
      l = link(0);
      // The same link serves all rounds. The gate is closed before the wake so that the push it
      // starts is caught, and in_push is reset because it is still true from the round before.
      std::lock_guard<std::mutex> lock(l->m);
      l->gate_closed = true;
      l->in_push = false;
    }
    // In round 0 the push that start brings about is the one held.
    if (round > 0) object_->wake();
    ASSERT_TRUE(l->await([&] { return l->in_push; })) << "no push began within 10 s";
    std::size_t before;
    {
      // Counted while the push is held and not yet in the list. In round 0 before is 0, the held
      // push becomes the first entry and the one owed to the second wake the second, hence before
      // + 2 below.
      std::lock_guard<std::mutex> lock(l->m);
      before = l->pushes.size();
    }
    // A reload and its wake come while the push thread is busy pushing.
    const std::wstring fresh = vorn::from_utf8((site_ / ("r" + std::to_string(round))).string());
    // The directory has to exist before the policy names it, or the push would skip it as missing.
    std::filesystem::create_directories(vorn::to_fs_path(fresh));
    policies({{fresh, false}});
    object_->wake();
    {
      std::lock_guard<std::mutex> lock(l->m);
      l->gate_closed = false;
      l->cv.notify_all();
    }
    ASSERT_TRUE(l->await([&] {
      return l->pushes.size() >= before + 2 && l->pushes.back() == std::vector{fresh};
    })) << "the wake during the push was lost: the reloaded directory never reached the driver";
  }
}

// With the setting off, start makes no link, and asking for the thread count throws instead of
// giving 0.
TEST_F(KernbridgeObjectTest, NothingRunsWithoutTheSetting) {
  tunables_->use = false;
  // Without the setting start makes no thread: what it leaves is there when it returns.
  object_->start();
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_TRUE(links_.empty());
  EXPECT_THROW(object_->get_kernel_data_thread_count(), std::runtime_error);
}

// The link runs but never reports ready, so the object has to give up waiting and log it.
TEST_F(KernbridgeObjectTest, NoReadyLinkWithinSixtySeconds) {
  links_ready_ = false;
  object_->start();
  EXPECT_TRUE(vorn::testing::eventually([&] { return !log_->find("[DCI,rc,STDE] info=DCI,DI not ready.").empty(); }))
      << "no time-out line";
}

// Calls the alarm directly, without start, on a clock that moves only by advance, so the times are
// exact.
TEST(KernbridgeReconnectAlarm, TenthEndWithinTenMinutes) {
  auto clock = std::make_shared<vorn::testing::ManualClock>();
  auto log = std::make_shared<vorn::testing::FakeLog>();
  CKernbridgeObject::Env env;
  env.log = log;
  env.tunables = std::make_shared<SwitchableTunables>();
  env.clock = clock;
  auto object = std::make_shared<CKernbridgeObject>(env);
  std::deque<std::chrono::steady_clock::time_point> ends;
  // The nine ends fall at 0, 60 and so on up to 480 s; the last advance leaves the clock at 540 s
  // for the tenth, inside the 600 s window.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(object->watch_driver_reconnect(ends)) << i;
    clock->advance(60s);
  }
  EXPECT_TRUE(object->watch_driver_reconnect(ends));   // the tenth, 540 s after the first
  EXPECT_FALSE(object->watch_driver_reconnect(ends));  // the eleventh
  EXPECT_EQ(log->find("Connection with driver failed for a long time!").size(), 1u);
  // Ends more than ten minutes apart never add up.
  ends.clear();
  // The step is 66777 ms after integer division, so ten ends span 9 * 66777 = 600993 ms, just over
  // ten minutes. Twelve ends try three such groups of ten.
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(object->watch_driver_reconnect(ends));
    clock->advance(std::chrono::milliseconds(601000 / 9));
  }
}

}  // namespace

namespace {

// What was written while no link was up passed unchecked: a link that comes
// back has each A policy compare its directory with its HDB; the first does not.
TEST_F(KernbridgeObjectTest, AReturningLinkHasEveryAPolicyCheckItsDirectory) {
  auto list = tunables_->get_monitor_plcs();
  // Collects the directories checked so far, each with its policy's B flag. Each fake is locked
  // because the checks may be recorded on another thread while the test polls.
  auto scans = [&] {
    std::vector<std::pair<std::wstring, bool>> out;
    for (auto& p : *list) {
      // The cast holds because policies() puts nothing but FakeMonitorPLC into the list.
      auto fake = std::static_pointer_cast<vorn::testing::FakeMonitorPLC>(p);
      std::lock_guard<std::mutex> lock(fake->mutex);
      for (auto& s : fake->scans) out.emplace_back(s, fake->b);
    }
    return out;
  };
  object_->start();
  auto first = link(0);
  ASSERT_TRUE(first) << "no link within 10 s";
  ASSERT_TRUE(first->await([&] { return first->pushes.size() == 1; })) << "no push within 10 s";
  object_->wake();
  ASSERT_TRUE(first->await([&] { return first->pushes.size() == 2; })) << "the wake pushed nothing";
  EXPECT_TRUE(scans().empty()) << "the first link and a wake on it check nothing";

  first->stop();
  auto second = link(1);
  ASSERT_TRUE(second) << "no new link within 10 s";
  // The three are the directory, the plain file and the missing path: the check is asked of each A
  // policy, even where the path cannot be pushed.
  ASSERT_TRUE(vorn::testing::eventually([&] { return scans().size() == 3; }))
      << "the returning link had " << scans().size() << " directories checked, not the 3 A policies'";
  for (auto& [dir, b] : scans()) EXPECT_FALSE(b) << "a B policy was asked to check " << vorn::to_utf8(dir);
  EXPECT_EQ(log_->find("[Driver]Link is back: checking the monitor directory against its HDB.").size(), 3u);
}

}  // namespace
