// Need-sync queue answers and requests: bytes from the other host. An answer
// is taken whole or refused whole, and what is taken encodes back to the
// records it was read from.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "need_sync_items.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto queue = std::make_shared<CNeedSyncItemsForAB>(vorn::fuzz::registry().registry);
  const CBufPtr buf = vorn::fuzz::buf_of(data, size);
  try {
    auto items = queue->get_items_from_reply(buf);
    if (items) {
      FUZZ_CHECK(size >= 16 + 14 * items->size());
      std::size_t offset = 16;
      for (const auto& item : *items) {
        const CBufPtr record = item->to_buffer();
        // Strings read within their record: encoding them again gives the
        // record's bytes up to its two terminators.
        const std::size_t used = 12 + item->path.size() + 1 + item->new_path.size() + 1;
        FUZZ_CHECK(record->cbuf_size() == used);
        FUZZ_CHECK(offset + used <= size);
        FUZZ_CHECK(std::memcmp(record->cbuf_data(), data + offset, 8) == 0);
        FUZZ_CHECK(std::memcmp(record->cbuf_data() + 12, data + offset + 12, used - 12) == 0);
        std::uint64_t l = 0;
        for (int i = 8; i < 12; ++i) l = l << 8 | data[offset + i];
        offset += 12 + l;
        FUZZ_CHECK(offset <= size);
      }
    }
  } catch (const std::runtime_error&) {
  }
  try {
    const CBufPtr answer = queue->answer_queue_request(buf);
    FUZZ_CHECK(answer && answer->cbuf_size() >= 16);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
