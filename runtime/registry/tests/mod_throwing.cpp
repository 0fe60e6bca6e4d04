// A plug-in whose constructor fails on a missing interface.
#include <stdexcept>

#include "vorn/global_cls.h"
#include "vorn/reserved.h"

class CThrowingImpl : public global_cls_base<CThrowingImpl>, public CReserved {
 public:
  explicit CThrowingImpl(const CGlobalClsPtr&) { throw std::runtime_error("bad cfg init!"); }
};

VORN_PLUGIN_INIT(CThrowingImpl, CReserved, set_reserved)
