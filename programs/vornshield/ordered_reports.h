// Reports of changes seen afterwards, told to host A by a few threads at
// once. Host A answers each report after handling it, so told one at a time
// a wiped tree reaches it no faster than one round trip per file. Removals
// of files are independent of each other and may overlap; any other report
// (a create, a rename, a directory's loss, a change) waits until every
// report before it is done and is told alone, so each path's reports keep
// the order they happened in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class COrderedReports {
 public:
  // workers: reports told at once; limit: reports waiting before post waits.
  COrderedReports(int workers, std::size_t limit);
  ~COrderedReports() { stop(); }
  COrderedReports(const COrderedReports&) = delete;
  COrderedReports& operator=(const COrderedReports&) = delete;

  // Queues a report; alone: it waits for all before it and holds back all
  // after it. Waits while limit reports wait (the kernel's queue then holds
  // the rest). false: stopping, the report was dropped.
  bool post(std::function<void()> report, bool alone);
  // Waits until every report posted so far is done (false: stopping).
  bool drain();
  // Drops what still waits and joins the threads (a report being told ends first).
  void stop();

 private:
  struct Job {
    std::function<void()> report;
    bool alone = false;
  };
  void work();

  const std::size_t workers_, limit_;
  vorn::Mutex mutex_;
  vorn::CondVar cv_;
  std::deque<Job> queue_ VORN_GUARDED_BY(mutex_);
  std::size_t running_ VORN_GUARDED_BY(mutex_) = 0;
  bool alone_running_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::shield
