#include "ordered_reports.h"

#include <utility>

#include "thread_guard.h"

namespace vorn::shield {

COrderedReports::COrderedReports(int workers, std::size_t limit)
    : workers_(workers > 0 ? static_cast<std::size_t>(workers) : 1), limit_(limit > 0 ? limit : 1) {
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i)
    threads_.emplace_back([this] { run_guarded("report worker", [this] { work(); }); });
}

bool COrderedReports::post(std::function<void()> report, bool alone) {
  vorn::Lock lock(mutex_);
  while (!stopping_ && queue_.size() >= limit_) cv_.wait(mutex_);
  if (stopping_) return false;
  queue_.push_back(Job{std::move(report), alone});
  cv_.notify_all();
  return true;
}

bool COrderedReports::drain() {
  vorn::Lock lock(mutex_);
  while (!stopping_ && !(queue_.empty() && running_ == 0)) cv_.wait(mutex_);
  return !stopping_;
}

void COrderedReports::work() {
  for (;;) {
    Job job;
    {
      vorn::Lock lock(mutex_);
      // Jobs start in the order posted: one told alone starts once nothing
      // runs, and nothing starts while it runs.
      while (!stopping_ && !(!queue_.empty() && !alone_running_ && (!queue_.front().alone || running_ == 0)))
        cv_.wait(mutex_);
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      alone_running_ = job.alone;
      // Room for the poster; the next job may start beside this one.
      cv_.notify_all();
    }
    try {
      job.report();
    } catch (...) {
      // A report that fails is the teller's to log; the order holds either way.
    }
    vorn::Lock lock(mutex_);
    --running_;
    if (job.alone) alone_running_ = false;
    cv_.notify_all();
  }
}

void COrderedReports::stop() {
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace vorn::shield
