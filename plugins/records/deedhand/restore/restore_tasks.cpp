// Restore tasks: posting, the retry loop with its fixed pause, and task lines.
#include "restore_tasks.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "vorn/kernbridge.h"
#include "vorn/line_limiter.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"

// Carries each object to be put right from request to result. post_task queues a task on the pool,
// where run_task repeats attempts until one succeeds, the task is cancelled, its retries run out
// or its policy goes. An attempt may hand its wait to the answers threads: on_b_answer then ends
// the task or queues retry_task, which pauses and enters the same attempt loop. While a host B
// fails, lapses_ folds repeated lines together and keeps exhausted tasks, until end_lapses reports
// them and asks for their pages again. A pool must be set, by start or use_pool, before a task is
// posted to it.
CRestoreTasks::CRestoreTasks(const CGlobalClsPtr& registry, Counter count)
    : CLanguage(registry),
      count_(std::move(count)),
      read_keeper_([registry](const std::vector<std::wstring>& paths) {
        // Looked up anew for each batch, so a driver link that appears later is used; with no
        // bridge or link the batch is dropped without an error.
        auto bridge = registry->get_kernbridge();
        if (auto link = bridge ? bridge->get_driver_link() : nullptr) link->keep_restored_reads(paths);
      }),
      road_(registry, registry->get_utility(),
            [this](const CTaskPtr& task, bool ok, std::uint8_t abort) { on_b_answer(task, ok, abort); }) {
  utility_ = registry->get_utility();
  // Checked once here, so the methods below use utility_ without a null test.
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
}

void CRestoreTasks::start() {
  auto tunables = registry_->get_tunables();
  if (!tunables) throw std::runtime_error("bad tunables init!");
  auto crew = registry_->get_taskcrew();
  if (!crew) throw std::runtime_error("bad taskcrew init!");
  CPoolCfgPtr settings = tunables->get_restore_taskcrew();
  if (!settings) settings = cfg_->cfg_get_default_pool_cfg();
  CPoolCfgPtr mine;
  // The name and thread count are changed on a clone, which leaves the shared settings object as
  // it was configured.
  settings->pool_cfg_clone(mine);
  mine->pool_cfg_set_name(kPoolName);
  // A task gives its thread back while host B sends the file (up to
  // CHostBRoad::kMostAwaited files asked at once); the threads do the rest of the work.
  if (mine->pool_cfg_max_threads() == 0) mine->pool_cfg_set_max_threads(1);
  pool_ = crew->create_pool(mine);
  // A former stop left the road refusing waits; this lets tasks of the new pool take slots again.
  road_.open_waits();
  utility_->util_log_event(vorn::log_id::TASK_A,
                           "[Restore pool] threads=" + std::to_string(mine->pool_cfg_max_threads()) +
                               " queue=" + std::to_string(mine->pool_cfg_max_queue()),
                           vorn::log_level::NOTICE);
}

// The answers threads call on_b_answer on this object, so they end here, before the first member
// is destroyed.
CRestoreTasks::~CRestoreTasks() {
  road_.end_answers();
}

void CRestoreTasks::stop() {
  // Threads waiting for a slot go first, so that the pool's workers can end.
  road_.refuse_waits();
  // The workers end before the answers threads that take the waits they hand off. The links close
  // last, when neither group is left to use them.
  if (pool_) pool_->stop();
  road_.end_answers();
  read_keeper_.stop();
  road_.close_links();
}

CTaskPtr CRestoreTasks::make_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                                  std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                                  const CFileObjInfoPtr& file_record) {
  auto task = std::make_shared<CTask>();
  task->reason = reason;
  task->progress = progress;
  task->record = record;
  task->file_record = file_record;
  // Held weakly, so a task that is queued or waiting for host B does not keep a dropped policy
  // alive; each later step locks it and checks.
  task->policy = policy;
  if (policy) task->engine = policy->restore_side();
  task->seq = count(policy, policy && policy->is_b_policy() ? CounterKind::task_b : CounterKind::task_a);
  // The first stamp is 1, so an asked value of 0 can mean that host B was not asked.
  task->made = ++stamps_;
  return task;
}

bool CRestoreTasks::placed_since(const std::wstring& path, const std::string& hash, std::uint64_t made) {
  if (hash.empty()) return false;
  vorn::Lock lock(placed_mutex_);
  auto it = placed_.find(path);
  // A file asked for at stamp 9 answers a task made at 7, whose loss came before that request, if
  // the content matches. For a task made at 12 the loss is newer, so the page must be restored
  // again.
  return it != placed_.end() && it->second.asked > made && it->second.hash == hash;
}

void CRestoreTasks::note_placed(const CTaskPtr& task) {
  // A task that did not ask host B has no request stamp to compare, so nothing is noted for it.
  if (!task->asked) return;
  const std::string& hash = task->record->get_correct_hash();
  if (hash.empty()) return;
  vorn::Lock lock(placed_mutex_);
  // The table is emptied at 65536 entries. Forgetting an entry only makes placed_since answer
  // false; a page is not taken for restored because of it.
  if (placed_.size() >= kMostPlaced) placed_.clear();
  placed_[task->record->get_obj_path_w()] = Placed{task->asked, hash};
}

void CRestoreTasks::post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                              std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                              const CFileObjInfoPtr& file_record) {
  auto task = make_task(policy, record, reason, progress, file_record);
  task->hand_off_wait = true;
  // A task of a B policy is counted and logged but does not go to the pool; act_on_task refuses
  // one that gets there another way.
  if (policy && policy->is_b_policy()) {
    write_task_line(task, "", vorn::log_level::INFO);
    return;
  }
  if (!pool_) throw std::runtime_error("[deedhand,pt] restore pool NOT started!");
  // The queued job owns the task but not this object, so jobs left in the queue do not prolong its
  // life and do nothing once it is gone.
  std::weak_ptr<CRestoreTasks> self = weak_from_this();
  pool_->submit(std::make_shared<std::function<void()>>([self, task] {
    if (auto me = self.lock()) me->run_task(task);
  }));
}

void CRestoreTasks::run_task(const CTaskPtr& task) {
  // Stays true when an attempt throws, so a failed task still counts as finished. False means the
  // wait was handed off, and this thread must not end the task as well.
  bool ended = true;
  try {
    ended = run_task_with_retry(task);
  } catch (...) {
    log_task_failure(task, "cdaodai,tpaot");
  }
  if (ended) end_task(task);
}

void CRestoreTasks::log_task_failure(const CTaskPtr& task, const char* where) {
  auto policy = task->policy.lock();
  const bool b = policy && policy->is_b_policy();
  if (auto log = registry_->get_log())
    log->log_critical(b ? vorn::log_id::POLICY_B : vorn::log_id::TASK_A,
                      vorn::failure_text(*utility_, where));
}

void CRestoreTasks::end_task(const CTaskPtr& task) {
  auto& p = task->progress;
  if (p && p->expected && p->finished) {
    // fetch_add gives the old value, so adding 1 gives this task's own place. With 3 expected, the
    // task that reads 2 writes the line, and it alone even when several end together.
    if (p->finished->fetch_add(1) + 1 == p->expected->load()) {
      std::string line = "[Update or add file obj] All done.";
      if (auto live = task->policy.lock()) line += " [policy name]=" + live->get_plc_name();
      if (auto log = registry_->get_log()) log->log_warning(vorn::log_id::TASK_A, line);
    }
  }
}

bool CRestoreTasks::run_task_with_retry(const CTaskPtr& task) {
  write_task_line(task, "Start", vorn::log_level::INFO);
  return run_attempts(task);
}

bool CRestoreTasks::run_attempts(const CTaskPtr& task) {
  for (;;) {
    // Locked afresh each round, because pause_before_retry lets go of the policy before it sleeps.
    auto policy = task->policy.lock();
    // A stopped policy is as good as gone: its restores would race its shutdown.
    if (!policy || *policy->is_policy_need_exit()) {
      write_task_line(task, "[Task Canceled(Policy invalid now-1)]", vorn::log_level::INFO);
      return true;
    }
    CAttempt attempt;
    // Stays empty when an attempt returns false without throwing; such a failure still counts as a
    // retry but gets no critical line here.
    std::string failure;
    try {
      attempt = act_on_task(task);
    } catch (...) {
      failure = vorn::failure_text(*utility_, "deedhand,aot-1");
    }
    // Tested first: a handed-off attempt also has ok false, and going on would retry a task that
    // an answers thread may already be working on.
    if (attempt.handed_off) return false;
    if (attempt.ok) return true;
    if (!failure.empty()) write_task_line(task, failure, vorn::log_level::CRITICAL);
    if (!pause_before_retry(task, policy)) return true;
  }
}

bool CRestoreTasks::pause_before_retry(const CTaskPtr& task, std::shared_ptr<CMonitorPLC>& policy) {
  // A cancelled task ends at once, without a counted failure or a line about retries.
  if (task->cancel) return false;
  const std::uint32_t failed = ++task->failed;
  const std::uint32_t maximum = policy->get_max_failed_retry();
  // The maximum counts attempts, the first included. With 3, failures 1 and 2 pause with 2 and 1
  // retries left, and the third ends the task; with 0 or 1 the first failure ends it.
  if (failed >= maximum) {
    // While host B does not answer, every page's task would end so: said
    // once, and the page asked again when host B is back.
    if (!policy->is_b_policy() && in_lapse(task)) {
      if (lapse_line_due(task, LapseKind::ran_out))
        write_task_line(task, translate("Retry has reached the maximum but still fails! Abort!"),
                        vorn::log_level::CRITICAL);
      // Taken only now, since in_lapse and lapse_line_due lock the same mutex themselves. Tasks
      // past the bound of 16384 are not kept, so they are not asked again when the lapse ends.
      vorn::Lock lock(lapses_mutex_);
      auto& kept = lapses_[{remote_of(task), LapseKind::ran_out}].ran_out;
      if (kept.size() < kMostRanOut) kept.push_back(task);
      // This task ends and is counted now; its page comes back later through a new task made by
      // post_again.
      return false;
    }
    write_task_line(task, translate("Retry has reached the maximum but still fails! Abort!"),
                    vorn::log_level::CRITICAL);
    return false;
  }
  const std::uint32_t interval = policy->get_failed_retry_interval();
  write_task_line(task,
                  "[failed counter]=" + std::to_string(failed) +
                      "[we can still retry]=" + std::to_string(maximum - failed) + ",we will retry after " +
                      std::to_string(interval) + "(ms)",
                  vorn::log_level::INFO);
  // The policy is not held across the pause, so that a dropped one ends the task.
  policy.reset();
  // The pause holds a pool thread for its whole length; an interval of 0 retries at once.
  if (interval) utility_->util_clock()->sleep_for(std::chrono::milliseconds(interval));
  write_task_line(task, "Restart", vorn::log_level::INFO);
  return true;
}

// ---- host B's answers

void CRestoreTasks::on_b_answer(const CTaskPtr& task, bool ok, std::uint8_t abort) {
  // Runs on an answers thread, after the attempt that asked has returned, so the policy and engine
  // may have gone meanwhile and are locked again.
  bool ended = true;
  try {
    auto policy = task->policy.lock();
    const std::wstring& path = task->record->get_obj_path_w();
    // Done for good and bad answers alike, before any step that could throw, so the engine does
    // not go on expecting the path.
    if (auto engine = task->engine.lock()) engine->end_expecting(path);
    write_b_answer(task, ok, abort);
    if (ok && policy) {
      try {
        give_back_owner(task);
        note_placed(task);
        restore_obj_attributes(policy, task->file_record, path, false);
        // Comes after the owner and attributes are set, because changes made during the restore
        // are judged when its marks end.
        end_restore_marks(policy, task);
      } catch (...) {
        // A file that arrived but could not be finished is treated as not sent: it goes through
        // the same clean-up and retry as a refusal.
        ok = false;
        write_task_line(task, vorn::failure_text(*utility_, "deedhand,aot-1"), vorn::log_level::CRITICAL);
      }
    }
    if (!ok) take_out_kept(task);
    if (!ok && takes_page_out(task->reason)) say_page_missing(task, "host B did not send it");
    // write_b_answer has already set cancel for an abort, so an aborted task ends here instead of
    // being queued again.
    if (!ok && policy && !task->cancel) {
      // The next attempt pauses first: on the pool, never on this thread.
      std::weak_ptr<CRestoreTasks> self = weak_from_this();
      pool_->submit(std::make_shared<std::function<void()>>([self, task] {
        if (auto me = self.lock()) me->retry_task(task);
      }));
      // Set only once submit has returned. If the pool refuses by throwing, ended is still true
      // and the task is finished below.
      ended = false;
    } else if (!ok && !policy) {
      write_task_line(task, "[Task Canceled(Policy invalid now-1)]", vorn::log_level::INFO);
    }
  } catch (...) {
    log_task_failure(task, "cdaodai,tpaot");
  }
  if (ended) end_task(task);
}

// Takes up a task whose attempt failed in host B's answer. That failure is not yet counted, so the
// pause and its count come before the next attempt.
void CRestoreTasks::retry_task(const CTaskPtr& task) {
  bool ended = true;
  try {
    auto policy = task->policy.lock();
    if (!policy || *policy->is_policy_need_exit())
      write_task_line(task, "[Task Canceled(Policy invalid now-1)]", vorn::log_level::INFO);
    else if (pause_before_retry(task, policy))
      ended = run_attempts(task);
  } catch (...) {
    log_task_failure(task, "cdaodai,tpaot");
  }
  if (ended) end_task(task);
}

CAttempt CRestoreTasks::act_on_task(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  if (!policy) throw std::runtime_error("Canceled.Policy invalid now-2");
  if (policy->is_b_policy()) {
    // Set before the throw, so that pause_before_retry ends the task instead of repeating an
    // attempt that cannot succeed.
    task->cancel = 1;
    throw std::runtime_error("[aoa,aotk]Bad logic,can NOT trigger here!");
  }
  return run_restore_task(task);
}

std::shared_ptr<CRestoreEngineSide> CRestoreTasks::engine_of(const CTaskPtr& task) {
  auto engine = task->engine.lock();
  if (!engine) throw std::runtime_error("Canceled.Policy invalid now-6");
  return engine;
}

// The address and port together name a host B in lapses_, so policies that share one also share
// its lapses.
std::string CRestoreTasks::remote_of(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  return policy ? policy->get_b_addr() + ":" + std::to_string(policy->get_b_port()) : std::string();
}

bool CRestoreTasks::lapse_line_due(const CTaskPtr& task, LapseKind kind) {
  vorn::Lock lock(lapses_mutex_);
  // Indexing creates the entry, which is what opens the lapse.
  Lapse& lapse = lapses_[{remote_of(task), kind}];
  const bool first = lapse.pages.empty() && lapse.left_out == 0;
  // Counts lines held back, while pages counts distinct paths. Lines about pages a, a and b write
  // the first, leave out 2 and record 2 pages.
  if (!first) ++lapse.left_out;
  if (task->record && lapse.pages.size() < CHostBRoad::kMostAwaited * 64)
    lapse.pages.insert(task->record->get_obj_path_w());
  return first;
}

bool CRestoreTasks::in_lapse(const CTaskPtr& task) {
  const std::string remote = remote_of(task);
  vorn::Lock lock(lapses_mutex_);
  // Only these two kinds show that host B is not serving; the others are kept alongside and do not
  // make a lapse by themselves.
  return lapses_.count({remote, LapseKind::offline}) || lapses_.count({remote, LapseKind::failed});
}

bool CRestoreTasks::gave_way_line_due(const CTaskPtr& task) {
  if (in_lapse(task)) return lapse_line_due(task, LapseKind::gave_way);
  // Out of a lapse: one left open is told before this line.
  end_lapses(task, {LapseKind::gave_way});
  return true;
}

void CRestoreTasks::end_lapses(const CTaskPtr& task, std::initializer_list<LapseKind> kinds) {
  end_lapses(remote_of(task), kinds);
}

void CRestoreTasks::end_lapses(const std::string& remote, std::initializer_list<LapseKind> kinds) {
  for (const LapseKind kind : kinds) {
    // Moved out under the lock and used after it is released, so that logging and posting do not
    // hold up tasks that look at the lapses. Once erased, the next failure of that kind writes its
    // first line again.
    Lapse ended;
    {
      vorn::Lock lock(lapses_mutex_);
      auto it = lapses_.find({remote, kind});
      // A kind with no open lapse is passed over silently, so a caller may name kinds that have
      // not occurred.
      if (it == lapses_.end()) continue;
      ended = std::move(it->second);
      lapses_.erase(it);
    }
    const std::string pages = std::to_string(ended.pages.size());
    const std::string text =
        kind == LapseKind::offline ? translate("[Restore]Host B is online again. Remote=") + remote + ", " +
                                         pages + translate(" page(s) found it offline meanwhile")
        : kind == LapseKind::failed ? translate("[Restore]Host B sends files again. Remote=") + remote +
                                          ", " + pages + translate(" page(s) were not restored meanwhile")
        : kind == LapseKind::missing
            ? translate("[Restore]Host B gives pages back again. Remote=") + remote + ", " + pages +
                  translate(
                      " page(s) were missing from the site meanwhile (each comes back at its next retry or "
                      "rescan)")
        : kind == LapseKind::gave_way
            ? translate("[Restore]Host B answers again. Remote=") + remote + ", " + pages +
                  translate(" page(s) met another task restoring them meanwhile")
            : translate("[Restore]Host B answers again. Remote=") + remote + ", " + pages +
                  translate(" page(s) ran out of retries meanwhile, asked again now");
    utility_->util_log_event(vorn::log_id::TASK_A, text + vorn::CLineLimiter::left_out_text(ended.left_out),
                             vorn::log_level::NOTICE);
    if (kind == LapseKind::ran_out) ask_again(std::move(ended.ran_out));
  }
}

void CRestoreTasks::ask_again(std::vector<CTaskPtr> tasks) {
  // Besides saving a useless job, this makes front() valid in the handler below.
  if (tasks.empty()) return;
  // Posted from the pool: this may run on the link's own thread, which a
  // full queue must not hold while host B's answers wait for it.
  auto all = std::make_shared<std::vector<CTaskPtr>>(std::move(tasks));
  std::weak_ptr<CRestoreTasks> self = weak_from_this();
  try {
    if (!pool_) throw std::runtime_error("[deedhand,aa] restore pool NOT started!");
    pool_->submit(std::make_shared<std::function<void()>>([self, all] {
      if (auto me = self.lock()) me->post_again(*all);
    }));
  } catch (...) {
    log_task_failure(all->front(), "cdaodai,aa");
  }
}

void CRestoreTasks::post_again(const std::vector<CTaskPtr>& tasks) {
  // As a lost page: one that came back meanwhile (a late answer of host B)
  // is found in place and left alone.
  for (const auto& old : tasks) {
    auto policy = old->policy.lock();
    if (!policy || *policy->is_policy_need_exit()) continue;
    try {
      // A new task starts with no failures and a new stamp. It gets no progress, because the old
      // task was already counted when it ended.
      post_task(policy, old->record, FONCR_FILE_LOST, nullptr, old->file_record);
    } catch (...) {
      // The pool refuses (stopping, full): the rest waits for the next rescan, said once.
      log_task_failure(old, "cdaodai,aa");
      return;
    }
  }
}

void CRestoreTasks::write_task_line(const CTaskPtr& task, const std::string& text, std::uint32_t level) {
  // A wiped site makes thousands of step lines: none is built when its level is not written.
  if (auto log = registry_->get_log(); log && !log->log_wants(level)) return;
  auto policy = task->policy.lock();
  const bool b = policy && policy->is_b_policy();
  std::string line = level == vorn::log_level::CRITICAL ? "[Failed]" : "";
  if (b) {
    line += "[Sync][" + std::to_string(task->seq) + "]";
  } else {
    // The range picks the label, and each branch leaves a bracket open for the number. Reason
    // 0x1003 with number 7 gives [Restore][7][reason]; a code outside both ranges is printed in
    // decimal.
    const std::uint32_t r = task->reason;
    if (r >= 0x1000 && r <= 0x1011)
      line += "[Restore][";
    else if (r >= 0x2000 && r <= 0x200B)
      line += "[Update][";
    else
      line += "[Unknown: ]" + std::to_string(r) + "[";
    // Stays empty without tunables; the line is still written, with an empty pair of brackets.
    std::string reason_text;
    if (auto tunables = registry_->get_tunables())
      reason_text = tunables->get_obj_not_correct_reason_text(r, task->record);
    line += std::to_string(task->seq) + "][" + reason_text + "]";
  }
  line += text;
  if (task->record) line += task->record->to_text();
  utility_->util_log_event(b ? vorn::log_id::POLICY_B : vorn::log_id::TASK_A, line, level);
}
