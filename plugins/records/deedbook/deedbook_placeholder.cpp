// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/deedbook.h"

class CDeedbookImpl : public global_cls_base<CDeedbookImpl>, public CDeedbook {
 public:
  explicit CDeedbookImpl(const CGlobalClsPtr&) {}
  CARPPtr new_arp(bool) override { return nullptr; }
};

VORN_PLUGIN_INIT(CDeedbookImpl, CDeedbook, set_deedbook)
