/*
 * Checks a freshly built CMonitorPLCImpl and the behaviours steered through its settings: pair
 * matching, template records, the stop check and path keys. Each test builds its own engine with
 * make(), while the registry, log and deed book are reached by reference through
 * support_registry(), so SetUp rewrites the configuration and clears the log beforehand. The tests
 * then change settings() or the exit flag directly and read results from return values, the fake
 * record or captured log lines. Building an engine logs too, so a test that counts lines must
 * clear the log after make().
 */
#include <gtest/gtest.h>

#include "engine/monitor_plc_impl.h"
#include "fakes/support_registry.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;

namespace {

class MonitorPlcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is written before the refresh so that the refresh sees it, and the log is cleared
    // last to drop whatever the refresh wrote.
    reg.dir.write_cfg("<arp_queue_factor>1.5</arp_queue_factor>");
    reg.registry->get_cfg()->cfg_refresh();
    reg.log->clear();
  }
  // The 3 passed here is the position that TemplateRecordsByRole expects back in the record.
  std::shared_ptr<CMonitorPLCImpl> make() { return std::make_shared<CMonitorPLCImpl>(reg.registry, 3); }
  SupportRegistry& reg = support_registry();
};

TEST_F(MonitorPlcTest, ConstructionValues) {
  auto e = make();
  EXPECT_EQ(e->get_plc_name(), "Default-Name-For-A");
  EXPECT_FALSE(e->is_b_policy());
  EXPECT_EQ(e->settings().name_id, 0u);
  EXPECT_EQ(e->get_dir(), L"");
  EXPECT_EQ(e->settings().dir_update_method, 0u);
  EXPECT_TRUE(e->settings().rw_allow_read_);
  EXPECT_FALSE(e->settings().rw_allow_write_);
  EXPECT_EQ(e->settings().ignore_calculate_file_hash_log_priority, 6u);
  EXPECT_EQ(e->settings().actions_on_illegal_obj, 2u);
  EXPECT_EQ(e->get_single_thread_restore_nodes_work_timeout_val_ms(), 600000u);
  EXPECT_EQ(e->get_smart_sync_cfg()->get_piriod_for_submit_to_b(), 10000u);
  EXPECT_FALSE(e->settings().wicket || e->settings().time_gate || e->settings().anti_virus || e->settings().evidence_sql_cfg || e->settings().rdd_cfg);
  EXPECT_EQ(e->get_optimize_check_seconds(), 10u);
  EXPECT_EQ(e->get_disable_optimize_check_seconds_if_found_tamper(), 60u);
  EXPECT_TRUE(e->get_keep_symbol_link());
  EXPECT_FALSE(e->get_keep_linux_unix_file_obj_owner_and_group());
  EXPECT_EQ(e->settings().max_failed_retry, 6u);
  EXPECT_EQ(e->settings().wait_file_restore_time_out, 86400000u);
  EXPECT_EQ(e->settings().interval_task_frequence, 30000u);
  EXPECT_EQ(e->settings().sync_max_queue_size, 150000u);
  EXPECT_EQ(e->settings().sync_wait_queue_time_out, 1200000u);
  EXPECT_TRUE(e->settings().evidence_active);
  EXPECT_EQ(e->settings().b_port, 44300u);
  EXPECT_FALSE(e->settings().exception_index || e->settings().hash_exception_index);
  EXPECT_EQ(e->local_hash_algorithm, 3u);
  // The exit flag is handed out as a pointer; the stop test below writes through this same pointer
  // to ask for a stop.
  EXPECT_EQ(*e->is_policy_need_exit(), 0u);
  EXPECT_FALSE(e->get_hash_db());
}

TEST_F(MonitorPlcTest, MatchAOnlyForBPoliciesWithACommonPair) {
  using Pairs = CMonitorPLC::MatchAList;
  auto e = make();
  // "Web" here against "web" in the policy's list: the name half of a pair is compared without
  // regard to case.
  auto given = std::make_shared<Pairs>(Pairs{{7, "Web"}});
  e->settings().match_a = std::make_shared<Pairs>(Pairs{{1, "blog"}, {7, "web"}});
  EXPECT_FALSE(e->is_match_a(given));  // an A policy serves nobody
  e->settings().ab_flag = 2;
  EXPECT_TRUE(e->is_match_a(given));
  // The near misses change one half at a time: another number with the right name, then the right
  // number with a longer name. Both halves must agree within one pair, and the name as a whole.
  EXPECT_FALSE(e->is_match_a(std::make_shared<Pairs>(Pairs{{8, "web"}})));
  EXPECT_FALSE(e->is_match_a(std::make_shared<Pairs>(Pairs{{7, "webs"}})));
  EXPECT_FALSE(e->is_match_a(std::make_shared<Pairs>()));
  EXPECT_FALSE(e->is_match_a(nullptr));
  e->settings().match_a.reset();
  EXPECT_FALSE(e->is_match_a(given));
}

TEST_F(MonitorPlcTest, TemplateRecordsByRole) {
  auto e = make();
  for (std::uint32_t ab : {1u, 2u}) {
    e->settings().ab_flag = ab;
    CARPPtr record = e->make_template_arp(L"/srv/x", ab == 2);
    // A cast to a reference throws std::bad_cast if the registry ever supplies a record that is
    // not the fake, so the fields below are never read from a wrong type.
    auto& r = dynamic_cast<FakeArp&>(*record);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"set_source", "set_pos", "set_obj_path_dir", "set_sfop"}));
    EXPECT_EQ(r.source, ARP_SRC_TEMPLATE);
    EXPECT_EQ(r.pos, 3u);
    EXPECT_EQ(r.path, L"/srv/x");
    EXPECT_EQ(r.is_dir, ab == 2 ? 1 : 0);
    EXPECT_EQ(r.sfop, ab == 2 ? ARP_OP_TPL_CREATE : ARP_OP_TPL_READ);
  }
  // The loop ends with ab_flag 2, so the last flag in the deed book is the one left after that
  // pass.
  EXPECT_EQ(reg.deedbook->flags.back(), true);
}

TEST_F(MonitorPlcTest, StopAllWorkThrowsOnceThePolicyIsStopping) {
  auto e = make();
  e->settings().plc_name = "web";
  e->settings().dir = L"/srv/web";
  reg.log->clear();  // the engine's live-object count
  EXPECT_NO_THROW(e->abort_if_stopping());
  EXPECT_TRUE(reg.log->lines().empty());
  *e->is_policy_need_exit() = 1;
  // The exit flag stays set for both rounds, so the call must throw each time; only the log id
  // depends on the role.
  for (std::uint32_t ab : {1u, 2u}) {
    reg.log->clear();
    e->settings().ab_flag = ab;
    try {
      e->abort_if_stopping();
      ADD_FAILURE();
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "T:Policy stopped!");
    }
    auto lines = reg.log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, ab == 2 ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A);
    EXPECT_EQ(lines[0].level, vorn::log_level::NOTICE);
    EXPECT_EQ(
        lines[0].text,
        "T:[Policy Name]=web [root-dir]=/srv/web [info]=T:User ask policy stop.We should stop all work...");
  }
}

TEST_F(MonitorPlcTest, PathKeysOfOneObjectAgree) {
  auto e = make();
  std::string a, b;
  // One spelling has a parent step and a trailing slash, the other a dot step. Both reduce to
  // /srv/web/b, so one object gets one key however its path was written.
  CMonitorPLCImpl::make_path_key(*e, a, L"/srv/web/a/../b/");
  CMonitorPLCImpl::make_path_key(*e, b, L"/srv/web/./b");
  EXPECT_EQ(a, "/srv/web/b");
  EXPECT_EQ(a, b);
}

}  // namespace
