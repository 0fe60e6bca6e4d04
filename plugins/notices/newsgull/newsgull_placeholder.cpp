// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/newsgull.h"

class CNewsgullImpl : public global_cls_base<CNewsgullImpl>, public CNewsgull {
 public:
  explicit CNewsgullImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CNewsgullImpl, CNewsgull, set_newsgull)
