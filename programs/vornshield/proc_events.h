#pragma once
// Process starts and exits from the kernel's process events connector
// (netlink, root only), fed to the driver's process reports.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/filter_driver.h"

struct proc_event;

namespace vorn::shield {

class CProcEvents {
 public:
  using Logger = std::function<void(const std::string&)>;
  // A thread or process ended (tid, tgid), started by parent (its fork's,
  // -1 when not read); events were lost (all -1).
  using ExitListener = std::function<void(int tid, int tgid, int parent)>;
  // Exits are handed on at most exit_delay after they came (sooner when a
  // start comes), in order with the starts; so are the starts while the
  // client that takes process reports wants none of their names.
  CProcEvents(drv::CFilterDriver& driver, Logger log, ExitListener on_exit = {},
              std::chrono::milliseconds exit_delay = std::chrono::milliseconds(100))
      : driver_(driver), log_(std::move(log)), on_exit_(std::move(on_exit)), exit_delay_(exit_delay) {}
  ~CProcEvents() { stop(); }
  // False (with a log line) when the connector cannot be had; the driver then
  // reports no processes.
  bool start();
  void stop();

 private:
  // A listening socket that keeps only events of kind what; -1 (errno set) when it cannot be had.
  int open_socket(std::uint32_t what);
  // The parent of a starting process: the one its fork named while the
  // connector was read, else /proc's.
  int parent_of(int pid);
  void close_all();
  void loop();
  // Reads what waits in fd; true when events were lost.
  bool drain(int fd, std::vector<proc_event>& out);
  // names: read the image and command line of a start from /proc.
  void on_exec(int pid, bool names);
  void on_event(const proc_event& ev, bool names);
  drv::CFilterDriver& driver_;
  Logger log_;
  ExitListener on_exit_;
  std::chrono::milliseconds exit_delay_;
  int exec_fd_ = -1, exit_fd_ = -1;
  // Forks of whole processes, never waited on: read with whatever wakes the
  // thread, before the starts (-1 when not had: /proc is read instead).
  int fork_fd_ = -1;
  // The parent each fork named, until the process ends; dropped whole when
  // events were lost or it grows past a bound.
  std::unordered_map<int, int> parents_;
  // Processes whose start was reported, until they end: a further exec of
  // one is the same process and no second start. Dropped whole when events
  // were lost (a pid's end may be among them) or it grows past a bound.
  std::unordered_set<int> started_;
  // A stop writes to [1] to wake the thread.
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The starts and exits of one process-connector datagram of n bytes, as the
// kernel hands it over; whatever else it holds is passed over.
void proc_connector_events(const char* buf, std::size_t n, std::vector<proc_event>& out);

// The image path and the command line of a running process, from /proc.
std::u16string process_image(int pid);
std::u16string process_command_line(int pid);
int process_parent(int pid);
// A process connector socket that keeps events of one kind only (forks: of
// new processes), filtered in the kernel; false with errno when refused.
bool keep_only_events(int fd, std::uint32_t what);
// Asks the process connector to send its events to a bound socket.
bool listen_to_connector(int fd);

}  // namespace vorn::shield
