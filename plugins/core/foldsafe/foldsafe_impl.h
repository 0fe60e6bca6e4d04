#pragma once
// The backup/restore plug-in shell: owns the pool "FOLDSAFE" and runs jobs.
#include <memory>

#include "vorn/cfg.h"
#include "vorn/foldsafe.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/taskcrew.h"
#include "vorn/utility.h"

class CFoldsafeRestoreImpl : public global_cls_base<CFoldsafeRestoreImpl>, public CFoldsafeRestore {
 public:
  explicit CFoldsafeRestoreImpl(const CGlobalClsPtr& registry);

  bool run_job(const CFoldsafeJobPtr& job) override;

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  CTaskcrewPtr pool_;
  // Kept for jobs to come; nothing fills it yet.
  std::shared_ptr<void> reserved_;
};
