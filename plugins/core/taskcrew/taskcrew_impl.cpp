/*
 * Runs tasks on named pools of detached threads and keeps a manager's list of those pools. A
 * submitted task is queued under the pool's mutex, then taken by a worker in first-in order and
 * run with the mutex released. Submitters wait on one condition for room, workers on another for
 * tasks, both through the utility's clock. Stopping refuses new tasks, waits for the workers to
 * end and drops what is still queued; the pool takes tasks again after reenable. The manager holds
 * its pools weakly, so a pool lives through its users and its workers.
 */
#include "taskcrew_impl.h"

#include <stdexcept>
#include <thread>

#include "vorn/log_ids.h"

using vorn::log_id::TASKCREW;
using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;

namespace {
// The time-outs are signed where a wait starts: not positive expires at once.
std::chrono::milliseconds wait_of(std::uint64_t ms) { return vorn::bounded_wait(static_cast<std::int64_t>(ms)); }
}  // namespace

CTaskcrewImpl::CTaskcrewImpl(const CGlobalClsPtr& registry, const CPoolCfgPtr& cfg) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "[tpi] bad utility init!");
  // The config is shared, not copied: limits and time-outs are read at each use, so a change takes
  // effect from the next use on.
  cfg_ = vorn::required(cfg, "[tpi] bad thread pool config!");
}

// The last reference may be a worker's own, let go after worker_ended, so the count is already 0
// and stop has nobody to wait for. An exception must not leave a destructor.
CTaskcrewImpl::~CTaskcrewImpl() {
  // Every worker holds the pool, so none is left by now.
  try {
    stop();
  } catch (...) {
  }
}

// A null task is dropped without an error, even on a stopped pool. Otherwise the call returns once
// the task is queued, or throws when the pool is stopped, the queue is full with no wait allowed,
// or the wait runs out.
void CTaskcrewImpl::submit(const CTaskcrewTask& task) {
  if (!task) return;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) {
      log_line(translate("Current thread pool need exit!"), CRITICAL);
      throw std::runtime_error(translate("[tpi,e] Current thread pool need exit!"));
    }
    if (queue_.size() < cfg_->pool_cfg_max_queue()) {
      queue_.push_back(task);
      ++task_counter_;
      // Idle workers are not considered: with a limit of 2, the first two submits each start a
      // thread even if the first is free again. With a limit of 0 the task just stays queued.
      if (thread_count_.load() < cfg_->pool_cfg_max_threads()) start_worker();
      ++work_wakes_;
      // One task, one worker: waking every idle one for it cost a busy pool
      // more processor time than its tasks (they all woke to find it taken).
      work_.notify_one();
      return;
    }
    std::uint64_t queue_wait_ms = cfg_->pool_cfg_queue_timeout_ms();
    if (queue_wait_ms == 0) {
      log_line(translate("Queue full,task aborted!"), CRITICAL);
      throw std::runtime_error(translate("Queue full,task aborted!"));
    }
    log_line(translate("Queue full wait..."), DEBUG);
    // The waiter counts as a task for as long as it waits, however the wait ends.
    struct Waiting {
      CTaskcrewImpl& pool;
      explicit Waiting(CTaskcrewImpl& p) : pool(p) {
        ++pool.task_counter_;
        ++pool.waiting_submitters_;
      }
      ~Waiting() {
        --pool.task_counter_;
        --pool.waiting_submitters_;
      }
    } waiting(*this);
    // Taken under the lock, before the wait. After a wake-up the loop tests for room again, and a
    // submitter that finds the queue refilled by another waits a full time-out anew.
    std::uint64_t wakes = room_wakes_;
    bool woken = utility_->util_clock()->wait_for(room_, lock, wait_of(queue_wait_ms),
                                                  [&] { return stop_ || room_wakes_ != wakes; });
    // A stop outranks a time-out: the next round of the loop then throws the stop refusal.
    if (!stop_) {
      if (!woken) {
        log_line(translate("Queue full and wait timeout!"), CRITICAL);
        throw std::runtime_error("[tpi,exe] queue full and wait timeout!" + cfg_->pool_cfg_name());
      }
      log_line(translate("Queue NOT full,now continue"), DEBUG);
    }
  }
}

// Called with the pool mutex held.
void CTaskcrewImpl::start_worker() {
  try {
    // The worker's own reference keeps the pool alive, so the pool must be owned by a shared_ptr.
    // The new thread first needs the mutex held here, so it cannot lower the count before the next
    // line raises it.
    std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
    ++thread_count_;
  } catch (...) {
    // The task stays queued for the workers there are.
    log_line(vorn::failure_text(*utility_, "tpi,st"), CRITICAL);
  }
}

// Called with the pool mutex held. Taking ended_mutex_ after the decrement means stop either sees
// the new count or is already waiting for the notice, so the wake-up is not lost.
void CTaskcrewImpl::worker_ended() {
  --thread_count_;
  std::lock_guard<std::mutex> lock(ended_mutex_);
  ended_.notify_all();
}

void CTaskcrewImpl::worker_loop() {
  for (;;) {
    // Declared inside the loop so that an idle worker does not keep the last task and its captures
    // alive.
    CTaskcrewTask task;
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stop_) {
          worker_ended();
          return;
        }
        if (!queue_.empty()) break;
        std::uint64_t wakes = work_wakes_;
        bool woken = utility_->util_clock()->wait_for(work_, lock, wait_of(cfg_->pool_cfg_thread_timeout_ms()), [&] {
          return stop_ || !queue_.empty() || work_wakes_ != wakes;
        });
        // Looked at before the time-out, so a task that came just as the wait ran out is still
        // taken.
        if (stop_ || !queue_.empty()) continue;
        // Woken with nothing to do: wait the full time-out again.
        if (woken) continue;
        log_line(translate("Thread timeout(nothing to do) exit"), DEBUG);
        // The mutex is still held from the check of the queue, so a later submit sees the lowered
        // count and can start a new worker.
        worker_ended();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++room_wakes_;
      room_.notify_all();
    } catch (...) {
      // Unwinding has released the lock. The worker is still counted and simply begins again.
      continue;
    }

    // The task runs without the pool mutex, so it may submit to its own pool. Its exception is
    // turned into text here, as one leaving the thread would end the program.
    std::string failure;
    try {
      (*task)();
    } catch (...) {
      failure = vorn::failure_text(*utility_, "tpi,te");
    }
    // The task counts until it has run. Its failure is logged after this, so that state line no
    // longer includes it.
    --task_counter_;
    if (!failure.empty()) {
      try {
        log_line(failure, CRITICAL);
      } catch (...) {
      }
    }
  }
}

// Must not be called from one of the pool's own tasks: that worker stays counted until the task
// returns, and the wait would not end.
void CTaskcrewImpl::stop() {
  log_line(translate("Stopping..."), DEBUG);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // A waiting submitter may get the lock only after reenable has cleared stop_. The changed
    // number still tells it that it was woken.
    ++room_wakes_;
    ++work_wakes_;
    room_.notify_all();
    work_.notify_all();
  }
  // Looks every 100 ms, and at once when a worker ends.
  std::unique_lock<std::mutex> lock(ended_mutex_);
  for (unsigned polls = 1;; ++polls) {
    if (utility_->util_clock()->wait_for(ended_, lock, std::chrono::milliseconds(100),
                                          [&] { return thread_count_.load() == 0; }))
      break;
    // 100 waits of 100 ms: a notice about every 10 s.
    if (polls % 100 == 0)
      log_line(translate("[Wait All Thread Exit] ") + std::to_string(thread_count_.load()) +
                   " thread(s) still running...",
               NOTICE);
  }
  // Released before the pool mutex is taken, because an ending worker locks the two in the
  // opposite order.
  lock.unlock();
  std::lock_guard<std::mutex> pool_lock(mutex_);
  queue_.clear();
  thread_count_ = 0;
  // Submitters still on their way out of a wait take their own count back.
  task_counter_ = waiting_submitters_;
}

void CTaskcrewImpl::reenable() {
  log_line(translate("Re-enable..."), DEBUG);
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
}

const std::string& CTaskcrewImpl::get_name() { return cfg_->pool_cfg_name(); }

std::uint32_t CTaskcrewImpl::get_max_threads() { return cfg_->pool_cfg_max_threads(); }

std::uint32_t CTaskcrewImpl::get_thread_count() { return thread_count_.load(); }

std::uint64_t CTaskcrewImpl::get_task_count() { return task_counter_.load(); }

// A woken submitter gives back its waiting count and counts its queued task within one hold of the
// mutex, so the lock keeps that gap from looking idle.
bool CTaskcrewImpl::is_idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t tasks = task_counter_.load();
  log_line(translate("Test whether is nothing to do,atm_task_counter=") + std::to_string(tasks), DEBUG);
  return tasks == 0;
}

// Takes no lock, since log_line calls it from code that already holds the pool mutex.
std::string CTaskcrewImpl::dump() {
  return translate(" [Thread Pool Name]=") + get_name() + translate(" [thread(s)]=") +
         std::to_string(thread_count_.load()) + translate(" [task(s)]=") + std::to_string(task_counter_.load()) +
         translate(" [max queue size]=") + std::to_string(cfg_->pool_cfg_max_queue()) +
         translate(" [queue time out]=") + std::to_string(cfg_->pool_cfg_queue_timeout_ms()) + "(ms)" +
         translate(" [max threads]=") + std::to_string(cfg_->pool_cfg_max_threads()) +
         translate(" [thread time out]=") + std::to_string(cfg_->pool_cfg_thread_timeout_ms()) + "(ms)";
}

void CTaskcrewImpl::log_line(const std::string& text, std::uint32_t level) {
  std::string line = text;
  if (level == CRITICAL || level == DEBUG)
    line += dump();
  else
    line += translate(" [Thread Pool Name]=") + get_name();
  utility_->util_log_event(TASKCREW, line, level);
}

CTaskcrewMgmtImpl::CTaskcrewMgmtImpl(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
}

// The manager's mutex is not recursive, so visit must not call the manager's public methods.
template <class Visit>
void CTaskcrewMgmtImpl::walk(Visit visit) {
  for (auto it = pools_.begin(); it != pools_.end();) {
    auto pool = it->lock();
    if (!pool) {
      it = pools_.erase(it);
    } else if (visit(pool)) {
      pools_.erase(it);
      return;
    } else {
      ++it;
    }
  }
}

CTaskcrewPtr CTaskcrewMgmtImpl::create_pool(const CPoolCfgPtr& cfg) {
  vorn::required(cfg, "[tpi] bad thread pool config!");
  std::lock_guard<std::mutex> lock(mutex_);
  walk([&](const std::shared_ptr<CTaskcrewImpl>& pool) {
    if (pool->get_name() != cfg->pool_cfg_name()) return false;
    // Its holders keep a stopped pool; whoever still submits there is refused.
    utility_->util_log_event(TASKCREW,
                             translate("A pool of the same name is stopped and replaced by a new one.") +
                                 translate(" [Thread Pool Name]=") + cfg->pool_cfg_name(),
                             NOTICE);
    // Waits for the old pool's running tasks with the manager's mutex held, so other manager calls
    // wait as well.
    pool->stop();
    return true;
  });
  // Workers call shared_from_this, which needs this shared ownership.
  auto pool = std::make_shared<CTaskcrewImpl>(registry_, cfg);
  pools_.push_back(pool);
  return pool;
}

void CTaskcrewMgmtImpl::remove_pool(const CTaskcrewPtr& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  walk([&](const std::shared_ptr<CTaskcrewImpl>& live) {
    // Compared as interface pointers. A pool that is not listed matches nothing and is not
    // stopped.
    if (static_cast<CTaskcrew*>(live.get()) != pool.get()) return false;
    live->stop();
    return true;
  });
}

std::uint32_t CTaskcrewMgmtImpl::pool_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Visits without a match, just to unlink the dead entries before counting.
  walk([](const std::shared_ptr<CTaskcrewImpl>&) { return false; });
  return static_cast<std::uint32_t>(pools_.size());
}

std::shared_ptr<std::vector<std::string>> CTaskcrewMgmtImpl::dump() {
  auto lines = std::make_shared<std::vector<std::string>>();
  std::lock_guard<std::mutex> lock(mutex_);
  walk([&](const std::shared_ptr<CTaskcrewImpl>& pool) {
    lines->push_back(translate("[Thread-Pool] [name]=") + pool->get_name() + translate(" [max]=") +
                     std::to_string(pool->get_max_threads()) + translate(" [active]=") +
                     std::to_string(pool->get_thread_count()) + translate(" [task count]=") +
                     std::to_string(pool->get_task_count()));
    return false;
  });
  return lines;
}

void CTaskcrewMgmtImpl::log_dump() {
  // The manager's mutex is free again by the time the lines are logged.
  auto lines = dump();
  for (auto& line : *lines) utility_->util_log_event(TASKCREW, line, NOTICE);
}
