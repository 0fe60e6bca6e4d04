/*
 * Makes the plug-in's thread pool at construction, but runs jobs directly on the caller's thread.
 * The constructor checks its interfaces in order and stops at the first one missing. run_job
 * passes on the job's result, and an exception from the job reaches the caller.
 */
#include "foldsafe_impl.h"

#include <stdexcept>

CFoldsafeRestoreImpl::CFoldsafeRestoreImpl(const CGlobalClsPtr& registry) : registry_(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad config init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");

  auto taskcrew = vorn::required(registry->get_taskcrew(), "bad taskcrew init!");
  auto defaults = vorn::required(cfg_->cfg_get_default_pool_cfg(), "[tpi] bad thread pool config!");
  // A copy: the shared default keeps its name for every other pool made from it.
  CPoolCfgPtr settings;
  defaults->pool_cfg_clone(settings);
  settings->pool_cfg_set_name("FOLDSAFE");
  pool_ = taskcrew->create_pool(settings);
}

bool CFoldsafeRestoreImpl::run_job(const CFoldsafeJobPtr& job) { return job->run(); }
