/*
 * Checks the byte format of change records by writing them with ChangeRecordWriter and reading
 * them back with ChangeRecordReader. One test compares names and padding after a round trip, one
 * fills a buffer too small for its second record, and one spoils a single field of a good pair of
 * records. read_all walks until next returns false, so a malformed buffer shows as an exception
 * and not as a short list.
 */
#include "dirchange/change_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vorn::platform;

namespace {

std::vector<std::pair<std::uint32_t, std::wstring>> read_all(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<std::uint32_t, std::wstring>> out;
  ChangeRecordReader reader(data, size);
  ChangeRecordRef ref;
  while (reader.next(ref)) out.emplace_back(ref.action, change_record_name(ref));
  return out;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}

}  // namespace

// The second record is 12 + 14 bytes, padded from 26 to 28; the third needs no padding, as its
// surrogate pair takes 4 bytes. Zero bytes read as no records, not as a cut header.
TEST(ChangeRecords, WrittenRecordsReadBackAligned) {
  alignas(4) std::uint8_t buf[256] = {};
  ChangeRecordWriter w(buf, sizeof buf);
  ASSERT_TRUE(w.append(FILE_ACTION_ADDED, "a"));
  ASSERT_TRUE(w.append(FILE_ACTION_RENAMED_OLD_NAME, "dir/\xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(
      w.append(FILE_ACTION_RENAMED_NEW_NAME, "\xF0\x9F\x98\x80"));  // outside the BMP: a surrogate pair
  std::uint32_t first_next;
  std::memcpy(&first_next, buf, 4);
  EXPECT_EQ(first_next, 16u);  // 12 + 2, padded
  EXPECT_EQ(w.used(), 16u + 28u + 16u);

  auto records = read_all(buf, w.used());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], std::make_pair(FILE_ACTION_ADDED, std::wstring(L"a")));
  EXPECT_EQ(records[1], std::make_pair(FILE_ACTION_RENAMED_OLD_NAME, std::wstring(L"dir/\u00e9t\u00e9")));
  EXPECT_EQ(records[2], std::make_pair(FILE_ACTION_RENAMED_NEW_NAME, std::wstring(L"\U0001F600")));
  EXPECT_TRUE(read_all(buf, 0).empty());
}

// A refused append must leave used() and the earlier record as they were, so that record still
// ends the list.
TEST(ChangeRecords, WriterKeepsWhatDoesNotFitOut) {
  alignas(4) std::uint8_t buf[30] = {};
  ChangeRecordWriter w(buf, sizeof buf);
  ASSERT_TRUE(w.append(FILE_ACTION_ADDED, "ab"));     // 16 bytes
  EXPECT_FALSE(w.append(FILE_ACTION_ADDED, "abcd"));  // would end at 36
  EXPECT_EQ(w.used(), 16u);
  EXPECT_EQ(read_all(buf, w.used()).size(), 1u);
}

TEST(ChangeRecords, ReaderRefusesRecordsBeyondTheBytesOrWithAnOddName) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t field;  // offset of the u32 to overwrite
    std::uint32_t value;
  };
  const Case cases[] = {
      {"header cut", 10, 0, 0},
      {"name longer than the buffer", 32, 8, 64},
      {"next beyond the buffer", 32, 0, 40},
      {"next inside its own name", 32, 0, 8},
      {"odd name length", 32, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(4) std::uint8_t buf[32] = {};
    ChangeRecordWriter w(buf, sizeof buf);
    ASSERT_TRUE(w.append(FILE_ACTION_ADDED, "ab"));
    ASSERT_TRUE(w.append(FILE_ACTION_REMOVED, "cd"));
    // Each record takes 16 bytes, so 32 holds both. A next of 8 points before the first record's
    // end, and 40 past the buffer.
    put_u32(buf + c.field, c.value);
    ChangeRecordReader reader(buf, c.size);
    ChangeRecordRef ref;
    EXPECT_THROW(
        {
          while (reader.next(ref)) {
          }
        },
        std::runtime_error);
    EXPECT_FALSE(reader.next(ref));  // a refused record ends the walk
  }
}
