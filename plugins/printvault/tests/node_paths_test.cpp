/*
 * Checks how paths become nodes: get_or_create_node walks the elements from the root, makes the
 * directories that are absent and throws at an element it refuses, keeping what it made before.
 * find_node looks up without making anything, and find_node_check_link also tells whether a link
 * was met on the way.
 */
#include <gtest/gtest.h>

#include "hdb_fixture.h"

using namespace vorn::testing;
using namespace std::string_literals;

namespace {

class NodePathsTest : public HdbTest {};

TEST_F(NodePathsTest, MissingDirectoriesAreMadeFromTheRootDown) {
  auto hdb = make_hdb();
  auto b = hdb->get_or_create_node(L"a/b");
  auto a = hdb->find_node(L"a");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_dir && b->is_dir);
  EXPECT_EQ(b->parent.lock(), a);
  EXPECT_EQ(a->parent.lock(), hdb->root());
  EXPECT_EQ(hdb->find_node(L"a/b"), b);
  EXPECT_EQ(hdb->get_or_create_node(L"a/b"), b);  // a directory is found, not made again
  EXPECT_EQ(hdb->find_node(L""), hdb->root());
  EXPECT_EQ(hdb->node_relative_path(b), L"a/b");
  EXPECT_EQ(hdb->node_relative_path(hdb->root()), L"");
}

TEST_F(NodePathsTest, IllegalNamesAreRefusedBelowWhatExists) {
  struct Case {
    std::wstring path;
    std::wstring made;  // the directory above the bad element, made on the way
  };
  // In /etc the element before the slash is empty and comes first, so nothing is made. The s
  // suffix on the last path keeps the zero character inside it; a plain literal would end at y.
  for (const Case& c : {Case{L"x/../y", L"x"}, Case{L"x/./y", L"x"}, Case{L"x//y", L"x"}, Case{L"/etc", L""},
                        Case{L"..", L""}, Case{L"x/y\0z"s, L"x"}}) {
    SCOPED_TRACE(vorn::to_utf8(c.path));
    auto hdb = make_hdb();
    EXPECT_THROW(hdb->get_or_create_node(c.path), CBadObjNameError);
    EXPECT_TRUE(hdb->find_node(c.made));
    std::size_t children = hdb->root()->children ? hdb->root()->children->size() : 0;
    // The refused element itself must leave no node behind.
    EXPECT_EQ(children, c.made.empty() ? 0u : 1u);
  }
  auto hdb = make_hdb();
  try {
    hdb->get_or_create_node(L"d/..");
    FAIL();
  } catch (const CBadObjNameError& e) {
    EXPECT_NE(std::string(e.what()).find("Can NOT create illegal name obj node! [name]=.."),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find(" [path]=d/.."), std::string::npos);
  }
}

TEST_F(NodePathsTest, AFileInTheWayBecomesADirectoryAndLeavesTheIndex) {
  write("a", "content");
  auto hdb = make_hdb();
  auto file = insert(*hdb, "a");
  ASSERT_FALSE(file->is_dir);
  EXPECT_EQ(hdb->index().lookup(file->file_hash.text())->size(), 1u);
  EXPECT_FALSE(hdb->find_node(L"a/b"));  // nothing lies below a file

  auto b = hdb->get_or_create_node(L"a/b");
  auto a = hdb->find_node(L"a");
  // The old node is replaced, not changed, so whoever holds it still sees a file with its hash.
  EXPECT_NE(a, file);
  EXPECT_TRUE(a->is_dir);
  EXPECT_EQ(b->parent.lock(), a);
  EXPECT_TRUE(hdb->index().lookup(file->file_hash.text())->empty());
}

TEST_F(NodePathsTest, LinkCheckStopsAtTheFirstLinkedAncestor) {
  auto hdb = make_hdb();
  auto d = hdb->get_or_create_node(L"d");
  d->rare.set_symlink_target("/elsewhere");
  hdb->get_or_create_node(L"e/f");
  CHashNodePtr out;
  // x and y are not in the tree; the walk ends at d, which is handed out as the link found.
  EXPECT_TRUE(hdb->find_node_check_link(L"d/x/y", out));
  EXPECT_EQ(out, d);
  EXPECT_FALSE(hdb->find_node_check_link(L"e/f", out));
  EXPECT_EQ(out, hdb->find_node(L"e/f"));
  // out still holds e/f from the call above and must be cleared.
  EXPECT_FALSE(hdb->find_node_check_link(L"e/missing/z", out));
  EXPECT_FALSE(out);
}

}  // namespace
