// What the Linux driver could only report after it happened, in an RW-Switch
// directory of host A with writing not allowed: the record as the driver
// link makes it goes through the real judgement, the engine's comparison
// with a real signed HDB and the real restore pool, and the tree comes back.
#include <filesystem>
#include <fstream>

#include "deedhand_impl.h"
#include "fakes/engine_fixture.h"
#include "fakes/restore_fixture.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class RwSwitchRepairTest : public RestoreFixture<EngineTest> {
 protected:
  static void SetUpTestSuite() {
    RestoreFixture::SetUpTestSuite();
    support_registry().registry->load_plugin("sql");
    // The policy of a record is found as the product finds it.
    support_registry().registry->load_plugin("policy");
  }
  void SetUp() override {
    RestoreFixture::SetUp();
    tunables()->reason_texts = [](std::uint32_t reason) { return "reason-" + std::to_string(reason); };
    if (!tunables()->pool) tunables()->pool = reg.registry->get_cfg()->cfg_get_default_pool_cfg();
    write("index.html", "<html>home</html>");
    // A second copy of the page: a lost page comes back from it, without host B.
    write("old/about.html", "about us");
    write("about.html", "about us");
    build_signed_hdb();
    tunables()->use_kernbridge = false;
    a = engine(1, "web1", 1);
    a->settings().actions_on_illegal_obj = 1;
    a->settings().evidence_active = true;
    a->evidence().set_dir((tmp / "evidence").wstring());
    a->settings().failed_retry_interval = 100;
    // The repairs here follow the driver's reports; the check at start has tests of its own.
    a->settings().rescan_when_start = false;
    a->start();
    ASSERT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded()) << log_text();
    tunables()->policies->push_back(a);
    hand = std::make_shared<CDeedhandImpl>(reg.registry);
    reg.registry->set_deedhand(hand);
  }
  void TearDown() override {
    tunables()->policies->clear();
    RestoreFixture::TearDown();
    tunables()->use_kernbridge = true;
    tunables()->reason_texts = nullptr;
  }

  // A record as the driver link makes it of an event reported afterwards,
  // naming the process that acted.
  CARPPtr after(const fs::path& path, std::uint32_t sfop, const fs::path& new_path = {}, bool dir = false) {
    auto r = reg.registry->get_deedbook()->new_arp(false);
    auto writer = std::make_shared<FakeContext>(" [pid]=4242 [user]=mallory");
    writer->pid = 4242;
    writer->process_user = "mallory";
    r->set_context(writer);
    r->set_src_process(L"/usr/bin/mv");
    r->set_source(ARP_SRC_KERNEL_DRIVER);
    r->set_pos(ARP_POS_POST);
    r->set_obj_path_dir(path.wstring(), dir ? 1 : 0);
    if (!new_path.empty()) r->set_obj_path_new(new_path.wstring());
    r->set_sfop(sfop);
    return r;
  }
  std::vector<std::string> task_lines(const std::string& fragment) {
    std::vector<std::string> out;
    for (auto& l : lines(fragment))
      if (l.rfind("[Restore][", 0) == 0) out.push_back(l);
    return out;
  }
  std::uint64_t denied() {
    std::uint64_t records, refused, tasks_b, tasks_a, moved;
    hand->get_counters(false, records, refused, tasks_b, tasks_a, moved);
    return refused;
  }
  // Restore tasks host A has made so far (counted as each is posted).
  std::uint64_t restore_tasks() {
    std::uint64_t records, refused, tasks_b, tasks_a, moved;
    hand->get_counters(false, records, refused, tasks_b, tasks_a, moved);
    return tasks_a;
  }

  std::shared_ptr<CMonitorPLCImpl> a;
  std::shared_ptr<CDeedhand> hand;
};

TEST_F(RwSwitchRepairTest, RenamedFileIsMovedBackAndCheckedAgainLater) {
  fs::rename(root / "about.html", root / "x.html");
  EXPECT_EQ(hand->handle_arp(after(root / "about.html", ARP_OP_KD_RENAME, root / "x.html")),
            to_wire(ArpResult::deny));
  EXPECT_EQ(lines("Intercept tamper attempt! [Append Info]=").size(), 1u) << log_text();
  EXPECT_EQ(denied(), 1u);
  // The check that found it lost marked it; the task clears that once it is back.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(root / "about.html") && !fs::exists(root / "x.html") &&
           !a->get_hash_db()->found_wrong_mark(false, full("about.html"), false);
  })) << "about.html not moved back:\n"
      << log_text();
  EXPECT_EQ(content(root / "about.html"), "about us");
  EXPECT_FALSE(task_lines("[reason-4102]Start").empty()) << log_text();

  // Moved back, the page is guarded as before: a removal now is put right too.
  fs::remove(root / "about.html");
  EXPECT_EQ(hand->handle_arp(after(root / "about.html", ARP_OP_KD_DELETE)), to_wire(ArpResult::deny));
  ASSERT_TRUE(eventually([&] { return content(root / "about.html") == "about us"; }))
      << "about.html not restored after its move back:\n"
      << log_text();
  EXPECT_TRUE(lines("current object is restoring").empty()) << log_text();
}

// Renamed over another page: moved back, and the page it replaced (gone with
// the rename) put back at once, not at the next scan.
TEST_F(RwSwitchRepairTest, AFileRenamedOverAnotherPageIsMovedBackAndThatPagePutBack) {
  fs::rename(root / "index.html", root / "about.html");
  EXPECT_EQ(hand->handle_arp(after(root / "index.html", ARP_OP_KD_RENAME, root / "about.html")),
            to_wire(ArpResult::deny));
  ASSERT_TRUE(eventually([&] {
    return content(root / "about.html") == "about us" && content(root / "index.html") == "<html>home</html>";
  })) << "the renamed page and the one it replaced are not both back:\n"
      << log_text();
}

TEST_F(RwSwitchRepairTest, RenamedDirectoryIsMovedBackWithWhatItHolds) {
  fs::rename(root / "old", root / "new");
  EXPECT_EQ(hand->handle_arp(after(root / "old", ARP_OP_KD_RENAME, root / "new", true)),
            to_wire(ArpResult::deny));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(root / "old") && !fs::exists(root / "new"); }))
      << "old/ not moved back:\n"
      << log_text();
  EXPECT_EQ(content(root / "old" / "about.html"), "about us");
}

TEST_F(RwSwitchRepairTest, RemovedFileComesBackWithItsContent) {
  fs::remove(root / "about.html");
  EXPECT_EQ(hand->handle_arp(after(root / "about.html", ARP_OP_KD_DELETE)), to_wire(ArpResult::deny));
  EXPECT_EQ(lines("Intercept tamper attempt! [Append Info]=").size(), 1u) << log_text();
  ASSERT_TRUE(eventually([&] { return content(root / "about.html") == "about us"; }))
      << "about.html not restored:\n"
      << log_text();
  EXPECT_FALSE(task_lines("[reason-4100]Start").empty()) << log_text();
  // The line follows the copy's hash check: the content may be seen first.
  const std::string copied =
      "File restored(copy from local),same hash file=" + (root / "old/about.html").string();
  EXPECT_TRUE(eventually([&] { return lines(copied).size() == 1u; })) << log_text();

  // Moved out of the directory: a removal, put back the same way.
  fs::rename(root / "about.html", tmp / "about.html");
  EXPECT_EQ(hand->handle_arp(after(root / "about.html", ARP_OP_KD_RENAME, tmp / "about.html")),
            to_wire(ArpResult::deny));
  ASSERT_TRUE(eventually([&] { return content(root / "about.html") == "about us"; })) << log_text();
  EXPECT_EQ(denied(), 2u);
}

TEST_F(RwSwitchRepairTest, FileMovedInGoesToEvidenceAndWritingAllowedChangesNothing) {
  std::ofstream(tmp / "x.php") << "<?php evil();";
  fs::rename(tmp / "x.php", root / "x.php");
  EXPECT_EQ(hand->handle_arp(after(tmp / "x.php", ARP_OP_KD_RENAME, root / "x.php")),
            to_wire(ArpResult::deny));
  const fs::path kept = tmp / "evidence" / "web1" / "x.php";
  ASSERT_TRUE(eventually([&] { return !fs::exists(root / "x.php") && fs::exists(kept); })) << log_text();
  EXPECT_EQ(content(kept), "<?php evil();");
  // Its row names the process that moved it in, not the product.
  const std::string db = (tmp / "evidence" / "web1.db").string();
  ASSERT_TRUE(eventually([&] { return !evidence_rows(db).empty(); })) << log_text();
  EXPECT_EQ(command_output("sqlite3 -separator '|' '" + db +
                           "' 'SELECT src_path,writer_pid,writer_program,writer_user FROM evidence_log'"),
            (root / "x.php").string() + "|4242|/usr/bin/mv|mallory\n");

  // The gate open: the operation is the administrator's, nothing is put back.
  a->rw_allow_write(true, true);
  reg.log->clear();
  const std::uint64_t tasks_before = restore_tasks();
  fs::rename(root / "index.html", root / "home.html");
  EXPECT_EQ(hand->handle_arp(after(root / "index.html", ARP_OP_KD_RENAME, root / "home.html")),
            to_wire(ArpResult::allow));
  // A restore would have been posted before the answer came back.
  EXPECT_EQ(restore_tasks(), tasks_before);
  EXPECT_TRUE(lines("Intercept").empty());
  EXPECT_TRUE(fs::exists(root / "home.html"));
}

// The check of the directory against the HDB (at start, or when the first HDB
// arrives) goes through the real judgement: every object is compared, a file
// in place is left alone and one added while nothing refused it goes to evidence.
TEST_F(RwSwitchRepairTest, CheckOfTheDirectorySeesEveryObject) {
  std::ofstream(root / "dropped.php") << "<?php evil();";
  reg.log->clear();
  const std::uint64_t tasks_before = restore_tasks();
  std::atomic<bool> stop{false};
  EXPECT_TRUE(a->scan_or_load_hdb(a->get_dir(), stop)) << log_text();
  EXPECT_TRUE(lines("[Bad logic]").empty()) << log_text();
  EXPECT_FALSE(lines("Enum dir finished! [Object Counter]=6 ").empty()) << log_text();
  const fs::path kept = tmp / "evidence" / "web1" / "dropped.php";
  ASSERT_TRUE(eventually([&] { return !fs::exists(root / "dropped.php") && fs::exists(kept); }))
      << log_text();
  EXPECT_EQ(restore_tasks(), tasks_before + 1) << log_text();
  EXPECT_TRUE(lines("Request restore file").empty()) << log_text();
  // Found by the check, not reported as done: the row knows no writer.
  const std::string db = (tmp / "evidence" / "web1.db").string();
  ASSERT_TRUE(eventually([&] { return !evidence_rows(db).empty(); })) << log_text();
  EXPECT_EQ(command_output("sqlite3 -separator '|' '" + db +
                           "' 'SELECT writer_pid IS NULL,writer_program IS NULL,writer_user IS NULL FROM "
                           "evidence_log'"),
            "1|1|1\n");
  EXPECT_EQ(content(root / "index.html"), "<html>home</html>");
  EXPECT_EQ(content(root / "about.html"), "about us");
}

}  // namespace
