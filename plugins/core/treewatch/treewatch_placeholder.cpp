// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/treewatch.h"

class CTreewatchMgmtImpl : public global_cls_base<CTreewatchMgmtImpl>, public CTreewatchMgmt {
 public:
  explicit CTreewatchMgmtImpl(const CGlobalClsPtr&) {}
  CTreewatchPtr new_watcher() override { return nullptr; }

};

VORN_PLUGIN_INIT(CTreewatchMgmtImpl, CTreewatchMgmt, set_treewatch)
