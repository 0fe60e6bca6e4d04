#include "process_reports.h"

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_) return;
  ready_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { worker(); });
}

void CProcessReports::notify(ProcessRecord r) {
  if (core_.unloading() || !core_.any_client_present()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_ || stopping_) return;
  queue_.push_back(std::move(r));
  wake_.notify_one();
}

void CProcessReports::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return;
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  ready_ = false;
}

std::size_t CProcessReports::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void CProcessReports::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    while (!queue_.empty() && !stopping_) {
      ProcessRecord r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Sent as a notice, without a verdict; a failed send has written its report.
      core_.ask_user_mode(core_.process_event_client(), process_event(r));
      lock.lock();
    }
  }
}

}  // namespace vorn::drv
