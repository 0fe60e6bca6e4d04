/*
 * Checks the foldsafe plug-in in two ways: the class built on fakes, and the staged modules loaded
 * through a registry. Wired fills a registry with the interfaces the constructor asks for, and
 * RecordingTaskcrew keeps the settings handed to create_pool so that a test can read them back.
 * The refusal test takes interfaces out of a new Wired before it constructs the class.
 */
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "foldsafe_impl.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using namespace vorn::testing;

namespace {

// Remembers the settings of every pool asked for.
struct RecordingTaskcrew : CTaskcrewMgmt {
  CTaskcrewPtr create_pool(const CPoolCfgPtr& cfg) override {
    asked.push_back(cfg);
    // A null pool is enough here: the constructor stores it unchecked and run_job does not use it.
    return nullptr;
  }
  void remove_pool(const CTaskcrewPtr&) override {}
  std::uint32_t pool_count() override { return 0; }
  std::shared_ptr<std::vector<std::string>> dump() override { return nullptr; }
  void log_dump() override {}
  std::vector<CPoolCfgPtr> asked;
};

// A registry with every interface foldsafe takes.
struct Wired {
  Wired() {
    // The four numbers differ from one another, so a copy that mixed up two fields would show.
    cfg->default_pool = std::make_shared<CPoolCfgImpl>("default", 4, 5000, 100, 200);
    registry->set_utility(std::make_shared<FakeUtility>());
    registry->set_cfg(cfg);
    registry->set_log(std::make_shared<FakeLog>());
    registry->set_locale(std::make_shared<FakeLocale>());
    registry->set_taskcrew(taskcrew);
  }

  // These initialisers run before the constructor's body, which is why the body can already use
  // the registry and the fakes.
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<RecordingTaskcrew> taskcrew = std::make_shared<RecordingTaskcrew>();
};

class FoldsafeTest : public ::testing::Test, protected Wired {};

TEST_F(FoldsafeTest, OwnPoolIsNamedOnACopyOfTheDefaultSettings) {
  CFoldsafeRestoreImpl foldsafe(registry);
  ASSERT_EQ(taskcrew->asked.size(), 1u);
  auto& settings = taskcrew->asked[0];
  EXPECT_EQ(settings->pool_cfg_name(), "FOLDSAFE");
  EXPECT_EQ(settings->pool_cfg_max_threads(), 4u);
  EXPECT_EQ(settings->pool_cfg_thread_timeout_ms(), 5000u);
  EXPECT_EQ(settings->pool_cfg_max_queue(), 100u);
  EXPECT_EQ(settings->pool_cfg_queue_timeout_ms(), 200u);
  // Everybody else still copies the default under its own name.
  EXPECT_NE(settings, cfg->default_pool);
  EXPECT_EQ(cfg->default_pool->pool_cfg_name(), "default");
}

// Three calls on one job give true, false and a throw; each must reach the caller unchanged.
TEST_F(FoldsafeTest, RunJobRunsOnTheCallersThread) {
  struct Job : CFoldsafeJob {
    bool run() override {
      ran_on = std::this_thread::get_id();
      if (fail) throw std::runtime_error("disk full");
      return result;
    }
    std::thread::id ran_on;
    bool result = true;
    bool fail = false;
  };
  CFoldsafeRestoreImpl foldsafe(registry);
  auto job = std::make_shared<Job>();
  EXPECT_TRUE(foldsafe.run_job(job));
  EXPECT_EQ(job->ran_on, std::this_thread::get_id());
  job->result = false;
  EXPECT_FALSE(foldsafe.run_job(job));
  job->fail = true;
  EXPECT_THROW(foldsafe.run_job(job), std::runtime_error);
}

// The first three cases also remove the interface checked next, so the message proves the order:
// with utility and config both gone, the utility error must come.
TEST_F(FoldsafeTest, ConstructionRefusalsInOrder) {
  struct Case {
    std::function<void(CGlobalCls&)> remove;
    std::string error;
  } cases[] = {
      {[](CGlobalCls& r) { r.set_utility(nullptr); r.set_cfg(nullptr); }, "bad utility init!"},
      {[](CGlobalCls& r) { r.set_cfg(nullptr); r.set_log(nullptr); }, "bad config init!"},
      {[](CGlobalCls& r) { r.set_log(nullptr); r.set_locale(nullptr); }, "bad log init!"},
      {[](CGlobalCls& r) { r.set_locale(nullptr); }, "bad locale init!"},
      {[](CGlobalCls& r) { r.set_taskcrew(nullptr); }, "bad taskcrew init!"},
  };
  for (auto& c : cases) {
    // A new registry for each case, so that a removal is not carried over to the next.
    Wired fresh;
    c.remove(*fresh.registry);
    try {
      CFoldsafeRestoreImpl foldsafe(fresh.registry);
      // Reached if construction did not throw, which fails the case.
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The staged modules publish once per process, whatever registry asks again.
TEST(StagedModules, PublishOnceAndSecondInitAddsNothing) {
  auto r = std::make_shared<CGlobalClsImp>();
  r->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
  auto cfg = std::make_shared<FakeCfg>();
  cfg->default_pool = std::make_shared<CPoolCfgImpl>("default", 2, 1000, 10, 0);
  r->set_utility(std::make_shared<FakeUtility>());
  r->set_cfg(cfg);
  r->set_log(std::make_shared<FakeLog>());
  auto locale = std::make_shared<FakeLocale>();
  locale->prefix = "";
  r->set_locale(locale);

  for (const char* name : {"taskcrew", "oddjobs", "timewheel", "foldsafe"}) r->load_plugin(name);
  ASSERT_TRUE(r->get_taskcrew());
  ASSERT_TRUE(r->get_oddjobs());
  ASSERT_TRUE(r->get_timewheel());
  ASSERT_TRUE(r->get_foldsafe());
  auto pools = r->get_taskcrew()->dump();
  // Four modules are loaded but one pool exists, foldsafe's own. Searching backwards from position
  // 0 can match just at the start, so the next check is a prefix test.
  ASSERT_EQ(pools->size(), 1u);
  EXPECT_EQ((*pools)[0].rfind("[Thread-Pool] [name]=FOLDSAFE ", 0), 0u) << (*pools)[0];

  auto first = r->get_taskcrew();
  // With both slots emptied, a second init that published again would fill them; they must stay
  // null.
  r->set_taskcrew(nullptr);
  r->set_foldsafe(nullptr);
  r->load_plugin("taskcrew");
  r->load_plugin("foldsafe");
  EXPECT_FALSE(r->get_taskcrew());
  EXPECT_FALSE(r->get_foldsafe());
  r->set_taskcrew(first);
}

}  // namespace
