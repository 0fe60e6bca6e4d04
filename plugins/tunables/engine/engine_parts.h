#pragma once
// The run-time state of one monitor policy, in parts that each own their data
// and the lock that guards it. The engine forwards to them; tests reach them
// through these interfaces.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "evidence_queue.h"
#include "vorn/bytebarge.h"
#include "vorn/cond_var.h"
#include "vorn/failure_spell.h"
#include "vorn/hash_db.h"
#include "vorn/sql.h"
#include "vorn/thread_annotations.h"
#include "vorn/utility.h"

class CRddPolicy;

// One piece of work of a kind at a time (a scan, a load, a save, a send):
// a caller that finds the gate taken gives up rather than wait.
class CWorkGate {
 public:
  std::unique_lock<std::mutex> try_enter() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }
  std::unique_lock<std::mutex> enter() { return std::unique_lock<std::mutex>(mutex_); }
  // Not taken yet; the caller locks it when the work begins.
  std::unique_lock<std::mutex> deferred() { return std::unique_lock<std::mutex>(mutex_, std::defer_lock); }

 private:
  std::mutex mutex_;
};

// An object put in place and taken away while other threads read it.
template <class T>
class CSharedSlot {
 public:
  std::shared_ptr<T> get() {
    vorn::Lock lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    vorn::Lock lock(mutex_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> take() {
    vorn::Lock lock(mutex_);
    return std::exchange(value_, nullptr);
  }
  // Runs work on the slot under its lock: what starts or stops the object
  // cannot interleave with another such run.
  template <class F>
  auto with(F&& work) {
    vorn::Lock lock(mutex_);
    return work(value_);
  }

 private:
  vorn::Mutex mutex_;
  std::shared_ptr<T> value_ VORN_GUARDED_BY(mutex_);
};

// Host A's wait for the transfer of a new HDB it accepted from host B.
class CNewHdbWait {
 public:
  // Awaits the end of task's transfer for at most timeout on clock; accept
  // runs first, with the wait registered: false from it ends the wait at once.
  enum class Outcome { refused, arrived, timed_out };
  Outcome await(CClock& clock, const CBytebargeTransferPolicyPtr& task, std::chrono::milliseconds timeout,
                const std::function<bool()>& accept);
  // The transfer of task has ended; an end of any other transfer wakes nothing.
  void transfer_ended(const CBytebargeTransferPolicyPtr& task);
  // The transfer awaited now, and whether its end has come.
  std::pair<CBytebargeTransferPolicyPtr, bool> awaited();

 private:
  vorn::Mutex mutex_;
  vorn::CondVar cond_;
  CBytebargeTransferPolicyPtr task_ VORN_GUARDED_BY(mutex_);
  bool arrived_ VORN_GUARDED_BY(mutex_) = false;
};

// The HDB of the policy, the gates of its loading, saving and exchange with
// host B, and what that work remembers between runs.
class CEngineHdb {
 public:
  std::shared_ptr<CHashDB> get() { return db_.get(); }
  void set(std::shared_ptr<CHashDB> db) { db_.set(std::move(db)); }

  // Scans and loads (host A; host B's scans take the save gate).
  CWorkGate& load_gate() { return load_; }
  CWorkGate& save_gate() { return save_; }
  CWorkGate& send_gate() { return send_; }
  CWorkGate& rdm_compare_gate() { return rdm_compare_; }
  CWorkGate& request_gate() { return request_; }
  // The reception of a new HDB from host B, one at a time.
  CWorkGate& receive_gate() { return receive_; }
  CNewHdbWait& new_hdb() { return new_hdb_; }
  // The candidate's signature the HDB directory cannot take, offer after offer.
  vorn::CFailureSpell& candidate_failures() { return candidate_failures_; }

  // Host B writes its HDB file only when the tree changed since the last write.
  bool saved_at(std::uint64_t change_counter) const { return saved_counter_.load() == change_counter; }
  void note_saved(std::uint64_t change_counter) { saved_counter_.store(change_counter); }
  // "HDB not loaded" is reported at most once in three seconds; true when now is due.
  bool unloaded_report_due(std::uint64_t now);
  // Host B without an HDB is warned of once until it has one again.
  bool warn_b_without_hdb_once() { return !b_without_hdb_warned_.exchange(true); }
  void b_has_hdb() { b_without_hdb_warned_.store(false); }
  // What host B answered, since the start, for the generation (RDM) of this
  // policy's HDB: nothing yet, none (all ones: it serves no HDB for it), or
  // an RDM. The HDB in force is in step with host B once it has had the RDM
  // host B answered: one kept from before the start counts only then.
  enum class BAnswer { not_yet, none, rdm };
  // An answer of host B; local: the RDM of the HDB in force.
  void note_b_answer(std::uint64_t remote, std::uint64_t local);
  // An HDB taken into force, by its RDM.
  void note_loaded(std::uint64_t local);
  BAnswer b_answer();
  bool in_step_with_b();
  // Host B out of reach (no link, no usable answer) is a lapse told once at
  // its start, and once at its end with how long it lasted: true for the
  // first failure of a lapse.
  bool b_lapse_begins(CClock::steady_point now);
  // The length of the lapse an answer of host B ends; none when there was none.
  std::optional<std::chrono::milliseconds> b_lapse_ends(CClock::steady_point now);

  // The report clock starts with the engine.
  void start_unloaded_report_clock(std::uint64_t now) {
    vorn::Lock lock(unloaded_mutex_);
    unloaded_reported_at_ = now;
  }

 private:
  CSharedSlot<CHashDB> db_;
  CWorkGate load_, save_, send_, rdm_compare_, request_, receive_;
  CNewHdbWait new_hdb_;
  vorn::CFailureSpell candidate_failures_;
  std::atomic<std::uint64_t> saved_counter_{~0ull};
  vorn::Mutex unloaded_mutex_;
  std::uint64_t unloaded_reported_at_ VORN_GUARDED_BY(unloaded_mutex_) = 0;
  std::atomic<bool> b_without_hdb_warned_{false};
  vorn::Mutex answer_mutex_;
  BAnswer b_answer_ VORN_GUARDED_BY(answer_mutex_) = BAnswer::not_yet;
  std::uint64_t b_rdm_ VORN_GUARDED_BY(answer_mutex_) = ~0ull;
  bool in_step_ VORN_GUARDED_BY(answer_mutex_) = false;
  vorn::Mutex lapse_mutex_;
  std::optional<CClock::steady_point> b_lapse_since_ VORN_GUARDED_BY(lapse_mutex_);
};

// A thread waiting for the restore of one object, and the result it gets.
class CRestoreWaiter {
 public:
  struct Result {
    bool done = false;
    bool ok = false;
    std::uint8_t abort = 0;
  };
  void set_wanted_hash(const std::string& hash);
  // The hash the request to host B named, while the restore is still awaited.
  bool pending_wanted_hash(std::string& hash);
  // The hash the request named, awaited or not.
  std::string wanted_hash();
  // Ends the wait with this result.
  void finish(std::uint8_t abort, bool ok);
  // Ends the wait with that abort value, the outcome as it stands.
  void release(std::uint8_t abort);
  // Ends the wait, all else as it stands.
  void finish_keeping_result();
  Result result();
  // Waits on clock for at most slice; the result so far.
  Result wait(CClock& clock, std::chrono::milliseconds slice);
  // Calls then(ok, abort) once the wait ends (at once when it has), on the
  // thread that ends it, outside the waiter's lock.
  // since: when the wait was handed off, for its time limit.
  void when_done(std::function<void(bool ok, std::uint8_t abort)> then, CClock::steady_point since);
  // A wait handed off before the limit and not ended.
  bool handed_off_before(CClock::steady_point limit);

 private:
  // Ends the wait; an abort value or outcome not given stays as it stands.
  void end(std::optional<std::uint8_t> abort, std::optional<bool> ok);
  // The callback a just-ended wait owes, taken out under the lock.
  void call_then(std::function<void(bool, std::uint8_t)> then, bool ok, std::uint8_t abort);
  vorn::Mutex mutex_;
  vorn::CondVar cond_;
  std::function<void(bool, std::uint8_t)> then_ VORN_GUARDED_BY(mutex_);
  CClock::steady_point handed_off_at_ VORN_GUARDED_BY(mutex_){};
  std::uint8_t abort_ VORN_GUARDED_BY(mutex_) = 0;
  bool done_ VORN_GUARDED_BY(mutex_) = false;
  bool ok_ VORN_GUARDED_BY(mutex_) = false;
  std::string wanted_hash_ VORN_GUARDED_BY(mutex_);
};

// The objects being restored from host B and the threads waiting for them,
// both by path key. Lock order: restoring, then waiters, then a waiter.
class CRestoreBook {
 public:
  struct Restoring {
    std::uint32_t timeout_ms = 20000;
    std::shared_ptr<CStopwatch> stopwatch;
  };
  // False when the object is already being restored.
  bool add_restoring(const std::string& key, Restoring entry);
  void remove_restoring(const std::string& key);
  // Whether host B owes an answer to any request.
  bool owes_answers();
  // What to do with one restoring entry in a sweep.
  enum class Sweep { keep, drop, timed_out };
  // Runs decide over every restoring entry under the lock; a timed-out entry
  // also ends its waiter without success, once the locks are let go (as every
  // wait the book ends: a handed-off wait's callback may use the book).
  // now: when the sweep runs, which a request that timed out keeps for its late answer.
  void sweep_restoring(const std::function<Sweep(const std::string& key, const Restoring& entry)>& decide,
                       CClock::steady_point now);

  // True when a waiter was there already; otherwise one is added.
  bool add_waiter(const std::string& key);
  std::shared_ptr<CRestoreWaiter> find_waiter(const std::string& key, bool remove);
  // Ends every wait with that abort value and forgets the waiters.
  void release_all(std::uint8_t abort);
  // Ends, without the file, each wait handed off before the limit; timed_out(key) is told of each.
  void end_handed_off_before(CClock::steady_point limit,
                             const std::function<void(const std::string&)>& timed_out,
                             CClock::steady_point now);

  // A host B that keeps its link but does not answer (stopped, hung) makes
  // every request time out, and answers them all when it goes on. Its late
  // answers are still the content asked for: a request that timed out keeps
  // its hash for kLateFor, so that the page comes back with host B's first
  // answer instead of at the next rescan, and host B is not refused for
  // doing what it was asked.
  static constexpr std::chrono::minutes kLateFor{60};
  static constexpr std::size_t kMostLate = 4096;
  void keep_late(const std::string& key, const std::string& hash, CClock::steady_point now);
  // The hash of a request to that key that timed out since now - kLateFor.
  bool late_wanted_hash(const std::string& key, std::string& hash, CClock::steady_point now);
  // The time-outs of one lapse of host B: the first is said, the rest
  // counted. True when this time-out opens the lapse.
  bool time_out_opens_lapse();
  // Host B answered: the time-outs of the lapse open until now, if one was.
  std::optional<std::uint64_t> end_lapse();
  // An illegal object that an earlier attempt took out is found gone again
  // at each retry while host B does not give its page back: said once until
  // host B answers (b_lapse: host B is away or owes answers now), the rest
  // counted.
  // True when the line is to be written.
  bool absent_line_due(bool b_lapse);
  // Whether a lapse of time-outs is open.
  bool lapse_open();
  // Host B answered: the absent lines left out until now.
  std::uint64_t end_absent_lines();

 private:
  struct Late {
    std::string hash;
    CClock::steady_point at;
  };
  vorn::Mutex late_mutex_;
  std::map<std::string, Late> late_ VORN_GUARDED_BY(late_mutex_);
  bool lapse_open_ VORN_GUARDED_BY(late_mutex_) = false;
  std::uint64_t lapse_timed_out_ VORN_GUARDED_BY(late_mutex_) = 0;
  bool absent_said_ VORN_GUARDED_BY(late_mutex_) = false;
  std::uint64_t absent_left_out_ VORN_GUARDED_BY(late_mutex_) = 0;

  vorn::Mutex restoring_mutex_;
  std::map<std::string, Restoring> restoring_ VORN_GUARDED_BY(restoring_mutex_);
  vorn::Mutex waiters_mutex_ VORN_TSA(acquired_after(restoring_mutex_));
  std::map<std::string, std::shared_ptr<CRestoreWaiter>> waiters_ VORN_GUARDED_BY(waiters_mutex_);
};

// Where illegal objects of an A policy are kept: the evidence directory and
// the database that records every move into it.
class CEvidenceStore {
 public:
  // The directory illegal objects go to (until the store opens, the base it is formed under).
  std::wstring dir();
  void set_dir(const std::wstring& dir);
  // The product's evidence directory the policy's own one is formed under:
  // settled once, from dir or else from fallback.
  std::wstring settle_base_dir(const std::function<std::wstring()>& fallback);
  std::string table();
  void open(const std::wstring& policy_dir, std::shared_ptr<CSqlDb> db, std::string insert_sql);
  std::shared_ptr<CSqlDb> db();
  std::string insert_sql();
  // Moves into the evidence directory run one at a time.
  std::unique_lock<std::mutex> hold_moves() { return std::unique_lock<std::mutex>(moves_mutex_); }
  // Rows the database refused, until it takes them.
  CEvidenceQueue& queue() { return queue_; }
  // Evidence copies made whose row is still to be written (after their
  // put-back): a start's look for files without a row leaves them alone.
  void row_due(const std::string& dst) {
    vorn::Lock lock(mutex_);
    rows_due_.insert(dst);
  }
  void row_written(const std::string& dst) {
    vorn::Lock lock(mutex_);
    rows_due_.erase(dst);
  }
  std::set<std::string> rows_due() {
    vorn::Lock lock(mutex_);
    return rows_due_;
  }
  // What an outcome of the queue begins or ends, each said once: rows kept
  // in memory only, and rows lost beyond the queue's bound (counted).
  struct SpellChange {
    bool memory_begins = false, memory_ends = false, lost_begins = false;
    std::uint64_t lost_ended = 0;
  };
  SpellChange note_spell(const CEvidenceQueue::Outcome& out);

  // A spell in which the evidence directory takes no object (its disk full,
  // read-only): from the first object it could not take until one goes
  // there again. Each kind of line is said once a spell, the rest counted.
  enum class Unusable { try_copy, try_move, quarantined, removed, not_removed };
  // True when lines of this kind are to be written; else they are counted.
  bool unusable_line_due(Unusable kind, std::uint64_t lines = 1);
  // One more object went elsewhere (quarantined or removed) in the spell.
  void note_unusable_object();
  struct UnusableSpell {
    std::uint64_t objects = 0;   // objects that went elsewhere
    std::uint64_t left_out = 0;  // lines not written
  };
  // An object went into the evidence directory again (or the policy stops):
  // the spell that was open.
  std::optional<UnusableSpell> end_unusable_spell();

 private:
  vorn::Mutex mutex_;
  std::wstring dir_ VORN_GUARDED_BY(mutex_);
  std::wstring base_dir_ VORN_GUARDED_BY(mutex_);
  std::string table_ VORN_GUARDED_BY(mutex_) = "evidence_log";
  std::string insert_sql_ VORN_GUARDED_BY(mutex_);
  std::shared_ptr<CSqlDb> db_ VORN_GUARDED_BY(mutex_);
  std::mutex moves_mutex_;
  CEvidenceQueue queue_;
  bool memory_only_ VORN_GUARDED_BY(mutex_) = false;
  std::uint64_t lost_ VORN_GUARDED_BY(mutex_) = 0;
  bool unusable_ VORN_GUARDED_BY(mutex_) = false;
  unsigned unusable_said_ VORN_GUARDED_BY(mutex_) = 0;  // a bit per kind
  UnusableSpell unusable_spell_ VORN_GUARDED_BY(mutex_);
  std::set<std::string> rows_due_ VORN_GUARDED_BY(mutex_);
};

// Host A's timed full pass is the safety net behind the change events:
// while they reach the policy from one unbroken source (the driver link, or
// the ring-3 monitor), a pass starts no sooner than its predecessor's own
// cost allows, so that passes take about 1 % of the time. A new source (a
// reconnect, in which events may have been lost), or none, lets the next
// pass run at its schedule.
class CRescanPacing {
 public:
  using steady_point = std::chrono::steady_clock::time_point;
  // Passes take at most one part in this many of the time.
  static constexpr int kCostShare = 100;
  // Whether a scheduled pass may start at now; source: what delivers the
  // change events now (null: nothing does).
  bool due(steady_point now, const std::shared_ptr<void>& source);
  // A pass that saw the whole tree ran from began to ended with source in place.
  void pass_done(steady_point began, steady_point ended, const std::shared_ptr<void>& source);
  // The earliest start of the next pass while the source stays (none yet: now).
  std::optional<steady_point> next_pass();

 private:
  vorn::Mutex mutex_;
  std::weak_ptr<void> source_ VORN_GUARDED_BY(mutex_);
  std::optional<steady_point> next_ VORN_GUARDED_BY(mutex_);
};

// The interval task's wake-ups, the scheduled tasks, the per-kind change
// counters and whether the policy started and stopped.
class CEngineTasks {
 public:
  // Brings the interval task's next pass forward.
  void wake_interval_task();
  // Stop: the interval task wakes to see the stop.
  void notify_interval_task();
  // Waits on clock for a wake after seen or until timeout or until stop holds;
  // the wake count now.
  std::uint64_t wait_interval(CClock& clock, std::chrono::milliseconds timeout, std::uint64_t seen,
                              const std::function<bool()>& stop);

  // Runs work over the scheduled tasks under their lock.
  void with_scheduled(const std::function<void(std::vector<std::shared_ptr<CRddPolicy>>&)>& work);

  // Kinds 1 to 15 are counted; the value now, or 0 for a kind without a counter.
  std::uint64_t change_counter(std::uint32_t kind);
  std::uint64_t count_change(std::uint32_t kind);

  void mark_started() { started_.store(true); }
  bool started() const { return started_.load(); }
  // Runs the stop once: false when the policy had stopped already.
  bool stop_once(const std::function<void()>& stop);

 private:
  vorn::Mutex interval_mutex_;
  vorn::CondVar interval_cond_;
  std::uint64_t interval_wakes_ VORN_GUARDED_BY(interval_mutex_) = 0;
  vorn::Mutex scheduled_mutex_;
  std::vector<std::shared_ptr<CRddPolicy>> scheduled_ VORN_GUARDED_BY(scheduled_mutex_);
  vorn::Mutex counters_mutex_;
  std::array<std::uint64_t, 15> counters_ VORN_GUARDED_BY(counters_mutex_){};
  std::atomic<bool> started_{false};
  vorn::Mutex stop_mutex_;
  bool stopped_ VORN_GUARDED_BY(stop_mutex_) = false;
};
