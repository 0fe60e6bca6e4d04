#pragma once
// Engines on a real temporary tree: the real record factory, HDBs signed with
// a test CA, a host-B engine that scans the tree into a signed HDB (its judge
// hands every scanned object to the tree update, as the actions plug-in
// does), and a host-A engine that loads that HDB.
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/monitor_plc_impl.h"
#include "fakes/manual_clock.h"
#include "file_obj_info_impl.h"
#include "tests/hdb_fixture.h"
#include "vorn/deedbook.h"

namespace vorn::testing {

class EngineTest : public SignedHdbTest {
 protected:
  static void SetUpTestSuite() {
    SignedHdbTest::SetUpTestSuite();
    static bool loaded = [] {
      // Real records: their operation kinds and texts are what the checks read.
      support_registry().registry->load_plugin("deedbook");
      return true;
    }();
    (void)loaded;
  }

  void SetUp() override {
    SignedHdbTest::SetUp();
    tunables()->file_obj_maker = [r = reg.registry](const std::wstring& root) {
      return vorn::tunables::make_file_obj_info(r, root);
    };
    tunables()->use_kernbridge = true;
    old_deedhand = reg.registry->get_deedhand();
    reg.registry->set_deedhand(deedhand);
    deedhand->on_judge = [](const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record) {
      if (policy->is_b_policy() && policy->on_b_obj_changed(record, true)) policy->update_tree(record, true);
    };
  }

  void TearDown() override {
    for (auto& e : engines) e->stop();
    reg.registry->set_deedhand(old_deedhand);
    tunables()->file_obj_maker = nullptr;
    SignedHdbTest::TearDown();
  }

  std::shared_ptr<CMonitorPLCImpl> engine(std::uint32_t ab, const std::string& name = "web1",
                                          std::uint32_t method = 2) {
    auto e = policy(name, root);
    e->settings().ab_flag = ab;
    e->settings().dir_update_method = method;
    // The evidence database has tests of its own; these engines keep none.
    e->settings().evidence_active = false;
    engines.push_back(e);
    return e;
  }

  // Host B scans the tree into a new HDB and writes it signed; the files stay for host A.
  void build_signed_hdb(const std::string& name = "web1") {
    auto b = engine(2, name);
    CHashDBPtr fresh;
    vault->create_hash_db(fresh, b);
    b->set_hash_db(fresh);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(b->scan_or_load_hdb(b->settings().dir, stop));
    ASSERT_TRUE(std::filesystem::exists(sig_file(name)));
    b->stop();
  }

  // Host A with the signed HDB loaded from its files.
  std::shared_ptr<CMonitorPLCImpl> loaded_a(const std::string& name = "web1") {
    auto a = engine(1, name);
    CHashDBPtr empty;
    vault->create_hash_db(empty, a);
    a->set_hash_db(empty);
    a->load_hdb_from_files();
    return a;
  }

  CARPPtr record(const std::wstring& path, bool is_dir, std::uint32_t sfop,
                 const std::wstring& new_path = L"") {
    auto r = reg.registry->get_deedbook()->new_arp(true);
    r->set_source(ARP_SRC_TEMPLATE);
    r->set_pos(3);
    r->set_obj_path_dir(path, is_dir ? 1 : 0);
    if (!new_path.empty()) r->set_obj_path_new(new_path);
    r->set_sfop(sfop);
    return r;
  }

  // Texts of the policy lines so far, without their "[Policy Name]=... [info]=" head.
  std::vector<std::string> infos(const std::string& fragment = "") {
    std::vector<std::string> out;
    for (auto& l : reg.log->lines()) {
      auto at = l.text.find(" [info]=");
      if (at == std::string::npos || l.text.find(fragment) == std::string::npos) continue;
      out.push_back(l.text.substr(at + 8));
    }
    return out;
  }
  std::map<std::string, std::uint32_t> task_kinds() {
    std::map<std::string, std::uint32_t> out;
    for (auto& t : deedhand->tasks()) out[vorn::to_utf8(t.record->get_obj_path_w())] = t.kind;
    return out;
  }
  std::string s(const std::string& rel) { return (root / rel).string(); }

  std::shared_ptr<FakeDeedhand> deedhand = std::make_shared<FakeDeedhand>();
  std::shared_ptr<CDeedhand> old_deedhand;
  std::vector<std::shared_ptr<CMonitorPLCImpl>> engines;
};

}  // namespace vorn::testing
