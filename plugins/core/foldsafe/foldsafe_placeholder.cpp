// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/foldsafe.h"

class CFoldsafeRestoreImpl : public global_cls_base<CFoldsafeRestoreImpl>, public CFoldsafeRestore {
 public:
  explicit CFoldsafeRestoreImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CFoldsafeRestoreImpl, CFoldsafeRestore, set_foldsafe)
