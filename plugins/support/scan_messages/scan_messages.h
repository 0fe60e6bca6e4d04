#pragma once
// The scan request (4118, master to scanner) and the scan finding (4119,
// scanner to master); layouts in scan_messages.md. Decoders check every
// length against the bytes present and refuse what does not fit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::shellsift {

constexpr std::size_t kFindingTextField = 64;
constexpr std::size_t kFindingHeader = 12 + 3 * kFindingTextField;  // 204

// L + 5 bytes: L, the path, a zero byte.
std::vector<std::uint8_t> encode_scan_request(const std::string& path);
// The path; nothing when the payload holds fewer bytes than its length says.
std::optional<std::string> decode_scan_request(const std::uint8_t* data, std::size_t size);

struct ScanFinding {
  std::uint32_t percent = 0;  // percent x 100, truncated
  std::uint32_t kind = 1;
  std::string database;         // cut to 64 bytes
  std::string trigger_line;     // Base64 text of the line, cut to 64 bytes
  std::string trigger_keyword;  // cut to 64 bytes
  std::string path;
};

// 205 + path length bytes.
std::vector<std::uint8_t> encode_scan_finding(const ScanFinding& f);
// Nothing when the payload is shorter than 205 + its path length.
std::optional<ScanFinding> decode_scan_finding(const std::uint8_t* data, std::size_t size);

}  // namespace vorn::shellsift
