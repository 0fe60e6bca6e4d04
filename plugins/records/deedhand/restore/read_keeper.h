// Pages put back, told to the driver so that it keeps their read verdicts,
// a batch at a time: while one batch is on its way the next gathers, so a
// wiped site costs a few commands, not one a page, and no restore waits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/thread_annotations.h"

class CReadKeeper {
 public:
  using Send = std::function<void(const std::vector<std::wstring>&)>;
  explicit CReadKeeper(Send send) : send_(std::move(send)) {}
  ~CReadKeeper() { stop(); }
  CReadKeeper(const CReadKeeper&) = delete;
  CReadKeeper& operator=(const CReadKeeper&) = delete;

  // Queued for the next batch (dropped past kMostWaiting: the pages are
  // then only read as before).
  void add(std::wstring path);
  // Drops what waits; a batch on its way ends first.
  void stop();

  static constexpr std::size_t kMostWaiting = 8192;

 private:
  void run();

  const Send send_;
  // Guards the paths waiting, the batch thread and whether it runs or stops.
  vorn::Mutex mutex_;
  std::vector<std::wstring> waiting_ VORN_GUARDED_BY(mutex_);
  bool running_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::thread thread_ VORN_GUARDED_BY(mutex_);
};
