// Host-link frames: bytes from a peer. A frame that decodes encodes back to
// the same bytes.
#include <cstdint>
#include <vector>

#include "frame.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::net;
  Frame frame;
  std::size_t used = 0;
  try {
    used = decode_frame(data, size, 1u << 20, frame);
  } catch (const FrameError&) {
    return 0;
  }
  if (used == 0) return 0;
  FUZZ_CHECK(used <= size);
  const std::vector<std::uint8_t> again =
      encode_frame(frame.type, frame.flag, frame.command, frame.request_no, frame.policy_name,
                   frame.body->cbuf_data(), frame.body->cbuf_size());
  FUZZ_CHECK(again == std::vector<std::uint8_t>(data, data + used));
  return 0;
}
