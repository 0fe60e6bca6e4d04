// An illegal file added to a watched tree ends in the policy's evidence
// directory with its row: the real directory monitor, record factory, HDB,
// engine, database plug-in and restore pool. The monitor's callback here
// stands in for the engine's change check: an added file that the HDB does
// not know is posted as an illegal add.
#include <filesystem>
#include <fstream>
#include <thread>

#include "deedbook_impl.h"
#include "restore_tasks.h"
#include "tests/hdb_fixture.h"
#include "treewatch_impl.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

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

// The product's reason texts for the codes this test posts.
struct ReasonTexts : FakeTunables {
  std::string get_obj_not_correct_reason_text(std::uint32_t reason, const CARPPtr&) override {
    return reason == FONCR_ILLEGAL_ADD_FILE ? "Illegal Add File" : "reason-" + std::to_string(reason);
  }
};

class IllegalAddTest : public HdbTest {
 protected:
  static void SetUpTestSuite() {
    HdbTest::SetUpTestSuite();
    support_registry().registry->load_plugin("sql");
  }
  void SetUp() override {
    HdbTest::SetUp();
    reg.locale->prefix = "";
    texts->dir = (tmp / "hdb").wstring();
    old_tunables = reg.registry->get_tunables();
    reg.registry->set_tunables(texts);
    old_deedbook = reg.registry->get_deedbook();
    reg.registry->set_deedbook(std::make_shared<CDeedbookImpl>(reg.registry));
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    old_vault = reg.registry->get_printvault();
    reg.registry->set_printvault(vault);
  }
  void TearDown() override {
    if (watcher) watcher->stop();
    if (tasks) tasks->stop();
    reg.registry->set_printvault(old_vault);
    reg.registry->set_deedbook(old_deedbook);
    reg.registry->set_tunables(old_tunables);
    HdbTest::TearDown();
  }

  std::string log_text() {
    std::string out;
    for (auto& l : reg.log->lines()) out += std::to_string(l.id) + " " + l.text + "\n";
    return out;
  }

  std::shared_ptr<ReasonTexts> texts = std::make_shared<ReasonTexts>();
  std::shared_ptr<CTunables> old_tunables;
  std::shared_ptr<CDeedbook> old_deedbook;
  std::shared_ptr<CPrintvaultImpl> vault;
  std::shared_ptr<CPrintvault> old_vault;
  std::shared_ptr<CTreewatchImpl> watcher;
  std::shared_ptr<CRestoreTasks> tasks;
};

TEST_F(IllegalAddTest, AddedFileIsMovedToEvidenceWithinSeconds) {
  const fs::path evidence = tmp / "evidence";
  write("index.php", "<?php echo 1;");
  auto engine = policy("web1", root);
  engine->actions_on_illegal_obj = 1;
  engine->evidence_dir = evidence.wstring();
  engine->init_evidence_db();
  CHashDBPtr hdb;
  vault->create_hash_db(hdb, engine);
  insert(static_cast<CHashDBImpl&>(*hdb), "index.php");
  engine->set_hash_db(hdb);

  tasks =
      std::make_shared<CRestoreTasks>(reg.registry, [](const std::shared_ptr<CMonitorPLC>&, std::uint32_t) {
        static std::atomic<std::uint64_t> n{0};
        return ++n;
      });
  tasks->start();
  watcher = std::make_shared<CTreewatchImpl>(reg.registry);
  watcher->set_monitor_dir(root.wstring() + L"/");
  watcher->set_notify_flags(0xFF);
  std::weak_ptr<CRestoreTasks> weak_tasks = tasks;
  std::weak_ptr<CMonitorPLCImpl> weak_engine = engine;
  auto u = utility();
  watcher->set_event_callback(std::make_shared<CTreewatchCallback>([=](CARPPtr& record) {
    auto t = weak_tasks.lock();
    auto e = weak_engine.lock();
    if (!t || !e) return;
    const std::wstring& path = record->get_obj_path_w();
    if (!u->util_path_exists(path, 1) || u->util_is_directory(path)) return;
    if (e->get_hash_db()->has_obj_of_kind(path, false)) return;
    t->post_task(e, record, FONCR_ILLEGAL_ADD_FILE, nullptr, nullptr);
  }));
  watcher->start();
  ASSERT_TRUE(eventually([&] { return !reg.log->find("Monitor directory begin...").empty(); }));

  ASSERT_EQ(std::system(("printf X > '" + (root / "x.php").string() + "'").c_str()), 0);
  const fs::path kept = evidence / "web1" / "x.php";
  ASSERT_TRUE(eventually([&] { return !fs::exists(root / "x.php") && fs::exists(kept); }))
      << "x.php still in the tree or not in the evidence directory:\n"
      << log_text();
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "X");
  EXPECT_TRUE(fs::exists(root / "index.php"));

  const std::string db = (evidence / "web1.db").string();
  EXPECT_EQ(run("sqlite3 " + db + " .schema"),
            "CREATE TABLE evidence_log (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid BIGINT,"
            "src_path VARCHAR(65536),dst_path VARCHAR(65536));\n");
  EXPECT_EQ(run("sqlite3 -separator '|' " + db + " 'SELECT obj_type,src_path,dst_path FROM evidence_log'"),
            "0|" + (root / "x.php").string() + "|" + kept.string() + "\n");
  auto moved = reg.log->find("[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" +
                             (root / "x.php").string() + ",dst_path=" + kept.string());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, vorn::log_id::POLICY_RESTORE);
  bool started = false;
  for (auto& l : reg.log->find("[Illegal Add File]Start"))
    started |= l.text.rfind("[Restore][", 0) == 0 && l.id == vorn::log_id::TASK_A;
  EXPECT_TRUE(started);
}

}  // namespace
