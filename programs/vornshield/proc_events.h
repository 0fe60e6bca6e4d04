#pragma once
// Process starts and exits from the kernel's process events connector
// (netlink, root only), fed to the driver's process reports.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "driver/filter_sim.h"

namespace vorn::shield {

class CProcEvents {
 public:
  using Logger = std::function<void(const std::string&)>;
  // A thread or process ended (tid, tgid); events were lost (both -1).
  using ExitListener = std::function<void(int tid, int tgid)>;
  CProcEvents(drv::CFilterSim& sim, Logger log, ExitListener on_exit = {})
      : sim_(sim), log_(std::move(log)), on_exit_(std::move(on_exit)) {}
  ~CProcEvents() { stop(); }
  // False (with a log line) when the connector cannot be had; the driver then
  // reports no processes.
  bool start();
  void stop();

 private:
  void loop();
  void on_exec(int pid);
  // The events of one datagram of n bytes.
  void on_messages(char* buf, ssize_t n);
  drv::CFilterSim& sim_;
  Logger log_;
  ExitListener on_exit_;
  int fd_ = -1;
  // The socket's own netlink address, where a stop sends its wake-up.
  std::uint32_t own_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The image path and the command line of a running process, from /proc.
std::u16string process_image(int pid);
std::u16string process_command_line(int pid);
int process_parent(int pid);

}  // namespace vorn::shield
