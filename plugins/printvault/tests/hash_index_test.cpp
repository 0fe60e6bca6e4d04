#include <gtest/gtest.h>

#include "hdb_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class HashIndexTest : public HdbTest {
 protected:
  std::wstring find(CHashDB& hdb, const std::string& hash, bool verify) {
    std::wstring out = L"stale";
    return hdb.find_file_by_hash(out, hash, verify);
  }
};

TEST_F(HashIndexTest, EqualContentSharesOneHashText) {
  write("a", "same");
  write("d/b", "same");
  write("c", "other");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a"), b = insert(*hdb, "d/b"), c = insert(*hdb, "c");
  EXPECT_EQ(a->file_hash.get(), b->file_hash.get());
  EXPECT_NE(a->file_hash.get(), c->file_hash.get());
  auto found = hdb->index().lookup(*a->file_hash);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], a);
  EXPECT_EQ((*found)[1], b);

  std::string upper = *a->file_hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(hdb->index().lookup(upper)->empty());  // keys are exact
}

TEST_F(HashIndexTest, NodesOfARemovedDirectoryExpireAndArePruned) {
  write("d/b", "same");
  write("a", "same");
  auto hdb = make_hdb();
  std::weak_ptr<CHashNode> b = insert(*hdb, "d/b");
  auto a = insert(*hdb, "a");
  const std::string hash = *a->file_hash;
  std::shared_ptr<void> holder;
  hdb->remove_obj(holder, full("d"));  // the index is told nothing of d's files
  EXPECT_TRUE(b.expired());
  EXPECT_EQ(hdb->index().stored_count(hash), 2u);
  auto found = hdb->index().lookup(hash);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], a);
  EXPECT_EQ(hdb->index().stored_count(hash), 1u);
  hdb->index().remove(a);
  EXPECT_EQ(hdb->index().stored_count(hash), 0u);
}

TEST_F(HashIndexTest, SearchSkipsUnsureCandidatesAndChecksContentWhenAsked) {
  write("a", "same");
  write("b", "same");
  write("c", "same");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a");
  insert(*hdb, "b");
  auto c = insert(*hdb, "c");
  const std::string hash = *a->file_hash;

  EXPECT_EQ(find(*hdb, hash, true), full("a"));
  EXPECT_EQ(find(*hdb, "", true), L"");
  hdb->restoring_mark(true, full("a"), true);
  hdb->find_node(L"b")->previous_hash = std::make_shared<std::string>("older");
  EXPECT_EQ(find(*hdb, hash, false), full("c"));

  // Without verification the file is not read, even when it is gone.
  fs::remove(root / "c");
  EXPECT_EQ(find(*hdb, hash, false), full("c"));
  EXPECT_EQ(find(*hdb, hash, true), L"");
  hdb->restoring_mark(true, full("a"), false);
  write("a", "changed");
  write("c", "same");
  EXPECT_EQ(find(*hdb, hash, true), full("c"));
}

TEST_F(HashIndexTest, DisabledIndexFindsNothing) {
  tunables()->restore_use_local_same_hash_file = false;
  write("a", "same");
  write("b", "same");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a"), b = insert(*hdb, "b");
  EXPECT_NE(a->file_hash.get(), b->file_hash.get());
  EXPECT_EQ(find(*hdb, *a->file_hash, false), L"");
}

}  // namespace
