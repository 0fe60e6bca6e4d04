#pragma once
// Named thread pools and their manager.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/taskcrew.h"
#include "vorn/utility.h"

class CTaskcrewImpl : public CLanguage, public CTaskcrew, public std::enable_shared_from_this<CTaskcrewImpl> {
 public:
  CTaskcrewImpl(const CGlobalClsPtr& registry, const CPoolCfgPtr& cfg);
  ~CTaskcrewImpl();

  void submit(const CTaskcrewTask& task) override;
  void stop() override;
  void reenable() override;
  const std::string& get_name() override;
  std::uint32_t get_max_threads() override;
  std::uint32_t get_thread_count() override;
  std::uint64_t get_task_count() override;
  bool is_idle() override;
  std::string dump() override;

 private:
  void worker_loop();
  void start_worker();
  void worker_ended();
  // Levels 2 and 7 carry the whole state line, the others the pool's name.
  void log_line(const std::string& text, std::uint32_t level);

  // The registry is held by the CLanguage base.
  std::shared_ptr<CUtility> utility_;
  CPoolCfgPtr cfg_;
  bool stop_ = false;
  std::atomic<std::uint32_t> thread_count_{0};
  std::atomic<std::uint64_t> task_counter_{0};
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable work_;
  std::deque<CTaskcrewTask> queue_;
  // Bumped with every wake-up, so that a waiter tells a wake-up from a time-out.
  std::uint64_t room_wakes_ = 0;
  std::uint64_t work_wakes_ = 0;
  // Submitters waiting for room; each holds one count of the task counter.
  std::uint64_t waiting_submitters_ = 0;
  // Stop waits here for the last worker to end.
  std::mutex ended_mutex_;
  std::condition_variable ended_;
};

class CTaskcrewMgmtImpl : public CLanguage, public global_cls_base<CTaskcrewMgmtImpl>, public CTaskcrewMgmt {
 public:
  explicit CTaskcrewMgmtImpl(const CGlobalClsPtr& registry);

  CTaskcrewPtr create_pool(const CPoolCfgPtr& cfg) override;
  void remove_pool(const CTaskcrewPtr& pool) override;
  std::uint32_t pool_count() override;
  std::shared_ptr<std::vector<std::string>> dump() override;
  void log_dump() override;

 private:
  // Walks the list with the mutex held, unlinking the entries whose pool is
  // gone; when visit returns true, its entry is unlinked and the walk ends.
  template <class Visit>
  void walk(Visit visit);

  std::shared_ptr<CUtility> utility_;
  std::mutex mutex_;
  std::list<std::weak_ptr<CTaskcrewImpl>> pools_;
};
