#pragma once
// Whether a path is already in lexically normal form, so that the hot paths
// that compare and key paths by their normal form can skip building a
// std::filesystem::path.
#include <cstdint>
#include <string>

namespace vorn {

// No empty, "." or ".." element and no trailing separator ("/" alone has none).
inline bool has_normal_elements(const std::wstring& p) {
  std::size_t start = !p.empty() && p[0] == L'/' ? 1 : 0;
  if (start == p.size()) return start == 1;
  for (std::size_t i = start; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != L'/') continue;
    const std::size_t n = i - start;
    if (n == 0 || (n == 1 && p[start] == L'.') || (n == 2 && p[start] == L'.' && p[start + 1] == L'.'))
      return false;
    start = i + 1;
  }
  return true;
}

// Normal elements, and every character one that turns into UTF-8 and back
// unchanged (a file name's stand-in byte included): the path normalises to
// itself.
inline bool is_normal_path(const std::wstring& p) {
  for (const wchar_t w : p) {
    const auto c = static_cast<std::uint32_t>(w);
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF && (c < 0xDC80 || c > 0xDCFF))) return false;
  }
  return has_normal_elements(p);
}

}  // namespace vorn
