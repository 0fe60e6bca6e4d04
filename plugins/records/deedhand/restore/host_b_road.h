#pragma once
// Host B's side of the restore tasks: the links to each host B, opened once
// and kept, and the waits for its answers that tasks on the pool hand off.
// A task takes a slot before it asks (at most kMostAwaited at once), gives
// its thread back, and its answer is taken on one of a few answers threads,
// which hand it to the tasks' answer handler.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn/global_cls.h"
#include "vorn/net.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"
#include "vorn/utility.h"

struct CTask;
using CTaskPtr = std::shared_ptr<CTask>;

class CHostBRoad {
 public:
  // How long the first restore towards a host B waits for the link it opened.
  static constexpr int kFirstLinkChecks = 50;
  static constexpr std::chrono::milliseconds kFirstLinkCheckPause{100};
  // Restores asked of host B and not yet answered, at most, from tasks that
  // gave their thread back: a wiped site asks for its files this many at a
  // time rather than one per thread, and host B is never sent them all at once.
  static constexpr std::size_t kMostAwaited = 256;
  // Threads taking host B's answers, at most: what follows an answer waits on the
  // file system and the HDB's locks, and one thread alone let a wiped site's
  // answers queue by the thousand (its pages refused to the web server while
  // marked as being restored).
  static constexpr std::size_t kAnswerThreads = 8;
  // An answers thread ends when no wait has been out for this long: well
  // beyond the gaps of a restore and between the restores of a rescan.
  static constexpr std::chrono::milliseconds kAnswersIdleEnd{std::chrono::minutes(5)};
  // What follows one answer (ok, abort), on an answers thread.
  using AnswerHandler = std::function<void(const CTaskPtr&, bool ok, std::uint8_t abort)>;

  CHostBRoad(const CGlobalClsPtr& registry, std::shared_ptr<CUtility> utility, AnswerHandler on_answer);
  ~CHostBRoad();
  CHostBRoad(const CHostBRoad&) = delete;
  CHostBRoad& operator=(const CHostBRoad&) = delete;

  // The link to host B at that address, opened and started once; on_up is
  // told each time that link comes up (host B is back). A link opened just
  // now is waited for (bounded) while it connects.
  CNetLinkPtr link(const std::string& addr, std::uint16_t port, std::function<void()> on_up)
      VORN_EXCLUDES(links_mutex_);

  // Waits may be handed off again (after a stop).
  void open_waits() VORN_EXCLUDES(answers_mutex_);
  // A handed-off wait: a slot of kMostAwaited taken before the request is
  // sent (false when stopping), given back by the answer or a failed send.
  bool await_slot() VORN_EXCLUDES(answers_mutex_);
  void free_slot() VORN_EXCLUDES(answers_mutex_);
  void take_answer(const CTaskPtr& task, bool ok, std::uint8_t abort) VORN_EXCLUDES(answers_mutex_);
  // Answers threads running now: one for each wait handed off, up to
  // kAnswerThreads, kept until no wait has been out for the idle end.
  std::size_t answer_threads() VORN_EXCLUDES(answers_mutex_);
  // Of them, those asleep waiting for an answer.
  std::size_t answer_threads_asleep() VORN_EXCLUDES(answers_mutex_);
  void set_answers_idle_end(std::chrono::milliseconds idle) VORN_EXCLUDES(answers_mutex_);

  // The stop, in its steps: tasks waiting for a slot are let go (so that the
  // pool's workers can end), the answers threads end, the links stop.
  void refuse_waits() VORN_EXCLUDES(answers_mutex_);
  void end_answers() VORN_EXCLUDES(answers_mutex_);
  void close_links() VORN_EXCLUDES(links_mutex_);

 private:
  struct Answer {
    CTaskPtr task;
    bool ok = false;
    std::uint8_t abort = 0;
  };
  // An answers thread: each answer goes to the handler.
  void run_answers() VORN_EXCLUDES(answers_mutex_);
  // Whom a slot given back or an answer wakes: a task waiting for a slot;
  // answers threads, none (0), one (1) or all (2). An answer wakes a thread
  // only when more answers wait than threads are awake to take them: an
  // awake thread takes every answer queued before it sleeps, so a burst of
  // answers costs a few wake-ups, not one each.
  struct Wakes {
    bool slot = false;
    int answers = 0;
  };
  Wakes slot_given_back() VORN_REQUIRES(answers_mutex_);
  void wake(const Wakes& wakes);
  // Joins the answers threads that ended.
  void join_ended_answers() VORN_REQUIRES(answers_mutex_);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  AnswerHandler on_answer_;
  // Guards the table of links to host B; a link's own calls go without it.
  vorn::Mutex links_mutex_;
  struct OpenLink {
    CNetLinkPtr link;
    CClock::steady_point connecting_until;  // the end of its first connection's wait
    // Told each time the link comes up: host B is back.
    std::shared_ptr<std::function<void()>> on_up;
  };
  std::map<std::string, OpenLink> links_ VORN_GUARDED_BY(links_mutex_);
  // Guards the handed-off waits: the slots taken, the answers queued, the
  // answers threads and whether the tasks are stopping.
  vorn::Mutex answers_mutex_;
  // The answers threads wait on answers_cv_, tasks waiting for a slot on
  // slots_cv_: a slot given back wakes one of each, not every waiting task.
  vorn::CondVar answers_cv_;
  vorn::CondVar slots_cv_;
  std::deque<Answer> answers_ VORN_GUARDED_BY(answers_mutex_);
  std::size_t awaited_ VORN_GUARDED_BY(answers_mutex_) = 0;
  // Tasks waiting for a slot.
  std::size_t slot_waiters_ VORN_GUARDED_BY(answers_mutex_) = 0;
  bool stopping_ VORN_GUARDED_BY(answers_mutex_) = false;
  // The answers threads run while waits are handed off or answers wait, and
  // for idle_end_ after the last wait was taken or given back (busy_at_).
  std::chrono::milliseconds idle_end_ VORN_GUARDED_BY(answers_mutex_) = kAnswersIdleEnd;
  std::chrono::steady_clock::time_point busy_at_ VORN_GUARDED_BY(answers_mutex_){};
  std::size_t answers_running_ VORN_GUARDED_BY(answers_mutex_) = 0;
  // Answers threads asleep on answers_cv_ (the others are taking answers).
  std::size_t answers_asleep_ VORN_GUARDED_BY(answers_mutex_) = 0;
  std::vector<std::thread> answers_threads_ VORN_GUARDED_BY(answers_mutex_);
  std::vector<std::thread::id> answers_ended_ VORN_GUARDED_BY(answers_mutex_);
};
