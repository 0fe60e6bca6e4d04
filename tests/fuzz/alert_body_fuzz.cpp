// The alert command's body (host command 46, alert_body.md) as the management
// side sends it: decoded only when its 12-byte head fits and its text lies
// within the body; the text is what stands there up to its first zero byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alarmhand.h"
#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/byte_order.h"
#include "vorn/vector_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorn::CVectorBuf body(std::vector<std::uint8_t>(data, data + size));
  vorn::alarmhand::AlertBody alert;
  const bool decoded =
      vorn::alarmhand::decode_alert_body(body, *vorn::fuzz::registry().registry->get_utility(), alert);
  const bool fits = size >= 12 && vorn::read_be(data + 8, 4) <= size - 12;
  FUZZ_CHECK(decoded == fits);
  if (!decoded) return 0;
  FUZZ_CHECK(alert.event_id == vorn::read_be(data, 4));
  FUZZ_CHECK(alert.alert_methods == vorn::read_be(data + 4, 4));
  const auto length = static_cast<std::size_t>(vorn::read_be(data + 8, 4));
  const auto* text = reinterpret_cast<const char*>(data + 12);
  FUZZ_CHECK(alert.text == std::string(text, ::strnlen(text, length)));
  return 0;
}
