#include "dirchange/change_records.h"

#include <Poco/UnicodeConverter.h>

#include <cstring>
#include <stdexcept>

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
  // Names of plain ASCII, nearly all of them, are widened in place; others go through the converter.
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  Poco::UTF16String utf16;
  if (!ascii) Poco::UnicodeConverter::convert(name.data(), name.size(), utf16);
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
    const std::uint16_t unit = ascii ? static_cast<unsigned char>(name[i]) : utf16[i];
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
  std::wstring wide;
  append_change_record_name(record, wide);
  return wide;
}

void append_change_record_name(const ChangeRecordRef& record, std::wstring& out) {
  const std::size_t units = record.name_bytes / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<Poco::UTF16Char>(record.name[2 * i] | record.name[2 * i + 1] << 8);
  };
  bool ascii = true;
  for (std::size_t i = 0; i < units && ascii; ++i) ascii = unit(i) < 0x80;
  if (ascii) {
    const std::size_t at = out.size();
    out.resize(at + units);
    for (std::size_t i = 0; i < units; ++i) out[at + i] = static_cast<wchar_t>(unit(i));
    return;
  }
  Poco::UTF16String utf16(units, 0);
  for (std::size_t i = 0; i < units; ++i) utf16[i] = unit(i);
  std::string utf8;
  Poco::UnicodeConverter::convert(utf16, utf8);
  std::wstring wide;
  Poco::UnicodeConverter::convert(utf8, wide);
  out += wide;
}

}  // namespace vorn::platform
