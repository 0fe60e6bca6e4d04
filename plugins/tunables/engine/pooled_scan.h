#pragma once
// Host B's directory walk hands the files it meets to the enumeration helper
// pool (the tunables' enum_dir_helper_taskcrew): their hashing and tree
// updates run side by side while the walk goes on. At most a few jobs per
// thread wait at once; the first failure ends the work and is thrown to the
// walk. Without a pool of two or more threads every job runs at once, inline.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/taskcrew.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

class CPooledScan {
 public:
  CPooledScan(const CGlobalClsPtr& registry, const std::string& policy_name);
  // Waits for every job, then ends the pool.
  ~CPooledScan();
  CPooledScan(const CPooledScan&) = delete;
  CPooledScan& operator=(const CPooledScan&) = delete;

  // Runs the job, on the pool when there is one; throws a failure of an earlier job.
  void run(std::function<void()> job);
  // Waits until every job has ended; throws the first failure among them.
  void wait();

 private:
  struct Shared {
    vorn::Mutex mutex;
    vorn::CondVar changed;
    std::size_t running VORN_GUARDED_BY(mutex) = 0;
    std::exception_ptr failure VORN_GUARDED_BY(mutex);
  };

  std::shared_ptr<CTaskcrewMgmt> crew_;
  CTaskcrewPtr pool_;
  std::size_t most_waiting_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
