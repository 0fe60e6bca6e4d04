#pragma once
// One pending delayed execution: a burst of events about one object ends in a
// single call of the callback, delay_ms after the last arm.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vorn/global_cls.h"
#include "vorn/utility.h"

class CDelayOptimizeHelper : public std::enable_shared_from_this<CDelayOptimizeHelper> {
 public:
  using Callback = std::function<void()>;
  CDelayOptimizeHelper(const CGlobalClsPtr& registry, const CIoRunnerPtr& timer_service, bool log_as_b,
                       std::uint32_t delay_ms);
  // Call with mutex held: (re)starts the wait; a pending wait is pushed back and keeps one callback.
  void arm(const Callback& callback);
  void cancel();
  bool is_armed();

  std::mutex mutex;
  std::condition_variable cond;

 private:
  void on_timeout(const boost::system::error_code& ec, std::uint64_t generation);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  CIoTimerPtr timer_;
  bool log_as_b_;
  std::uint32_t delay_ms_;
  bool armed_ = false;
  // Each arm starts a new generation; a late handler of an older wait does nothing.
  std::uint64_t generation_ = 0;
  Callback callback_;
};
