#pragma once
// The process contexts of the driver's events, kept per process: a process
// that starts many others (a shell, a build) or removes or writes many files
// (rm -rf, the restore itself) is read once for a while, not for every event.
// What is kept of a process comes with a hold on that very process (a pidfd,
// else its start time), so that a pid used again by a new process never takes
// the old one's facts. It goes
// when its exit or a new program of it is reported, and in any case after a
// while, as the process information cache forgets (a user or session changed
// without a new program, or an exit report lost, is seen after that).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "vorn/process_context.h"
#include "vorn/thread_annotations.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

namespace vorn::kernbridge {

// A hold on the process a pid named when it was taken: whether that process
// has ended since (its pid may name another one by now).
class CProcessHold {
 public:
  virtual ~CProcessHold() = default;
  virtual bool ended() = 0;
};
using CProcessHoldPtr = std::shared_ptr<CProcessHold>;

class CProcessContexts {
 public:
  using Make = std::function<CProcessContextPtr(std::uint32_t pid)>;
  // keep: how long what was read of a process serves (asked at each lookup).
  using Keep = std::function<std::chrono::milliseconds()>;
  // A hold on the process pid names now; nullptr when no such process runs.
  using HoldOf = std::function<CProcessHoldPtr(std::uint32_t pid)>;
  CProcessContexts(CClockPtr clock, Keep keep, Make make,
                   HoldOf hold_of = [](std::uint32_t pid) { return process_hold(pid, kHeldLimit); })
      : clock_(std::move(clock)), keep_(std::move(keep)), make_(std::move(make)), hold_of_(std::move(hold_of)) {}
  // A context of one record's own over what is kept of pid, read now when
  // nothing (or nothing recent, or only another process's of that pid) is; a
  // process that cannot be read is not kept.
  CProcessContextPtr context_for(std::uint32_t pid);
  // What is kept of pid, or a context naming pid alone: nothing is read (an
  // ended process has nothing left to read).
  CProcessContextPtr kept_or_bare(std::uint32_t pid);
  // pid ended or began another program.
  void forget(std::uint32_t pid);
  std::size_t size() const;

  // The start time in /proc/<pid>/stat (clock ticks since boot), 0 when it
  // cannot be read. This process's own is read once.
  static std::uint64_t process_start_time(std::uint32_t pid);
  // A hold on the process pid names now: its pidfd, asked with one poll
  // whether the process has exited, while fewer than held_limit are open
  // (each costs this process a descriptor); else, or where the kernel makes
  // none (an old kernel, a thread's id), its start time, read again each
  // time. This process's own never ends. nullptr when no such process runs.
  static constexpr int kHeldLimit = 256;
  static CProcessHoldPtr process_hold(std::uint32_t pid, int held_limit = kHeldLimit);

 private:
  struct Kept {
    CProcessContextPtr facts;
    CClock::steady_point read_at;
    CProcessHoldPtr hold;
  };
  CClockPtr clock_;
  Keep keep_;
  Make make_;
  HoldOf hold_of_;
  mutable vorn::Mutex mutex_;
  std::unordered_map<std::uint32_t, Kept> kept_ VORN_GUARDED_BY(mutex_);
};

// The context of the record of one driver event message from process pid:
// for file events and process reports the kept one unless accurate source
// information is asked for; every other event (a listen, a connection, a
// registry key: judged by the process's session and users) reads the
// process afresh, as every event but an exit report does when accurate
// information is asked for. Process start and exit
// reports forget the reported process (it ended or began another program);
// an exit report reads nothing (the process is gone), nor does a start
// report whose facts no line will show (read_reporter false) of the process
// that made it.
CProcessContextPtr record_context(CProcessContexts& contexts, CUtility& utility, CTunables& tunables,
                                  std::uint32_t pid, const std::uint8_t* message, std::size_t size,
                                  bool read_reporter = true);

// A process start or exit report.
bool is_process_report(const std::uint8_t* message, std::size_t size);

}  // namespace vorn::kernbridge
