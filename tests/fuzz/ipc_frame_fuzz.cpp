// Local IPC frames and wrapped payloads: bytes from a peer. However the
// stream is cut, the same frames come out; each frame encodes back to the
// bytes it came from; a wrapped payload that reads wraps back to itself.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ipc_frame.h"

namespace {

struct Seen {
  vorn::ipc::FrameKind kind;
  std::uint32_t code;
  std::vector<std::uint8_t> payload;
  bool operator==(const Seen& o) const { return kind == o.kind && code == o.code && payload == o.payload; }
};

// The frames of the input fed in pieces of `piece` bytes, up to the first
// broken one; whether a break was found.
std::vector<Seen> decode(const std::uint8_t* data, std::size_t size, std::size_t piece, bool& broken) {
  vorn::ipc::FrameDecoder decoder(1u << 16);
  std::vector<Seen> out;
  broken = false;
  try {
    for (std::size_t at = 0; at < size; at += piece)
      decoder.feed(data + at, std::min(piece, size - at), [&](vorn::ipc::Frame&& f) {
        FUZZ_CHECK(f.payload != nullptr);
        const auto* p = f.payload->cbuf_data();
        out.push_back({f.kind, f.code, std::vector<std::uint8_t>(p, p + f.payload->cbuf_size())});
      });
  } catch (const vorn::ipc::FrameError&) {
    broken = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::ipc;
  bool broken_whole = false, broken_bytes = false;
  const auto whole = decode(data, size, size ? size : 1, broken_whole);
  const auto bytes = decode(data, size, 1, broken_bytes);
  FUZZ_CHECK(whole == bytes);
  FUZZ_CHECK(broken_whole == broken_bytes);
  std::vector<std::uint8_t> again;
  for (const auto& f : whole) {
    const auto e = encode_frame(f.kind, f.code, f.payload.data(), f.payload.size());
    again.insert(again.end(), e.begin(), e.end());
  }
  FUZZ_CHECK(again.size() <= size);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), data));

  const vorn::CVectorBuf received(std::vector<std::uint8_t>(data, data + size));
  if (auto inner = unwrap_payload(&received)) {
    auto back = wrap_payload(inner->cbuf_data(), inner->cbuf_size());
    FUZZ_CHECK(back->cbuf_size() == size);
    FUZZ_CHECK(std::equal(back->cbuf_data(), back->cbuf_data() + size, data));
  }
  return 0;
}
