#pragma once
#include <chrono>
// The restore side of deedhand: every object an engine hands over to be put
// right becomes a task on the restore pool, tried again after a failure a
// fixed number of times with a fixed pause, until its policy goes away or the
// work says that trying again is pointless.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_b_road.h"
#include "read_keeper.h"
#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/deedhand.h"
#include "vorn/file_obj_info.h"
#include "vorn/fix_progress.h"
#include "vorn/hash_db.h"
#include "vorn/language.h"
#include "vorn/monitor_plc.h"
#include "vorn/net.h"
#include "vorn/restore_side.h"
#include "vorn/taskcrew.h"
#include "vorn/thread_annotations.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

// Host command that asks host B for the good copy of one object.
constexpr std::uint32_t UADC_REQ_RESTORE_FILE = 0x10001;

// One posted job.
struct CTask {
  std::atomic<std::uint8_t> cancel{0};
  std::atomic<std::uint32_t> failed{0};
  std::uint64_t seq = 0;
  std::uint32_t reason = FONCR_UNSET;
  std::shared_ptr<fix_progress> progress;
  CARPPtr record;
  std::weak_ptr<CMonitorPLC> policy;
  // The policy's engine as the task comes back to it: its one way in.
  std::weak_ptr<CRestoreEngineSide> engine;
  CFileObjInfoPtr file_record;
  // Set for tasks on the pool: a restore from host B then gives its thread
  // back while host B answers, and the answer goes on with the task.
  bool hand_off_wait = false;
  // Another task's restore of the object was under way: this one gave way to it.
  std::atomic<bool> gave_way{false};
  // The tampered file was left in place (its content kept in evidence) until
  // its good copy is renamed over it.
  std::atomic<bool> kept_in_place{false};
  // The evidence row and line of that copy, written once its put-back is
  // under way (see CRestoreTasks::write_evidence_record).
  std::function<void()> evidence_record;
  // The owner, group and mode of the regular file that stood at the path
  // when the task began: the file put back keeps them (a web account that
  // owned the page still does).
  struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  std::optional<Owner> page_owner;
  // When it was made and when it last asked host B for its file, on the
  // tasks' one count (see CRestoreTasks::placed_since).
  std::uint64_t made = 0;
  std::uint64_t asked = 0;
};
using CTaskPtr = std::shared_ptr<CTask>;

// What one attempt of a task came to. A restore from host B by a task on the
// pool may hand its wait off: the answer then ends the task or tries it again,
// and the attempt's thread leaves the task alone.
struct CAttempt {
  bool ok = false;
  bool handed_off = false;
  CAttempt(bool done = false) : ok(done) {}  // NOLINT(google-explicit-constructor): a plain outcome
  static CAttempt handed() {
    CAttempt attempt;
    attempt.handed_off = true;
    return attempt;
  }
  explicit operator bool() const { return ok; }
  friend bool operator==(const CAttempt&, const CAttempt&) = default;
};

class CRestoreTasks : public CDeedhandTasks,
                      public CLanguage,
                      public std::enable_shared_from_this<CRestoreTasks> {
 public:
  static constexpr const char* kPoolName = "DCAODARPI-RESTORE";
  // count(policy, kind) counts one result and answers the counter's new value.
  using Counter = std::function<std::uint64_t(const std::shared_ptr<CMonitorPLC>&, std::uint32_t)>;

  CRestoreTasks(const CGlobalClsPtr& registry, Counter count);
  ~CRestoreTasks();
  // Makes the restore pool from the restore pool settings.
  void start();
  // Runs the tasks on a pool made elsewhere.
  void use_pool(const CTaskcrewPtr& pool) { pool_ = pool; }
  void stop();
  CTaskcrewPtr pool() { return pool_; }
  // Answers threads running now (one for each wait handed off, up to
  // CHostBRoad::kAnswerThreads, kept while idle up to the idle end).
  std::size_t answer_threads() { return road_.answer_threads(); }
  void set_answers_idle_end(std::chrono::milliseconds idle) { road_.set_answers_idle_end(idle); }

  void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t reason,
                 const std::shared_ptr<fix_progress>& progress, const CFileObjInfoPtr& file_record) override;
  CTaskPtr make_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t reason,
                     const std::shared_ptr<fix_progress>& progress, const CFileObjInfoPtr& file_record);

  // Retry and back-off.
  void run_task(const CTaskPtr& task);
  // False when an attempt's wait for host B goes on without this thread:
  // the answer then ends the task or tries it again.
  bool run_task_with_retry(const CTaskPtr& task);
  CAttempt act_on_task(const CTaskPtr& task);
  void write_task_line(const CTaskPtr& task, const std::string& text, std::uint32_t level);

  // Restoring one object from the HDB.
  CAttempt restore_from_hdb(const CTaskPtr& task);
  // The task's record names the good content: from host B's record, or the HDB's.
  void settle_correct_hash(const CTaskPtr& task, const CFileObjInfoPtr& file_record, const CHashDBPtr& hdb,
                           const std::wstring& path);
  // Copies from into a file of the policy's partial-files directory and
  // renames it over path, with owner's owner, group and mode where given;
  // false (nothing changed) when that cannot be done.
  bool place_copy(const std::wstring& from, const std::wstring& path, const std::wstring& policy_dir,
                  const std::optional<CTask::Owner>& owner);
  // Writes the evidence row and line the task holds, once.
  void write_evidence_record(const CTaskPtr& task);
  // Notes the owner of the regular file at the task's path, once a task.
  void note_page_owner(const CTaskPtr& task);
  // The file put back at the task's path gets the owner, group and mode the
  // page had (a put-back from host B or a copy comes as root's).
  void give_back_owner(const CTaskPtr& task);
  // A tampered file left in place whose good copy did not come is taken out
  // (its content is in evidence): the site does not serve it meanwhile.
  void take_out_kept(const CTaskPtr& task);
  // looked: the caller has just looked for the content at the path.
  CAttempt restore_file(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                        const CFileObjInfoPtr& file_record, const CHashDBPtr& hdb, const std::wstring& path,
                        const std::wstring& policy_dir, bool looked = false);
  void restore_obj_attributes(const std::shared_ptr<CMonitorPLC>& policy, const CFileObjInfoPtr& file_record,
                              const std::wstring& path, bool clear_mark);
  bool restore_symlink(const CTaskPtr& task);
  void make_symlink(const CTaskPtr& task, const std::wstring& path, const std::wstring& target, bool is_dir);

  // Actions by reason code.
  CAttempt run_restore_task(const CTaskPtr& task);
  // The process the record names as the one that acted (nothing for the product's own records).
  CObjWriter writer_of(CARP& record);
  // False when no directory stands at the path afterwards.
  bool restore_dir(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                   const CFileObjInfoPtr& file_record, const std::wstring& path);
  void write_ok_line(const CTaskPtr& task) { write_task_line(task, "OK!", 4); }
  // What a look for a page's content found at its path: no look, nothing
  // there, or something.
  enum class Look { none, absent, there };
  // Whether a regular file with that content stands at the path now; looked
  // (where given) tells what stood there.
  bool holds_content(const std::wstring& path, const std::string& hash, Look* looked = nullptr);
  // A file put back with this content by a task that asked host B for it
  // after `made`: after the loss a task made then was made for. A loss after
  // that is told anew, to a task made later.
  bool placed_since(const std::wstring& path, const std::string& hash, std::uint64_t made);
  void note_placed(const CTaskPtr& task);
  // Lets the driver keep the read verdicts of a file just put back.
  void keep_restored_reads(const std::shared_ptr<CMonitorPLC>& policy, const CTaskPtr& task);
  // The restore's marks end; a change made while it ran is judged now.
  void end_restore_marks(const std::shared_ptr<CMonitorPLC>& policy, const CTaskPtr& task);

 private:
  // Attempts until one succeeds, one hands its wait off, or retrying ends;
  // false when a wait was handed off.
  bool run_attempts(const CTaskPtr& task);
  // After a failed attempt: false when the task ends there; else the pause
  // before the next attempt has passed.
  bool pause_before_retry(const CTaskPtr& task, std::shared_ptr<CMonitorPLC>& policy);
  // The end of a task: the count of a run of tasks and its "All done." line.
  void end_task(const CTaskPtr& task);
  void log_task_failure(const CTaskPtr& task, const char* where);
  // The lines of host B's answer; an abort cancels the task.
  void write_b_answer(const CTaskPtr& task, bool ok, std::uint8_t abort);
  // A page taken out of the site for what was written into it, which host B
  // has not given back: said at critical level with the way back. Not while
  // the page is there or another task's restore of it, which this one gave
  // way to, is still under way, which is no loss (nor is this task's wait
  // handed off: its caller does not ask then).
  void say_page_missing(const CTaskPtr& task, const std::string& why);
  // Whether the action of reason takes the page out before asking host B for it.
  static bool takes_page_out(std::uint32_t reason);
  // A lapse of a host B: while it does not answer, each restore would say so
  // again on every retry. The first line of each kind is written; the others
  // of the lapse are counted with the pages they were about, and one line
  // when host B answers again says how many.
  // ran_out: tasks whose retries ran out while host B did not answer; each
  // is kept (up to kMostRanOut a host B) and asked again once it answers,
  // rather than leave its page to the next rescan.
  // gave_way: tasks that met another task's restore of their page.
  enum class LapseKind { offline, failed, missing, ran_out, gave_way };
  static constexpr std::size_t kMostRanOut = CHostBRoad::kMostAwaited * 64;
  // True when this line of kind opens a lapse of the task's host B and is to be written.
  bool lapse_line_due(const CTaskPtr& task, LapseKind kind);
  // Whether host B of the task is in a lapse (found offline or not sending).
  bool in_lapse(const CTaskPtr& task);
  // A task gives way to another's restore of its page: said each time, but
  // once a lapse of host B, in which every retry of a page meets the
  // restore of it that its removal set off.
  bool gave_way_line_due(const CTaskPtr& task);
  // Host B answered: the lapses of these kinds end, each with its line; a
  // ran_out lapse's tasks are asked again.
  void end_lapses(const CTaskPtr& task, std::initializer_list<LapseKind> kinds);
  void end_lapses(const std::string& remote, std::initializer_list<LapseKind> kinds);
  void ask_again(std::vector<CTaskPtr> tasks);
  void post_again(const std::vector<CTaskPtr>& tasks);
  std::string remote_of(const CTaskPtr& task);
  // The task's way back into its policy's engine; throws once the policy is gone.
  std::shared_ptr<CRestoreEngineSide> engine_of(const CTaskPtr& task);
  void on_b_answer(const CTaskPtr& task, bool ok, std::uint8_t abort);
  void retry_task(const CTaskPtr& task);
  CAttempt restore_from_b(const CTaskPtr& task, const std::shared_ptr<CMonitorPLC>& policy,
                          std::uint64_t size, const std::wstring& path, const std::wstring& policy_dir);
  std::uint64_t count(const std::shared_ptr<CMonitorPLC>& policy, CounterKind kind) {
    return count_ ? count_(policy, to_wire(kind)) : 0;
  }

  Counter count_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  CTaskcrewPtr pool_;
  struct Lapse {
    std::set<std::wstring> pages;
    std::uint64_t left_out = 0;
    std::vector<CTaskPtr> ran_out;
  };
  // Guards the open lapses of each host B (their pages, counts and kept tasks).
  vorn::Mutex lapses_mutex_;
  std::map<std::pair<std::string, LapseKind>, Lapse> lapses_ VORN_GUARDED_BY(lapses_mutex_);
  // Tasks made and requests sent, counted together.
  std::atomic<std::uint64_t> stamps_{0};
  // Files put back from host B: the count when their request went, and the
  // content. Forgotten all at once past a bound (then checked by reading).
  struct Placed {
    std::uint64_t asked;
    std::string hash;
  };
  static constexpr std::size_t kMostPlaced = 65536;
  // Guards the files put back from host B.
  vorn::Mutex placed_mutex_;
  std::unordered_map<std::wstring, Placed> placed_ VORN_GUARDED_BY(placed_mutex_);
  // Pages put back whose read verdicts the driver is to keep.
  CReadKeeper read_keeper_;
  // Last: its answers threads, ended first, use the rest.
  CHostBRoad road_;
};
