#pragma once
// Every tracer attach and detach on the system, from the kernel's process
// events connector: a process a tracer held at any time since the start may run
// code it was never started with, even once the tracer has let go.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vorn/thread_annotations.h"

namespace vorn::shield {

// The start time of process pid in clock ticks after boot (field 22 of
// /proc/<pid>/stat): with the pid, a process's identity for its whole life.
std::optional<std::uint64_t> process_start_time(pid_t pid);

class CTraceWatch {
 public:
  // attached: a tracer attached to (or let go of) process tgid, on the
  // watch's thread. The events that come together are told once, with one
  // of their processes, and while they keep coming at most once a
  // coalescing interval: a flood of attaches by strangers does not keep
  // whoever listens busy.
  explicit CTraceWatch(std::function<void(pid_t tgid)> attached,
                       std::chrono::milliseconds coalesce = std::chrono::milliseconds(20))
      : attached_(std::move(attached)), coalesce_(coalesce) {}
  ~CTraceWatch() { stop(); }
  CTraceWatch(const CTraceWatch&) = delete;
  CTraceWatch& operator=(const CTraceWatch&) = delete;
  // False with why when the connector cannot be had.
  bool start(std::string& why);
  void stop();
  // The tracer's pid when process pid (of that start time) was traced since
  // the start (-1: its tracer is not known, it was seen let go), else 0.
  pid_t traced_by(pid_t pid, std::uint64_t start_time);

 private:
  void loop();
  // Notes a tracer of tgid; false when the process has ended already.
  bool note(pid_t tgid, pid_t tracer);
  std::function<void(pid_t)> attached_;
  const std::chrono::milliseconds coalesce_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards the tracers seen: the connector's thread notes them, admission asks.
  vorn::Mutex mutex_;
  // (pid, start time) -> tracer, of every process traced since the start
  // until it ends: none that lives is forgotten.
  std::map<std::pair<pid_t, std::uint64_t>, pid_t> traced_ VORN_GUARDED_BY(mutex_);
  // The size at which ended processes are looked for next.
  std::size_t prune_at_ VORN_GUARDED_BY(mutex_) = 4096;
};

}  // namespace vorn::shield
