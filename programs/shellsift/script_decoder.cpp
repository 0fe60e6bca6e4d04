#include "script_decoder.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace vorn::shellsift {

namespace {

constexpr std::string_view kStart = "#@~^";
constexpr std::string_view kEnd = "^#~@";

// Which of the three substitutes a position takes, repeating every 64.
constexpr std::array<std::uint8_t, 64> kPick = {
    1, 2, 0, 1, 2, 0, 2, 0, 0, 2, 0, 2, 1, 0, 2, 0, 1, 0, 2, 0, 1, 1, 2, 0, 0, 2, 1, 0, 2, 0, 0, 2,
    1, 1, 0, 2, 0, 2, 0, 1, 0, 1, 1, 2, 0, 1, 0, 2, 1, 0, 2, 0, 1, 1, 2, 0, 0, 1, 1, 2, 0, 1, 0, 2};

// The three substitutes of tab and of each character from blank to "~", in
// that order; "<", ">" and "@" stay themselves (and are written escaped).
constexpr std::string_view kSubstitutes =
    "d7iP~,\"ZeJEra:[^yf]Yu['L"
    "BvE`cv#b*eMC_Q3~SBOR R c"
    "z&J!TZFq8 +y&f2c*W*Xlv\x7f"
    "+"
    "G{F%0R,1O)l=iIp<<<'x{>>>"
    "g_Q@@@b)zA$~Z/;f9G23Asow"
    "M!VCu_q(&9Bx|FnSJdH\\t1Hg"
    "r6}nKhp}5I]\"?jUKP:ji`.#j"
    "\t\tq(po5eI}t\\$,]-w'TDY7?%"
    "{m|=|#lCm48(m^1N[9+n\t0W6"
    "oLTt44krbL%N3V0Vs^:hsxU\x7f"
    "WGKw2a;5$D.M/dkYODE;!\\-7"
    "hAS6aXXzHy\".\x7f"
    "`Puk-8N)U=?";
static_assert(kSubstitutes.size() == 96 * 3);

constexpr unsigned char plain_of_index(std::size_t i) {
  return i == 0 ? '\t' : static_cast<unsigned char>(31 + i);
}

struct Tables {
  // encode[pick][plain], decode[pick][encoded]; 0: not substituted.
  std::array<std::array<unsigned char, 128>, 3> encode{}, decode{};
  Tables() {
    for (std::size_t i = 0; i < 96; ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        const auto plain = plain_of_index(i);
        const auto code = static_cast<unsigned char>(kSubstitutes[i * 3 + k]);
        if (plain == '<' || plain == '>' || plain == '@') continue;
        encode[k][plain] = code;
        decode[k][code] = plain;
      }
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

// Tab, blank and DEL are substitutes in every set, of characters that a
// table printed as text cannot tell apart; the block's checksum says which
// each stands for when the table's reading gives another sum.
constexpr std::array<unsigned char, 3> kQuiet = {'\t', ' ', 0x7f};

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six base64 characters and "==": a little-endian 32-bit value.
std::optional<std::uint32_t> read_number(std::string_view s) {
  if (s.size() < 8 || s.substr(6, 2) != "==") return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto at = kBase64.find(s[i]);
    if (at == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | at;
  }
  bits >>= 4;  // 36 bits carry the 4 bytes
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>((bits >> (8 * (3 - b))) & 0xff) << (8 * b);
  return v;
}

std::string write_number(std::uint32_t v) {
  std::uint64_t bits = 0;
  for (int b = 0; b < 4; ++b) bits = bits << 8 | ((v >> (8 * b)) & 0xff);
  bits <<= 4;
  std::string out;
  for (int i = 5; i >= 0; --i) out += kBase64[(bits >> (6 * i)) & 63];
  return out + "==";
}

char unescape(char c) {
  switch (c) {
    case '&':
      return '\n';
    case '#':
      return '\r';
    case '*':
      return '>';
    case '!':
      return '<';
    case '$':
      return '@';
    default:
      return 0;
  }
}

// The plain text of one block's encoded text; checksum: the block's own.
std::string decode_block(std::string_view text, std::uint32_t checksum) {
  const auto& t = tables();
  std::string out;
  out.reserve(text.size());
  // Where a quiet character was read, and in which substitute set.
  struct Quiet {
    std::size_t at;
    std::uint8_t pick, which;
  };
  std::vector<Quiet> quiet;
  std::uint32_t sum = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {  // a byte of a double-byte character: kept, and no position
      out += static_cast<char>(c);
      continue;
    }
    char plain = static_cast<char>(c);
    if (c == '@' && i + 1 < text.size() && unescape(text[i + 1])) {
      plain = unescape(text[++i]);
    } else {
      const std::uint8_t pick = kPick[pos % 64];
      if (const auto p = t.decode[pick][c]) {
        plain = static_cast<char>(p);
        for (std::uint8_t q = 0; q < 3; ++q)
          if (c == kQuiet[q]) quiet.push_back({out.size(), pick, q});
      }
    }
    out += plain;
    sum += static_cast<unsigned char>(plain);
    ++pos;
  }
  if (sum == checksum || quiet.empty()) return out;
  // Which plain character each quiet character stands for in a set: the
  // assignment (of the six orders in each of the three sets) that gives the
  // checksum.
  std::array<std::array<unsigned char, 3>, 3> meant{};
  std::array<std::array<std::uint32_t, 3>, 3> count{};
  for (std::uint8_t k = 0; k < 3; ++k)
    for (std::uint8_t q = 0; q < 3; ++q) meant[k][q] = t.decode[k][kQuiet[q]];
  for (const auto& q : quiet) ++count[q.pick][q.which];
  std::uint32_t rest = sum;
  for (std::uint8_t k = 0; k < 3; ++k)
    for (std::uint8_t q = 0; q < 3; ++q) rest -= count[k][q] * meant[k][q];
  constexpr std::array<std::array<std::uint8_t, 3>, 6> kOrders = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (const auto& o0 : kOrders)
    for (const auto& o1 : kOrders)
      for (const auto& o2 : kOrders) {
        const std::array<const std::array<std::uint8_t, 3>*, 3> order = {&o0, &o1, &o2};
        std::uint32_t s = rest;
        for (std::uint8_t k = 0; k < 3; ++k)
          for (std::uint8_t q = 0; q < 3; ++q) s += count[k][q] * meant[k][(*order[k])[q]];
        if (s != checksum) continue;
        for (const auto& q : quiet) out[q.at] = static_cast<char>(meant[q.pick][(*order[q.pick])[q.which]]);
        return out;
      }
  return out;
}

}  // namespace

bool has_encoded_script(std::string_view bytes) {
  return bytes.find(kStart) != std::string_view::npos;
}

std::string decode_encoded_scripts(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t from = 0;
  for (;;) {
    const auto start = bytes.find(kStart, from);
    if (start == std::string_view::npos) break;
    const std::size_t text_at = start + kStart.size() + 8;
    const auto length = read_number(bytes.substr(start + kStart.size()));
    // The length names where the checksum and the end marker are; a block
    // whose length does not lead to them ends at the next end marker.
    std::size_t text_end = std::string_view::npos;
    if (length && *length <= bytes.size() && text_at + *length + 8 + kEnd.size() <= bytes.size() &&
        bytes.substr(text_at + *length + 8, kEnd.size()) == kEnd)
      text_end = text_at + *length;
    if (text_end == std::string_view::npos && length) {
      const auto end = bytes.find(kEnd, text_at);
      if (end != std::string_view::npos && end >= text_at + 8) text_end = end - 8;
    }
    if (text_end == std::string_view::npos) {
      out.append(bytes.substr(from, start + kStart.size() - from));
      from = start + kStart.size();
      continue;
    }
    out.append(bytes.substr(from, start - from));
    const auto checksum = read_number(bytes.substr(text_end)).value_or(0);
    out += decode_block(bytes.substr(text_at, text_end - text_at), checksum);
    from = text_end + 8 + kEnd.size();
  }
  out.append(bytes.substr(from));
  return out;
}

std::string encode_script(std::string_view plain) {
  const auto& t = tables();
  std::string text;
  std::uint32_t sum = 0;
  std::size_t pos = 0;
  for (const char ch : plain) {
    const auto c = static_cast<unsigned char>(ch);
    sum += c;
    if (c >= 0x80) {
      text += ch;
      continue;
    }
    switch (c) {
      case '\n':
        text += "@&";
        break;
      case '\r':
        text += "@#";
        break;
      case '>':
        text += "@*";
        break;
      case '<':
        text += "@!";
        break;
      case '@':
        text += "@$";
        break;
      default: {
        const auto e = t.encode[kPick[pos % 64]][c];
        text += e ? static_cast<char>(e) : ch;
      }
    }
    ++pos;
  }
  return std::string(kStart) + write_number(static_cast<std::uint32_t>(text.size())) + text +
         write_number(sum) + std::string(kEnd);
}

}  // namespace vorn::shellsift
