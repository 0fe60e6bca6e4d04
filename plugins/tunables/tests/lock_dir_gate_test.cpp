// The lock-dir control: which policies ask the gates, the order they are asked
// in, and the lever that decides whether a governed operation passes.
#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "engine/monitor_plc_impl.h"
#include "fakes/support_registry.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;

namespace {

// Implements both gate interfaces, so one type can stand in for the time gate or the wicket. The
// answer is fixed at construction, and the count shows whether and how often the engine consulted
// it.
struct Gate : CTimeGateCfg, CWicketCfg {
  explicit Gate(bool a) : answer(a) {}
  const boost::property_tree::ptree& settings_tree() override { return tree; }
  const std::wstring& wicket_dir() override { return dir; }
  bool gate_governs(const std::shared_ptr<CARP>&) override {
    ++asked;
    return answer;
  }
  bool answer;
  int asked = 0;
  boost::property_tree::ptree tree;
  std::wstring dir;
};

class LockDirGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.log->clear();
    // The lever comes from the registry that the tests share, so a case that closes it must not
    // leave it closed for the next test; TearDown opens it again for the same reason.
    lever->active = true;
  }
  void TearDown() override { lever->active = true; }
  std::shared_ptr<CMonitorPLCImpl> engine(std::uint32_t ab, std::uint32_t method, std::shared_ptr<Gate> time,
                                          std::shared_ptr<Gate> wicket) {
    auto e = std::make_shared<CMonitorPLCImpl>(reg.registry, 3);
    e->settings().ab_flag = ab;
    e->settings().dir_update_method = method;
    e->settings().time_gate = time;
    e->settings().wicket = wicket;
    return e;
  }
  std::size_t closed_lines() {
    std::size_t n = 0;
    for (auto& l : reg.log->lines())
      if (l.text.find("Lock dir control is enabled. Time gate or wicket are both disabled.") !=
          std::string::npos) {
        EXPECT_EQ(l.level, 7u);
        ++n;
      }
    return n;
  }

  SupportRegistry& reg = support_registry();
  std::shared_ptr<FakeXlever> lever = std::dynamic_pointer_cast<FakeXlever>(reg.registry->get_xlever());
  CARPPtr record = std::make_shared<FakeArp>();
};

TEST_F(LockDirGateTest, OnlyRwSwitchPoliciesOnHostAAskTheGates) {
  ASSERT_TRUE(lever);
  // Pairs of ab_flag and dir_update_method other than 1/1. The pair 2/1 shows that the right
  // method is not enough without the A role.
  const std::pair<std::uint32_t, std::uint32_t> others[] = {{1, 2}, {1, 3}, {1, 0}, {2, 1}};
  for (auto [ab, method] : others) {
    auto time = std::make_shared<Gate>(true);
    EXPECT_FALSE(engine(ab, method, time, nullptr)->check_lock_dir_control(record)) << ab << "/" << method;
    // The gate would have said yes, so a refusal with a count of 0 shows that the policy was
    // turned away before the gate was reached.
    EXPECT_EQ(time->asked, 0);
  }
  EXPECT_FALSE(engine(1, 1, nullptr, nullptr)->check_lock_dir_control(record));
  EXPECT_EQ(closed_lines(), 0u);
}

TEST_F(LockDirGateTest, AGoverningGatePassesWhileTheLockIsOpen) {
  ASSERT_TRUE(lever);
  // In the second row the time gate declines, so the wicket is asked once, governs, and the open
  // lever lets the operation pass. In the fifth the time gate governs with no wicket present, and
  // the closed lever gives a refusal with one line.
  struct Case {
    bool has_time, time_answer, has_wicket, wicket_answer, lever_open;
    bool passes;
    int wicket_asked;
    std::size_t lines;
  } cases[] = {
      {true, true, true, true, true, true, 0, 0},  // the wicket is asked only after the time gate
      {true, false, true, true, true, true, 1, 0},    {false, false, true, true, true, true, 1, 0},
      {true, false, true, false, true, false, 1, 0},   // nothing governs: refused, no line
      {true, true, false, false, false, false, 0, 1},  // governed but the lock is closed
      {false, false, true, true, false, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    reg.log->clear();
    lever->active = c.lever_open;
    auto time = c.has_time ? std::make_shared<Gate>(c.time_answer) : nullptr;
    auto wicket = c.has_wicket ? std::make_shared<Gate>(c.wicket_answer) : nullptr;
    EXPECT_EQ(engine(1, 1, time, wicket)->check_lock_dir_control(record), c.passes);
    if (wicket) {
      EXPECT_EQ(wicket->asked, c.wicket_asked);
    }
    EXPECT_EQ(closed_lines(), c.lines);
  }
}

}  // namespace
