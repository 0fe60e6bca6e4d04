#pragma once
// Scheduled policies: one worker thread per policy, waking at a time of the
// local day or after an interval.
#include <condition_variable>
#include <list>
#include <mutex>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/timewheel.h"
#include "vorn/utility.h"

class CRddPolicyImpl : public CRddPolicy {
 public:
  void init(const CRddCfgPtr& cfg, const CRddCallbackPtr& callback) override;
  CRddCfgPtr get_cfg() override;
  void fire(bool& stop) override;

 private:
  std::mutex mutex_;
  CRddCfgPtr cfg_;
  CRddCallbackPtr callback_;
};

class CRddPolicyWorker {
 public:
  CRddPolicyWorker(const CGlobalClsPtr& registry, const CRddPolicyPtr& policy);

  // The thread body.
  void run();
  // Sets the stop flag, then ends the wait.
  void stop();
  // Ends the wait without stopping: the callback runs at once.
  void wake();
  const CRddPolicyPtr& policy() const { return policy_; }

 private:
  void cycles();
  void wait_interval(std::int32_t interval_s);
  void wait_time_point(std::int32_t time_point_s);
  CClock::time_point next_time_point(std::int32_t time_point_s);
  void wake_time_point();
  void wake_interval();
  bool stopping();
  std::string tr(const std::string& text);
  void log_line(const std::string& text, std::uint32_t level);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  CRddPolicyPtr policy_;
  CRddCfgPtr cfg_;
  std::string log_prefix_;
  std::mutex interval_mutex_;
  std::condition_variable interval_cv_;
  bool interval_woken_ = false;
  std::mutex time_point_mutex_;
  std::condition_variable time_point_cv_;
  bool time_point_woken_ = false;
  // Handed to the callback by reference; written and read here through atomic_ref.
  bool stop_ = false;
};

class CTimewheelImpl : public global_cls_base<CTimewheelImpl>, public CTimewheel {
 public:
  explicit CTimewheelImpl(const CGlobalClsPtr& registry);

  CRddPolicyPtr new_policy() override;
  void add_policy(const CRddPolicyPtr& policy) override;
  void remove_policy(const CRddPolicyPtr& policy) override;
  void remove_all() override;
  void wake_policy(const CRddPolicyPtr& policy) override;

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::mutex mutex_;
  std::list<std::shared_ptr<CRddPolicyWorker>> workers_;
};
