#include "process_reports.h"

#include <algorithm>
#include <string>

namespace vorn::drv {

EventMessage process_event(const ProcessRecord& r) {
  EventMessage m;
  m.header.event_code = r.exit ? DRV_EVT_PROCESS_EXIT : DRV_EVT_PROCESS_CREATE;
  m.header.process_id = r.exit ? r.pid : r.creator_pid;
  ProcessArea a;
  a.exit = r.exit ? 1 : 0;
  a.pid = r.pid;
  a.ppid = r.ppid;
  a.creator_pid = r.creator_pid;
  a.creator_tid = r.creator_tid;
  put_process_area(m.header, a);
  if (!r.exit) {
    m.name1 = r.image_name;
    m.name2 = r.command_line;
  }
  return m;
}

void CProcessReports::start() {
  vorn::Lock lock(mutex_);
  if (ready_) return;
  ready_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { worker(); });
}

void CProcessReports::notify(ProcessRecord r) {
  if (core_.unloading() || !core_.any_client_present()) return;
  vorn::Lock lock(mutex_);
  if (!ready_ || stopping_) return;
  if (queue_.size() >= batching_.queue_limit) {
    ++dropped_;
    ++dropped_unreported_;
    return;
  }
  if (queue_.empty()) first_at_ = core_.env().clock->now();
  queue_.push_back(std::move(r));
  // The worker wakes when a batch is due: the first report wakes it only
  // when it sleeps without a time set, a full batch always.
  if ((queue_.size() == 1 && idle_) || queue_.size() == batching_.batch_reports) wake_.notify_one();
}

void CProcessReports::stop() {
  {
    vorn::Lock lock(mutex_);
    if (!ready_) return;
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  vorn::Lock lock(mutex_);
  queue_.clear();
  ready_ = false;
}

std::size_t CProcessReports::queued() const {
  vorn::Lock lock(mutex_);
  return queue_.size();
}

std::uint64_t CProcessReports::dropped() const {
  vorn::Lock lock(mutex_);
  return dropped_;
}

void CProcessReports::worker() {
  const auto& clock = core_.env().clock;
  vorn::UniqueLock lock(mutex_);
  bool sent = false;
  for (;;) {
    if (!sent) {
      idle_ = true;
      while (!stopping_ && queue_.empty()) wake_.wait(mutex_);
      idle_ = false;
    }
    if (stopping_) return;
    // Waited as a duration, kept within the interval: a wall clock set back
    // must not hold the batch. Right after a batch the worker waits an
    // interval without a report waking it: on a busy machine, one wake a batch.
    const auto left = queue_.empty() ? batching_.interval
                                     : std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      first_at_ + batching_.interval - clock->now()),
                                                  std::chrono::milliseconds(0), batching_.interval);
    vorn::clock_wait_for(*clock, wake_, mutex_, left, [this]() VORN_REQUIRES(mutex_) {
      return stopping_ || queue_.size() >= batching_.batch_reports;
    });
    if (stopping_) return;
    sent = !queue_.empty();
    if (!sent) continue;
    std::deque<ProcessRecord> batch;
    const std::size_t n = std::min(queue_.size(), batching_.batch_reports);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // What is left starts the next batch (full ones go at once anyway).
    if (!queue_.empty()) first_at_ = clock->now();
    const std::uint64_t dropped = dropped_unreported_;
    dropped_unreported_ = 0;
    lock.unlock();
    send(batch);
    if (dropped)
      core_.failure().report(
          STATUS_INSUFFICIENT_RESOURCES, PLACE_PROCESS_QUEUE_FULL,
          std::to_string(dropped) + " process reports dropped: the client did not read them");
    lock.lock();
  }
}

void CProcessReports::send(std::deque<ProcessRecord>& records) {
  const int client = core_.process_event_client();
  NoticeBatch b;
  b.stream = NOTICE_STREAM_PROCESS;
  std::size_t bytes = 0;
  auto flush = [&] {
    if (b.events.empty()) return;
    b.sequence = sequence_;
    // A batch that did not go out is not numbered: the client sees no gap.
    if (core_.tell_user_mode(client, encode_notice_batch(b)) == STATUS_SUCCESS) ++sequence_;
    b.events.clear();
    bytes = 0;
  };
  for (const auto& r : records) {
    Bytes e = encode_event(process_event(r));
    if (notice_batch_size(b.events.size() + 1, bytes + e.size()) > kMaxNoticeBatchSize) flush();
    // One report never exceeds a batch: its names are bounded far below it.
    bytes += e.size();
    b.events.push_back(std::move(e));
  }
  flush();
}

}  // namespace vorn::drv
