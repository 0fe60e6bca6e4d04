// What operation records and the directory monitor ask of utility.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"
#include "fakes/staged_utility.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace {}  // namespace

TEST(UtilityRecordOps, TextsOfPathsAndNumbers) {
  auto u = staged_utility();
  EXPECT_EQ(u->util_record_path_text("/w/a b.txt"), "/w/a b.txt");
  // Control bytes become \x and two upper-case hex digits, so a name cannot break a record into
  // two lines; the space stays.
  EXPECT_EQ(u->util_record_path_text("/w/a\nb\x7f"), "/w/a\\x0Ab\\x7F");
  EXPECT_EQ(u->util_u32_to_text(1179785, 1), "1179785");
  // Flag 0 gives hex, padded to eight digits; flag 1 gives plain decimal.
  EXPECT_EQ(u->util_u32_to_text(255, 0), "0x000000FF");
}

TEST(UtilityRecordOps, PathTests) {
  auto u = staged_utility();
  vorn::testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "d");
  std::ofstream(tmp / "f") << "x";
  // The target is never created: the link itself has to count as existing although following it
  // leads nowhere.
  std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
  EXPECT_TRUE(u->util_path_exists(vorn::from_fs_path(tmp / "f"), 1));
  EXPECT_TRUE(u->util_path_exists(vorn::from_fs_path(tmp / "dangling"), 1));
  EXPECT_FALSE(u->util_path_exists(vorn::from_fs_path(tmp / "missing"), 1));
  EXPECT_TRUE(u->util_is_directory(vorn::from_fs_path(tmp / "d")));
  EXPECT_FALSE(u->util_is_directory(vorn::from_fs_path(tmp / "f")));
  EXPECT_FALSE(u->util_is_directory(vorn::from_fs_path(tmp / "missing")));
}

TEST(UtilityRecordOps, BufferCopyAndContext) {
  auto u = staged_utility();
  const std::uint8_t bytes[] = {1, 2, 3};
  // Size and content are compared through the returned buffer, not through the source array.
  auto buf = u->util_copy_buf(bytes, 3);
  ASSERT_EQ(buf->cbuf_size(), 3u);
  EXPECT_EQ(std::memcmp(buf->cbuf_data(), bytes, 3), 0);
  auto context = u->util_make_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->context_text(), "");
  // The first context is still held, so its address cannot be used again: unequal pointers prove a
  // new object for each call.
  EXPECT_NE(context, u->util_make_context());
}
