/*
 * Copies byte vectors into and out of the program's buffers and appends integers and strings to
 * records that a test builds by hand.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/bytes.h"
#include "vorn/utility.h"

namespace vorn::testing {

// A buffer holding exactly these bytes.
inline CBufPtr buf_of(CUtility& utility, const std::vector<std::uint8_t>& bytes) {
  auto buf = utility.util_make_buf(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf->cbuf_data());
  return buf;
}

inline std::vector<std::uint8_t> bytes_of(const CBufPtr& buf) {
  return std::vector<std::uint8_t>(buf->cbuf_data(), buf->cbuf_data() + buf->cbuf_size());
}

// Big-endian writers for hand-made records.
inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  put_be(out, v, width);
}
// Appends the characters alone, with no length and no terminator; a record that needs either must
// write it itself.
inline void put(std::vector<std::uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace vorn::testing
