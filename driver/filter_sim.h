#pragma once
// The simulated filter manager: what the kernel would hand the driver comes in
// here (port connections and messages, process notifications, operations),
// and what the driver completes them with goes back to the caller. The daemon
// feeds it from its socket and from the kernel's process events; tests drive
// it directly.
#include <map>
#include <memory>

#include "driver_core.h"
#include "file_filter.h"
#include "guards.h"
#include "process_reports.h"

namespace vorn::drv {

// One open as the I/O manager hands it to the filter, and what the file
// system would answer when the filter lets it through.
struct OpenRequest {
  std::uint64_t pid = 0;
  std::u16string volume;  // empty: the Linux name space
  std::u16string name;    // full name: the volume name, then the path
  std::uint32_t desired_access = 0;
  std::uint32_t disposition = FILE_OPEN;
  std::uint32_t options = 0;  // create options (low 24 bits)
  bool directory = false;     // the file system finds a directory
  bool exists = true;         // the name existed before the open
  NTSTATUS fs_status = STATUS_SUCCESS;
  bool by_file_id = false;
  bool paging_file = false;
  bool volume_open = false;
  bool fast_io = false;  // not IRP-based
  std::optional<Bytes> sid;
};

struct OpenResult {
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t handle = 0;  // 0: no handle
  std::optional<std::u16string> reparse_name;
};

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

class CFilterSim {
 public:
  explicit CFilterSim(DriverEnv env);
  ~CFilterSim();

  CDriverCore& core() { return *core_; }
  CProcessReports& process_reports() { return *reports_; }

  // ---- the communication port ----
  NTSTATUS port_connect(const CClientPortPtr& port, const std::uint8_t* context, std::size_t size,
                        std::uint64_t process_id, std::uint32_t& cookie) {
    return core_->on_port_connect(port, context, size, process_id, cookie);
  }
  void port_disconnect(std::uint32_t cookie) { core_->on_port_disconnect(cookie); }
  NTSTATUS port_message(const std::uint8_t* message, std::size_t size, std::uint8_t* reply,
                        std::size_t reply_size, std::uint32_t& reply_length) {
    return core_->on_port_message(message, size, reply, reply_size, reply_length);
  }

  // ---- process notifications (the extended routine: names when known) ----
  void process_created(std::uint64_t pid, std::uint64_t ppid, std::uint64_t creator_pid,
                       std::uint64_t creator_tid, std::optional<std::u16string> image,
                       std::optional<std::u16string> command_line);
  void process_exited(std::uint64_t pid);

  // ---- file operations ----
  // An open (create): pre-create, the file system, post-create.
  OpenResult create(const OpenRequest& r);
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
  // Stops following a handle without a cleanup (a backend that only sees the open).
  void forget(std::uint64_t handle);
  // An operation the host could only see after it happened (the Linux
  // backend cannot hold renames, deletions, attribute changes or creates,
  // and does not hold writes outside rule list 1): reported to client 2 as
  // the driver reports it afterwards (the rename's post-operation, the
  // cleanup of a deleting, creating or written handle, the attribute
  // change's post-operation), and with the same event told to client 1 when
  // the name is under rule list 1, so that host A can put it right; client
  // 1's answer changes nothing.
  enum class After { rename, remove, attributes, create, modified };
  void report_after(std::uint64_t pid, After what, const std::u16string& name, bool directory,
                    const std::u16string& destination = {});
  // A network query open (no handle is left).
  NTSTATUS network_query_open(const OpenRequest& r);
  // The context of a handle, for tests; null when none is followed.
  HandleContextPtr context(std::uint64_t handle);
  CFileFilter& file_filter() { return *files_; }
  CGuards& guards() { return *guards_; }

  // ---- driver unload ----
  NTSTATUS unload(bool mandatory);

 private:
  // The filter's callbacks for one operation on a handle.
  NTSTATUS handle_op(std::uint64_t handle, const std::function<NTSTATUS(HandleContext&)>& op);

  std::unique_ptr<CDriverCore> core_;
  std::unique_ptr<CProcessReports> reports_;
  std::unique_ptr<CFileFilter> files_;
  std::unique_ptr<CGuards> guards_;
  std::mutex handles_mutex_;
  std::uint64_t next_handle_ = 1;
  struct Open {
    HandleContextPtr ctx;    // null: the handle is not followed
    std::u16string fs_name;  // the file's name as the file system knows it now
    bool directory = false;
  };
  std::map<std::uint64_t, Open> handles_;
};

}  // namespace vorn::drv
