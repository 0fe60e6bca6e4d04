#pragma once
// Text and path conversions shared by the hosts and the plug-ins. They never
// consult the process locale: wide strings are UTF-32, narrow text is UTF-8.
//
// A Linux file name may hold bytes that are not UTF-8. Such a byte becomes the
// code point U+DC80 + (byte - 0x80) in wide text (a lone surrogate, which no
// valid UTF-8 decodes to) and turns back into the same byte on the way out, so
// a name read from the file system always names the same file again.
// Byte formats that promise UTF-8 check is_utf8_text/is_utf8_bytes instead of
// passing such names on.
#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/api.h"

namespace vorn {
VORN_API std::string to_utf8(const std::wstring& w);
VORN_API std::wstring from_utf8(std::string_view s);
// from_utf8(s) appended to out, which keeps its room: no string made per call.
VORN_API void append_utf8(std::wstring& out, std::string_view s);
// Well-formed UTF-8: no stray or missing continuation byte, overlong form,
// surrogate or value past U+10FFFF.
VORN_API bool is_utf8_bytes(std::string_view s);
// Wide text whose every character has a UTF-8 form (no stand-in byte).
VORN_API bool is_utf8_text(const std::wstring& w);
// UTF-16 for formats that carry it; a stand-in byte travels as its lone surrogate.
VORN_API std::u16string to_utf16(const std::wstring& w);
VORN_API std::wstring from_utf16(std::u16string_view s);

// Text from outside as a log line may hold it: control characters (below
// 0x20, and 0x7F) as \xNN, so that a name cannot start a line of its own.
VORN_API std::string escape_controls(std::string_view text);

// The one way between wide text and file-system paths.
inline std::filesystem::path to_fs_path(const std::wstring& w) {
  return std::filesystem::path(to_utf8(w));
}
inline std::wstring from_fs_path(const std::filesystem::path& p) {
  return from_utf8(p.native());
}
}  // namespace vorn

// Names the hosts use.
inline std::string to_utf8(const std::wstring& w) { return vorn::to_utf8(w); }
inline std::string to_narrow(const std::wstring& w) {
  return vorn::to_utf8(w);
}
