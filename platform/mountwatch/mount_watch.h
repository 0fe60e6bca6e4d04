#pragma once
// Watches the mount table of a mount namespace: mounts attached and detached
// anywhere in it are told within a moment, with the table they left. The
// kernel's mount events (fanotify with a mount-namespace mark, Linux 6.14 on)
// wake the watch; where the kernel has none, a change of the namespace's
// mountinfo does (the file polls as changed after every mount or unmount).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mountwatch/mount_table.h"
#include "vorn/thread_annotations.h"

namespace vorn::mounts {

// The mountinfo id of the mount that shows path (statx); nullopt when it
// cannot be had.
std::optional<std::uint32_t> mount_id_of(const std::string& path);

// Reads the whole mountinfo of a process (0: this one); empty when it cannot.
std::string read_mountinfo(int pid = 0);

// The mount table of a process's namespace (0: this one's) from listmount
// and statmount, each mount with its unique id; nullopt where the kernel
// cannot give it.
std::optional<std::vector<MountEntry>> read_kernel_mount_table(int pid = 0);
// The kernel's table where it can be had, else the mountinfo's (unique ids 0).
std::vector<MountEntry> read_mount_table(int pid = 0);

class CMountWatch {
 public:
  using Changes =
      std::function<void(const std::vector<MountChange>& changes, const std::vector<MountEntry>& table)>;
  using Logger = std::function<void(const std::string&)>;
  struct Options {
    // The process whose mount namespace is watched; 0: this process.
    int pid = 0;
    // false: the mountinfo is watched even where the kernel has mount events.
    bool kernel_events = true;
    // How the watch waits (::poll); a test's stands in to fail it.
    std::function<int(pollfd*, nfds_t, int)> poll = {};
  };

  CMountWatch(Changes on_changes, Logger log, Options options);
  ~CMountWatch();
  CMountWatch(const CMountWatch&) = delete;
  CMountWatch& operator=(const CMountWatch&) = delete;

  // Reads the table and starts watching; false (with a log line) when
  // neither source can be had. A source that fails later is said once and
  // opened again, less often while it keeps failing, and its return said.
  bool start();
  void stop();
  // The kernel's mount events wake the watch (rather than the mountinfo).
  bool kernel_events() const { return kernel_events_; }
  // The table as last read.
  std::vector<MountEntry> table() const;

 private:
  void run();
  // Opens the source the watch has (the kernel's events or the mountinfo);
  // false with why.
  bool open_source(std::string& why);
  // The kernel's mount events of the namespace; -1 with why.
  int open_kernel_events(std::string& why) const;
  // Waits the time (or the stop); false on the stop.
  bool pause(std::chrono::milliseconds time);
  // Reads the table anew and tells what changed; pids of the kernel's
  // events, when each kind came once, name who changed it.
  void refresh(int attach_pid, int detach_pid);
  // One mount attached or detached, as the kernel's event names it.
  struct MountEvent {
    bool attached;
    std::uint64_t id;  // unique
    int pid;
  };
  // Follows the table by the mounts the events name, each change with its
  // own process; false when the table cannot be followed so (read it whole).
  bool apply(const std::vector<MountEvent>& events);
  std::string proc_file(const char* name) const;
  std::vector<MountEntry> read_table();

  Changes on_changes_;
  Logger log_;
  Options options_;
  bool kernel_events_ = false;
  int fd_ = -1;
  int stop_fd_ = -1;
  // The namespace's id for statmount; nullopt when it cannot be had.
  std::optional<std::uint64_t> ns_id_;
  std::thread thread_;
  mutable vorn::Mutex mutex_;
  std::vector<MountEntry> table_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::mounts
