#pragma once
#include <memory>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/illegal_exit.h"

// Tells at start whether the previous run ended without its normal exit: the
// run keeps a mark file while it lives.
class CMonitorIllegalExitImpl : public CMonitorIllegalExit {
 public:
  explicit CMonitorIllegalExitImpl(const CGlobalClsPtr& registry);
  void clear_illegal_exit_mark() override;

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLocale> locale_;
  std::wstring mark_path_;
};

std::shared_ptr<CMonitorIllegalExit> make_illegal_exit_monitor(const CGlobalClsPtr& registry);
