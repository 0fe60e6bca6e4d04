// The master's decoders of its clients' messages: bytes from local
// processes. Whatever decodes encodes to a message that decodes the same,
// and the fixed-size messages encode back to exactly their bytes.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "pipehand_messages.h"

using namespace vorn::pipehand;

// Offers the same input to every decoder in turn, so one input may pass several. The checks differ
// in strength: exact bytes where the encoding is fixed, a matching start for OS events, and a
// second decode for reports and access queries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  if (auto pid = decode_hello(data, size)) FUZZ_CHECK(encode_hello(*pid) == input);
  if (auto h = decode_os_info_hello(data, size)) FUZZ_CHECK(encode_os_info_hello(*h) == input);
  if (auto n = decode_net_control(data, size)) FUZZ_CHECK(encode_net_control(*n) == input);
  if (auto n = decode_peer_exit_notice(data, size))
    FUZZ_CHECK(encode_peer_exit_notice(n->reason, n->sent) == input);
  if (auto s = decode_signed_stop(data, size))
    FUZZ_CHECK(encode_signed_stop(s->request_no, s->signature) == input);
  if (auto e = decode_os_event(data, size)) {
    const Bytes again = encode_os_event(*e);
    // The size test comes first because std::equal reads again.size() bytes from data. Input bytes
    // beyond the encoded event are tolerated.
    FUZZ_CHECK(again.size() <= size && std::equal(again.begin(), again.end(), data));
  }
  if (auto r = decode_os_info_report(data, size)) {
    const Bytes again = encode_os_info_report(*r);
    // Only the length must match the input here; the content is compared through the second
    // decode, by drive count, drive names and nic_d.
    FUZZ_CHECK(again.size() == size);
    auto back = decode_os_info_report(again.data(), again.size());
    FUZZ_CHECK(back && back->drives.size() == r->drives.size() && back->nic_d == r->nic_d);
    for (std::size_t i = 0; i < r->drives.size(); ++i) FUZZ_CHECK(back->drives[i].name == r->drives[i].name);
  }
  if (auto q = decode_access_query(data, size)) {
    // A query with a bad length still decodes, but must carry no path, and it is not encoded
    // again.
    FUZZ_CHECK(q->length_ok || q->path.empty());
    if (q->length_ok) {
      // Rebuilds the first argument from the first four bytes, high byte first: 0, 0, 1, 2 gives
      // 258. The cast keeps a top byte of 0x80 or more from overflowing a signed int.
      const Bytes again = encode_access_query(
          static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3], q->path);
      auto back = decode_access_query(again.data(), again.size());
      FUZZ_CHECK(back && back->length_ok && back->path == q->path);
    }
  }
  return 0;
}
