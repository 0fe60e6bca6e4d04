// An illegal file added to a watched tree ends in the policy's evidence
// directory with its row, through the product's own road: a host-A engine
// started on a real tree with a real signed HDB and its ring-3 monitor (the
// real directory watcher), the real judgement and restore pool behind it, the
// real record factory and the database plug-in.
#include <filesystem>
#include <fstream>

#include "deedhand_impl.h"
#include "engine_fixture.h"
#include "treewatch_impl.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class IllegalAddTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    EngineTest::SetUpTestSuite();
    support_registry().registry->load_plugin("sql");
  }
  void SetUp() override {
    EngineTest::SetUp();
    reg.locale->prefix = "";
    tunables()->reason_texts = [](std::uint32_t reason) {
      return reason == FONCR_ILLEGAL_ADD_FILE ? "Illegal Add File" : "reason-" + std::to_string(reason);
    };
    if (!tunables()->pool) tunables()->pool = reg.registry->get_cfg()->cfg_get_default_pool_cfg();
    old_treewatch = reg.registry->get_treewatch();
    reg.registry->set_treewatch(std::make_shared<CTreewatchMgmtImpl>(reg.registry));
  }
  void TearDown() override {
    EngineTest::TearDown();
    reg.registry->set_treewatch(old_treewatch);
    tunables()->use_kernbridge = true;
    tunables()->reason_texts = nullptr;
  }

  // The judgement and restore pool of a host A take over from the test's stand-in.
  void use_real_deedhand() { reg.registry->set_deedhand(std::make_shared<CDeedhandImpl>(reg.registry)); }

  std::string log_text() {
    std::string out;
    for (auto& l : reg.log->lines()) out += std::to_string(l.id) + " " + l.text + "\n";
    return out;
  }

  std::shared_ptr<CTreewatchMgmt> old_treewatch;
};

TEST_F(IllegalAddTest, AddedFileIsMovedToEvidenceWithinSeconds) {
  const fs::path evidence = tmp / "evidence";
  write("index.php", "<?php echo 1;");
  build_signed_hdb();
  use_real_deedhand();
  tunables()->use_kernbridge = false;
  auto a = engine(1);
  a->rescan_when_start = false;
  a->actions_on_illegal_obj = 1;
  a->evidence_active = true;
  a->evidence_dir = evidence.wstring();
  boost::property_tree::ptree ring3;
  ring3.put("active", "1");
  a->ring3_dir_monitor = reg.registry->get_cfg()->cfg_parse_ring3_dir_monitor(ring3);
  a->start();
  ASSERT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded()) << log_text();
  ASSERT_EQ(infos("Ring3 monitor is ON.").size(), 1u) << log_text();
  ASSERT_TRUE(eventually([&] { return !reg.log->find("Monitor directory begin...").empty(); })) << log_text();

  ASSERT_EQ(std::system(("printf X > '" + (root / "x.php").string() + "'").c_str()), 0);
  const fs::path kept = evidence / "web1" / "x.php";
  ASSERT_TRUE(eventually([&] { return !fs::exists(root / "x.php") && fs::exists(kept); }))
      << "x.php still in the tree or not in the evidence directory:\n"
      << log_text();
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "X");
  EXPECT_EQ(file_text(root / "index.php"), "<?php echo 1;");

  const std::string db = (evidence / "web1.db").string();
  EXPECT_EQ(run("sqlite3 " + db + " .schema"),
            "CREATE TABLE evidence_log (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid BIGINT,"
            "src_path VARCHAR(65536),dst_path VARCHAR(65536));\n");
  EXPECT_EQ(run("sqlite3 -separator '|' " + db + " 'SELECT obj_type,src_path,dst_path FROM evidence_log'"),
            "0|" + (root / "x.php").string() + "|" + kept.string() + "\n");
  auto moved = reg.log->find("[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" +
                             (root / "x.php").string() + ",dst_path=" + kept.string());
  ASSERT_EQ(moved.size(), 1u) << log_text();
  EXPECT_EQ(moved[0].id, vorn::log_id::POLICY_RESTORE);
  bool started = false;
  for (auto& l : reg.log->find("[Illegal Add File]Start"))
    started |= l.text.rfind("[Restore][", 0) == 0 && l.id == vorn::log_id::TASK_A;
  EXPECT_TRUE(started) << log_text();
}

}  // namespace
