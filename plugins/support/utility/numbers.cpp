// Number conversions with the exact failure texts of the standard library's
// unsigned conversions, for a 32-bit and a 64-bit result on every platform.
#include <cctype>
#include <limits>
#include <stdexcept>

#include "ext_ops.h"

namespace vorn::util {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Higher than any permitted base, so the test d >= base ends the digits here as well.
  return 99;
}

// strtoul's grammar: blanks, a sign, an optional 0x for base 16 (or base 0),
// then digits up to the first one that is not. A minus negates modulo 2^bits.
std::uint64_t parse_unsigned(const std::string& text, int base, std::uint64_t limit, const char* invalid,
                             const char* range) {
  if (base != 0 && (base < 2 || base > 36)) throw std::invalid_argument(invalid);
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  auto hex_prefix = [&] {
    // The prefix counts only with a hex digit behind it. Otherwise "0x" is read as the digit 0,
    // and parsing stops at the x.
    return i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
           std::isxdigit(static_cast<unsigned char>(text[i + 2]));
  };
  if (base == 0) {
    if (hex_prefix()) {
      base = 16;
      i += 2;
    } else {
      // The leading zero is not skipped, so that a plain "0" still has a digit.
      base = (i < text.size() && text[i] == '0') ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix()) {
    i += 2;
  }
  std::uint64_t value = 0;
  bool any = false, overflow = false;
  for (; i < text.size(); ++i) {
    int d = digit_value(text[i]);
    if (d >= base) break;
    any = true;
    // Tested before multiplying, so value cannot wrap. With limit 4294967295, base 10 and value
    // 429496729, a next digit 5 fits but 6 does not, since (limit - 6) / 10 is 429496728. Scanning
    // goes on after an overflow, but the value stays frozen.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) overflow = true;
    if (!overflow) value = value * base + d;
  }
  if (!any) throw std::invalid_argument(invalid);
  if (overflow) throw std::out_of_range(range);
  // The limit has to be all ones, 2^bits - 1, as it also serves as the mask. For 32 bits "-1"
  // gives 0xFFFFFFFF, and "-0" gives 0x100000000, which the mask brings back to 0.
  return negative ? (limit - value + 1) & limit : value;
}

}  // namespace

std::uint32_t stoul32(const std::string& text, int base) {
  return static_cast<std::uint32_t>(
      parse_unsigned(text, base, 0xFFFFFFFFull, "invalid stoul argument", "stoul argument out of range"));
}

std::uint64_t stoull64(const std::string& text, int base) {
  return parse_unsigned(text, base, std::numeric_limits<std::uint64_t>::max(), "invalid stoull argument",
                        "stoull argument out of range");
}

// Stricter than the two conversions above: apart from blanks at the ends, every character has to
// be a decimal digit, so signs, prefixes and trailing text throw.
std::uint64_t decimal_u64(const std::string& text, std::uint64_t limit) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  if (b == e) throw std::invalid_argument("not a decimal number: \"" + text + "\"");
  std::uint64_t value = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("not a decimal number: \"" + text + "\"");
    std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // With limit 255 and value 25, a digit 5 passes because (255 - 5) / 10 is 25; a digit 6 gives
    // 24 and throws.
    if (value > (limit - d) / 10) throw std::out_of_range("number out of range: \"" + text + "\"");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace vorn::util
