/*
 * Runs listed tasks repeatedly on timers of one I/O runner, and lists its own status report as one
 * of them. add_task arms a timer; when it fires, run_timed_task runs the task and arms the timer
 * again, until remove_task takes the record out. Callers and handlers share the list under mutex_,
 * which is not held while a task runs, because a task may call back in: report_status does so
 * through task_count.
 */
#include "oddjobs_impl.h"

#include <limits>
#include <stdexcept>

#include "vorn/bytebarge.h"
#include "vorn/loadgauge.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"
#include "vorn/taskcrew.h"

using vorn::log_id::ODDJOBS;

// If a check below throws, the base classes are already built and get destroyed, so the class
// count is given back.
COddjobsImpl::COddjobsImpl(const CGlobalClsPtr& registry)
    : CQELClassCounter(registry, "MSCTI"), CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad config init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");

  runner_ = utility_->util_make_io_runner(1);
  runner_->io_runner_start(1);

  status_report_ = std::make_shared<std::function<void()>>([this] { report_status(); });
  // Seconds become milliseconds in 64 bits, 60 giving 60000; a configured 0 leaves the report
  // unlisted.
  add_task(status_report_, static_cast<std::uint64_t>(cfg_->cfg_status_report_period_s()) * 1000);
}

COddjobsImpl::~COddjobsImpl() {
  // Handlers refer to this object: none may run once it goes.
  runner_->io_runner_stop();
}

void COddjobsImpl::add_task(const COddjobsTask& task, std::uint64_t period_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A task is known by the address of its function object: one already listed keeps its first
  // period, while a copy of the callable is another task.
  for (auto& r : tasks_)
    if (r.task.get() == task.get()) return;
  auto timer = runner_->io_runner_make_timer();
  if (period_ms == 0) return;
  tasks_.push_back({timer, task});
  arm(timer, period_ms, task);
}

void COddjobsImpl::arm(const CIoTimerPtr& timer, std::uint64_t period_ms, const COddjobsTask& task) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Capped first, since a larger unsigned value would turn negative in the signed cast.
  timer->io_timer_expires_after(vorn::bounded_wait(static_cast<std::int64_t>(std::min(period_ms, kLongest))));
  // A strong pointer in the handler would let the pending wait keep its own timer alive.
  std::weak_ptr<CIoTimer> weak = timer;
  timer->io_timer_async_wait([this, weak, period_ms, task](const boost::system::error_code& ec) {
    run_timed_task(ec, weak, period_ms, task);
  });
}

void COddjobsImpl::run_timed_task(const boost::system::error_code& ec, const std::weak_ptr<CIoTimer>& timer,
                                  std::uint64_t period_ms, const COddjobsTask& task) {
  // A cancelled wait arrives with an error code: the task is not run and the timer not armed
  // again.
  if (ec) return;
  try {
    if (task) (*task)();
  } catch (...) {
    // Logging may throw too; that is swallowed so that the arming below still happens.
    try {
      log_->log_critical(ODDJOBS, vorn::failure_text(*utility_, "mti,aoth"));
    } catch (...) {
    }
  }
  // The period runs from the end of one run to the start of the next.
  std::lock_guard<std::mutex> lock(mutex_);
  auto armed = timer.lock();
  for (auto& r : tasks_) {
    if (r.task.get() == task.get()) {
      // A task removed and added again during its run has a new timer; arming the old one as well
      // would run it twice per period.
      if (r.timer == armed) arm(armed, period_ms, task);
      return;
    }
  }
}

void COddjobsImpl::remove_task(const COddjobsTask& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->task.get() == task.get()) {
      // A run already under way finishes, but finds no record to arm afterwards.
      utility_->util_cancel_timer(it->timer);
      tasks_.erase(it);
      return;
    }
  }
}

std::uint32_t COddjobsImpl::task_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(tasks_.size());
}

void COddjobsImpl::notice(const std::string& label, const std::string& value) {
  log_->log_notice(ODDJOBS, translate(label) + value);
}

void COddjobsImpl::report_status() {
  // Looked up anew for each report, so an interface published later joins in and an absent one
  // leaves out its lines.
  auto loadgauge = registry_->get_loadgauge();
  auto net = registry_->get_net();
  auto bytebarge = registry_->get_bytebarge();
  auto taskcrew = registry_->get_taskcrew();

  notice("Current process uptime=", utility_->util_process_uptime_text());
  if (loadgauge) {
    notice("Current process CPU use rate=", std::to_string(loadgauge->loadgauge_process_cpu_percent()) + "%");
    notice("Current process memory use size=", utility_->util_size_text(loadgauge->loadgauge_process_memory()));
  }
  notice("Current OS uptime=", utility_->util_os_uptime_text());
  if (loadgauge) {
    notice("Current OS CPU use rate=", std::to_string(loadgauge->loadgauge_os_cpu_percent()) + "%");
    notice("Current OS memory use size=", utility_->util_size_text(loadgauge->loadgauge_os_memory()));
  }
  if (net) {
    notice("Current server host count=", std::to_string(net->net_server_host_count()));
    notice("Current client host count=", std::to_string(net->net_client_host_count()));
  }
  if (bytebarge) {
    notice("Current recv-transfer count=", std::to_string(bytebarge->count_receiving_tasks()));
    notice("Current send-transfer count=", std::to_string(bytebarge->count_sending_tasks()));
  }
  if (taskcrew) {
    if (auto lines = taskcrew->dump()) {
      notice("Current thread-pool count=", std::to_string(lines->size()));
      for (auto& line : *lines) log_->log_notice(ODDJOBS, line);
    }
  }
  notice("Current misc-thread task count=", std::to_string(task_count()));
  dump_all();
}
