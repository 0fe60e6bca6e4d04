#pragma once
// The change records of a directory read, in the layout of the Windows
// FILE_NOTIFY_INFORMATION list (see change_records.md).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform {

// Actions of a record.
inline constexpr std::uint32_t FILE_ACTION_ADDED = 1;
inline constexpr std::uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr std::uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

inline constexpr std::size_t kChangeRecordHeader = 12;

// Appends records to a caller's buffer, each starting on a 4-byte boundary.
class ChangeRecordWriter {
 public:
  ChangeRecordWriter(void* buffer, std::size_t size);
  // name is UTF-8, relative to the watched directory; stored as UTF-16LE.
  // False, and nothing written, when the record does not fit.
  bool append(std::uint32_t action, std::string_view name);
  // Bytes used so far (0 when no record was written).
  std::size_t used() const { return used_; }

 private:
  std::uint8_t* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::size_t last_ = 0;
};

struct ChangeRecordRef {
  std::uint32_t action = 0;
  const std::uint8_t* name = nullptr;  // UTF-16LE, not terminated
  std::uint32_t name_bytes = 0;
};

// Walks the records of a filled buffer by their next-entry offsets.
class ChangeRecordReader {
 public:
  ChangeRecordReader(const void* data, std::size_t size);
  // False after the last record. Throws std::runtime_error when a record does
  // not lie wholly inside the bytes or its offset does not move forward.
  bool next(ChangeRecordRef& out);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool done_;
};

// The name of a record as a wide string.
std::wstring change_record_name(const ChangeRecordRef& record);
// The same, appended to out.
void append_change_record_name(const ChangeRecordRef& record, std::wstring& out);

}  // namespace vorn::platform
