// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/oddjobs.h"

class COddjobsImpl : public global_cls_base<COddjobsImpl>, public COddjobs {
 public:
  explicit COddjobsImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(COddjobsImpl, COddjobs, set_oddjobs)
