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
#include "fakes/test_pki.h"
#include "file_obj_info_impl.h"
#include "hash_db_impl.h"
#include "printvault_impl.h"
#include "test_records.h"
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
    tunables()->dir = vorn::from_fs_path(tmp / "hdb");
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
    p->settings().plc_name = name;
    p->settings().dir = vorn::from_fs_path(dir);
    return p;
  }
  std::shared_ptr<CHashDBImpl> make_hdb(const std::string& name = "web1") {
    return std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::from_fs_path(tmp / "hdb" / (name + ".hdb")),
                                         policy(name, root));
  }

  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }

  CFileObjInfoPtr record_of(const std::string& rel, bool link_is_dir = false) {
    return record_of_file(reg.registry, root, rel, link_is_dir);
  }

  // Inserts the object as it stands on disk.
  CHashNodePtr insert(CHashDBImpl& hdb, const std::string& rel, bool link_is_dir = false) {
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> holder;
    return hdb.insert_obj(node, holder, record_of(rel, link_is_dir)).lock();
  }

  std::wstring full(const std::string& rel) { return vorn::from_fs_path(root / rel); }

  SupportRegistry& reg = support_registry();
  TempDir tmp;
  std::filesystem::path root = tmp / "site";
  CClockPtr real_clock = utility()->util_clock();
};

// HDBs that are saved and loaded: a signing CA and signer of the test's own,
// named in the main configuration, and a printvault published for its read pool.
class SignedHdbTest : public HdbTest {
 protected:
  static void SetUpTestSuite() {
    HdbTest::SetUpTestSuite();
    if (pki) return;
    pki = std::make_unique<TestPki>();
    ca = pki->make_ca("HDB test CA");
    signer = pki->make_cert(ca, "HDB test signer", "sign pass");
  }

  void SetUp() override {
    HdbTest::SetUp();
    reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key +
                      "</key><key_pass>sign pass</key_pass><ca>" + ca.cert + "</ca></hdb_sign>");
    reg.registry->get_cfg()->cfg_refresh();
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    reg.registry->set_printvault(vault);
  }

  // A read pool of one thread: the records of a file are restored in their order.
  void one_reader() {
    auto pool_cfg = reg.registry->get_cfg()->cfg_get_default_pool_cfg();
    auto threads = pool_cfg->pool_cfg_max_threads();
    pool_cfg->pool_cfg_set_max_threads(1);
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    pool_cfg->pool_cfg_set_max_threads(threads);
    reg.registry->set_printvault(vault);
  }

  CBufPtr file_buf(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? utility()->util_read_file_buffer(vorn::from_fs_path(p), 0) : nullptr;
  }
  CBufPtr bytes_buf(const std::string& bytes) {
    return utility()->util_copy_buf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path hdb_file(const std::string& name = "web1") { return tmp / "hdb" / (name + ".hdb"); }
  std::filesystem::path sig_file(const std::string& name = "web1") {
    return tmp / "hdb" / (name + ".hdb.p7s");
  }

  // A new HDB of the policy loaded from the given bytes; nullptr when the load refuses.
  std::shared_ptr<CHashDBImpl> load(const CBufPtr& hdb, const CBufPtr& sig, bool verify = true,
                                    std::uint8_t* exit = nullptr) {
    auto loaded = make_hdb();
    if (!loaded->read_hdb_file(exit, verify, hdb_file().string(), hdb, sig)) return nullptr;
    return loaded;
  }
  std::shared_ptr<CHashDBImpl> load_saved() { return load(file_buf(hdb_file()), file_buf(sig_file())); }

  // Signs bytes as the product would, so that a test can load a file whose content is refused.
  void write_signed(const std::string& bytes) {
    std::filesystem::create_directories(hdb_file().parent_path());
    std::ofstream(hdb_file(), std::ios::binary | std::ios::trunc) << bytes;
    reg.registry->get_crypto()
        ->crypto_make_signer(vorn::from_utf8(signer.cert), vorn::from_utf8(signer.key), "sign pass")
        ->signer_sign_file(vorn::from_fs_path(hdb_file()), L"", 4, 0);
  }

  static inline std::unique_ptr<TestPki> pki;
  static inline TestCert ca, signer;
  std::shared_ptr<CPrintvaultImpl> vault;
};

}  // namespace vorn::testing
