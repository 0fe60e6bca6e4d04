// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/taskcrew.h"

class CTaskcrewMgmtImpl : public global_cls_base<CTaskcrewMgmtImpl>, public CTaskcrewMgmt {
 public:
  explicit CTaskcrewMgmtImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CTaskcrewMgmtImpl, CTaskcrewMgmt, set_taskcrew)
