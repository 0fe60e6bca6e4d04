// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/deedhand.h"


class CDeedhandImpl : public global_cls_base<CDeedhandImpl>, public CDeedhand {
 public:
  explicit CDeedhandImpl(const CGlobalClsPtr&) {}
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>&, const CARPPtr&, std::uint8_t*) override { return 0; }
  void post_task(const std::shared_ptr<CMonitorPLC>&, const CARPPtr&, std::uint32_t, const std::shared_ptr<void>&,
                 const std::shared_ptr<void>&) override {}
  void get_counters(bool, std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                    std::uint64_t& e) override { a = b = c = d = e = 0; }
};

VORN_PLUGIN_INIT(CDeedhandImpl, CDeedhand, set_deedhand)
