// Frames host A reads from the driver's port: a notice batch and the event
// messages inside it. Every event handed on lies inside the frame, and
// encoding what was decoded gives a batch that decodes the same.
#include <cstdint>

#include "driver/port_codec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::drv;
  (void)decode_event(data, size);
  auto batch = decode_notice_batch(data, size);
  if (!batch) return 0;
  FUZZ_CHECK(is_notice_batch(data, size));
  std::size_t bytes = 0;
  for (const Bytes& e : batch->events) {
    bytes += e.size();
    (void)decode_event(e.data(), e.size());
  }
  FUZZ_CHECK(bytes <= size);
  const Bytes again = encode_notice_batch(*batch);
  auto back = decode_notice_batch(again.data(), again.size());
  FUZZ_CHECK(back && back->events == batch->events && back->sequence == batch->sequence &&
             back->stream == batch->stream);
  return 0;
}
