// Records of the console's and the cloud's commands: bytes from a peer. The
// first byte picks the reader; a file block that is accepted names an
// absolute path without ".." and lies inside its object.
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/cfg.h"

// Picks one of six cases by the first byte modulo 6 (a first byte of 7 gives case 1) and hands the
// remaining bytes to that case's decoder. The shared registry supplies the cfg object, which makes
// the decoders. A std::runtime_error from a decoder counts as a refusal and ends the input
// normally; any other exception type leaves the function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& reg = vorn::fuzz::registry();
  auto cfg = reg.registry->get_cfg();
  const CBufPtr buf = vorn::fuzz::buf_of(data + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0:
        cfg->cfg_new_login_record()->login_decode(buf);
        break;
      case 1:
        cfg->cfg_new_user_op_record()->user_op_decode_request(buf);
        break;
      case 2:
        cfg->cfg_new_user_op_record()->user_op_decode_answer(buf);
        break;
      case 3:
        // The same bytes are read as each op from 1 to 5, with a new reader each time. A throw at
        // one op skips the later ones.
        for (std::uint32_t op = 1; op <= 5; ++op) (void)cfg->cfg_new_cloud_digest_reader()->digest_read(op, buf);
        break;
      case 4: {
        auto content = cfg->cfg_new_cloud_data_codec()->data_decode(buf);
        FUZZ_CHECK(!content || (content->cbuf_size() > 0 && content->cbuf_size() <= buf->cbuf_size()));
        auto pair = reg.registry->get_utility()->util_make_pair_reader();
        pair->pair_reader_load(buf);
        // The two parts plus 8 bytes must account for the whole buffer: a 20-byte input leaves 12
        // bytes to share between them.
        FUZZ_CHECK(pair->pair_reader_first()->cbuf_size() + pair->pair_reader_second()->cbuf_size() + 8 ==
                   buf->cbuf_size());
        break;
      }
      default: {
        auto block = cfg->cfg_make_block_receiver();
        block->block_load(buf);
        const auto path = vorn::to_fs_path(block->block_obj_path());
        FUZZ_CHECK(path.is_absolute());
        // Compares whole path elements, so a name such as "a..b" passes.
        for (const auto& element : path) FUZZ_CHECK(element != "..");
        FUZZ_CHECK(block->block_done_size() <= block->block_total_size() || block->block_is_dir());
        break;
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
