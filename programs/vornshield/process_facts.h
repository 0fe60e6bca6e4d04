#pragma once
// Which process a thread belongs to, its effective user, and its parents, as
// /proc tells them. Kept once read for as long as the process connector
// tells of every exit; read anew each time otherwise. A process that has
// ended keeps its parent for a while: a change it made is often read after
// it is gone, and is judged by who started it.
// The fanotify reader asks for these at every held open, so an exit costs
// the same whatever is kept: it is only written down, and what it made stale
// (a chain of parents through the ended process, whose children now have
// other parents) is found stale when it is next asked for. A flood of forks
// and exits thus neither holds the reader nor keeps it from what it read.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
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
  // Whether what was read when `exits` exits had been told still holds for
  // these threads or processes: none of them has ended since.
  bool still_holds(std::uint64_t exits, const int* ids, std::size_t count) const VORN_REQUIRES(mutex_);
  // The kept chain of pid, when it still holds.
  const std::vector<int>* kept_chain(int pid) const VORN_REQUIRES(mutex_);

  vorn::Mutex mutex_;
  bool keep_ VORN_GUARDED_BY(mutex_) = false;
  // Exits told so far; each fact kept notes the count when its read began.
  std::uint64_t exits_ VORN_GUARDED_BY(mutex_) = 0;
  // Facts read when fewer exits had been told are not trusted: the exits
  // between are no longer known one by one (or were lost).
  std::uint64_t trusted_from_ VORN_GUARDED_BY(mutex_) = 0;
  // The threads and processes that ended lately, each with the count of
  // exits that its own made, oldest first in the order.
  std::unordered_map<int, std::uint64_t> ended_at_ VORN_GUARDED_BY(mutex_);
  std::deque<std::pair<std::uint64_t, int>> ended_at_order_ VORN_GUARDED_BY(mutex_);
  struct Thread {
    int pid;
    std::uint32_t uid;
  };
  std::unordered_map<int, Thread> process_of_thread_ VORN_GUARDED_BY(mutex_);
  struct Chain {
    std::vector<int> pids;
    std::uint64_t exits;
  };
  std::unordered_map<int, Chain> ancestry_ VORN_GUARDED_BY(mutex_);
  // Processes gone lately: their parent, and when they went.
  std::map<int, std::pair<int, std::chrono::steady_clock::time_point>> ended_ VORN_GUARDED_BY(mutex_);
  // The same in the order they went (a pid ended again appears twice).
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> ended_order_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
