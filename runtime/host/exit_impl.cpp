/*
 * Lets one thread block in wait_exit until another calls request_exit, then holds the process back
 * in delayed_exit for the configured time. The first request fixes the reason and does the
 * stopping work; later ones only wake waiters and log that first reason again. The block's
 * pointers may still be null, so each is tested before use.
 */
#include "exit_impl.h"

#include <chrono>

#include "vorn/cfg.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/pipehand.h"
#include "vorn/utility.h"
#include "vorn/xlever.h"

using vorn::log_id::MAIN;

CExitImpl::CExitImpl(const CGlobalClsPtr& registry) : registry_(registry) {}

std::shared_ptr<CExitImpl> make_exit_object(const CGlobalClsPtr& registry) {
  return std::make_shared<CExitImpl>(registry);
}

void CExitImpl::wait_exit() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return exiting_.load(); });
}

void CExitImpl::request_exit(std::uint32_t reason) {
  // Held to the end, so a waiter returns only after stop_helpers has run. The mutex is not
  // recursive: exit_reason_text, called below, must not lock it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exiting_.load()) {
    reason_ = reason;
    exiting_.store(true);
    if (xlever && cfg) {
      // Failures here are swallowed so that the helpers are still stopped; reason 4 skips the
      // status but reaches stop_helpers(4).
      try {
        bool forced = cfg->cfg_is_forced_mode();
        // A hand-over, a peer's restart and a shutdown are not the product's own exit.
        if (!forced && reason != 1 && reason != 4 && reason != 6) {
          try {
            xlever->xlever_set_status(1, 1);
          } catch (...) {
          }
        }
      } catch (...) {
      }
    }
    if (pipehand) pipehand->stop_helpers(reason);
  }
  cv_.notify_all();
  if (log) log->log_warning(MAIN, translate("Process need exit because of ") + exit_reason_text());
}

std::string CExitImpl::exit_reason_text() {
  return utility ? utility->util_exit_reason_text(reason_) : std::to_string(reason_);
}

void CExitImpl::delayed_exit() {
  // Without a configuration the delay is 0, which is logged and returns at once.
  std::uint32_t delay = cfg ? cfg->cfg_get_exit_delay_s() : 0;
  if (log)
    log->log_notice(MAIN, translate("Exit process after ") + std::to_string(delay) +
                              translate(" second(s)."));
  if (delay == 0) return;
  if (utility)
    utility->util_clock()->sleep_for(std::chrono::seconds(delay));
}

bool CExitImpl::is_exiting() { return exiting_.load(); }
