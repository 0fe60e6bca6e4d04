// Policy refresh: nothing of its own to refresh.
#include "vorn/policy.h"

#include <stdexcept>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/monitor_plc.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

class CPolicyImpl : public global_cls_base<CPolicyImpl>, public CPolicy {
 public:
  explicit CPolicyImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  void policy_refresh() override {}

  // ---- statistics record: no policy figures are kept here yet.
  void policy_value_8(std::shared_ptr<CBuf>& out, std::uint32_t) override {
    auto r = registry_.lock();
    auto utility = r ? r->get_utility() : nullptr;
    if (!utility) throw std::runtime_error("bad utility init!");
    out = utility->util_make_buf(0);
  }

  // The policies it would refresh for appeared directories are the extended
  // configuration's, which has loaded them already.
  void policy_value_2(const std::vector<std::string>&) override {}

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

  // No drive letters here: a mount point is guarded when a monitored directory lies at or under it.
  bool policy_value_9(const std::wstring& path) override {
    auto r = registry_.lock();
    if (!r || path.empty()) return false;
    auto tunables = r->get_tunables();
    auto cfg = r->get_cfg();
    if (!tunables || !cfg) return false;
    auto policies = tunables->get_monitor_plcs();
    if (!policies) return false;
    for (auto& policy : *policies)
      if (policy && !policy->get_dir().empty() && cfg->cfg_is_path_under(path, policy->get_dir()))
        return true;
    return false;
  }

 private:
  std::weak_ptr<CGlobalCls> registry_;
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
