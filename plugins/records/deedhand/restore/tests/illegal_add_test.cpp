// An illegal file added to a watched tree ends in the policy's evidence
// directory with its row, through the product's own road: a host-A engine
// started on a real tree with a real signed HDB and its ring-3 monitor (the
// real directory watcher), the real judgement and restore pool behind it, the
// real record factory and the database plug-in.
#include <filesystem>
#include <fstream>
#include <boost/property_tree/ptree.hpp>

#include "deedhand_impl.h"
#include "fakes/engine_fixture.h"
#include "fakes/restore_fixture.h"
#include "treewatch_impl.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class IllegalAddTest : public RestoreFixture<EngineTest> {
 protected:
  static void SetUpTestSuite() {
    RestoreFixture::SetUpTestSuite();
    support_registry().registry->load_plugin("sql");
  }
  void SetUp() override {
    RestoreFixture::SetUp();
    tunables()->reason_texts = [](std::uint32_t reason) {
      return reason == FONCR_ILLEGAL_ADD_FILE ? "Illegal Add File" : "reason-" + std::to_string(reason);
    };
    if (!tunables()->pool) tunables()->pool = reg.registry->get_cfg()->cfg_get_default_pool_cfg();
    swap_in(&CGlobalCls::get_treewatch, &CGlobalCls::set_treewatch,
            std::make_shared<CTreewatchMgmtImpl>(reg.registry));
  }
  void TearDown() override {
    RestoreFixture::TearDown();
    tunables()->use_kernbridge = true;
    tunables()->reason_texts = nullptr;
  }

  // The judgement and restore pool of a host A take over from the test's stand-in.
  void use_real_deedhand() { reg.registry->set_deedhand(std::make_shared<CDeedhandImpl>(reg.registry)); }
};

TEST_F(IllegalAddTest, AddedFileIsMovedToEvidenceWithinSeconds) {
  const fs::path evidence = tmp / "evidence";
  write("index.php", "<?php echo 1;");
  build_signed_hdb();
  use_real_deedhand();
  tunables()->use_kernbridge = false;
  auto a = engine(1);
  a->settings().rescan_when_start = false;
  a->settings().actions_on_illegal_obj = 1;
  a->settings().evidence_active = true;
  a->evidence().set_dir(evidence.wstring());
  boost::property_tree::ptree ring3;
  ring3.put("active", "1");
  a->settings().ring3_dir_monitor = reg.registry->get_cfg()->cfg_parse_ring3_dir_monitor(ring3);
  a->start();
  ASSERT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded()) << log_text();
  ASSERT_EQ(infos("Ring3 monitor is ON.").size(), 1u) << log_text();
  ASSERT_TRUE(eventually([&] { return !reg.log->find("Monitor directory begin...").empty(); })) << log_text();

  ASSERT_EQ(std::system(("printf X > '" + (root / "x.php").string() + "'").c_str()), 0);
  const fs::path kept = evidence / "web1" / "x.php";
  // The move is reported once its row is in the database: the report, not
  // the file, says the work is done.
  const std::string moved_line = "[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" +
                                 (root / "x.php").string() + ",dst_path=" + kept.string();
  ASSERT_TRUE(eventually([&] { return !reg.log->find(moved_line).empty(); }))
      << "x.php was not moved to the evidence directory:\n"
      << log_text();
  EXPECT_FALSE(fs::exists(root / "x.php"));
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "X");
  EXPECT_EQ(file_text(root / "index.php"), "<?php echo 1;");

  const fs::path db = evidence / "web1.db";
  EXPECT_EQ(evidence_schema(db), kEvidenceSchema);
  EXPECT_EQ(evidence_rows(db), "0|" + (root / "x.php").string() + "|" + kept.string() + "\n");
  auto moved = reg.log->find(moved_line);
  ASSERT_EQ(moved.size(), 1u) << log_text();
  EXPECT_EQ(moved[0].id, vorn::log_id::POLICY_RESTORE);
  bool started = false;
  for (auto& l : reg.log->find("[Illegal Add File]Start"))
    started |= l.text.rfind("[Restore][", 0) == 0 && l.id == vorn::log_id::TASK_A;
  EXPECT_TRUE(started) << log_text();
}

}  // namespace
