// Transfer blocks as a peer sends them: the first byte picks the kind (zlib
// or one zstd frame), the rest is the payload, unpacked with a bound. What
// unpacks stays within the bound and packs and unpacks to the same bytes;
// what does not throws, never more. A zstd block is exactly one frame.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/compress.h"
#include "vorn/vector_buf.h"

namespace {

constexpr std::uint64_t kLimit = 1 << 20;
constexpr std::uint32_t kKinds[] = {2, 6};

struct Setup {
  Setup() {
    vorn::fuzz::registry().registry->load_plugin("compress");
    compress = vorn::fuzz::registry().registry->get_compress();
  }
  std::shared_ptr<CCompress> compress;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup s;
  if (size == 0) return 0;
  const std::uint32_t kind = kKinds[data[0] % 2];
  const auto payload = std::make_shared<vorn::CVectorBuf>(std::vector<std::uint8_t>(data + 1, data + size));
  CBufPtr raw;
  try {
    raw = s.compress->decompress_buf(payload, kind, kLimit);
  } catch (const std::exception&) {
    return 0;
  }
  FUZZ_CHECK(raw && raw->cbuf_size() <= kLimit);
  if (kind == 6) {
    // Exactly one frame: a byte more is not one frame (whatever the frame records).
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    bytes.push_back(0);
    const auto longer = std::make_shared<vorn::CVectorBuf>(std::move(bytes));
    bool refused = false;
    try {
      s.compress->decompress_buf(longer, kind, kLimit);
    } catch (const std::exception&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
  }
  const CBufPtr again = s.compress->decompress_buf(s.compress->compress_buf(raw, kind, 1), kind, kLimit);
  FUZZ_CHECK(again && again->cbuf_size() == raw->cbuf_size() &&
             std::equal(raw->cbuf_data(), raw->cbuf_data() + raw->cbuf_size(), again->cbuf_data()));
  return 0;
}
