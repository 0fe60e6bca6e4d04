// Transfer messages as a peer sends them, a small file's whole block among
// them: decoding refuses or yields fields that lie inside the message, and
// the block it takes off is read as a data block without reading past it;
// a request marked that its hash follows carries none.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz_check.h"
#include "message.h"
#include "vorn/bytebarge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::bytebarge;
  try {
    const TransferMessage m = decode_transfer_message_bytes(std::vector<std::uint8_t>(data, data + size));
    FUZZ_CHECK(m.attached.size() + m.inline_block.size() <= size);
    if (!m.inline_block.empty()) {
      FUZZ_CHECK(m.inline_block.size() >= kBlockHeader);
      (void)decode_block_header(m.inline_block.data(), m.inline_block.size());
    }
    // A request whose hash follows the data names none: its stand-in is never taken for one.
    if (m.hash_later) FUZZ_CHECK(m.file_hash.empty() && m.op == NFT_OP_ADD_FILE);
  } catch (const std::exception&) {
  }
  try {
    (void)decode_block_header(data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
