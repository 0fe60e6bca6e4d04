/*
 * Checks how a node's texts are held and how nodes are found by their hash. The first tests work
 * on the small value types alone and compare what comes back with what went in. The others build a
 * tree from files on disk, insert them, and search either the index itself or the database above
 * it. Searches depend on the state of earlier steps, such as a mark, a removed directory or a file
 * deleted on disk, so the order within each test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "hdb_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class HashIndexTest : public HdbTest {
 protected:
  std::wstring find(CHashDB& hdb, const std::string& hash, bool verify) {
    // out starts with a leftover text, so an empty result shows that the search cleared it.
    std::wstring out = L"stale";
    return hdb.find_file_by_hash(out, hash, verify);
  }
};

// Every text comes back as it was given, however it is held: the saved tree
// and the checks depend on the exact text.
TEST(NodeHashTest, TextsComeBackExactlyAndCompareByText) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The mix covers lower and upper case, even and odd lengths, texts that are not hexadecimal, a
  // 510-character one and the empty text.
  const std::vector<std::string> texts = {digest,  digest.substr(0, 32), "00", upper, digest.substr(1),
                                          digest + "00", "xyz", "kept", std::string(510, 'a'), ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    CNodeHash hash(text);
    // Holds for the empty text as well: a hash with an empty text is still a hash, unlike a
    // default-made one.
    EXPECT_TRUE(hash);
    EXPECT_EQ(hash.empty(), text.empty());
    EXPECT_EQ(hash.text(), text);
    CNodeHash copy = hash, moved = CNodeHash(text);
    EXPECT_EQ(copy.text(), text);
    EXPECT_TRUE(copy == hash && moved == hash);
    EXPECT_EQ(copy.hash_code(), hash.hash_code());
    // Each pair of different texts must compare unequal, including the digest and its upper-case
    // form, which differ in case alone.
    for (const auto& other : texts)
      if (other != text) {
        EXPECT_FALSE(CNodeHash(other) == hash) << other;
      }
    // Assigning over a held text runs once for each kind of text, so every form gets replaced.
    copy = CNodeHash(digest);
    EXPECT_EQ(copy.text(), digest);
  }
  CNodeHash none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.text(), "");
  // No hash and a hash of empty text are both empty() but not equal.
  EXPECT_FALSE(none == CNodeHash(""));
}

// The node's name and other texts as well, kept within it, once for the
// process or on their own.
TEST(NodeTextTest, TextsComeBackAsGivenWhereverTheyAreKept) {
  // The lengths 15 and 16, and 64 and 65, are neighbours, so a change in how a text is kept
  // between them would show.
  for (const std::string& text : {std::string(), std::string("mode=0644"), std::string(15, 'n'),
                                  std::string(16, 'n'), std::string(64, 's'), std::string(65, 's'),
                                  std::string(65536, 'l')}) {
    SCOPED_TRACE(text.size());
    CSharedText shared, other;
    CNodeRare rare;
    CNodeName name, renamed;
    shared = text;
    // The second assignment takes a temporary where the first copies; both must end up equal.
    other = std::string(text);
    rare.set_symlink_target(text);
    name = text;
    // A 40-character name is put in first, so that text replaces a name already held instead of
    // filling an empty one.
    renamed = std::string(40, 'r');
    renamed = text;
    EXPECT_EQ(static_cast<const std::string&>(shared), text);
    EXPECT_EQ(rare.symlink_target(), text);
    EXPECT_EQ(std::string_view(name), text);
    EXPECT_EQ(name.str(), text);
    EXPECT_TRUE(name == renamed && renamed == text);
    EXPECT_FALSE(name == text + "x");
    renamed = "x";
    EXPECT_EQ(std::string_view(renamed), "x") << "a long name's place taken by a short one";
    EXPECT_EQ(shared.empty(), text.empty());
    EXPECT_TRUE(shared == other);
    CSharedText copy = shared;
    shared = std::string("mode=0600");
    EXPECT_EQ(static_cast<const std::string&>(copy), text) << "a copy changed with its source";
    EXPECT_FALSE(copy == shared);
  }
}

// The rare fields share one block: setting or clearing one leaves the others
// as they were, whichever order they come and go in.
TEST(NodeTextTest, RareFieldsComeAndGoEachOnItsOwn) {
  const CNodeHash older(std::string(64, 'a')), empty_text(std::string{});
  const auto object = std::make_shared<int>(7);
  // One change and what must be present after it. The flags describe the whole state, not just the
  // field touched, since the steps run in order on one object.
  struct Step {
    const char* what;
    std::function<void(CNodeRare&)> change;
    bool hash, link, held;
  };
  const std::vector<Step> steps = {
      {"link set", [](CNodeRare& r) { r.set_symlink_target("/target"); }, false, true, false},
      {"previous hash set", [&](CNodeRare& r) { r.set_previous_hash(older); }, true, true, false},
      {"object parked", [&](CNodeRare& r) { r.set_attachment(object); }, true, true, true},
      {"link cleared", [](CNodeRare& r) { r.set_symlink_target(""); }, true, false, true},
      {"previous hash of none clears it", [](CNodeRare& r) { r.set_previous_hash(CNodeHash()); }, false, false,
       true},
      {"empty previous text is one", [&](CNodeRare& r) { r.set_previous_hash(empty_text); }, true, false, true},
      {"object taken back", [](CNodeRare& r) { r.set_attachment(nullptr); }, true, false, false},
      {"previous hash reset", [](CNodeRare& r) { r.reset_previous_hash(); }, false, false, false},
      {"link set again", [](CNodeRare& r) { r.set_symlink_target("/again"); }, false, true, false},
  };
  CNodeRare rare;
  EXPECT_FALSE(rare.previous_hash());
  EXPECT_TRUE(rare.symlink_target().empty());
  EXPECT_FALSE(rare.attachment());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(rare);
    // Presence is judged by the pointer, so a previous hash with an empty text counts as set while
    // CNodeHash() clears it.
    EXPECT_EQ(rare.previous_hash() != nullptr, step.hash);
    EXPECT_EQ(!rare.symlink_target().empty(), step.link);
    EXPECT_EQ(rare.attachment() == object, step.held);
  }
  EXPECT_EQ(rare.symlink_target(), "/again");
  rare.set_previous_hash(older);
  EXPECT_TRUE(*rare.previous_hash() == older);
  // The step functions capture object by reference and add no count, so one means that only the
  // local variable is left.
  EXPECT_EQ(object.use_count(), 1) << "a taken-back object is still held";
}

TEST_F(HashIndexTest, EqualContentIsFoundUnderOneHash) {
  write("a", "same");
  write("d/b", "same");
  write("c", "other");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a"), b = insert(*hdb, "d/b"), c = insert(*hdb, "c");
  EXPECT_EQ(a->file_hash, b->file_hash);
  EXPECT_FALSE(a->file_hash == c->file_hash);
  auto found = hdb->index().lookup(a->file_hash.text());
  ASSERT_EQ(found->size(), 2u);
  // Nodes under one hash come back in the order they were inserted.
  EXPECT_EQ((*found)[0], a);
  EXPECT_EQ((*found)[1], b);

  std::string upper = a->file_hash.text();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(hdb->index().lookup(upper)->empty());  // keys are exact
}

TEST_F(HashIndexTest, NodesOfARemovedDirectoryExpireAndArePruned) {
  write("d/b", "same");
  write("a", "same");
  auto hdb = make_hdb();
  // Only a weak pointer is kept, so the tree alone keeps this node alive and its removal can be
  // observed.
  std::weak_ptr<CHashNode> b = insert(*hdb, "d/b");
  auto a = insert(*hdb, "a");
  const std::string hash = a->file_hash.text();
  std::shared_ptr<void> holder;
  hdb->remove_obj(holder, full("d"));  // the index is told nothing of d's files
  EXPECT_TRUE(b.expired());
  // The stored count still includes the expired entry. The lookup that follows returns only the
  // living node and drops the dead one, which takes the count from 2 to 1.
  EXPECT_EQ(hdb->index().stored_count(hash), 2u);
  auto found = hdb->index().lookup(hash);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], a);
  EXPECT_EQ(hdb->index().stored_count(hash), 1u);
  hdb->index().remove(a);
  EXPECT_EQ(hdb->index().stored_count(hash), 0u);
}

// Three files with one content are ruled out one after another, by a mark, by a previous hash, by
// deletion and by changed content, to see which candidate the search settles on.
TEST_F(HashIndexTest, SearchSkipsUnsureCandidatesAndChecksContentWhenAsked) {
  write("a", "same");
  write("b", "same");
  write("c", "same");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a");
  insert(*hdb, "b");
  auto c = insert(*hdb, "c");
  const std::string hash = a->file_hash.text();

  EXPECT_EQ(find(*hdb, hash, true), full("a"));
  EXPECT_EQ(find(*hdb, "", true), L"");
  hdb->restoring_mark(true, full("a"), true);
  hdb->find_node(L"b")->rare.set_previous_hash(CNodeHash(std::string("older")));
  // "a" is being restored and "b" has a previous hash, so both are passed over although their own
  // hash matches.
  EXPECT_EQ(find(*hdb, hash, false), full("c"));

  // Without verification the file is not read, even when it is gone.
  fs::remove(root / "c");
  EXPECT_EQ(find(*hdb, hash, false), full("c"));
  // With verification "c" fails because its file is gone, and the other two are still passed over,
  // so nothing is left.
  EXPECT_EQ(find(*hdb, hash, true), L"");
  // "a" is a candidate again, but its file now holds other content. Verification rejects it and
  // goes on to "c", whose file is back.
  hdb->restoring_mark(true, full("a"), false);
  write("a", "changed");
  write("c", "same");
  EXPECT_EQ(find(*hdb, hash, true), full("c"));
}

TEST_F(HashIndexTest, DisabledIndexFindsNothing) {
  // Set before the database is made, so that the nodes are inserted with the tunable already off.
  tunables()->restore_use_local_same_hash_file = false;
  write("a", "same");
  write("b", "same");
  auto hdb = make_hdb();
  auto a = insert(*hdb, "a");
  insert(*hdb, "b");
  EXPECT_EQ(find(*hdb, a->file_hash.text(), false), L"");
}

}  // namespace
