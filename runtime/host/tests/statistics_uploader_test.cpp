// The statistics uploader against a fake link, on the manual clock.
#include "statistics_uploader.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "vorn/registry.h"

using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_all(registry_);
    registry_->set_deedhand(deedhand_);
    registry_->set_loadgauge(std::make_shared<FakeLoadgauge>());
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    cfg_->tally_maker = maker_;
  }

  std::shared_ptr<CUploadAllStatistics> start() {
    auto up = std::make_shared<CUploadAllStatistics>(registry_, link_);
    up->start();
    return up;
  }

  // Lets the sleeping gatherer finish its cycle, once `sleepers` threads sleep on the clock.
  void next_cycle(std::chrono::seconds interval, int sleepers = 1) {
    int made = maker_->made;
    clock().await_waiters(sleepers);
    clock().advance(interval);
    ASSERT_TRUE(eventually([&] { return maker_->made == made + 1; }));
  }

  std::string body(std::size_t i) {
    auto sent = link_->sent();
    return i < sent.size() ? sent[i].body : "<none>";
  }
  ManualClock& clock() { return *utility_->clock; }
  std::size_t events(const std::string& fragment) { return utility_->events_with(fragment).size(); }

  CGlobalClsPtr registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeDeedhand> deedhand_ = std::make_shared<FakeDeedhand>();
  std::shared_ptr<FakeTallyRecordMaker> maker_ = std::make_shared<FakeTallyRecordMaker>();
  std::shared_ptr<FakeNetLink> link_ = std::make_shared<FakeNetLink>();
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
};

TEST_F(UploaderTest, EachIntervalSendsOneRecordOfIncrementsInTheFixedOrder) {
  link_->ready = true;
  deedhand_->set_counters({10, 20, 30, 40, 50});
  auto up = start();
  const std::uint64_t t0 = utility_->util_now();
  next_cycle(60s);
  ASSERT_TRUE(eventually([&] { return link_->sent().size() == 1; }));
  EXPECT_EQ(link_->sent()[0].cmd, 15u);
  EXPECT_TRUE(link_->sent()[0].flag);
  // The first record carries the counters since the actions plug-in started.
  EXPECT_EQ(body(0).rfind("op21=disk op25=10 op29=50 op26=20 op28=40 op27=30 op32=<null> op30=" +
                              std::to_string(t0) + " op31=" + std::to_string(t0 + 60) +
                              " op39=22 op40=23 op41=24 op42=25 op43=26 op44=27 op45=",
                          0),
            0u)
      << body(0);

  // The third counter went down (restarted): it adds 0, not a wrapped value.
  deedhand_->set_counters({15, 20, 5, 41, 50});
  next_cycle(60s);
  ASSERT_TRUE(eventually([&] { return link_->sent().size() == 2; }));
  EXPECT_EQ(body(1).rfind("op21=disk op25=5 op29=0 op26=0 op28=1 op27=0 ", 0), 0u) << body(1);
  deedhand_->set_counters({15, 20, 7, 41, 50});
  next_cycle(60s);
  ASSERT_TRUE(eventually([&] { return link_->sent().size() == 3; }));
  EXPECT_EQ(body(2).rfind("op21=disk op25=0 op29=0 op26=0 op28=0 op27=2 ", 0), 0u) << body(2);
}

TEST_F(UploaderTest, ALinkDownKeepsOneDayOfRecordsAndSendsThemOldestFirst) {
  cfg_->statistics_interval_s = 43200;  // two records a day
  const std::uint64_t t0 = utility_->util_now();
  auto up = start();
  next_cycle(43200s);
  // From now on the sender, finding the link down, sleeps on the clock too.
  next_cycle(43200s, 2);
  next_cycle(43200s, 2);
  ASSERT_TRUE(eventually([&] { return up->queued() == 2; }));
  EXPECT_TRUE(link_->sent().empty());

  // The sender back asleep first: woken by the last cycle, it may not yet
  // have found the link down, and would then send at once and wait for the
  // next record instead of on the clock.
  clock().await_settled();
  clock().await_waiters(2);
  link_->ready = true;
  clock().advance(5s);
  ASSERT_TRUE(eventually([&] { return link_->sent().size() == 2; }));
  EXPECT_NE(body(0).find(" op30=" + std::to_string(t0 + 43200) + " "), std::string::npos) << body(0);
  EXPECT_NE(body(1).find(" op30=" + std::to_string(t0 + 86400) + " "), std::string::npos) << body(1);
  EXPECT_EQ(up->queued(), 0u);
}

TEST_F(UploaderTest, AFailedSendKeepsTheRecordForTheNextTry) {
  link_->ready = true;
  link_->fail_sends = true;
  auto up = start();
  next_cycle(60s);
  const std::string failure = "[uas,tustc,STDE] info=[fake link] send refused";
  ASSERT_TRUE(eventually([&] { return events(failure) == 1; }));
  EXPECT_EQ(utility_->events_with(failure)[0].id, 0x10016u);
  EXPECT_EQ(utility_->events_with(failure)[0].level, 2u);
  EXPECT_EQ(up->queued(), 1u);
  link_->fail_sends = false;
  clock().await_waiters(2);
  clock().advance(5s);
  ASSERT_TRUE(eventually([&] { return link_->sent().size() == 1; }));
  EXPECT_EQ(up->queued(), 0u);
}

TEST_F(UploaderTest, AnIntervalOfZeroQueuesNothingAndDoesNotSpin) {
  link_->ready = true;
  cfg_->statistics_interval_s = 0;
  auto up = start();
  const std::string refusal = "[uas,custc,STDE] info=Bad frequncy value!";
  ASSERT_TRUE(eventually([&] { return events(refusal) == 1; }));
  // The next failing cycle waits on the clock instead of following at once.
  clock().await_waiters(1);
  EXPECT_EQ(events(refusal), 1u);
  clock().advance(60s);
  ASSERT_TRUE(eventually([&] { return events(refusal) == 2; }));
  EXPECT_EQ(up->queued(), 0u);
  EXPECT_TRUE(link_->sent().empty());
}

TEST_F(UploaderTest, MissingInterfacesOrLinkFailConstruction) {
  struct Case {
    std::function<void(CGlobalCls&)> remove;
    const char* message;
  } cases[] = {
      {[](CGlobalCls& r) { r.set_utility(nullptr); }, "[uas]bad util init!"},
      {[](CGlobalCls& r) { r.set_cfg(nullptr); }, "[uas]bad cfg init!"},
      {[](CGlobalCls& r) { r.set_log(nullptr); }, "[uas]bad log init!"},
      {[](CGlobalCls& r) { r.set_deedhand(nullptr); }, "[uas]bad deedhand init!"},
      {[](CGlobalCls& r) { r.set_loadgauge(nullptr); }, "[uas]bad load_gauge init!"},
      {[](CGlobalCls& r) { r.set_policy(nullptr); }, "[uas]bad policy init!"},
      {[this](CGlobalCls&) { link_ = nullptr; }, "[uas]bad host E init!"},
  };
  for (auto& c : cases) {
    auto r = std::make_shared<CGlobalClsImp>();
    publish_all(r);
    r->set_deedhand(deedhand_);
    link_ = std::make_shared<FakeNetLink>();
    c.remove(*r);
    try {
      CUploadAllStatistics up(r, link_);
      ADD_FAILURE() << "made without " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
