#include "read_keeper.h"

#include <utility>

void CReadKeeper::add(std::wstring path) {
  vorn::Lock lock(mutex_);
  if (stopping_ || waiting_.size() >= kMostWaiting) return;
  waiting_.push_back(std::move(path));
  if (running_) return;
  // One that ended while idle has let go of the lock: it is gone or about to be.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { run(); });
  running_ = true;
}

void CReadKeeper::run() {
  std::vector<std::wstring> batch;
  for (;;) {
    {
      vorn::Lock lock(mutex_);
      batch.clear();
      // Idle, it ends: no thread outlives the work it was made for.
      if (stopping_ || waiting_.empty()) {
        running_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    try {
      send_(batch);
    } catch (...) {
      // Not kept: the pages are read as before.
    }
  }
}

void CReadKeeper::stop() {
  std::thread ending;
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
    waiting_.clear();
    ending = std::move(thread_);
  }
  if (ending.joinable() && ending.get_id() != std::this_thread::get_id()) ending.join();
}
