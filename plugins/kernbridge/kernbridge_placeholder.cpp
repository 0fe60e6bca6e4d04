// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/kernbridge.h"

class CKernbridgeImpl : public global_cls_base<CKernbridgeImpl>, public CKernbridge {
 public:
  explicit CKernbridgeImpl(const CGlobalClsPtr&) {}
  bool start() override { return true; }
  void wake() override {}
};

VORN_PLUGIN_INIT(CKernbridgeImpl, CKernbridge, set_kernbridge)
