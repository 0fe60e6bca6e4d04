// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/timewheel.h"

class CTimewheelImpl : public global_cls_base<CTimewheelImpl>, public CTimewheel {
 public:
  explicit CTimewheelImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CTimewheelImpl, CTimewheel, set_timewheel)
