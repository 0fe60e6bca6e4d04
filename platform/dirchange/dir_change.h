#pragma once
// Directory change notification in the shape the monitor is written against:
// a manual-reset event, a directory opened for listing, and an overlapped
// read of its changes (ReadDirectoryChangesW + GetOverlappedResult).
// Behind it: inotify with a watch on every directory of the tree.
#include <cstdint>
#include <memory>
#include <string>

#include "dirchange/change_records.h"

namespace vorn::platform {

// Change filter bits.
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_EA = 0x080;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;

// Error numbers are Windows ones where the caller tests a particular one,
// errno values otherwise.
inline constexpr std::uint32_t ERROR_NOACCESS = 998;  // the buffer is not 4-byte aligned
inline constexpr std::uint32_t ERROR_IO_INCOMPLETE = 996;

// A manual-reset event, not signalled when made.
class ChangeEvent {
 public:
  // Null, with error set, when it cannot be made.
  static std::shared_ptr<ChangeEvent> create(std::uint32_t& error);
  ~ChangeEvent();
  ChangeEvent(const ChangeEvent&) = delete;
  ChangeEvent& operator=(const ChangeEvent&) = delete;
  void set();
  int fd() const { return fd_; }

 private:
  explicit ChangeEvent(int fd) : fd_(fd) {}
  int fd_;
};

// A directory opened for change reads. Changes are collected from the moment
// it is opened; a read hands over what has been collected since the last one.
class DirectoryHandle {
 public:
  // Null, with error set, when dir cannot be opened as a directory.
  static std::unique_ptr<DirectoryHandle> open(const std::wstring& dir, std::uint32_t& error);
  virtual ~DirectoryHandle() = default;

  // Arms one read into buffer. False with ERROR_NOACCESS when the buffer is
  // not 4-byte aligned, or with an errno when the watch cannot be set up.
  virtual bool read_changes(void* buffer, std::uint32_t length, bool watch_subtree, std::uint32_t filter,
                            const std::shared_ptr<ChangeEvent>& event, std::uint32_t& error) = 0;

  // Waits for the armed read. True with bytes > 0: records in the buffer.
  // True with bytes == 0: no data, because changes were lost (queue
  // overflow), a record did not fit the buffer, or the event was set.
  // False with error when nothing is armed or the directory went away.
  virtual bool overlapped_result(std::uint32_t& bytes, std::uint32_t& error) = 0;
};

}  // namespace vorn::platform
