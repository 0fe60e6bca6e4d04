// Policy refresh: the monitor policies that the extended configuration has
// loaded are started once each.
#include "vorn/policy.h"

#include <mutex>
#include <algorithm>
#include <vector>
#include <stdexcept>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"
#include "vorn/web_epoch.h"

class CPolicyImpl : public global_cls_base<CPolicyImpl>, public CPolicy {
 public:
  explicit CPolicyImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  // The policies of the extended configuration's list run: one that a reload
  // of the list replaced stops, one not yet started starts. A policy that
  // fails to start is logged and left stopped; the others run.
  void policy_refresh() override { refresh(nullptr); }

  // ---- statistics record: no policy figures are kept here yet.
  void policy_stats_figures(std::shared_ptr<CBuf>& out, std::uint32_t) override {
    auto r = registry_.lock();
    auto utility = r ? r->get_utility() : nullptr;
    if (!utility) throw std::runtime_error("bad utility init!");
    out = utility->util_make_buf(0);
  }

  // The extended configuration has loaded the policies whose directories
  // appeared (keeping the engines of the others): they start now.
  void policy_dirs_appeared(const std::vector<std::string>& names) override { refresh(&names); }

  // The policy of the innermost monitored directory that holds the object; a
  // rename from outside into a monitored directory belongs to the new path's.
  std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>& record) override {
    auto r = registry_.lock();
    if (!r || !record) return nullptr;
    auto tunables = r->get_tunables();
    auto cfg = r->get_cfg();
    if (!tunables || !cfg) return nullptr;
    auto policies = tunables->get_monitor_plcs();
    if (!policies) return nullptr;
    for (auto* path : {&record->get_obj_path_w(), &record->get_obj_path_new_w()}) {
      if (path->empty()) continue;
      std::shared_ptr<CMonitorPLC> found;
      for (auto& policy : *policies) {
        if (!policy || policy->get_dir().empty() || !cfg->cfg_is_path_under(policy->get_dir(), *path))
          continue;
        if (!found || found->get_dir().size() < policy->get_dir().size()) found = policy;
      }
      if (found) return found;
    }
    return nullptr;
  }

  // --- host commands
  void policy_refresh_all() override { refresh(nullptr); }
  void policy_refresh_named(const std::vector<std::string>& names) override { refresh(&names); }

  // No drive letters here: a mount point is guarded when a monitored
  // directory lies at or under it, or when it lies inside one (a mount there
  // replaces part of the directory).
  bool policy_guards_volume(const std::wstring& path) override {
    auto r = registry_.lock();
    if (!r || path.empty()) return false;
    auto tunables = r->get_tunables();
    auto cfg = r->get_cfg();
    if (!tunables || !cfg) return false;
    auto policies = tunables->get_monitor_plcs();
    if (!policies) return false;
    for (auto& policy : *policies)
      if (policy && !policy->get_dir().empty() &&
          (cfg->cfg_is_path_under(path, policy->get_dir()) ||
           cfg->cfg_is_path_under(policy->get_dir(), path)))
        return true;
    return false;
  }

 private:
  // names: only the policies of these names are stopped and started.
  void refresh(const std::vector<std::string>* names) {
    auto r = registry_.lock();
    auto tunables = r ? r->get_tunables() : nullptr;
    auto utility = r ? r->get_utility() : nullptr;
    if (!tunables || !utility) return;
    auto policies = tunables->get_monitor_plcs();
    if (!policies) return;
    auto named = [names](const std::shared_ptr<CMonitorPLC>& p) {
      return !names || std::find(names->begin(), names->end(), p->get_plc_name()) != names->end();
    };
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = started_.begin(); it != started_.end();) {
      const bool listed = std::find(policies->begin(), policies->end(), *it) != policies->end();
      if (listed || !named(*it)) {
        ++it;
        continue;
      }
      (*it)->stop();
      it = started_.erase(it);
    }
    for (auto& policy : *policies) {
      if (!policy || !named(policy) ||
          std::find(started_.begin(), started_.end(), policy) != started_.end())
        continue;
      started_.push_back(policy);
      try {
        policy->start();
      } catch (...) {
        utility->util_log_event(
            policy->is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A,
            vorn::failure_text(*utility, "pol,rf") + " [policy]=" + policy->get_plc_name(),
            vorn::log_level::CRITICAL);
        policy->stop();
      }
    }
    // Rules may refuse what was served: the web servers' kept "serve"s end.
    if (auto cfg = r->get_cfg()) vorn::web_epoch_bump_of(*cfg);
  }

  std::weak_ptr<CGlobalCls> registry_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<CMonitorPLC>> started_;
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
