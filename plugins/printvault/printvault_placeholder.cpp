// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/printvault.h"

class CPrintvaultImpl : public global_cls_base<CPrintvaultImpl>, public CPrintvault {
 public:
  explicit CPrintvaultImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CPrintvaultImpl, CPrintvault, set_printvault)
