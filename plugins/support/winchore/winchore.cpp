// Windows work has no counterpart here; the calls that must only return do so.
#include <cstring>

#include "vorn/global_cls.h"
#include "vorn/winchore.h"

class CWinchoreImpl : public global_cls_base<CWinchoreImpl>, public CWinchore {
 public:
  explicit CWinchoreImpl(const CGlobalClsPtr&) {}
  void winchore_op11() override {}

  // --- extended configuration: no Windows system directories here ---
  std::wstring winchore_op0() override { return {}; }
  std::wstring winchore_system_path(const std::string&) override { return {}; }
  std::string winchore_error_text(std::uint32_t code) override { return std::strerror(static_cast<int>(code)); }
  // ---- OS event reports ----
  void winchore_op46(std::uint32_t) override {}
};

VORN_PLUGIN_INIT(CWinchoreImpl, CWinchore, set_winchore)
