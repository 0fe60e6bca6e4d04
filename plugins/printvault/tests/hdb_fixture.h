#pragma once
// A registry with the real utility, cfg, crypto and taskcrew plug-ins, a
// fresh monitored directory and HDB directory per test, and records read
// from the real files below the monitored directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/monitor_plc_impl.h"
#include "fakes/support_registry.h"
#include "file_obj_info_impl.h"
#include "hash_db_impl.h"
#include "printvault_impl.h"
#include "vorn/text.h"

namespace vorn::testing {

class HdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool loaded = [] {
      support_registry().registry->load_plugin("taskcrew");
      return true;
    }();
    (void)loaded;
  }

  void SetUp() override {
    tunables()->dir = (tmp / "hdb").wstring();
    tunables()->restore_use_local_same_hash_file = true;
    std::filesystem::create_directories(root);
    reg.log->clear();
  }

  void TearDown() override { utility()->util_set_clock(real_clock); }

  std::shared_ptr<FakeTunables> tunables() {
    return std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables());
  }
  std::shared_ptr<CUtility> utility() { return reg.registry->get_utility(); }

  std::shared_ptr<CMonitorPLCImpl> policy(const std::string& name, const std::filesystem::path& dir) {
    auto p = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    p->plc_name = name;
    p->dir = dir.wstring();
    return p;
  }
  std::shared_ptr<CHashDBImpl> make_hdb(const std::string& name = "web1") {
    return std::make_shared<CHashDBImpl>(reg.registry, 4, (tmp / "hdb" / (name + ".hdb")).wstring(),
                                         policy(name, root));
  }

  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }

  // A record of the object as it stands on disk; a link counts as a
  // directory when link_is_dir says so.
  CFileObjInfoPtr record_of(const std::string& rel, bool link_is_dir = false) {
    namespace fs = std::filesystem;
    auto r = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
    r->set_relative_path(vorn::from_utf8(rel));
    const fs::path full = root / rel;
    auto st = fs::symlink_status(full);
    if (!fs::exists(st)) {
      r->mark_not_exist();
      return r;
    }
    const bool link = fs::is_symlink(st);
    r->set_is_dir(link ? link_is_dir : fs::is_directory(st));
    auto u = utility();
    r->set_attributes(u->util_get_attributes(full.wstring()));
    r->set_create_time(u->util_get_create_time(full.wstring()));
    r->set_modify_time(u->util_get_modify_time(full.wstring()));
    r->set_security_data(u->util_get_security_data(full.wstring(), false));
    if (link) {
      r->set_symlink_target(fs::read_symlink(full).wstring());
    } else if (fs::is_regular_file(st)) {
      r->set_size(fs::file_size(full));
      r->set_file_hash(reg.registry->get_crypto()->crypto_hash_file(full.wstring(), 4));
    }
    return r;
  }

  // Inserts the object as it stands on disk.
  CHashNodePtr insert(CHashDBImpl& hdb, const std::string& rel, bool link_is_dir = false) {
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> holder;
    return hdb.insert_obj(node, holder, record_of(rel, link_is_dir)).lock();
  }

  std::wstring full(const std::string& rel) { return (root / rel).wstring(); }

  SupportRegistry& reg = support_registry();
  TempDir tmp;
  std::filesystem::path root = tmp / "site";
  CClockPtr real_clock = utility()->util_clock();
};

}  // namespace vorn::testing
