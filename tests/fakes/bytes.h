#pragma once
// Big-endian integers written and read by tests on their own, so that the
// product's codecs are checked against an independent reading of the format.
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::testing {

// v as n bytes, most significant first.
inline std::string be_bytes(std::uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The n bytes at p, most significant first.
inline std::uint64_t be_value(const void* p, int n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace vorn::testing
