/*
 * Declares a scheduler that gives each listed task a timer of its own and arms it again after the
 * run, and that schedules its own status report the same way.
 */
#pragma once
// The timed-task thread and the periodic status report of the process.
#include <list>
#include <mutex>

#include "vorn/cfg.h"
#include "vorn/class_counter.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/log.h"
#include "vorn/oddjobs.h"
#include "vorn/utility.h"

class COddjobsImpl : public CQELClassCounter,
                     public CLanguage,
                     public global_cls_base<COddjobsImpl>,
                     public COddjobs {
 public:
  explicit COddjobsImpl(const CGlobalClsPtr& registry);
  ~COddjobsImpl();

  void add_task(const COddjobsTask& task, std::uint64_t period_ms) override;
  void remove_task(const COddjobsTask& task) override;
  std::uint32_t task_count() override;

  void report_status();

 private:
  // One listed task; the timer also tells this listing from an earlier one of the same task.
  struct Record {
    CIoTimerPtr timer;
    COddjobsTask task;
  };

  // Called with the mutex held.
  void arm(const CIoTimerPtr& timer, std::uint64_t period_ms, const COddjobsTask& task);
  void run_timed_task(const boost::system::error_code& ec, const std::weak_ptr<CIoTimer>& timer,
                      std::uint64_t period_ms, const COddjobsTask& task);
  // Translates the label but not the value.
  void notice(const std::string& label, const std::string& value);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  CIoRunnerPtr runner_;
  // Guards tasks_. It is not recursive, so it must be free while a task runs.
  std::mutex mutex_;
  std::list<Record> tasks_;
  COddjobsTask status_report_;
};
