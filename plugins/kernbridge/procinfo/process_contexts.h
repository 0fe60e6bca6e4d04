#pragma once
// The process contexts of the driver's process start and exit reports, kept
// per process: a process that starts many others (a shell, a build) is read
// once for a while, not for every start. What is kept of a process goes when
// its exit or a new program of it is reported, and in any case after a
// while, as the process information cache forgets (a user or session changed
// without a new program, or an exit report lost, is seen after that).
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "vorn/process_context.h"
#include "vorn/thread_annotations.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

namespace vorn::kernbridge {

class CProcessContexts {
 public:
  using Make = std::function<CProcessContextPtr(std::uint32_t pid)>;
  // keep: how long what was read of a process serves (asked at each lookup).
  using Keep = std::function<std::chrono::milliseconds()>;
  CProcessContexts(CClockPtr clock, Keep keep, Make make)
      : clock_(std::move(clock)), keep_(std::move(keep)), make_(std::move(make)) {}
  // A context of one record's own over what is kept of pid, read now when
  // nothing (or nothing recent) is; a process that cannot be read is not kept.
  CProcessContextPtr context_for(std::uint32_t pid);
  // What is kept of pid, or a context naming pid alone: nothing is read (an
  // ended process has nothing left to read).
  CProcessContextPtr kept_or_bare(std::uint32_t pid);
  // pid ended or began another program.
  void forget(std::uint32_t pid);
  std::size_t size() const;

 private:
  struct Kept {
    CProcessContextPtr facts;
    CClock::steady_point read_at;
  };
  CClockPtr clock_;
  Keep keep_;
  Make make_;
  mutable vorn::Mutex mutex_;
  std::unordered_map<std::uint32_t, Kept> kept_ VORN_GUARDED_BY(mutex_);
};

// The context of the record of one driver event message from process pid:
// process start and exit reports (which forget the reported process: it
// ended or began another program) and read-only opens take the kept one
// unless accurate source information is asked for; every other event reads
// the process afresh. A start report whose facts no line will show
// (read_reporter false) reads nothing of the process that made it.
CProcessContextPtr record_context(CProcessContexts& contexts, CUtility& utility, CTunables& tunables,
                                  std::uint32_t pid, const std::uint8_t* message, std::size_t size,
                                  bool read_reporter = true);

// A process start or exit report.
bool is_process_report(const std::uint8_t* message, std::size_t size);

}  // namespace vorn::kernbridge
