#pragma once
// Process start and exit reports: notifications queue a small record, one
// worker sends them in order, so a process start never waits for a client.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver_core.h"

namespace vorn::drv {

struct ProcessRecord {
  bool exit = false;
  std::uint64_t pid = 0;
  std::uint64_t ppid = 0;
  std::uint64_t creator_pid = 0;
  std::uint64_t creator_tid = 0;
  std::optional<std::u16string> command_line;
  std::optional<std::u16string> image_name;
};

// The message of one record.
EventMessage process_event(const ProcessRecord& r);

class CProcessReports {
 public:
  explicit CProcessReports(CDriverCore& core) : core_(core) {}
  ~CProcessReports() { stop(); }
  void start();
  // Nothing while the driver unloads or no client is present.
  void notify(ProcessRecord r);
  // Ends the worker and drops the records still queued.
  void stop();
  std::size_t queued() const;

 private:
  void worker();
  CDriverCore& core_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ProcessRecord> queue_;
  bool ready_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorn::drv
