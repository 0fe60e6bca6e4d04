// Start and exit status of xlever: nothing on this platform acts on them.
#include "vorn/global_cls.h"
#include "vorn/xlever.h"

class CXleverImpl : public global_cls_base<CXleverImpl>, public CXlever {
 public:
  explicit CXleverImpl(const CGlobalClsPtr&) {}
  void xlever_start(std::uint32_t) override {}
  void xlever_set_status(std::uint32_t, std::uint32_t) override {}

  // ---- OS event reports ----
  // No session hook exists on this platform.
  bool xlever_op6() override { return false; }
  // Nothing on this platform closes the lock yet.
  bool xlever_is_active() override { return true; }
};

VORN_PLUGIN_INIT(CXleverImpl, CXlever, set_xlever)
