#pragma once
// Which process a thread belongs to, its effective user, and its parents, as
// /proc tells them. Kept once read for as long as the process connector
// tells of every exit (an exit drops what it made stale); read anew each time
// otherwise. A process that has ended keeps its parent for a while: a change
// it made is often read after it is gone, and is judged by who started it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "vorn/thread_annotations.h"

namespace vorn::shield {

// Deeper than any chain the product starts (service, helper, shell, tool):
// a bound for a loop /proc could feed, and for the reads one event costs.
constexpr int kMostAncestors = 64;

// No user could be read.
constexpr std::uint32_t kUnknownUid = 0xFFFFFFFF;

class CProcessFacts {
 public:
  // The thread's process (the thread id itself when it cannot be read);
  // uid, when given, receives the effective user.
  int process_of(int tid, std::uint32_t* uid = nullptr);
  // The process and its parents up to init.
  std::vector<int> ancestry(int pid);
  void keep(bool keep);
  // A thread or process ended (tid, tgid), started by parent (-1: not
  // known); both -1: exits were lost.
  void ended(int tid, int tgid, int parent = -1);
  // Whether a process's end, with its parent, was told lately; always true
  // while ends are not told (no process connector).
  bool end_known(int pid);

 private:
  vorn::Mutex mutex_;
  bool keep_ VORN_GUARDED_BY(mutex_) = false;
  // A read that began before an exit was told is not kept.
  std::uint64_t generation_ VORN_GUARDED_BY(mutex_) = 0;
  std::map<int, std::pair<int, std::uint32_t>> process_of_thread_ VORN_GUARDED_BY(mutex_);
  std::map<int, std::vector<int>> ancestry_ VORN_GUARDED_BY(mutex_);
  // Processes gone lately: their parent, and when they went.
  std::map<int, std::pair<int, std::chrono::steady_clock::time_point>> ended_ VORN_GUARDED_BY(mutex_);
  // The same in the order they went (a pid ended again appears twice).
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> ended_order_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
