// Policy refresh: nothing of its own to refresh.
#include "vorn/global_cls.h"
#include "vorn/policy.h"

class CPolicyImpl : public global_cls_base<CPolicyImpl>, public CPolicy {
 public:
  explicit CPolicyImpl(const CGlobalClsPtr&) {}
  void policy_refresh() override {}
  // The policies it would refresh for appeared directories are the extended
  // configuration's, which has loaded them already.
  void policy_value_2(const std::vector<std::string>&) override {}
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
