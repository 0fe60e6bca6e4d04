/*
 * Packs scan requests and findings into flat byte buffers and unpacks them again. Numbers are 4
 * bytes, big-endian; a path is preceded by its length and followed by a zero byte. Encoders start
 * from a zeroed buffer, which supplies both padding and terminators.
 */
#include "scan_messages.h"

#include <algorithm>
#include <cstring>

#include "vorn/byte_order.h"

namespace vorn::shellsift {

namespace {

void put_field(std::uint8_t* field, const std::string& text) {
  // Text of 64 bytes or more fills the field and leaves no terminator; shorter text relies on the
  // zeroed buffer for its end.
  std::memcpy(field, text.data(), std::min(text.size(), kFindingTextField));
}

std::string get_field(const std::uint8_t* field) {
  // Without a zero byte the whole field is text, so the search must stop at the field's size.
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, kFindingTextField));
  return std::string(reinterpret_cast<const char*>(field), end ? end - field : kFindingTextField);
}

}  // namespace

std::vector<std::uint8_t> encode_scan_request(const std::string& path) {
  // The path "/a" gives 7 bytes: 0 0 0 2, the two characters, 0.
  std::vector<std::uint8_t> out(path.size() + 5, 0);
  vorn::write_be(out.data(), path.size(), 4);
  std::memcpy(out.data() + 4, path.data(), path.size());
  return out;
}

std::optional<std::string> decode_scan_request(const std::uint8_t* data, std::size_t size) {
  if (!data || size < 4) return std::nullopt;
  const std::uint64_t length = vorn::read_be(data, 4);
  // The check above keeps this subtraction from wrapping. The final zero byte is not required
  // here.
  if (length > size - 4) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data + 4), length);
}

std::vector<std::uint8_t> encode_scan_finding(const ScanFinding& f) {
  std::vector<std::uint8_t> out(kFindingHeader + f.path.size() + 1, 0);
  vorn::write_be(out.data(), f.percent, 4);
  vorn::write_be(out.data() + 4, f.kind, 4);
  vorn::write_be(out.data() + 8, f.path.size(), 4);
  put_field(out.data() + 12, f.database);
  put_field(out.data() + 12 + kFindingTextField, f.trigger_line);
  put_field(out.data() + 12 + 2 * kFindingTextField, f.trigger_keyword);
  std::memcpy(out.data() + kFindingHeader, f.path.data(), f.path.size());
  return out;
}

std::optional<ScanFinding> decode_scan_finding(const std::uint8_t* data, std::size_t size) {
  if (!data || size < kFindingHeader + 1) return std::nullopt;
  ScanFinding f;
  f.percent = static_cast<std::uint32_t>(vorn::read_be(data, 4));
  f.kind = static_cast<std::uint32_t>(vorn::read_be(data + 4, 4));
  const std::uint64_t length = vorn::read_be(data + 8, 4);
  // Unlike the request, this counts the final zero byte: 210 bytes allow a path of at most 5.
  if (length > size - kFindingHeader - 1) return std::nullopt;
  f.database = get_field(data + 12);
  f.trigger_line = get_field(data + 12 + kFindingTextField);
  f.trigger_keyword = get_field(data + 12 + 2 * kFindingTextField);
  f.path.assign(reinterpret_cast<const char*>(data + kFindingHeader), length);
  return f;
}

}  // namespace vorn::shellsift
