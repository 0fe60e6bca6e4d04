#pragma once
// Process start and exit reports: notifications queue a small record, one
// worker sends them in order, several to a notice batch, so that a process
// start never waits for a client and a busy machine costs the client one
// wake-up per batch, not two per process.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver_core.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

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

struct ProcessBatching {
  // A batch goes when it holds this many reports, or this long after its
  // first report was queued.
  std::size_t batch_reports = 64;
  std::chrono::milliseconds interval{200};
  // Reports waiting beyond this (a client that does not read) are dropped,
  // counted and reported.
  std::size_t queue_limit = 8192;
};

class CProcessReports {
 public:
  explicit CProcessReports(CDriverCore& core, ProcessBatching batching = {})
      : core_(core), batching_(batching) {}
  ~CProcessReports() { stop(); }
  void start();
  // Nothing while the driver unloads or no client is present. Never waits
  // for the client.
  void notify(ProcessRecord r);
  // Ends the worker and drops the records still queued.
  void stop();
  std::size_t queued() const;
  // Reports dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  void worker();
  // Sends records as batches of at most kMaxNoticeBatchSize bytes.
  void send(std::deque<ProcessRecord>& records);
  CDriverCore& core_;
  ProcessBatching batching_;
  // The queue and the worker's state.
  mutable vorn::Mutex mutex_;
  vorn::CondVar wake_;
  std::deque<ProcessRecord> queue_ VORN_GUARDED_BY(mutex_);
  // When the oldest queued report came.
  CClock::time_point first_at_ VORN_GUARDED_BY(mutex_);
  std::uint64_t dropped_ VORN_GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_unreported_ VORN_GUARDED_BY(mutex_) = 0;
  // The number of the next batch (the worker alone uses it).
  std::uint64_t sequence_ = 1;
  // The worker sleeps until a report comes (not a batch's time).
  bool idle_ VORN_GUARDED_BY(mutex_) = false;
  bool ready_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vorn::drv
