// The configuration keeper against a fake link: when it sends, what, and how
// it waits for the link.
#include "config_keeper.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "vorn/registry.h"

using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

// Counts op2 calls. The count is atomic because a keeper's run may call the hook from its own
// thread while the test polls the value.
class CountingHook : public CNetConsoleHook {
 public:
  void op2() override { ++calls; }
  std::atomic<int> calls{0};
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_all(registry_);
    registry_->set_net(net_);
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    log_ = std::static_pointer_cast<FakeLog>(registry_->get_log());
  }

  // The returned pointer is the test's own hold on the keeper. A run in progress has a hold of its
  // own, and the tests below count these holds to tell when runs have ended.
  std::shared_ptr<CKeepAllConfigLatest> start() {
    auto keeper = std::make_shared<CKeepAllConfigLatest>(registry_, link_);
    keeper->start();
    return keeper;
  }

  // Reduces the link's record to its command numbers, oldest first. The record is cumulative: a
  // second sequence makes {107, 35} into {107, 35, 107, 35}. Body and flag are checked here, so a
  // test that reads the commands checks them as well.
  std::vector<std::uint32_t> sent() {
    std::vector<std::uint32_t> cmds;
    for (auto& s : link_->sent()) {
      EXPECT_TRUE(s.body.empty());
      EXPECT_TRUE(s.flag);
      cmds.push_back(s.cmd);
    }
    return cmds;
  }

  // Lets the run that sleeps on the clock make its next pass and sleep again.
  void next_pass() {
    auto& clock = *utility_->clock;
    // Somebody has to be asleep before the clock moves, or the 30 seconds would pass before the
    // sleep begins and wake nobody.
    clock.await_waiters(1);
    // Taken before the advance, so that only a sleep begun after it counts as the next pass.
    int waits = clock.waits_started();
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return clock.waits_started() > waits; }));
  }

  CGlobalClsPtr registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::shared_ptr<FakeNetLink> link_ = std::make_shared<FakeNetLink>();
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
  std::shared_ptr<FakeLog> log_;
};

TEST_F(KeeperTest, AReadyLinkGetsOneSequenceAndEachCallbackAnother) {
  link_->ready = true;
  auto keeper = start();
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{107, 35}));
  ASSERT_TRUE(link_->fire_callback());
  ASSERT_TRUE(eventually([&] { return sent().size() == 4; }));
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{107, 35, 107, 35}));
  EXPECT_EQ(utility_->clock->waits_started(), 0) << "nothing waited";
}

TEST_F(KeeperTest, ALinkThatIsNotReadyIsPolledEveryThirtySecondsAndCallbacksMeanwhileEndAtOnce) {
  auto keeper = start();
  next_pass();
  next_pass();
  EXPECT_TRUE(sent().empty());
  // The link comes up twice while the first run still waits: those runs end at once.
  link_->ready = true;
  // Both calls return true, which shows that the link still reaches the living keeper; the runs
  // they start have to give way to the one already waiting.
  ASSERT_TRUE(link_->fire_callback());
  ASSERT_TRUE(link_->fire_callback());
  // Each run holds the keeper: only the first one's hold is left.
  ASSERT_TRUE(eventually([&] { return keeper.use_count() == 2; }));
  // Although the link is ready by now, the waiting run learns of it only when its sleep ends, so
  // nothing has gone out yet.
  EXPECT_TRUE(sent().empty());
  utility_->clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  // Two more polling periods go by without another send: the run ended after its one sequence.
  utility_->clock->advance(60s);
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{107, 35}));
}

TEST_F(KeeperTest, WithTheConsoleLinkTheHookIsCalledInsteadOfAskingTheCloud) {
  cfg_->cs_enabled = true;
  link_->ready = true;
  auto keeper = start();  // no hook: 107 alone
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  auto hook = std::make_shared<CountingHook>();
  net_->console_hook = hook;
  // The second run finds the hook and calls it after sending 107. Command 35 is missing from both
  // runs, so the record ends as {107, 107}.
  link_->fire_callback();
  ASSERT_TRUE(eventually([&] { return hook->calls == 1; }));
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{107, 107}));
}

TEST_F(KeeperTest, AFailedSendIsLoggedAndTheWholeSequenceRetried) {
  link_->ready = true;
  link_->fail_sends = true;
  auto keeper = start();
  const std::string failure = "[kacl,tw,STDE] info=[fake link] send refused";
  ASSERT_TRUE(eventually([&] { return log_->find(failure).size() == 1; }));
  auto line = log_->find(failure)[0];
  EXPECT_EQ(line.id, 38u);
  EXPECT_EQ(line.level, 2u);
  // Lifted while the run is on its way to its pause, so the next attempt, 30 seconds later, can
  // succeed. The refused attempt leaves no entry in sent(), and the retry starts again from 107.
  link_->fail_sends = false;
  utility_->clock->await_waiters(1);
  utility_->clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{107, 35}));
}

TEST_F(KeeperTest, NoLinkRefusesToStartAndAGoneKeeperIsNotRevived) {
  auto no_link = std::make_shared<CKeepAllConfigLatest>(registry_, nullptr);
  try {
    no_link->start();
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[kacl]bad host cc!");
  }
  link_->ready = true;
  // Only a weak pointer is kept, so the run's hold is the last one and the keeper dies as soon as
  // its sequence is sent.
  std::weak_ptr<CKeepAllConfigLatest> weak = start();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));  // its run ended
  EXPECT_FALSE(link_->fire_callback()) << "the link does not keep the callback alive";
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
