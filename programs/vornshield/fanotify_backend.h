#pragma once
// The Linux backing of the simulated filter manager: opens under the paths of
// rule list 1 are held by a fanotify permission group, fed to the driver as
// creates, and refused (EPERM for the opener) when the driver refuses them;
// where the kernel has pre-content events, writes and truncates on open
// descriptors are decided the same way. Renames, deletions, creates,
// attribute changes and closed writes, which fanotify cannot hold (or the
// driver does not hold on rule list 2), are seen afterwards by a
// notification group and reported as the driver's after-the-fact notices.
// See failure_actions.md beside this file for what happens when something
// fails.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/filter_sim.h"
#include "ordered_reports.h"
#include "recent_map.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

// What the daemon answers a held operation when it cannot have the driver's
// decision: the driver's no-client verdict at that moment (command 6), or a
// fixed open (allow) or closed (refuse).
enum class FailAction { no_client_verdict, open, closed };

struct FailureActions {
  FailAction full_queue = FailAction::no_client_verdict;
  FailAction stuck_verdict = FailAction::no_client_verdict;
  FailAction lost_link = FailAction::no_client_verdict;
  FailAction decision_error = FailAction::no_client_verdict;
};

// One row of the failure-action table: a situation, the option that sets
// it (null: not settable) and what happens.
struct FailureRow {
  const char* situation;
  const char* option;
  FailAction FailureActions::*setting;
  const char* fixed;  // what happens when not settable
};
extern const std::array<FailureRow, 8> kFailureTable;

// "open", "closed" or "no-client".
std::optional<FailAction> parse_fail_action(std::string_view text);
const char* fail_action_name(FailAction a);
// Applies one "--on-...=..." argument; false when it is not one of them or
// its value is not known.
bool apply_failure_option(FailureActions& actions, std::string_view argument);

struct FanotifyOptions {
  // The answer of the pre-content probe; unset: ask the running kernel.
  std::optional<bool> pre_content;
  FailureActions failure;
  // Operations waiting for a decision thread; more get the full-queue action.
  std::size_t queue_limit = 1024;
  // Decision threads; 0: one per processor, at least 4 (each waits for the
  // driver's client while it decides).
  int workers = 0;
  // Held longer than the reply time-out plus this: the stuck-verdict action.
  std::chrono::milliseconds stuck_grace{1000};
  // How long the reader waits for a held thread to show the call it waits
  // in (a thread that has queued its event but not yet gone to sleep shows
  // "running" in /proc/<tid>/syscall).
  std::chrono::milliseconds call_read_limit{2000};
  // Reads /proc/<tid>/syscall (nullopt: it cannot be read); unset: the
  // reader's own descriptors. Tests stand in for the kernel's answers.
  std::function<std::optional<std::string>(int tid)> syscall_text;
  // A read of a file judged a read is not held again until the file
  // changes (an ignore mark the kernel drops on the first change), unless a
  // write-intent open of it was let through and has not been closed.
  bool spare_judged_reads = true;
  // Host A's verdicts of read-only opens that it lets be kept, by file and
  // its identity (size, times): a later read-only open of the same file,
  // unchanged, is answered at once by the thread that read it. At most about
  // this many: past that, those asked for least lately go; 0: none kept.
  std::size_t kept_verdicts = 65536;
  // The whole tree is walked for new directories this often as a safety
  // net; directories created or moved in are marked from their events.
  std::chrono::milliseconds rewalk_interval{60000};
  // Removals of files told to host A at once (each waits for its answer);
  // every other change is told alone, in order.
  int report_workers = 4;
};

class CFanotifyBackend {
 public:
  using Logger = std::function<void(const std::string&)>;
  CFanotifyBackend(drv::CFilterSim& sim, Logger log, FanotifyOptions options = {});
  ~CFanotifyBackend() { stop(); }
  // Probes fanotify; false (with a log line) leaves the daemon observing only.
  bool start();
  void stop();
  bool enforcing() const { return fd_ >= 0; }
  // Writes on open descriptors decided live (pre-content events in use).
  bool pre_content() const { return pre_content_; }
  // Directories marked by the last pass.
  int marked() const { return marked_.load(); }
  // Operations decided so far (tests wait on it).
  std::uint64_t decided() const { return decided_.load(); }
  // Read-only opens answered from a kept verdict, and verdicts kept now.
  std::uint64_t kept_hits() const { return kept_hits_.load(); }
  std::size_t kept_count();
  // Changes seen afterwards and reported so far.
  std::uint64_t observed() const { return observed_.load(); }
  // Whether the running kernel takes pre-content events (FAN_PRE_ACCESS).
  static bool kernel_has_pre_content();
  // Keeps each thread's process and each process's parents once read, for
  // as long as every exit is told through process_ended.
  void keep_process_facts(bool keep);
  // A thread or process ended (tid, tgid); both -1: exits were lost.
  void process_ended(int tid, int tgid);
  // Marks the rule directories anew, at once and again a moment later (a
  // mount came or went under them).
  void remark_soon() { poke_remark(true); }

 private:
  struct Held;
  using HeldPtr = std::shared_ptr<Held>;
  void remark_loop();
  void remark(const drv::RuleChainPtr& list1, const drv::RuleChainPtr& list2);
  // Keeps the handles of directories the pass no longer found (dirs_mutex_ held).
  void retire_dirs(const std::map<std::string, std::string>& now);
  // Reads the next events as the leading thread; those to decide go to asks.
  // false: stopping.
  // lead_given: the lead was handed on (a batch of several events).
  bool read_batch(std::vector<HeldPtr>& asks, bool& lead_given);
  void serve_loop();
  void observe_loop();
  void watchdog_loop();
  void on_observed(const char* buf, std::size_t len);
  void report_observed(std::uint64_t mask, int tid, const std::optional<std::string>& name,
                       const std::optional<std::string>& old_name,
                       const std::optional<std::string>& new_name);
  bool exempt(int pid);
  // The thread's process; uid, when given, receives its effective user.
  int process_of(int tid, std::uint32_t* uid = nullptr);
  // The process and its parents up to init (at most 16).
  std::vector<int> ancestry(int pid);
  // keepable: host A let its allow of this read-only open be kept.
  std::uint32_t decide(const Held& h, bool* keepable = nullptr);
  // Kept verdicts (see kept_verdicts): the file's identity as of its event.
  struct Identity {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  using Inode = std::pair<std::uint64_t, std::uint64_t>;
  bool kept_allows(const Inode& inode, const Identity& id, std::uint64_t& generation);
  void keep_verdict(const Inode& inode, const Identity& id, std::uint64_t generation, std::int64_t read_ns);
  // A write-intent open or write of the file seen: its verdict goes before it is asked.
  void drop_kept_inode(const Inode& inode);
  // Host A's drop (command 26, or any other command): one file by name, or all.
  void drop_kept(const std::u16string* name);
  // A file host A has just put back (command 28): its reads are kept as it is now.
  void keep_restored(const std::u16string& name);
  // Whether a name lies under rule list 1 (true while that list is empty).
  bool under_rule_list1(const std::u16string& name) const;
  std::uint32_t action(FailAction a) const;
  void answer(Held& h, std::uint32_t response);
  // Answers allow at once and closes the event's descriptor.
  void allow_now(int fd);
  void answer_now(int fd, std::uint32_t response);
  struct SyscallFd;
  std::shared_ptr<SyscallFd> syscall_fd(int tid);
  std::optional<std::string> read_syscall(int tid);
  // Spares later reads of the file of a judged read (see spare_judged_reads).
  void spare_reads(int fd);
  // A write-intent open of the file of fd let through / a closed write of path.
  void writer_opened(int fd);
  void writer_closed(const std::string& path);
  // Whether a write-intent open of the file of fd was let through and not closed.
  bool writer_open(int fd);

  drv::CFilterSim& sim_;
  Logger log_;
  FanotifyOptions options_;
  bool pre_content_ = false;
  int fd_ = -1;
  int notify_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> marked_{0};
  std::atomic<std::uint64_t> decided_{0};
  std::atomic<std::uint64_t> observed_{0};
  std::atomic<std::uint64_t> kept_hits_{0};
  const int own_pid_;
  std::vector<std::thread> threads_;
  // Tells host A what the notification group saw (see report_workers).
  std::unique_ptr<COrderedReports> reports_;

  // Held operations waiting for a decision thread, and those being decided.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  // The watchdog sleeps until the first held operation would be late (max:
  // nothing is held); the reader wakes it for one due sooner.
  std::condition_variable watchdog_cv_;
  std::chrono::steady_clock::time_point watchdog_due_ = std::chrono::steady_clock::time_point::max();
  bool watchdog_poked_ = false;
  // How long a held operation may wait before the stuck-verdict action.
  std::chrono::steady_clock::time_point deadline_of(const Held& h, const drv::Switches& sw) const;
  // Host A left a web read unanswered past its time: the web server's reads
  // get the stuck-verdict action at once until a decision comes in time
  // again. One of them at a time still goes to host A, as a probe.
  std::atomic<bool> web_silence_{false};
  std::atomic<bool> probe_out_{false};
  // The once-a-minute line of web reads answered without a verdict.
  void note_web_unanswered(std::uint64_t count, std::uint32_t timeout_ms);
  std::mutex web_line_mutex_;
  std::optional<std::chrono::steady_clock::time_point> web_line_last_;
  std::uint64_t web_line_since_ = 0;
  std::deque<HeldPtr> queue_;
  std::vector<HeldPtr> in_flight_;
  // Decision threads, those deciding, and whether one of them reads.
  int serving_ = 0;
  int deciding_ = 0;
  bool leading_ = false;

  // /proc/<tid>/syscall kept open per thread (the threads settling a batch share them).
  struct SyscallFd {
    explicit SyscallFd(int f) : fd(f) {}
    ~SyscallFd() { ::close(fd); }
    SyscallFd(const SyscallFd&) = delete;
    SyscallFd& operator=(const SyscallFd&) = delete;
    int fd;
  };
  std::mutex syscall_mutex_;
  std::map<int, std::shared_ptr<SyscallFd>> syscall_fds_;

  // Marked directories by file handle, to name what the notification group reports.
  std::mutex dirs_mutex_;
  std::map<std::string, std::string> dirs_;
  // Directories no longer found by a pass, with when they went: the events
  // of their files read after the pass (a removal lags behind, queued) are
  // still named. Kept for a while, and a bounded number of them.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> gone_dirs_;
  std::vector<std::string> hsm_refused_logged_;
  // Directories marked by the last pass, and the rule directories among
  // them as last logged (the remark thread alone uses them).
  std::set<std::string> held_before_, watched_before_;
  std::string marked_roots_text_;
  bool split_renames_ = false;
  // A directory was created or moved in (or notifications were lost): mark anew.
  std::atomic<bool> remark_wanted_{false};
  // Wakes the remark thread: new rules, or (directories) new directories.
  void poke_remark(bool directories);
  std::mutex remark_mutex_;
  std::condition_variable remark_cv_;
  bool remark_poked_ = false;

  // Files with a write-intent open let through and not yet closed, by
  // device and inode: their reads are always held.
  vorn::Mutex writers_mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> writers_ VORN_GUARDED_BY(writers_mutex_);
  bool spare_marks_work_ VORN_GUARDED_BY(writers_mutex_) = true;
  // Kept verdicts of read-only opens; a verdict asked before the last drop
  // (generation) is not kept.
  RecentMap<Inode, Identity> kept_ VORN_GUARDED_BY(writers_mutex_);
  // When each file last had a write-intent open or write seen (realtime ns),
  // for files put back (keep_restored); bounded: cleared when full, and
  // nothing older than written_floor_ns_ is then known.
  std::map<Inode, std::int64_t> written_ VORN_GUARDED_BY(writers_mutex_);
  std::int64_t written_floor_ns_ VORN_GUARDED_BY(writers_mutex_) = 0;
  std::uint64_t kept_generation_ VORN_GUARDED_BY(writers_mutex_) = 0;

  // Process facts (see keep_process_facts): a fill that began before an
  // exit was told is not kept (generation).
  vorn::Mutex facts_mutex_;
  bool keep_facts_ VORN_GUARDED_BY(facts_mutex_) = false;
  std::uint64_t facts_generation_ VORN_GUARDED_BY(facts_mutex_) = 0;
  std::map<int, std::pair<int, std::uint32_t>> process_of_thread_ VORN_GUARDED_BY(facts_mutex_);
  std::map<int, std::vector<int>> ancestry_ VORN_GUARDED_BY(facts_mutex_);
};

}  // namespace vorn::shield
