#pragma once
// The file side of the driver stand-in, on fanotify: opens of protected
// files are held by a permission group and decided by the driver (write-type
// opens refused as they happen where the policy says so); reads are never
// held. What no open is held for (renames, removals, creates, attribute
// changes, a truncate by path, a write through a descriptor opened before)
// is seen at once by a notification group and told as the driver's
// after-the-fact notices, so host A puts it right. failure_actions.md beside
// this file says what happens when something fails.
//
// Its parts, each with its own state and lock:
//   CFileMarks       the marks (directories, each protected file's own)
//   CPermissionPool  the held opens: reader, decision threads, watchdog
//   CKeptVerdicts    host A's kept verdicts and the writers let through
//   CChangeObserver  the notification group, guarded trees, registry guard,
//                    and the writers' watch (CWritersWatch) on changes no event shows
//   CProcessFacts    threads' processes and parents, for the product's own
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "change_observer.h"
#include "driver/filter_driver.h"
#include "failure_actions.h"
#include "file_marks.h"
#include "kept_verdicts.h"
#include "permission_pool.h"
#include "process_facts.h"

namespace vorn::shield {

// The pool's settings (failure actions, queue, decision threads, call
// reading, the registry stand-in) and the rest of the file side's.
struct FanotifyOptions : PoolOptions {
  // Host A's verdicts of read-only opens that it lets be kept (see
  // CKeptVerdicts), about this many at most; 0: none kept.
  std::size_t kept_verdicts = 65536;
  // The whole tree is walked for new directories this often as a safety
  // net; directories created or moved in are marked from their events.
  std::chrono::milliseconds rewalk_interval{60000};
  // Removals of files told to host A at once; every other change alone, in order.
  int report_workers = 4;
  // See CFileMarks::Options.
  std::size_t mark_budget = 0;
  std::string marks_state_file;
  std::string marks_limit_file = vorn::kMarksLimitProc;
  std::string marks_sysctl_file;
};

class CFanotifyBackend {
 public:
  using Logger = std::function<void(const std::string&)>;
  CFanotifyBackend(drv::CFilterDriver& driver, Logger log, FanotifyOptions options = {});
  ~CFanotifyBackend() { stop(); }
  // Sets up fanotify; false (with a log line) leaves the daemon observing only.
  bool start();
  void stop();
  bool enforcing() const { return held_fd_ >= 0; }
  // Directories marked by the last pass.
  int marked() const { return marks_ ? marks_->marked() : 0; }
  // Protected files marked one by one (their own marks follow the inode).
  std::size_t files_marked() { return marks_ ? marks_->files_marked() : 0; }
  // Passes of the marks over the whole tree so far.
  std::uint64_t marking_passes() const { return marks_ ? marks_->passes() : 0; }
  // Whether the file now at path carries its own marks under that path.
  bool marked_as(const std::string& path) { return marks_ && marks_->marked_as(path); }
  // What the marks left unmarked.
  CFileMarks::Shortfall marks_shortfall() { return marks_ ? marks_->shortfall() : CFileMarks::Shortfall{}; }
  // Operations decided so far (tests wait on it).
  std::uint64_t decided() const { return pool_ ? pool_->decided() : 0; }
  // Read-only opens answered from a kept verdict, and verdicts kept now.
  std::uint64_t kept_hits() const { return pool_ ? pool_->kept_hits() : 0; }
  std::size_t kept_count() { return kept_.count(); }
  // Files whose opens the kernel lets be (host A lets every open pass).
  std::size_t quiet_count() { return kept_.quiet(); }
  // Files whose times are swept (those let be, and those whose reads are
  // kept and writes refused).
  std::size_t swept_count() { return kept_.swept(); }
  // Of those, the ones whose read lease stands (not looked at), and the ones looked at.
  std::size_t leased_count() { return kept_.leased(); }
  std::size_t looked_count() { return kept_.unleased(); }
  // Writers let through and not yet closed.
  std::size_t writers_open() { return kept_.writers(); }
  // Changes seen afterwards and reported so far.
  std::uint64_t observed() const { return observer_ ? observer_->observed() : 0; }
  // The bytes the copy of a guarded tree keeps of a file; nullopt: none.
  std::optional<std::string> guarded_copy_of(const std::string& path) {
    return observer_ ? observer_->guarded().kept_bytes(path) : std::nullopt;
  }
  // Keeps each thread's process and each process's parents once read, for
  // as long as every exit is told through process_ended.
  void keep_process_facts(bool keep) { facts_.keep(keep); }
  // A thread or process ended (tid, tgid); both -1: exits were lost.
  void process_ended(int tid, int tgid, int parent = -1) { facts_.ended(tid, tgid, parent); }
  // Marks the rule directories anew, at once and again a moment later (a
  // mount came or went under them).
  void remark_soon() {
    if (marks_) marks_->poke(true);
  }

 private:
  bool products_own(int pid);
  void drop_kept(const std::u16string* name);
  void keep_restored(const std::u16string& name);

  drv::CFilterDriver& driver_;
  Logger log_;
  FanotifyOptions options_;
  int held_fd_ = -1;
  int notify_fd_ = -1;
  bool stopped_ = false;
  CProcessFacts facts_;
  CKeptVerdicts kept_;
  std::unique_ptr<CFileMarks> marks_;
  std::unique_ptr<CChangeObserver> observer_;
  std::unique_ptr<CPermissionPool> pool_;
};

}  // namespace vorn::shield
