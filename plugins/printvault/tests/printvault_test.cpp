/*
 * Checks the files a CPrintvaultImpl keeps for a policy, the registry of its trees and the search
 * by hash across them. Each test gets its own vault from SetUp and works on real files below the
 * fixture's temporary directories. The vault does not keep a tree alive: create() hands out the
 * owning pointer, and once a test lets go of it the tree is gone from registered() and find(). The
 * tests rely on that, so they hold these pointers by name and reset them on purpose.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/manual_clock.h"
#include "hdb_fixture.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class PrintvaultTest : public HdbTest {
 protected:
  void SetUp() override {
    HdbTest::SetUp();
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
  }
  CHashDBPtr create(const std::string& name, const fs::path& dir) {
    CHashDBPtr out;
    return vault->create_hash_db(out, policy(name, dir));
  }
  CHashDBPtr registered(const std::string& name) {
    CHashDBPtr out;
    return vault->get_hash_db(out, name);
  }
  // The output starts as a stale text, so a miss passes only if the vault clears it.
  std::wstring find(const std::string& hash) {
    std::wstring out = L"stale";
    return vault->find_file_by_hash(out, hash, 1);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<CPrintvaultImpl> vault;
  fs::path hdb_dir = tmp / "hdb";
};

TEST_F(PrintvaultTest, FilesAreNamedAfterThePolicy) {
  std::wstring path;
  EXPECT_EQ(vault->get_hdb_file_path(path, "web1"), vorn::from_fs_path(hdb_dir / "web1.hdb"));
  // The inner try checks the exact text and throws again, so that EXPECT_THROW can check the type
  // as well.
  EXPECT_THROW(
      {
        try {
          vault->get_hdb_file_path(path, "");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "[sdi,ghdfbpn] Policy name is empty!");
          throw;
        }
      },
      std::runtime_error);
  // Names with a separator or a step upwards are refused: joined to the HDB directory they could
  // lead out of it.
  for (const char* bad : {"../web1", "a/b", ".."})
    EXPECT_THROW(vault->get_hdb_file_path(path, bad), std::runtime_error);
  EXPECT_THROW(vault->sed_file_exists(""), std::runtime_error);

  EXPECT_FALSE(vault->hdb_file_exists("web1"));
  EXPECT_FALSE(vault->sed_file_exists("web1"));
  vault->save_sed_file("web1");  // makes the HDB directory
  EXPECT_TRUE(fs::exists(hdb_dir / "web1.hdb.sed"));
  EXPECT_TRUE(vault->sed_file_exists("web1"));
  std::ofstream(hdb_dir / "web1.hdb") << "x";
  EXPECT_TRUE(vault->hdb_file_exists("web1"));
  EXPECT_EQ(vault->get_read_pool()->get_name(), "SDBI-Read");
}

TEST_F(PrintvaultTest, RegistryKeepsOnlyLiveHdbs) {
  auto first = create("web1", root);
  EXPECT_EQ(registered("web1"), first);
  std::wstring hdb_path;
  EXPECT_EQ(first->get_hdb_file_path(hdb_path, false), vorn::from_fs_path(hdb_dir / "web1.hdb"));
  EXPECT_EQ(first->get_hdb_file_path(hdb_path, true), vorn::from_fs_path(hdb_dir / "web1.hdb.candidate"));
  EXPECT_EQ(first->get_hdb_sign_file_path(hdb_path, true),
            vorn::from_fs_path(hdb_dir / "web1.hdb.candidate.p7s"));

  auto second = create("web1", root);  // replaces the first, which lives on unregistered
  EXPECT_NE(second, first);
  EXPECT_EQ(registered("web1"), second);
  // The first tree still lives here, yet the name does not fall back to it.
  second.reset();
  EXPECT_FALSE(registered("web1"));
  EXPECT_FALSE(registered("other"));
}

TEST_F(PrintvaultTest, SearchByHashAcrossPolicies) {
  write("one/a", "shared");
  write("two/b", "shared");
  write("two/c", "only two");
  auto web1 = std::dynamic_pointer_cast<CHashDBImpl>(create("web1", root / "one"));
  auto web2 = std::dynamic_pointer_cast<CHashDBImpl>(create("web2", root / "two"));
  // Fills a record by hand with just path, kind and hash, which is enough for the search, and
  // returns the hash text as the tree holds it.
  auto insert_into = [&](CHashDBImpl& hdb, const fs::path& dir, const std::string& rel) {
    auto r = vorn::tunables::make_file_obj_info(reg.registry, vorn::from_fs_path(dir));
    r->set_relative_path(vorn::from_utf8(rel));
    r->set_is_dir(false);
    r->set_file_hash(reg.registry->get_crypto()->crypto_hash_file(vorn::from_fs_path(dir / rel), 4));
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> holder;
    return hdb.insert_obj(node, holder, r).lock()->file_hash.text();
  };
  const std::string shared = insert_into(*web1, root / "one", "a");
  insert_into(*web2, root / "two", "b");
  const std::string only_two = insert_into(*web2, root / "two", "c");

  EXPECT_EQ(find(shared), vorn::from_fs_path(root / "one/a"));  // the first policy by name
  EXPECT_EQ(find(only_two), vorn::from_fs_path(root / "two/c"));
  EXPECT_EQ(find("0123"), L"");
  EXPECT_EQ(find(""), L"");
  // web1 is the sole owner, so the reset ends the tree and the same hash is now found under web2.
  web1.reset();
  EXPECT_EQ(find(shared), vorn::from_fs_path(root / "two/b"));
  EXPECT_FALSE(registered("web1"));
}

TEST_F(PrintvaultTest, DifferencesFixedMarkerBytes) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because a later setenv may change what the getenv pointer refers to.
  std::string saved = old_tz ? old_tz : "";
  // The marker files hold local time, so the zone is pinned: 1700000000 s reads 2023-11-14
  // 22:13:20 in UTC.
  setenv("TZ", "UTC", 1);
  utility()->util_set_clock(std::make_shared<ManualClock>());  // 1700000000 s
  fs::create_directories(hdb_dir);

  EXPECT_FALSE(vault->read_dff_file("web1"));
  try {
    vault->save_dff_file("web1");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[SDBI,shehdff] HDB sp NOT inited.[plc_name]=web1");
  }
  auto hdb = create("web1", root);
  vault->save_dff_file("web1");
  EXPECT_EQ(read(hdb_dir / "web1.hdb.dff"), std::string(8, '\xFF') + " 2023-11-14 22:13:20");
  EXPECT_TRUE(vault->read_dff_file("web1"));
  vault->save_sed_file("web1");
  EXPECT_EQ(read(hdb_dir / "web1.hdb.sed"), "2023-11-14 22:13:20");

  // One marker is a byte short, the other has the right length but wrong bytes; the count
  // constructor keeps the zero bytes.
  for (const std::string& marker : {std::string(7, '\xFF'), std::string(8, '\0')}) {
    std::ofstream(hdb_dir / "web1.hdb.dff", std::ios::binary) << marker;
    EXPECT_FALSE(vault->read_dff_file("web1"));
  }
  // A good marker is written again first, so the false below can come only from the dropped tree.
  vault->save_dff_file("web1");
  hdb.reset();
  EXPECT_FALSE(vault->read_dff_file("web1"));  // no live HDB

  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

}  // namespace
