/*
 * Runs each added policy's callback on a detached thread of its own, at a time of the local day or
 * after an interval. The wheel lists the workers under its mutex; a worker loops through reading
 * the setting, waiting on the utility's clock, firing the policy and logging. Removing and waking
 * go through the worker's flags and condition variables, and the callback sees the stop flag by
 * reference. Policy, wheel and both kinds of wait have separate mutexes, none of them held while a
 * callback runs.
 */
#include "timewheel_impl.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "vorn/log_ids.h"

using vorn::log_id::TIMEWHEEL;
using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::INFO;
using vorn::log_level::NOTICE;

namespace {
// Marks a trigger as unset; a time point that is set takes precedence over an interval.
constexpr std::int32_t kNone = -1;
constexpr std::int64_t kDay = 86400;
}  // namespace

// Checks come before the assignments, so a refused call leaves the earlier pair in place. A worker
// takes the setting once, when it is built, but fetches the callback at each run, so a later init
// changes only the callback of a running worker.
void CRddPolicyImpl::init(const CRddCfgPtr& cfg, const CRddCallbackPtr& callback) {
  if (!cfg) throw std::runtime_error("[rpi,init]bad rdd cfg!");
  if (!callback) throw std::runtime_error("[rpi,init]bad call back!");
  std::lock_guard<std::mutex> lock(mutex_);
  cfg_ = cfg;
  callback_ = callback;
}

CRddCfgPtr CRddPolicyImpl::get_cfg() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cfg_;
}

void CRddPolicyImpl::fire(bool& stop) {
  CRddCallbackPtr callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the call happens outside the lock: a long run does not block init or get_cfg,
    // and the copy keeps the callback alive if it is replaced meanwhile.
    callback = callback_;
  }
  if (callback) (*callback)(stop);
}

// Runs on the thread that calls add_policy, so a missing service or setting is reported there as
// an exception, before any thread exists.
CRddPolicyWorker::CRddPolicyWorker(const CGlobalClsPtr& registry, const CRddPolicyPtr& policy)
    : registry_(registry), policy_(policy) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
  // A policy that was never initialised has nothing to schedule.
  cfg_ = policy ? policy->get_cfg() : nullptr;
  if (!cfg_) throw std::runtime_error("[rpi,init]bad rdd cfg!");
}

std::string CRddPolicyWorker::tr(const std::string& text) { return locale_->locale_get_text(text); }

void CRddPolicyWorker::log_line(const std::string& text, std::uint32_t level) {
  utility_->util_log_event(TIMEWHEEL, log_prefix_ + text, level);
}

// The flag is a plain bool because callbacks take a bool&; atomic_ref lets another thread set it
// while this one reads.
bool CRddPolicyWorker::stopping() { return std::atomic_ref<bool>(stop_).load(); }

// An exception leaving a thread's function would end the process, so everything is caught,
// including a failure of the logging itself.
void CRddPolicyWorker::run() {
  try {
    cycles();
  } catch (...) {
    try {
      log_line(vorn::failure_text(*utility_, "rddpw,r"), CRITICAL);
    } catch (...) {
    }
  }
}

void CRddPolicyWorker::cycles() {
  log_prefix_ = cfg_->rdd_cfg_log_prefix();
  std::int32_t time_point = cfg_->rdd_cfg_time_point_s();
  std::int32_t interval = cfg_->rdd_cfg_interval_s();
  if (time_point == kNone && interval == kNone) {
    log_line(tr(" Time point or time range are both invalid."), CRITICAL);
    return;
  }
  log_prefix_ += tr("[Sub-Policy Name]=") + cfg_->rdd_cfg_sub_policy_name() +
                 (time_point != kNone ? tr(" [Time Point]") : tr(" [Interval]")) + " [info]=";
  log_line(tr("Create."), NOTICE);

  while (!stopping()) {
    // Read anew each cycle, so a changed setting counts from the next wait on; the wait under way
    // keeps its old trigger.
    time_point = cfg_->rdd_cfg_time_point_s();
    interval = cfg_->rdd_cfg_interval_s();
    if (time_point != kNone) {
      wait_time_point(time_point);
    } else if (interval != kNone) {
      wait_interval(interval);
    } else {
      // Both were unset after the start: as at the start, the worker ends.
      log_line(tr(" Time point or time range are both invalid."), CRITICAL);
      break;
    }
    // A stop also ends the wait; without this check the callback would run once more after
    // removal.
    if (stopping()) break;

    log_line(tr("Awake and begin. [Epoch Now]=") + std::to_string(utility_->util_now()), INFO);
    auto stopwatch = utility_->util_make_stopwatch();
    // A throwing callback costs only this run: the failure is logged and the loop goes on to the
    // next trigger.
    try {
      policy_->fire(stop_);
    } catch (...) {
      log_line(vorn::failure_text(*utility_, "rddpw,bg"), CRITICAL);
    }
    log_line(tr("Finished.Use time=") + stopwatch->stopwatch_elapsed_text(), INFO);
  }
  log_line(tr("Exit."), NOTICE);
}

void CRddPolicyWorker::wait_interval(std::int32_t interval_s) {
  auto seconds = static_cast<std::uint32_t>(interval_s);
  // Taken after the previous callback has finished, so the interval is the pause between runs, not
  // the distance between their starts.
  std::uint64_t now = utility_->util_now();
  std::uint64_t next = now + seconds;
  log_line(tr("[Time Range:Future Trigger Time]=") + utility_->util_time_text(next) + tr("[New Schedule Epoch]=") +
               std::to_string(next) + tr(" [Epoch Now]=") + std::to_string(now),
           INFO);
  std::unique_lock<std::mutex> lock(interval_mutex_);
  // Drops a wake that arrived while the callback was running; only one sent during this wait cuts
  // it short.
  interval_woken_ = false;
  if (stopping()) return;
  // Widened to 64 bits before the multiplication, which would overflow 32 bits from 4,294,968 s
  // on.
  utility_->util_clock()->wait_for(interval_cv_, lock, vorn::bounded_wait(std::int64_t{seconds} * 1000),
                                   [&] { return stopping() || interval_woken_; });
}

// Turns a local time of day into the next matching epoch. For 10:00 at UTC+1, 36000 - 3600 = 32400
// s into the UTC day; with a daylight saving offset of 3600 it is 28800.
CClock::time_point CRddPolicyWorker::next_time_point(std::int32_t time_point_s) {
  std::int64_t into_day = static_cast<std::int64_t>(static_cast<std::uint32_t>(time_point_s) % kDay) -
                          utility_->util_zone_offset_s();
  if (utility_->util_is_dst()) {
    std::int32_t dst = utility_->util_dst_offset_s();
    log_line(tr("[Daylight Saving Time Adjust Offset(s)]=") + std::to_string(dst), DEBUG);
    into_day -= dst;
  }
  auto now = static_cast<std::int64_t>(utility_->util_now());
  // The offset may be negative, hence signed sums and a loop. Local 00:00 at UTC+1 gives -3600; at
  // 23:30 UTC (84600) the candidates are -3600, 82800 and 169200, and only the last is far enough
  // ahead.
  std::int64_t candidate = static_cast<std::int64_t>(utility_->util_day_start(static_cast<std::uint64_t>(now))) +
                           static_cast<std::int32_t>(into_day);
  // A trigger less than a minute ahead belongs to the next day.
  while (candidate < now + 60) candidate += kDay;
  log_line(tr("[Time Point:Future Trigger Time]=") + utility_->util_time_text(static_cast<std::uint64_t>(candidate)) +
               tr(" [New Schedule Epoch]=") + std::to_string(candidate) + tr(" [Epoch Now]=") + std::to_string(now),
           NOTICE);
  return CClock::time_point(std::chrono::seconds(candidate));
}

void CRddPolicyWorker::wait_time_point(std::int32_t time_point_s) {
  auto when = next_time_point(time_point_s);
  std::unique_lock<std::mutex> lock(time_point_mutex_);
  time_point_woken_ = false;
  if (stopping()) return;
  utility_->util_clock()->wait_until(time_point_cv_, lock, when, [&] { return stopping() || time_point_woken_; });
}

void CRddPolicyWorker::wake_time_point() {
  std::lock_guard<std::mutex> lock(time_point_mutex_);
  // Set under the mutex the waiter holds while testing its condition, so the notification cannot
  // fall between that test and its going to sleep.
  time_point_woken_ = true;
  time_point_cv_.notify_all();
}

void CRddPolicyWorker::wake_interval() {
  std::lock_guard<std::mutex> lock(interval_mutex_);
  interval_woken_ = true;
  interval_cv_.notify_all();
}

// Both waits are woken: the setting may have changed kind since the wait began.
void CRddPolicyWorker::stop() {
  // Stored before the wake: in the other order the worker could wake, find no stop and fire the
  // callback again.
  std::atomic_ref<bool>(stop_).store(true);
  wake();
}

// The flag of the wait not in use does no harm, as each wait clears its own before it begins.
void CRddPolicyWorker::wake() {
  wake_time_point();
  wake_interval();
}

CTimewheelImpl::CTimewheelImpl(const CGlobalClsPtr& registry) : registry_(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad config init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
}

CRddPolicyPtr CTimewheelImpl::new_policy() { return std::make_shared<CRddPolicyImpl>(); }

// Policies are told apart by pointer, and adding a listed one does nothing. If building the worker
// throws, nothing has been listed yet.
void CTimewheelImpl::add_policy(const CRddPolicyPtr& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : workers_)
    if (w->policy() == policy) return;
  auto worker = std::make_shared<CRddPolicyWorker>(registry_, policy);
  workers_.push_back(worker);
  try {
    // The lambda's shared pointer keeps the worker alive until run returns, even after it has left
    // the list.
    std::thread([worker] { worker->run(); }).detach();
  } catch (...) {
    // The mutex is still held, so the last entry is the worker just added; no entry stays behind
    // without a thread.
    workers_.pop_back();
    throw;
  }
}

// Signals the worker and forgets it without waiting, so a callback may still be running on return.
// An unlisted policy is ignored.
void CTimewheelImpl::remove_policy(const CRddPolicyPtr& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end(); ++it) {
    if ((*it)->policy() == policy) {
      (*it)->stop();
      workers_.erase(it);
      return;
    }
  }
}

void CTimewheelImpl::remove_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : workers_) w->stop();
  workers_.clear();
}

void CTimewheelImpl::wake_policy(const CRddPolicyPtr& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : workers_) {
    if (w->policy() == policy) {
      w->wake();
      return;
    }
  }
}
