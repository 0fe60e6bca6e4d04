// File-object records: bytes from host B. A record that decodes names
// something under its root, and re-encodes to the same bytes when it was in
// the form this side writes.
#include <cstdint>
#include <stdexcept>

#include "file_obj_info_impl.h"
#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& reg = vorn::fuzz::registry();
  auto record = vorn::tunables::make_file_obj_info(reg.registry, vorn::fuzz::root());
  try {
    record->init_from_buffer(vorn::fuzz::buf_of(data, size));
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(record->get_flags() == 0 && record->get_relative_path().empty());
    return 0;
  }
  if (size < 60 || vorn::read_be(data, 4) < FOI_VERSION) return 0;
  FUZZ_CHECK(vorn::is_utf8_text(record->get_relative_path()));
  FUZZ_CHECK(vorn::fuzz::under_root(record->get_full_path()));
  CBufPtr out;
  record->to_buffer(out);
  const bool written_form = vorn::read_be(data, 4) == FOI_VERSION && vorn::read_be(data + 4, 4) == 60 &&
                            vorn::read_be(data + 12, 4) == 0 && out->cbuf_size() == size;
  if (written_form) FUZZ_CHECK(std::equal(data, data + size, out->cbuf_data()));
  // Whatever was read, what is written reads back and writes the same again.
  auto again = vorn::tunables::make_file_obj_info(reg.registry, vorn::fuzz::root());
  again->init_from_buffer(out);
  CBufPtr out2;
  again->to_buffer(out2);
  FUZZ_CHECK(out2->cbuf_size() == out->cbuf_size() &&
             std::equal(out->cbuf_data(), out->cbuf_data() + out->cbuf_size(), out2->cbuf_data()));
  return 0;
}
