#pragma once
// The opens held in the permission group until they are answered: waiting
// for a decision thread, or being decided. The watchdog looks at them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_intent.h"
#include "kept_verdicts.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

struct HeldOp {
  int fd = -1;  // the event's descriptor, closed once decided
  int tid = 0;
  int pid = 0;
  std::uint32_t uid = 0;
  OpenIntent intent = OpenIntent::unknown;
  std::chrono::steady_clock::time_point since;
  // A read-only open by the web server's account (while the intent is not
  // read yet: an open by that account).
  bool web_read = false;
  // Answered already (host A is silent): decided only to learn whether host
  // A answers again.
  bool probe = false;
  // The file's path as the event came (read at once: the product may move
  // the file meanwhile, into its evidence directory say); empty: unreadable.
  std::string path;
  // A read-only open of a regular file: host A's allow may be kept for it,
  // as the file was when its event came, unless a drop came since.
  bool keep_candidate = false;
  Inode inode;
  Identity identity;
  std::uint64_t kept_generation = 0;
  // Kept as host A put it back, and asked once more: whether every open of
  // it passes.
  bool asked_again = false;
  // The file's protected path holds another file now.
  bool replaced = false;
  // The wall clock when the event was read (time stamps are of that clock).
  std::int64_t read_ns = 0;
  std::atomic<bool> answered{false};
  // Counted among those host A left unanswered (the watchdog's own).
  bool silence_counted = false;

  bool write() const { return may_write(intent); }
};
using HeldPtr = std::shared_ptr<HeldOp>;

class CHeldOps {
 public:
  explicit CHeldOps(std::size_t limit) : limit_(limit) {}
  // Queues an operation for a decision thread, the watchdog woken when it
  // is due before what it sleeps for; false: the queue is full.
  bool push(HeldPtr op, std::chrono::steady_clock::time_point due);
  // An operation decided on no decision thread, in flight until done().
  void track(HeldPtr op, std::chrono::steady_clock::time_point due);
  // The next operation to decide (now in flight); null: stopping.
  HeldPtr take();
  void done(const HeldPtr& op);
  // Wakes whoever waits, and makes take() return null.
  void stop();
  bool stopping();
  // What waits still or is in flight (answered by the stop: the group's
  // close lets it through).
  std::vector<HeldPtr> drain();
  // The operations queued or in flight (some answered already, their
  // decision still awaited).
  std::vector<HeldPtr> all();
  // Sleeps until poked (an operation came), until, or the stop.
  void wait_watch(std::chrono::steady_clock::time_point until);
  // How often the watchdog has waited (each wait one turn of its loop).
  std::uint64_t watch_waits() {
    vorn::Lock lock(mutex_);
    return watch_waits_;
  }

 private:
  const std::size_t limit_;
  // The queue, what is in flight, and the watchdog's wake-up.
  vorn::Mutex mutex_;
  vorn::CondVar work_cv_, watch_cv_;
  std::deque<HeldPtr> queue_ VORN_GUARDED_BY(mutex_);
  std::vector<HeldPtr> in_flight_ VORN_GUARDED_BY(mutex_);
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  bool watch_poked_ VORN_GUARDED_BY(mutex_) = false;
  std::uint64_t watch_waits_ VORN_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point watch_due_ VORN_GUARDED_BY(mutex_) =
      std::chrono::steady_clock::time_point::max();
};

}  // namespace vorn::shield
