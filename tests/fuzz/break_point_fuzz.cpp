// The transfer's break-point state (rfbp_format.md) as the peer sends it in a
// resume answer or as a receiver finds it on disk, after 16 bytes that name a
// range of the file (offset and size): loaded only when it holds its header
// and one counter per block; what loads answers every question, and marking
// the range marks only counters that are there.
#include <cstdint>
#include <exception>
#include <memory>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "rfbp.h"
#include "vorn/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  using vorn::bytebarge::CResumeFromBreakPointFile;
  using vorn::bytebarge::RFBP_HEADER_SIZE;
  if (input_size < 16) return 0;
  const std::uint64_t offset = vorn::read_be(input, 8);
  const std::uint64_t length = vorn::read_be(input + 8, 8);
  const std::uint8_t* data = input + 16;
  const std::size_t size = input_size - 16;
  std::unique_ptr<CResumeFromBreakPointFile> bp;
  try {
    bp = std::make_unique<CResumeFromBreakPointFile>(vorn::fuzz::registry().registry, data, size);
  } catch (const std::exception&) {
    FUZZ_CHECK(size < RFBP_HEADER_SIZE || vorn::read_be(data + 40, 8) != size - RFBP_HEADER_SIZE);
    return 0;
  }
  FUZZ_CHECK(size >= RFBP_HEADER_SIZE && bp->get_block_count() == size - RFBP_HEADER_SIZE);
  FUZZ_CHECK(bp->get_hash_text().size() <= 128);
  FUZZ_CHECK(bp->done_blocks() <= bp->get_block_count());
  (void)bp->get_unit_size();
  (void)bp->get_hash_alg();
  (void)bp->get_transfer_id();
  (void)bp->get_file_size();
  (void)bp->progress_text();
  FUZZ_CHECK(bp->check_block_count() <= bp->get_block_count());
  if (bp->get_block_count() > 0)
    FUZZ_CHECK(CResumeFromBreakPointFile::count_missing(bp->counters(), bp->get_block_count()) ==
               bp->get_block_count() - bp->done_blocks());
  const std::uint64_t before = bp->done_blocks();
  try {
    bp->update_blocks(offset, length);
  } catch (const std::exception&) {
    FUZZ_CHECK(bp->done_blocks() == before);
  }
  FUZZ_CHECK(bp->done_blocks() <= bp->get_block_count());
  FUZZ_CHECK(bp->check_block_count() == bp->done_blocks());
  return 0;
}
