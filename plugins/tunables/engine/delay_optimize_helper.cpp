#include "delay_optimize_helper.h"

#include <stdexcept>

#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"

CDelayOptimizeHelper::CDelayOptimizeHelper(const CGlobalClsPtr& registry, const CIoRunnerPtr& timer_service,
                                           bool log_as_b, std::uint32_t delay_ms)
    : log_as_b_(log_as_b), delay_ms_(delay_ms) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  log_ = registry->get_log();
  if (!timer_service) throw std::runtime_error("bad timer service!");
  timer_ = timer_service->io_runner_make_timer();
}

void CDelayOptimizeHelper::arm(const Callback& callback) {
  timer_->io_timer_cancel();
  timer_->io_timer_expires_after(std::chrono::milliseconds(delay_ms_));
  callback_ = callback;
  const std::uint64_t generation = ++generation_;
  auto self = shared_from_this();
  timer_->io_timer_async_wait(
      [self, generation](const boost::system::error_code& ec) { self->on_timeout(ec, generation); });
  armed_ = true;
}

void CDelayOptimizeHelper::cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  utility_->util_cancel_timer(timer_);
  ++generation_;
  armed_ = false;
  cond.notify_all();
}

bool CDelayOptimizeHelper::is_armed() {
  std::lock_guard<std::mutex> lock(mutex);
  return armed_;
}

void CDelayOptimizeHelper::on_timeout(const boost::system::error_code& ec, std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex);
  if (generation != generation_) return;  // re-armed or cancelled meanwhile
  const std::uint32_t id = log_as_b_ ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A;
  if (!ec) {
    try {
      if (callback_) callback_();
    } catch (const CSharedViolationError& e) {
      if (log_) log_->log_warning(id, e.text);
    } catch (...) {
      if (log_) log_->log_critical(id, vorn::failure_text(*utility_, "doh,dotoh"));
    }
  }
  callback_ = nullptr;
  armed_ = false;
  cond.notify_all();
}
