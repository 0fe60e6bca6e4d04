// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/deedhand.h"
#include "vorn/monitor_plc.h"


class CDeedhandImpl : public global_cls_base<CDeedhandImpl>, public CDeedhand {
 public:
  explicit CDeedhandImpl(const CGlobalClsPtr&) {}
  // Until judging comes, a host-B scan still builds its HDB: each scanned
  // object goes to the tree update as the judgement would send it.
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                          std::uint8_t*) override {
    if (policy && record && policy->is_b_policy() && record->get_source() == ARP_SRC_SCAN_DIR_AO_OBJ &&
        policy->on_b_obj_changed(record, true))
      policy->update_tree(record, true);
    return 0;
  }
  void post_task(const std::shared_ptr<CMonitorPLC>&, const CARPPtr&, std::uint32_t, const std::shared_ptr<void>&,
                 const std::shared_ptr<void>&) override {}
  void get_counters(bool, std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                    std::uint64_t& e) override { a = b = c = d = e = 0; }
};

VORN_PLUGIN_INIT(CDeedhandImpl, CDeedhand, set_deedhand)
