#pragma once
// Lower-case hexadecimal text of bytes, two digits a byte (digests, keys,
// fingerprints and stored binary values).
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

inline std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace vorn
