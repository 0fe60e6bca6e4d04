// Windows work has no counterpart here; the calls that must only return do so.
#include "vorn/global_cls.h"
#include "vorn/winchore.h"

class CWinchoreImpl : public global_cls_base<CWinchoreImpl>, public CWinchore {
 public:
  explicit CWinchoreImpl(const CGlobalClsPtr&) {}
  void winchore_op11() override {}

  // ---- OS event reports ----
  void winchore_op46(std::uint32_t) override {}
};

VORN_PLUGIN_INIT(CWinchoreImpl, CWinchore, set_winchore)
