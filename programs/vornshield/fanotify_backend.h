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
#include <fcntl.h>
#include <sys/stat.h>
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
#include "guarded_trees.h"
#include "marked_files.h"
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
  // The registry stand-in's directory (its root keys' directories): the
  // product's protected keys there are guarded live; empty: not guarded.
  std::string registry_dir;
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
  // Protected files marked one by one (their own marks follow the inode:
  // a write through any name of the file is decided as one of its path).
  std::size_t files_marked() { return files_.size(); }
  // Whether the file now at path carries its own marks under that path.
  bool marked_as(const std::string& path);
  // Operations decided so far (tests wait on it).
  std::uint64_t decided() const { return decided_.load(); }
  // Read-only opens answered from a kept verdict, and verdicts kept now.
  std::uint64_t kept_hits() const { return kept_hits_.load(); }
  std::size_t kept_count();
  // Changes seen afterwards and reported so far.
  std::uint64_t observed() const { return observed_.load(); }
  // The bytes the copy of a guarded tree keeps of a file (a client's change
  // is in once it is taken in); nullopt: none.
  std::optional<std::string> guarded_copy_of(const std::string& path) { return guarded_.kept_bytes(path); }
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
  void remark(const drv::RuleChainPtr& list1, const drv::RuleChainPtr& list2, const drv::RuleChainPtr& list3);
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
  std::uint32_t action(FailAction a) const;
  void answer(Held& h, std::uint32_t response);
  // Answers allow at once and closes the event's descriptor.
  void allow_now(int fd);
  void answer_now(int fd, std::uint32_t response);
  struct SyscallFd;
  std::shared_ptr<SyscallFd> syscall_fd(int tid);
  std::optional<std::string> read_syscall(int tid);
  // A write-intent open of the file of fd let through / a closed write of path.
  void writer_opened(int fd);
  void writer_closed(const std::string& path);
  // Whether a write-intent open of the file of fd (or of that inode) was let
  // through and not closed.
  bool writer_open(int fd);
  bool writer_open(const Inode& inode);
  // Marks every file under the held directories a pass found (files already
  // marked under the same path are passed over).
  void mark_files(const std::vector<std::string>& held);
  // Marks one file (dir_fd and name: where it lies; path: its protected path).
  void mark_file(int dir_fd, const char* name, const std::string& path, const struct stat& st);
  // Takes a file's own marks off (name null: dir_fd is the file).
  void unmark_file(int dir_fd, const char* name);
  // A file made or moved in under a held directory, told by its event.
  void mark_new_file(const std::string& path);
  // The protected name an operation on the file is judged by: the path its
  // mark was made under while that path still names the same file and the
  // event came through another name; else the event's own name.
  // (replaced: that path holds another file now.)
  std::string judged_name(int fd, const Inode& inode, const std::string& event_path, bool& replaced);
  // The inode a notification's file handle names (nullopt: not found).
  std::optional<Inode> inode_of_handle(const unsigned char* fsid, const struct file_handle* handle);
  // Whether a name lies under rule list 1 or 3 (the held lists).
  bool under_held_rules(const std::u16string& name) const;
  // The directories of the protected registry keys that exist now.
  std::vector<std::string> registry_roots();
  // A change seen afterwards under a guarded tree (rule list 3, a protected
  // registry key), naming the paths it changed: put back when a stranger made
  // it, taken into the copy when a client did.
  void guarded_change(const std::string& root, std::vector<CGuardedTrees::Taken> changed, int pid);
  void keeper_loop();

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
  // The walk and the guarded trees' keeper (they end before the others).
  std::vector<std::thread> walkers_;
  std::atomic<bool> walkers_stopping_{false};
  // Tells host A what the notification group saw (see report_workers).
  std::unique_ptr<COrderedReports> reports_;
  // Protected files with marks of their own.
  CMarkedFiles files_;
  // Files a walk no longer found under their path (replaced, moved out, a
  // mount over their directory) whose marks it could not reach: taken off at
  // their next held operation, which is let through.
  vorn::Mutex stale_mutex_;
  std::set<Inode> stale_ VORN_GUARDED_BY(stale_mutex_);
  // Copies of the guarded trees, and the thread that puts them back or takes
  // them anew, in the order their changes came.
  CGuardedTrees guarded_;
  struct KeeperTask {
    std::string root;
    bool put_back = false;
    // What a client's changes named, to be taken into the copy.
    std::vector<CGuardedTrees::Taken> taken;
    // A registry change by a stranger: the key path told to client 1, and by whom.
    std::u16string registry_key;
    int pid = 0;
  };
  std::mutex keeper_mutex_;
  std::condition_variable keeper_cv_;
  std::deque<KeeperTask> keeper_queue_;
  // The registry roots as last found, for the guard's decisions.
  std::mutex registry_mutex_;
  std::vector<std::string> registry_roots_now_;
  // The notification group reports each file's own handle (FAN_REPORT_FID).
  bool notify_fids_ = false;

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
  // Held directories by file handle: a file made in one of them is marked.
  std::set<std::string> held_keys_;
  // A descriptor of each marked file system (by fsid), to open a file by its handle.
  std::map<std::string, int> mount_fds_;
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
