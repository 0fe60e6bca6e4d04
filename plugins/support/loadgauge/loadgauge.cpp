// The resource monitor.
#include "vorn/global_cls.h"
#include "vorn/loadgauge.h"

class CLoadgaugeImpl : public global_cls_base<CLoadgaugeImpl>, public CLoadgauge {
 public:
  explicit CLoadgaugeImpl(const CGlobalClsPtr&) {}
  std::uint32_t loadgauge_start() override { return 1; }
};

VORN_PLUGIN_INIT(CLoadgaugeImpl, CLoadgauge, set_loadgauge)
