#include "illegal_exit_impl.h"

#include <filesystem>
#include <stdexcept>

#include "vorn/cfg.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/log_rotation.h"
#include "vorn/text.h"
#include "vorn/utility.h"

CMonitorIllegalExitImpl::CMonitorIllegalExitImpl(const CGlobalClsPtr& registry) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("[mie]Bad util init.");
  auto cfg = registry->get_cfg();
  if (!cfg) throw std::runtime_error("[mie]Bad cfg init.");
  locale_ = registry->get_locale();
  if (!locale_) throw std::runtime_error("[mie]Bad locale init.");

  if (!cfg->cfg_is_illegal_exit_check_on()) return;
  mark_path_ = cfg->cfg_illegal_exit_mark_path();
  // "Not found" means no mark; any other failure to look is raised.
  if (!std::filesystem::exists(std::filesystem::symlink_status(vorn::to_fs_path(mark_path_)))) {
    vorn::prepare_log_file(vorn::to_fs_path(mark_path_));  // 0640, as the files beside it
    utility_->util_make_sized_file(mark_path_, 0);
    return;
  }
  // The mark of a run that never left normally stays and serves this run.
  if (auto log = registry->get_log())
    log->log_fatal(vorn::log_id::ILLEGAL_EXIT, locale_->locale_get_text("Detect program illegal exit!"));
}

void CMonitorIllegalExitImpl::clear_illegal_exit_mark() {
  if (mark_path_.empty()) return;
  try {
    utility_->util_remove_path(mark_path_);
  } catch (...) {
  }
}

std::shared_ptr<CMonitorIllegalExit> make_illegal_exit_monitor(const CGlobalClsPtr& registry) {
  return std::make_shared<CMonitorIllegalExitImpl>(registry);
}
