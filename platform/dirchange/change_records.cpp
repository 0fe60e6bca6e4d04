#include "dirchange/change_records.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vorn/text.h"

namespace vorn::platform {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t(3);
}

}  // namespace

ChangeRecordWriter::ChangeRecordWriter(void* buffer, std::size_t size)
    : buffer_(static_cast<std::uint8_t*>(buffer)), size_(size) {}

bool ChangeRecordWriter::append(std::uint32_t action, std::string_view name) {
  // An ASCII name is its own UTF-16; any other goes through the converters,
  // where a name byte that is not UTF-8 travels as its stand-in.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  const std::u16string utf16 = ascii ? std::u16string() : vorn::to_utf16(vorn::from_utf8(name));
  const std::size_t units = ascii ? name.size() : utf16.size();
  const std::size_t name_bytes = units * 2;
  const std::size_t start = align4(used_);
  if (start + kChangeRecordHeader + name_bytes > size_) return false;
  std::uint8_t* p = buffer_ + start;
  put_u32(p, 0);
  put_u32(p + 4, action);
  put_u32(p + 8, static_cast<std::uint32_t>(name_bytes));
  std::uint8_t* out = p + kChangeRecordHeader;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t unit = ascii ? static_cast<std::uint8_t>(name[i]) : utf16[i];
    out[2 * i] = static_cast<std::uint8_t>(unit);
    out[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  if (used_ > 0) put_u32(buffer_ + last_, static_cast<std::uint32_t>(start - last_));
  last_ = start;
  used_ = start + kChangeRecordHeader + name_bytes;
  return true;
}

ChangeRecordReader::ChangeRecordReader(const void* data, std::size_t size)
    : data_(static_cast<const std::uint8_t*>(data)), size_(size), done_(size == 0) {}

bool ChangeRecordReader::next(ChangeRecordRef& out) {
  if (done_) return false;
  // A bad record ends the walk: nothing after it can be trusted.
  auto fail = [this](const char* what) {
    done_ = true;
    throw std::runtime_error(what);
  };
  if (size_ - offset_ < kChangeRecordHeader) fail("change record header beyond the buffer");
  const std::uint8_t* p = data_ + offset_;
  const std::uint32_t next = get_u32(p);
  out.action = get_u32(p + 4);
  out.name_bytes = get_u32(p + 8);
  out.name = p + kChangeRecordHeader;
  if (out.name_bytes > size_ - offset_ - kChangeRecordHeader) fail("change record name beyond the buffer");
  // UTF-16 units come in pairs of bytes; a reader of units would pass the end.
  if (out.name_bytes % 2 != 0) fail("change record name length is odd");
  if (next == 0) {
    done_ = true;
  } else {
    if (next < kChangeRecordHeader + out.name_bytes || next > size_ - offset_)
      fail("bad next change record offset");
    offset_ += next;
  }
  return true;
}

std::wstring change_record_name(const ChangeRecordRef& record) {
  std::wstring out;
  append_change_record_name(record, out);
  return out;
}

// Decoded straight onto out: a pair of surrogates makes one character, a lone
// surrogate stays as it is (as a stand-in byte must), as from_utf16 does.
void append_change_record_name(const ChangeRecordRef& record, std::wstring& out) {
  const std::size_t units = record.name_bytes / 2;
  out.reserve(out.size() + units);
  auto unit = [&](std::size_t i) -> char32_t { return record.name[2 * i] | record.name[2 * i + 1] << 8; };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
}

}  // namespace vorn::platform
