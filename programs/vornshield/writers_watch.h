#pragma once
// The watch on files whose writes raise no event. A file a writer let through
// still holds (by a descriptor or a shared mapping) is looked at every tenth
// of a second while it is held, and each change seen told at once. The files
// whose opens the kernel lets be (a writer's open of it is not seen) and those
// whose reads are kept and writes refused are swept: each looked at within a
// second however many there are, one let be held again when it changed, and a
// change told when a process has it mapped shared and writable (or, for a file
// whose writes are refused, when no event told it). A swept file with a read
// lease is not looked at until the lease breaks (a process opened it to
// write): its break, taken by a thread of its own, starts the looks.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kept_verdicts.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CWritersWatch {
 public:
  using Logger = std::function<void(const std::string&)>;
  using OwnCheck = std::function<bool(int pid)>;
  // A change seen, told as modified by pid (0: no process known).
  using Tell = std::function<void(int pid, const std::string& path)>;
  CWritersWatch(CKeptVerdicts& kept, Logger log, OwnCheck products_own, Tell tell);
  ~CWritersWatch() { stop(); }
  CWritersWatch(const CWritersWatch&) = delete;
  CWritersWatch& operator=(const CWritersWatch&) = delete;

  void start();
  // Leaves the kept verdicts' hook and joins the thread; again: nothing.
  void stop() VORN_EXCLUDES(mutex_);

 private:
  void loop() VORN_EXCLUDES(mutex_);
  // Takes the breaks of the swept files' leases.
  void breaks_loop();
  // Looks at up to most swept files after `from` and tells the changes it
  // finds; returns where the next look begins.
  std::optional<Inode> sweep(const std::optional<Inode>& from, std::size_t most);

  CKeptVerdicts& kept_;
  const Logger log_;
  const OwnCheck products_own_;
  const Tell tell_;
  // Guards the loop's wake: a new writer's poke, whether the loop waits for
  // one, and the stop.
  vorn::Mutex mutex_;
  vorn::CondVar cv_;
  bool poked_ VORN_GUARDED_BY(mutex_) = false;
  // The loop waits for anything to look at (no look is due).
  bool idle_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::thread thread_;
  // The lease breaks' pipe from the signal's handler (-1: no leases taken).
  int breaks_[2] = {-1, -1};
  std::thread breaks_thread_;
};

}  // namespace vorn::shield
