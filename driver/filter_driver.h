#pragma once
// The driver as the kernel calls it: its core, process reports, file filter
// and guards behind the entry points the filter manager would call (port
// connections and messages, process notifications, an open, a change seen
// afterwards, the unload). The daemon feeds it from its socket, fanotify,
// nftables' and BPF's events and the process connector; tests call it
// directly.
#include <functional>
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
  // The handle's context when the open succeeded and is followed.
  HandleContextPtr context;
  std::optional<std::u16string> reparse_name;
  // Let through on client 1's verdict, which it let be kept while the file
  // stays unchanged.
  bool keepable = false;
  // ... and every open of it passes (client 1 checks its writes once done).
  bool every_open_passes = false;
  // Client 1 replied to the open's question: the verdict is not a fall-back.
  bool client1_replied = false;
};

class CFilterDriver {
 public:
  explicit CFilterDriver(DriverEnv env);
  ~CFilterDriver();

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
  // An open (create): pre-create, the file system, post-create. The
  // handle's context (null when the open is not followed) comes back with
  // the result; the daemon, which sees only the open, lets it go.
  OpenResult create(const OpenRequest& r);
  // The same, done told with the result on the thread that reads client 1's
  // answer (on this one when it is not asked).
  void create_async(const OpenRequest& r, std::function<void(OpenResult)> done);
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
  CFileFilter& file_filter() { return *files_; }
  CGuards& guards() { return *guards_; }

  // ---- driver unload ----
  NTSTATUS unload(bool mandatory);

 private:
  using Decide = std::function<void(const HandleContextPtr&, std::function<void(bool refuse)>)>;
  void run_create(std::shared_ptr<const OpenRequest> req, const Decide& decide,
                  std::function<void(OpenResult)> done);

  std::unique_ptr<CDriverCore> core_;
  std::unique_ptr<CProcessReports> reports_;
  std::unique_ptr<CFileFilter> files_;
  std::unique_ptr<CGuards> guards_;
};

}  // namespace vorn::drv
