// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/tunables.h"

class CTunablesImpl : public global_cls_base<CTunablesImpl>, public CTunables {
 public:
  explicit CTunablesImpl(const CGlobalClsPtr&) {}
  void reload_tunables() override {}
};

VORN_PLUGIN_INIT(CTunablesImpl, CTunables, set_tunables)
