#pragma once
// What the kernel tells of a few processes' threads as it happens: code
// mapped (an executable mapping, or one made executable later), an exec, a
// change of namespaces, a new thread. Each thread carries a software perf
// event that counts nothing and records only those side-band records, in a
// ring buffer of its own; a process at rest writes none, and nothing here
// runs. A new thread is told by its creator's records and watched once it
// is seen; what it did before that is in /proc for whoever looks after.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorn::shield {

class CClientEvents {
 public:
  CClientEvents() = default;
  ~CClientEvents();
  CClientEvents(const CClientEvents&) = delete;
  CClientEvents& operator=(const CClientEvents&) = delete;

  // False with why when no waiting can be had (wait then only sleeps).
  bool open(std::string& why);
  // Watches every thread of process pid not watched yet, those started
  // meanwhile too; false with why when a thread's events cannot be had.
  // Once it returns true, whatever any of its threads does is told.
  bool watch(pid_t pid, std::string& why);
  void forget(pid_t pid);
  // Ends a wait at once, from any thread.
  void wake();
  // Waits up to timeout_ms (-1: without end) until a watched process tells
  // something or wake is called; the processes that told of something that
  // may change what they run (a thread's end or new name does not).
  std::set<pid_t> wait(int timeout_ms);

 private:
  struct Thread {
    pid_t pid = 0;
    pid_t tid = 0;
    int fd = -1;
    void* ring = nullptr;
  };
  void close_thread(std::uint64_t key);
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::uint64_t next_key_ = 1;
  std::map<std::uint64_t, Thread> threads_;
  // Each process's watched threads, by tid.
  std::map<pid_t, std::map<pid_t, std::uint64_t>> processes_;
};

}  // namespace vorn::shield
