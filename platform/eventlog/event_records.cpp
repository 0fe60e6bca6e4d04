/*
 * Turns event records into bytes and back, and handles the text side of message modules.
 * encode_record lays out one record, split_records finds the run of whole records at the start of
 * a log's bytes, and parse_record decodes one of them into its fields. The three share the same
 * fixed offsets and the length repeated at a record's end, so a change to the layout must be made
 * in all of them. parse_message_module and insert_arguments are a separate pair: the first
 * collects texts by message id, the second fills in a text's inserts.
 */
#include "eventlog/event_records.h"

#include <cstring>
#include <sstream>

#include "eventlog/event_log.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace winsys::eventlog {

namespace {

// Overwrites bytes that must already exist in out. Shifting fixes the order as little-endian on
// any host: 0x11223344 is stored as 44 33 22 11.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The top byte is widened before its shift, as an int could not hold a byte of 0x80 or more moved
// up by 24 bits.
std::uint32_t get_u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Appends UTF-16 code units, low byte first, and a two-byte NUL, so an empty text still takes two
// bytes and keeps its place in a list of strings.
void put_text(std::vector<std::uint8_t>& out, const std::wstring& text) {
  for (char16_t c : vorn::to_utf16(text)) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// A NUL-terminated UTF-16 text from at, never past end; nothing when it has no end.
std::optional<std::wstring> get_text(const std::uint8_t* p, std::size_t& at, std::size_t end) {
  // at is left just past the NUL, so calls in a row read consecutive texts.
  std::u16string s;
  while (at + 2 <= end) {
    const char16_t c = get_u16(p + at);
    at += 2;
    if (c == 0) return vorn::from_utf16(s);
    s += c;
  }
  return std::nullopt;
}

constexpr std::size_t kFixed = sizeof(EVENTLOGRECORD);

}  // namespace

// Source A, computer B, one string x and 3 data bytes give: names from 56 to 64, the string at 64,
// data at 68, padding to 72 and a total length of 76. Padding to 4 keeps every length a multiple
// of 4, which split_records insists on.
std::vector<std::uint8_t> encode_record(const RecordInput& in, std::uint32_t number, std::uint32_t time_written) {
  std::vector<std::uint8_t> out(kFixed, 0);
  put_text(out, in.source);
  put_text(out, in.computer);
  while (out.size() % 4) out.push_back(0);
  // No SID is written: its offset coincides with that of the strings and its length is 0.
  const std::size_t sid_offset = out.size();
  const std::size_t string_offset = out.size();
  for (const auto& s : in.strings) put_text(out, s);
  const std::size_t data_offset = out.size();
  out.insert(out.end(), in.data.begin(), in.data.end());
  while (out.size() % 4) out.push_back(0);
  // The last four bytes repeat the length. A record that was only partly written lacks them, which
  // is how split_records can tell.
  const std::size_t length = out.size() + 4;
  out.resize(length, 0);
  put_u32(out, 0, static_cast<std::uint32_t>(length));
  put_u32(out, 4, kEventLogSignature);
  put_u32(out, 8, number);
  put_u32(out, 12, in.time_generated);
  put_u32(out, 16, time_written);
  put_u32(out, 20, in.event_id);
  put_u16(out, 24, in.type);
  put_u16(out, 26, static_cast<std::uint16_t>(in.strings.size()));
  put_u16(out, 28, in.category);
  put_u32(out, 32, number);
  put_u32(out, 36, static_cast<std::uint32_t>(string_offset));
  put_u32(out, 40, 0);
  put_u32(out, 44, static_cast<std::uint32_t>(sid_offset));
  put_u32(out, 48, static_cast<std::uint32_t>(in.data.size()));
  put_u32(out, 52, static_cast<std::uint32_t>(data_offset));
  put_u32(out, length - 4, static_cast<std::uint32_t>(length));
  return out;
}

// Stops at the first record that does not check out and returns those before it, so the result is
// a gapless run from offset 0. append_record compares its end with the file size to find a damaged
// tail.
std::vector<RecordSpan> split_records(const std::uint8_t* bytes, std::size_t size) {
  std::vector<RecordSpan> out;
  std::size_t at = 0;
  while (size - at >= kFixed + 4) {
    const std::uint32_t length = get_u32(bytes + at);
    // The smallest record is 60 bytes, the fixed part and the closing length. Bounding length by
    // size - at keeps at from passing size, so the unsigned subtraction in the loop cannot wrap.
    if (length < kFixed + 4 || length % 4 || length > size - at) break;
    if (get_u32(bytes + at + 4) != kEventLogSignature || get_u32(bytes + at + length - 4) != length) break;
    const std::uint32_t number = get_u32(bytes + at + 8);
    // Numbers must rise strictly but may skip; ReadEventLog's search for the first number at or
    // above its start depends on the order.
    if (!out.empty() && number <= out.back().number) break;
    out.push_back({at, length, number});
    at += length;
  }
  return out;
}

// size may exceed the record, as when p points into a buffer of several. SID and data are not
// decoded.
std::optional<RecordView> parse_record(const std::uint8_t* p, std::size_t size) {
  if (size < kFixed + 4) return std::nullopt;
  const std::uint32_t length = get_u32(p);
  if (length < kFixed + 4 || length > size || get_u32(p + 4) != kEventLogSignature) return std::nullopt;
  RecordView v;
  v.number = get_u32(p + 8);
  v.time_generated = get_u32(p + 12);
  v.time_written = get_u32(p + 16);
  v.event_id = get_u32(p + 20);
  v.type = get_u16(p + 24);
  const std::uint16_t count = get_u16(p + 26);
  v.category = get_u16(p + 28);
  // Texts must end before the closing length, so its bytes are not taken for characters.
  const std::size_t end = length - 4;
  std::size_t at = kFixed;
  auto source = get_text(p, at, end);
  auto computer = source ? get_text(p, at, end) : std::nullopt;
  if (!computer) return std::nullopt;
  v.source = *source;
  v.computer = *computer;
  at = get_u32(p + 36);
  // The offset comes from the record itself and is checked before use, even when there are no
  // strings.
  if (at < kFixed || at > end) return std::nullopt;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto s = get_text(p, at, end);
    if (!s) return std::nullopt;
    v.strings.push_back(*s);
  }
  return v;
}

// Reads a MessageId= line, text lines and a line with a single dot, over and over. MessageId=0x10,
// Hello %1 and a dot store Hello %1 with a line end under 16. Blank lines and those starting with
// ; are skipped only between messages; inside a text they are kept. On failure, out may already
// hold earlier messages.
bool parse_message_module(const std::string& utf8, std::map<std::uint32_t, std::wstring>& out) {
  std::istringstream in(utf8);
  std::string line;
  std::optional<std::uint32_t> id;
  std::string text;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!id) {
      if (line.empty() || line[0] == ';') continue;
      const std::string key = "MessageId=";
      if (line.rfind(key, 0) != 0) return false;
      try {
        std::size_t used = 0;
        const std::string value = line.substr(key.size());
        // Base 0 takes decimal, 0x hex and, after a leading 0, octal. Trailing characters and
        // values above 32 bits are refused, and the catch covers text that is no number at all.
        const unsigned long long v = std::stoull(value, &used, 0);
        if (used != value.size() || v > 0xFFFFFFFFull) return false;
        id = static_cast<std::uint32_t>(v);
      } catch (...) {
        return false;
      }
      text.clear();
      continue;
    }
    if (line == ".") {
      // emplace keeps the first text when an id occurs twice.
      out.emplace(*id, vorn::from_utf8(text));
      id.reset();
      continue;
    }
    text += line + "\r\n";
  }
  // An id still set here means the last message had no closing dot.
  return !id;
}

// Arguments go straight to the output and are not scanned, so a % inside one stays as it is. For
// example, %1!s! of %2 with 3 and 7 becomes 3 of 7.
std::wstring insert_arguments(const std::wstring& text, const std::vector<std::wstring>* arguments) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c != L'%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const wchar_t d = text[i + 1];
    if (d >= L'1' && d <= L'9') {
      std::size_t j = i + 1;
      // At most two digits are taken: %123 is insert 12 followed by a plain 3.
      unsigned n = 0;
      while (j < text.size() && j < i + 3 && text[j] >= L'0' && text[j] <= L'9') n = n * 10 + (text[j++] - L'0');
      std::size_t after = j;
      // A format between exclamation marks is skipped, not applied. Without a closing mark the !
      // counts as ordinary text.
      if (after < text.size() && text[after] == L'!') {
        const auto close = text.find(L'!', after + 1);
        if (close != std::wstring::npos) after = close + 1;
      }
      if (arguments && n >= 1 && n <= arguments->size()) {
        out += (*arguments)[n - 1];
      } else {
        // With no such argument the insert is copied as written, its format included.
        out += text.substr(i, after - i);
      }
      // One short of the end, because the loop adds one.
      i = after - 1;
      continue;
    }
    switch (d) {
      case L'0':
        // %0 ends the message on the spot, which also drops the line end that parse_message_module
        // puts after each line.
        return out;
      case L'n':
        out += L"\r\n";
        break;
      case L'r':
        out += L'\r';
        break;
      case L't':
        out += L'\t';
        break;
      case L'b':
        out += L' ';
        break;
      default:
        out += d;  // %% %. %! and anything else: the character itself
    }
    ++i;
  }
  return out;
}

}  // namespace winsys::eventlog
