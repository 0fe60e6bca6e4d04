/*
 * Fills a record with values that differ from field to field, packs it and reads the bytes back at
 * fixed offsets, so that swapped fields show up. Eleven 64-bit values lie from offset 8, three
 * single bytes from 96, then two parts that each carry a 32-bit length in front. A second,
 * untouched record checks the same layout with both parts empty.
 */
#include "vorn/vector_buf.h"
// The packed statistics record against its documented layout.
#include <gtest/gtest.h>

#include <vector>

#include "fakes/bytes.h"
#include "tally_record.h"

namespace {

std::uint64_t be(const CBuf& b, std::size_t at, int size) {
  return vorn::testing::be_value(b.cbuf_data() + at, size);
}

TEST(TallyRecord, PacksEveryValueAtItsOffsetBigEndian) {
  auto maker = vorn::cfg::make_tally_record_maker([](std::size_t n) { return std::make_shared<vorn::CVectorBuf>(n); });
  CTallyRecordPtr r;
  maker->tally_make_record(r);
  r->tally_set_disk(std::make_shared<vorn::CVectorBuf>(std::string("DISK")));
  // Eight different bytes, so a wrong byte order or a cut to 32 bits changes the value read at
  // offset 24.
  r->tally_add_records(0x0102030405060708);
  r->tally_add_denied(2);
  r->tally_add_tasks_b(3);
  r->tally_add_tasks_a(4);
  r->tally_add_moved_to_evidence(5);
  r->tally_set_cycle_start(1700000000);
  r->tally_set_cycle_end(1700000060);
  r->tally_set_policies(std::make_shared<vorn::CVectorBuf>(std::string("PO")));
  r->tally_set_process_cpu(39);
  r->tally_set_os_cpu(40);
  r->tally_set_os_memory_pct(41);
  r->tally_set_process_memory(42);
  r->tally_set_os_memory_used(43);
  r->tally_set_os_memory_total(44);
  r->tally_set_log_lines(45);
  CBufPtr packed;
  maker->tally_pack_record(packed, r);
  // The fixed part with the first length ends at 104; then come DISK (4), the second length (4)
  // and PO (2), 114 bytes in all.
  ASSERT_EQ(packed->cbuf_size(), 104u + 4 + 4 + 2);
  const std::pair<std::size_t, std::uint64_t> u64s[] = {
      {8, 1700000000}, {16, 1700000060}, {24, 0x0102030405060708},
      {32, 2},         {40, 3},          {48, 4},
      {56, 5},         {64, 42},         {72, 43},
      {80, 44},        {88, 45}};
  EXPECT_EQ(be(*packed, 0, 4), 0x56544C59u);
  EXPECT_EQ(be(*packed, 4, 2), 1u);
  for (auto [at, v] : u64s) EXPECT_EQ(be(*packed, at, 8), v) << "offset " << at;
  EXPECT_EQ(be(*packed, 96, 1), 39u);
  EXPECT_EQ(be(*packed, 97, 1), 40u);
  EXPECT_EQ(be(*packed, 98, 1), 41u);
  EXPECT_EQ(be(*packed, 100, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packed->cbuf_data()) + 104, 4), "DISK");
  EXPECT_EQ(be(*packed, 108, 4), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packed->cbuf_data()) + 112, 2), "PO");

  // A fresh record: zeros and two empty parts.
  maker->tally_make_record(r);
  // The buffer pointer still holds the first result, so the size of 108 (100 fixed bytes and two
  // zero lengths) also shows that packing replaces it.
  maker->tally_pack_record(packed, r);
  ASSERT_EQ(packed->cbuf_size(), 108u);
  EXPECT_EQ(be(*packed, 24, 8), 0u);
  EXPECT_EQ(be(*packed, 100, 4), 0u);
  EXPECT_EQ(be(*packed, 104, 4), 0u);
}

}  // namespace
