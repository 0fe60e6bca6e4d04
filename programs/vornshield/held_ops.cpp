#include "held_ops.h"

#include <algorithm>

namespace vorn::shield {

bool CHeldOps::push(HeldPtr op, std::chrono::steady_clock::time_point due) {
  bool poke = false;
  {
    vorn::Lock lock(mutex_);
    if (queue_.size() >= limit_) return false;
    queue_.push_back(std::move(op));
    if (due < watch_due_) {
      watch_due_ = due;
      watch_poked_ = poke = true;
    }
  }
  work_cv_.notify_one();
  if (poke) watch_cv_.notify_one();
  return true;
}

void CHeldOps::track(HeldPtr op, std::chrono::steady_clock::time_point due) {
  bool poke = false;
  {
    vorn::Lock lock(mutex_);
    in_flight_.push_back(std::move(op));
    if (due < watch_due_) {
      watch_due_ = due;
      watch_poked_ = poke = true;
    }
  }
  if (poke) watch_cv_.notify_one();
}

HeldPtr CHeldOps::take() {
  vorn::Lock lock(mutex_);
  while (!stopping_ && queue_.empty()) work_cv_.wait(mutex_);
  if (stopping_) return nullptr;
  HeldPtr op = std::move(queue_.front());
  queue_.pop_front();
  in_flight_.push_back(op);
  return op;
}

void CHeldOps::done(const HeldPtr& op) {
  vorn::Lock lock(mutex_);
  auto it = std::find(in_flight_.begin(), in_flight_.end(), op);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void CHeldOps::stop() {
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  watch_cv_.notify_all();
}

bool CHeldOps::stopping() {
  vorn::Lock lock(mutex_);
  return stopping_;
}

std::vector<HeldPtr> CHeldOps::drain() {
  vorn::Lock lock(mutex_);
  std::vector<HeldPtr> out(queue_.begin(), queue_.end());
  out.insert(out.end(), in_flight_.begin(), in_flight_.end());
  queue_.clear();
  in_flight_.clear();
  return out;
}

std::vector<HeldPtr> CHeldOps::all() {
  vorn::Lock lock(mutex_);
  std::vector<HeldPtr> out(in_flight_.begin(), in_flight_.end());
  out.insert(out.end(), queue_.begin(), queue_.end());
  return out;
}

void CHeldOps::wait_watch(std::chrono::steady_clock::time_point until) {
  vorn::Lock lock(mutex_);
  ++watch_waits_;
  watch_due_ = until;
  const bool for_ever = until == std::chrono::steady_clock::time_point::max();
  while (!stopping_ && !watch_poked_) {
    if (for_ever)
      watch_cv_.wait(mutex_);
    else if (!watch_cv_.wait_until(mutex_, until))
      break;
  }
  watch_poked_ = false;
}

}  // namespace vorn::shield
