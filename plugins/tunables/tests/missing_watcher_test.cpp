// The watcher of monitored directories that do not exist yet, on a clock the
// test moves.
#include <filesystem>

#include "tunables_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Puts a hand-moved clock and recording fakes for the policy and kernbridge components into the
// registry, so the watcher's rounds happen when a test asks for them and their effects can be
// counted.
class MissingWatcherTest : public TunablesTest {
 protected:
  void SetUp() override {
    TunablesTest::SetUp();
    auto& r = *reg.registry;
    real_clock = r.get_utility()->util_clock();
    // The clock has to be swapped before start() makes the object, because the watcher begins to
    // sleep on it right away.
    r.get_utility()->util_set_clock(clock);
    old_policy = r.get_policy();
    old_kernbridge = r.get_kernbridge();
    r.set_policy(policy);
    r.set_kernbridge(kernbridge);
  }
  void TearDown() override {
    auto& r = *reg.registry;
    r.get_utility()->util_set_clock(real_clock);
    r.set_policy(old_policy);
    r.set_kernbridge(old_kernbridge);
  }
  static std::string item(const std::string& name, const fs::path& dir) {
    return "<item><plc_name>" + name + "</plc_name><dir>" + dir.string() +
           "</dir><dir_update_method>2</dir_update_method></item>";
  }
  // Starts the object with the two items and waits until its watcher sleeps.
  std::shared_ptr<CTunablesImpl> start(const std::string& first = "") {
    role_file(first + item("late", sites / "late") + item("never", sites / "never"));
    auto t = make();
    // The watcher must be asleep before the test goes on, so that the first next_round() has a
    // sleeper to wake and counts on from 1.
    EXPECT_TRUE(eventually([&] { return clock->waits_started() == 1; }));
    t->reload_tunables();
    return t;
  }
  // One interval on: the watcher runs a round and sleeps again.
  void next_round() {
    // The count is read before the clock moves; read afterwards, it might already include the new
    // sleep, and the wait would then fail. One more sleep means the round is finished.
    const int waits = clock->waits_started();
    clock->advance(milliseconds(5000));
    ASSERT_TRUE(eventually([&] { return clock->waits_started() == waits + 1; }));
  }
  std::vector<std::string> missing(CTunablesImpl& t) {
    std::vector<std::string> names;
    for (auto& [name, dir] : t.missing_objects_snapshot()) names.push_back(name);
    return names;
  }
  std::vector<std::string> policies(CTunablesImpl& t) {
    std::vector<std::string> names;
    for (auto& p : *t.get_monitor_plcs()) names.push_back(p->get_plc_name());
    return names;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeKernbridge> kernbridge = std::make_shared<FakeKernbridge>();
  CClockPtr real_clock;
  std::shared_ptr<CPolicy> old_policy;
  std::shared_ptr<CKernbridge> old_kernbridge;
};

TEST_F(MissingWatcherTest, ADirectoryCreatedAfterStartGetsItsPolicy) {
  fs::create_directories(sites / "running");
  auto t = start(item("running", sites / "running"));
  EXPECT_EQ(missing(*t), (std::vector<std::string>{"late", "never"}));
  EXPECT_EQ(policies(*t), std::vector<std::string>{"running"});
  const auto running = t->get_monitor_plcs()->front();
  // A directory that does not exist counts as a load failure as well as being remembered as
  // missing, hence 2 for late and never.
  EXPECT_EQ(t->get_policy_load_failures().size(), 2u);

  fs::create_directories(sites / "late");
  next_round();
  EXPECT_EQ(policy->appeared(), std::vector<std::vector<std::string>>{{"late"}});
  EXPECT_EQ(kernbridge->wakes, 1);
  EXPECT_EQ(policies(*t), (std::vector<std::string>{"running", "late"}));
  // The policy that ran keeps its engine: only the one that appeared starts.
  EXPECT_EQ(t->get_monitor_plcs()->front(), running);
  // The reload listed the other one again, once.
  EXPECT_EQ(missing(*t), std::vector<std::string>{"never"});
  const auto failed = t->get_policy_load_failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "never");
}

TEST_F(MissingWatcherTest, AStillMissingDirectoryIsRemindedEveryTwelveRounds) {
  auto t = start();
  const std::string line =
      "T:Monitor object NOT exist! [policy]=never" + std::string("T: [path]=") + (sites / "never").string();
  auto reminders = [&] { return reg.log->find("NOT exist! [policy]=never").size(); };
  // The first round reminds at once, then twelve rounds pass: rounds 0 to 11 expect 0 + 1 = 1
  // line, round 12 expects 12 / 12 + 1 = 2 and round 24 expects 3.
  for (int round = 0; round <= 24; ++round) {
    SCOPED_TRACE(round);
    next_round();
    EXPECT_EQ(reminders(), static_cast<std::size_t>(round / 12 + 1));
  }
  auto lines = reg.log->find("NOT exist! [policy]=never");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, line);
  EXPECT_EQ(lines[0].level, vorn::log_level::CRITICAL);
  EXPECT_TRUE(policy->appeared().empty());
}

TEST_F(MissingWatcherTest, WithoutThePolicyComponentNothingIsReloaded) {
  auto t = start();
  // The component is taken away after the start, so the round still drops late from the missing
  // list, but it neither loads the policy nor wakes kernbridge.
  reg.registry->set_policy(nullptr);
  fs::create_directories(sites / "late");
  next_round();
  EXPECT_EQ(missing(*t), std::vector<std::string>{"never"});
  EXPECT_TRUE(policies(*t).empty());
  EXPECT_EQ(kernbridge->wakes, 0);
}

TEST_F(MissingWatcherTest, NoWatcherWithoutARecheckInterval) {
  role_file(item("never", sites / "never"),
            "<interval_milliseconds_for_recheck_obj_which_is_not_exist>0"
            "</interval_milliseconds_for_recheck_obj_which_is_not_exist>");
  // An interval of 0 turns off both the watcher and the remembering of missing directories.
  auto t = load();
  EXPECT_FALSE(t->missing_watcher_started());
  EXPECT_TRUE(missing(*t).empty());
  // start() writes the role file without that key, and the watcher runs again. It also expects a
  // sleep count of exactly 1, which would fail had the object above slept on this clock.
  EXPECT_TRUE(start()->missing_watcher_started());
}

}  // namespace
