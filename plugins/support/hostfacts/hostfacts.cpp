// System information.
#include "vorn/global_cls.h"
#include "vorn/hostfacts.h"

// There is nothing to start, and the registry passed in is neither used nor kept.
class CHostfactsImpl : public global_cls_base<CHostfactsImpl>, public CHostfacts {
 public:
  explicit CHostfactsImpl(const CGlobalClsPtr&) {}
  void hostfacts_begin() override {}
};

VORN_PLUGIN_INIT(CHostfactsImpl, CHostfacts, set_hostfacts)
