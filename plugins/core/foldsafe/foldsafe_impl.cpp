#include "foldsafe_impl.h"

#include <stdexcept>

CFoldsafeRestoreImpl::CFoldsafeRestoreImpl(const CGlobalClsPtr& registry) : registry_(registry) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad config init!");
  log_ = registry->get_log();
  if (!log_) throw std::runtime_error("bad log init!");
  locale_ = registry->get_locale();
  if (!locale_) throw std::runtime_error("bad locale init!");

  auto taskcrew = registry->get_taskcrew();
  if (!taskcrew) throw std::runtime_error("bad taskcrew init!");
  auto defaults = cfg_->cfg_get_default_pool_cfg();
  if (!defaults) throw std::runtime_error("[tpi] bad thread pool config!");
  // A copy: the shared default keeps its name for every other pool made from it.
  CPoolCfgPtr settings;
  defaults->pool_cfg_clone(settings);
  settings->pool_cfg_set_name("FOLDSAFE");
  pool_ = taskcrew->create_pool(settings);
}

bool CFoldsafeRestoreImpl::run_job(const CFoldsafeJobPtr& job) { return job->run(); }
