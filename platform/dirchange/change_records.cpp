#include "dirchange/change_records.h"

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
  // A name byte that is not UTF-8 travels as its stand-in and comes back as that byte.
  const std::u16string utf16 = vorn::to_utf16(vorn::from_utf8(name));
  const std::size_t name_bytes = utf16.size() * 2;
  const std::size_t start = align4(used_);
  if (start + kChangeRecordHeader + name_bytes > size_) return false;
  std::uint8_t* p = buffer_ + start;
  put_u32(p, 0);
  put_u32(p + 4, action);
  put_u32(p + 8, static_cast<std::uint32_t>(name_bytes));
  std::uint8_t* out = p + kChangeRecordHeader;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const std::uint16_t unit = utf16[i];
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
  std::u16string utf16(record.name_bytes / 2, 0);
  for (std::size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = static_cast<char16_t>(record.name[2 * i] | record.name[2 * i + 1] << 8);
  return vorn::from_utf16(utf16);
}

void append_change_record_name(const ChangeRecordRef& record, std::wstring& out) {
  out += change_record_name(record);
}

}  // namespace vorn::platform
