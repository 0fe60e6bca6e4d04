// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/update.h"

class CUpdateImpl : public global_cls_base<CUpdateImpl>, public CUpdate {
 public:
  explicit CUpdateImpl(const CGlobalClsPtr&) {}
  void start() override {}
  // Nothing is handed over to the upgrade program.
  bool update(bool, bool, bool) override { return true; }
  void update_async(bool, bool, bool) override {}
};

VORN_PLUGIN_INIT(CUpdateImpl, CUpdate, set_update)
