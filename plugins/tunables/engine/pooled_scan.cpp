/*
 * Lets a walk hand its jobs to a pool of its own, cloned from the helper pool's settings, or runs
 * them itself when there is none. run() counts a job into the shared state before submitting it,
 * the task counts it out under the same mutex, and wait() sleeps until the count is zero. The
 * first failure stays in that state, so jobs not yet begun are skipped and later calls throw it.
 */
#include "pooled_scan.h"

#include <stdexcept>

#include "vorn/pool_cfg.h"
#include "vorn/tunables.h"

CPooledScan::CPooledScan(const CGlobalClsPtr& registry, const std::string& policy_name) {
  auto tunables = registry->get_tunables();
  CPoolCfgPtr configured = tunables ? tunables->get_enum_dir_helper_taskcrew() : nullptr;
  crew_ = registry->get_taskcrew();
  if (!configured || !crew_ || configured->pool_cfg_max_threads() < 2) return;
  CPoolCfgPtr cfg;
  configured->pool_cfg_clone(cfg);
  cfg->pool_cfg_set_name(configured->pool_cfg_name() + "-" + policy_name);
  // The walk waits for room itself, so the pool's own queue never refuses.
  cfg->pool_cfg_set_max_queue(~0ull);
  pool_ = crew_->create_pool(cfg);
  // With 8 threads the bound is 32 jobs, those running counted with those queued.
  most_waiting_ = 4 * std::size_t(cfg->pool_cfg_max_threads());
}

CPooledScan::~CPooledScan() {
  try {
    wait();
  } catch (...) {
    // Thrown to the walk already, or of no use once it has gone.
  }
  if (pool_) {
    pool_->stop();
    crew_->remove_pool(pool_);
  }
}

void CPooledScan::run(std::function<void()> job) {
  if (!pool_) {
    job();
    return;
  }
  // The task shares ownership of the state, so its last notify does not depend on this object.
  auto shared = shared_;
  {
    vorn::Lock lock(shared->mutex);
    while (!shared->failure && shared->running >= most_waiting_) shared->changed.wait(shared->mutex);
    if (shared->failure) std::rethrow_exception(shared->failure);
    ++shared->running;
  }
  auto task = std::make_shared<std::function<void()>>([shared, job = std::move(job)]() {
    std::exception_ptr failure;
    {
      bool skip;
      {
        vorn::Lock lock(shared->mutex);
        skip = shared->failure != nullptr;
      }
      if (!skip) try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
    }
    vorn::Lock lock(shared->mutex);
    if (failure && !shared->failure) shared->failure = failure;
    --shared->running;
    shared->changed.notify_all();
  });
  try {
    pool_->submit(task);
  } catch (...) {
    // No task will count this job out, so it is done here, or wait() would never return.
    vorn::Lock lock(shared->mutex);
    --shared->running;
    shared->changed.notify_all();
    throw;
  }
}

void CPooledScan::wait() {
  if (!pool_) return;
  vorn::Lock lock(shared_->mutex);
  while (shared_->running != 0) shared_->changed.wait(shared_->mutex);
  if (shared_->failure) std::rethrow_exception(shared_->failure);
}
