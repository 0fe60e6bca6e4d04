// Policy refresh: nothing of its own to refresh.
#include <stdexcept>

#include "vorn/global_cls.h"
#include "vorn/policy.h"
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

 private:
  std::weak_ptr<CGlobalCls> registry_;
};

VORN_PLUGIN_INIT(CPolicyImpl, CPolicy, set_policy)
