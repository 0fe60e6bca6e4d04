#include "monitor_plc_impl.h"

#include <stdexcept>

#include "../smart_sync_cfg_impl.h"
#include "vorn/deedbook.h"
#include "vorn/log_ids.h"

CMonitorPLCImpl::CMonitorPLCImpl(const CGlobalClsPtr& registry, std::uint32_t local_hash_algorithm)
    : CLanguage(registry), local_hash_algorithm(local_hash_algorithm) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  smart_sync_cfg = vorn::tunables::make_smart_sync_cfg();
  sync_max_queue_size = static_cast<std::uint32_t>(100000.0 * cfg_->cfg_get_arp_queue_factor());
}

bool CMonitorPLCImpl::is_match_a(const std::shared_ptr<MatchAList>& pairs) {
  if (ab_flag == 1 || !pairs || pairs->empty() || !match_a || match_a->empty()) return false;
  for (auto& mine : *match_a)
    for (auto& theirs : *pairs)
      if (mine.first == theirs.first && utility_->util_iequals(mine.second, theirs.second)) return true;
  return false;
}

std::shared_ptr<CHashDB> CMonitorPLCImpl::get_hash_db() {
  std::lock_guard<std::mutex> lock(hdb_mutex_);
  return hash_db_;
}

void CMonitorPLCImpl::set_hash_db(const std::shared_ptr<CHashDB>& db) {
  {
    std::lock_guard<std::mutex> lock(hdb_mutex_);
    hash_db_ = db;
  }
  report_event(translate("New HDB loaded."), vorn::log_level::NOTICE);
}

// Exemptions (the check switch, exception items, cache files) are judged by
// the scanning engine; here every object is checked.
bool CMonitorPLCImpl::check_obj(const CARPPtr&) {
  return false;
}

CARPPtr& CMonitorPLCImpl::new_template_arp(CARPPtr& out, const std::wstring& path, bool is_dir) {
  auto deedbook = registry_->get_deedbook();
  if (!deedbook) throw std::runtime_error("bad Deedbook init!");
  // The record wants its source first and its path before the detail code.
  out = deedbook->new_arp(true);
  out->set_source(ARP_SRC_TEMPLATE);
  out->set_pos(3);
  out->set_obj_path_dir(path, is_dir ? 1 : 0);
  out->set_sfop(is_b_policy() ? ARP_OP_TPL_CREATE : ARP_OP_TPL_READ);
  return out;
}

void CMonitorPLCImpl::stop_all_work() {
  if (!need_exit) return;
  report_event(translate("User ask policy stop.We should stop all work..."), vorn::log_level::NOTICE);
  throw std::runtime_error(translate("Policy stopped!"));
}

std::string& CMonitorPLCImpl::make_path_key(CMonitorPLCImpl& engine, std::string& key,
                                            const std::wstring& path) {
  std::wstring normal;
  engine.utility_->util_op101(normal, path);
  engine.cfg_->cfg_name_key(key, engine.utility_->util_wide_to_utf8(normal));
  return key;
}

std::string CMonitorPLCImpl::format_policy_text(const std::string& text) {
  return translate("[Policy Name]=") + plc_name + " [root-dir]=" + utility_->util_wide_to_utf8(dir) +
         " [info]=" + text;
}

void CMonitorPLCImpl::log_policy_line(const std::string& text, std::uint32_t log_id, std::uint32_t level) {
  utility_->util_log_event(log_id, format_policy_text(text), level);
}

void CMonitorPLCImpl::report_event(const std::string& text, std::uint32_t level) {
  log_policy_line(text, is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, level);
}
