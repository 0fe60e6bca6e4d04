// Policy refresh: the monitor policies that the extended configuration has
// loaded are started once each.
#include "vorn/policy.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

class CPolicyImpl : public global_cls_base<CPolicyImpl>, public CPolicy {
 public:
  explicit CPolicyImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  // A policy that fails to start is logged and left stopped; the others run.
  void policy_refresh() override {
    auto r = registry_.lock();
    auto tunables = r ? r->get_tunables() : nullptr;
    auto utility = r ? r->get_utility() : nullptr;
    if (!tunables || !utility) return;
    auto policies = tunables->get_monitor_plcs();
    if (!policies) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& policy : *policies) {
      if (!policy || !started_.insert(policy.get()).second) continue;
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
  }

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

 private:
  std::weak_ptr<CGlobalCls> registry_;
  std::mutex mutex_;
  std::set<const CMonitorPLC*> started_;
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
