// Policy refresh: nothing of its own to refresh.
#include "vorn/global_cls.h"
#include "vorn/policy.h"

class CPolicyImpl : public global_cls_base<CPolicyImpl>, public CPolicy {
 public:
  explicit CPolicyImpl(const CGlobalClsPtr&) {}
  void policy_refresh() override {}
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
