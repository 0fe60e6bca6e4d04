/*
 * Builds the plug-in object and hands out what it holds. The constructor takes the services it
 * needs from the registry, throws if one is missing, and ends by loading the program
 * configuration. Policy lists go out as shared pointers read under lists_mutex_, so a caller's
 * list lives as long as the caller holds it. Both reloads empty the list of missing objects before
 * they load the tunables file.
 */
#include "tunables_impl.h"

#include <stdexcept>

#include "file_obj_info_impl.h"
#include "wrrf_impl.h"

CTunablesImpl::CTunablesImpl(const CGlobalClsPtr& registry) : CLanguage(registry) {
  reading_only_ = registry->get_reading_only();
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  // Elsewhere winchore_ stays null, so code using it must be for Windows only.
  if (utility_->util_is_windows()) {
    winchore_ = registry->get_winchore();
    if (!winchore_) throw std::runtime_error("bad winchore init!");
  }
  crypto_ = registry->get_crypto();
  if (!crypto_) throw std::runtime_error("bad crypto init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  locale_ = registry->get_locale();
  if (!locale_) throw std::runtime_error("bad locale init!");
  log_ = registry->get_log();
  if (!log_) throw std::runtime_error("bad log init!");
  net_mon_plcs_ = std::make_shared<CNetMonPlcList>();
  load_program_cfg();
}

CTunablesImpl::~CTunablesImpl() {
  stop_missing_watcher();
}

std::shared_ptr<CWRRF> CTunablesImpl::create_wrrf() {
  return vorn::tunables::make_wrrf(registry_);
}

std::shared_ptr<CMonitorPLCList> CTunablesImpl::get_monitor_plcs() {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return monitor_plcs_;
}

std::shared_ptr<CNetMonPlcList> CTunablesImpl::get_net_mon_plcs() {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return net_mon_plcs_;
}

std::shared_ptr<CFileObjInfo> CTunablesImpl::create_file_obj_info(const std::wstring& root_dir) {
  return vorn::tunables::make_file_obj_info(registry_, root_dir);
}

void CTunablesImpl::reload_tunables() {
  {
    // The inner block releases the lock before the load starts.
    std::lock_guard<std::mutex> lock(missing_mutex_);
    missing_objects_.clear();
  }
  load_tunables_file();
}

void CTunablesImpl::reload_keeping_unchanged() {
  {
    std::lock_guard<std::mutex> lock(missing_mutex_);
    missing_objects_.clear();
  }
  load_tunables_file(true);
}

std::list<std::pair<std::string, std::wstring>> CTunablesImpl::missing_objects_snapshot() {
  // The returned copy is made before the lock is released.
  std::lock_guard<std::mutex> lock(missing_mutex_);
  return missing_objects_;
}
