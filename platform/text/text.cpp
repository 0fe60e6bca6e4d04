/*
 * Converts between UTF-8, wide strings with one code point per wchar_t, and UTF-16, keeping bytes
 * that are not valid UTF-8. A byte that decode_one rejects becomes a surrogate from DC80 to DCFF
 * in append_utf8, and to_utf8 turns it back into that byte. The UTF-16 conversions let such lone
 * surrogates through. wchar_t must be wide enough for U+10FFFF, as it is on Linux.
 */
#include "vorn/text.h"

namespace vorn {

namespace {

// Byte b maps to 0xDC80 + b - 0x80, so C3 becomes DCC3. Bytes below 0x80 always decode, so 128
// values are enough.
constexpr char32_t kStandInFirst = 0xDC80;
constexpr char32_t kStandInLast = 0xDCFF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Expects a code point up to 0x10FFFF that is no surrogate; to_utf8 sorts out the others first.
// U+00E4 gives C0 | 3 = C3, then 80 | 24 = A4.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one well-formed sequence at s[i]; returns its length, or 0 when the
// byte at i starts none.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  // C0 and C1 could start only overlong forms, and F5 upwards only values past 0x10FFFF. min is
  // the smallest value that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 AF decodes to 2F, below 0x800, and is refused as overlong; ED A0 80 gives the surrogate
  // D800.
  if (c < min || c > 0x10FFFF || is_surrogate(c)) return 0;
  return n;
}

}  // namespace

std::string to_utf8(const std::wstring& w) {
  // The ASCII run at the front, often the whole path, is copied without a
  // per-character append.
  std::size_t ascii = 0;
  while (ascii < w.size() && static_cast<char32_t>(w[ascii]) < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(w[i]);
  if (ascii == w.size()) return out;
  out.reserve(w.size() + 8);
  for (wchar_t wc : std::wstring_view(w).substr(ascii)) {
    const auto c = static_cast<char32_t>(wc);
    if (c >= kStandInFirst && c <= kStandInLast)
      out += static_cast<char>(c - kStandInFirst + 0x80);
    else if (is_surrogate(c) || c > 0x10FFFF)
      put_utf8(out, kReplacement);
    else
      put_utf8(out, c);
  }
  return out;
}

void append_utf8(std::wstring& out, std::string_view s) {
  // Enough for the worst case, as each wide character uses up at least one byte.
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = decode_one(s, i, c);
    if (n == 0) {
      // One stand-in per byte: the next byte is looked at afresh.
      out += static_cast<wchar_t>(kStandInFirst + static_cast<unsigned char>(s[i]) - 0x80);
      ++i;
    } else {
      out += static_cast<wchar_t>(c);
      i += n;
    }
  }
}

std::wstring from_utf8(std::string_view s) {
  std::wstring out;
  append_utf8(out, s);
  return out;
}

bool is_utf8_bytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = decode_one(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_utf8_text(const std::wstring& w) {
  for (wchar_t wc : w) {
    // The unsigned type turns a negative wchar_t into a huge value, which the upper limit then
    // catches.
    const auto c = static_cast<char32_t>(wc);
    if (is_surrogate(c) || c > 0x10FFFF) return false;
  }
  return true;
}

std::u16string to_utf16(const std::wstring& w) {
  std::u16string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    auto c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF) c = kReplacement;
    if (c >= 0x10000) {
      // U+1F600 leaves F600: the upper ten bits, 3D, give D83D and the lower ten, 200, give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring from_utf16(std::u16string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      // A lone surrogate stays as it is, as a stand-in byte must.
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // With unsigned char, bytes from 0x80 up are not negative, so UTF-8 passes unchanged; a newline
  // becomes \x0A.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vorn
