// Restore requests: bytes from host A. A path that is accepted stays under
// the policy's directory.
#include <cstdint>
#include <stdexcept>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "wrrf_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto codec = vorn::tunables::make_wrrf(vorn::fuzz::registry().registry);
  const CBufPtr buf = vorn::fuzz::buf_of(data, size);
  try {
    std::string hash;
    codec->get_wanted_hash(hash, buf);
    (void)codec->get_hash_algorithm(buf);
    const std::wstring full = codec->get_obj_full_path(vorn::fuzz::root(), buf);
    FUZZ_CHECK(!full.empty());
    FUZZ_CHECK(vorn::fuzz::under_root(full));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
