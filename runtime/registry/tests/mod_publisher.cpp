// A plug-in that publishes a fresh object in the reserved holder.
#include "vorn/global_cls.h"
#include "vorn/reserved.h"

class CPublisherImpl : public global_cls_base<CPublisherImpl>, public CReserved {
 public:
  explicit CPublisherImpl(const CGlobalClsPtr&) {}
};

VORN_PLUGIN_INIT(CPublisherImpl, CReserved, set_reserved)
