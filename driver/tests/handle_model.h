#pragma once
// The handle-based callbacks of the driver's file filter, as the filter
// manager of the original platform calls them on an open handle (a write, a
// rename or link, attributes, a directory query, a control, the last
// cleanup). On Linux nothing calls them: fanotify holds only opens, and the
// daemon tells what it sees afterwards through report_after. The tests keep
// them as the model of what the driver decides for each operation, so that
// the file filter's rules stay checked against it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/filter_driver.h"

namespace vorn::drv {

// Set-information classes the filter looks at.
enum FileInfoClass : std::uint32_t {
  FileBasicInformation = 4,
  FileRenameInformation = 10,
  FileLinkInformation = 11,
  FileDispositionInformation = 13,
  FileEndOfFileInformation = 20,
  FileValidDataLengthInformation = 39,
  FileRenameInformationEx = 65,
};

// File-system controls the filter looks at.
enum FsControl : std::uint32_t {
  FSCTL_REQUEST_OPLOCK_LEVEL_1 = 0x90000,
  FSCTL_REQUEST_OPLOCK_LEVEL_2 = 0x90004,
  FSCTL_REQUEST_BATCH_OPLOCK = 0x90008,
  FSCTL_DISMOUNT_VOLUME = 0x90020,
  FSCTL_INVALIDATE_VOLUMES = 0x90054,
  FSCTL_REQUEST_FILTER_OPLOCK = 0x9005C,
  FSCTL_SET_REPARSE_POINT = 0x900A4,
  FSCTL_DELETE_REPARSE_POINT = 0x900AC,
  FSCTL_WRITE_RAW_ENCRYPTED = 0x900DF,
  FSCTL_REQUEST_OPLOCK = 0x90240,
  FSCTL_SET_ZERO_DATA = 0x980C8,
  FSCTL_OFFLOAD_WRITE = 0x98268,
};

class CHandleModel {
 public:
  explicit CHandleModel(CFilterDriver& driver) : driver_(driver) {}
  // An open through the driver; a handle (non-zero) when it succeeded.
  struct Opened : OpenResult {
    std::uint64_t handle = 0;
  };
  Opened create(const OpenRequest& r);
  // Operations on an open handle; each returns the status the operation
  // completes with (fs_status when the filter lets it through).
  NTSTATUS write(std::uint64_t handle, std::size_t length, NTSTATUS fs_status = STATUS_SUCCESS);
  // Rename (10, 65) and link (11) take the destination's full name; disposition
  // (13) takes delete; the other classes take nothing.
  NTSTATUS set_information(std::uint64_t handle, std::uint32_t info_class,
                           const std::u16string& destination = {}, bool delete_file = false,
                           NTSTATUS fs_status = STATUS_SUCCESS);
  NTSTATUS set_ea(std::uint64_t handle, NTSTATUS fs_status = STATUS_SUCCESS);
  NTSTATUS set_security(std::uint64_t handle, NTSTATUS fs_status = STATUS_SUCCESS);
  // A directory query for a name; fs_status says whether it found it.
  NTSTATUS query_directory(std::uint64_t handle, const std::u16string& name, NTSTATUS fs_status);
  NTSTATUS fs_control(std::uint64_t handle, std::uint32_t code, NTSTATUS fs_status = STATUS_SUCCESS);
  // The last handle closes: cleanup, then the context goes.
  void cleanup(std::uint64_t handle);
  // A network query open (no handle is left).
  NTSTATUS network_query_open(const OpenRequest& r);
  // The context of a handle; null when none is followed.
  HandleContextPtr context(std::uint64_t handle);

 private:
  // Serialises the handling of a handle's operations.
  struct Turn {
    std::mutex mutex;
    std::condition_variable cv;
    bool taken = false;
  };
  struct Open {
    HandleContextPtr ctx;    // null: the handle is not followed
    std::u16string fs_name;  // the file's name as the file system knows it now
    bool directory = false;
    bool delete_on_close_at_open = false;
    std::shared_ptr<Turn> turn = std::make_shared<Turn>();
  };

  // The filter's callbacks for one operation on a handle.
  NTSTATUS handle_op(std::uint64_t handle, const std::function<NTSTATUS(HandleContext&)>& op);
  // Waits for the handle's turn at most the reply time-out on the driver's
  // clock; false when it did not come.
  bool take_turn(Turn& turn);
  void end_turn(Turn& turn);
  // A copy of the handle's record; an empty one when the handle is unknown.
  Open open_of(std::uint64_t handle);

  CFilterDriver& driver_;
  std::mutex handles_mutex_;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, Open> handles_;
};

}  // namespace vorn::drv
