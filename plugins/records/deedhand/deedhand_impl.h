/*
 * Adapts the plug-in interface to one worker object. The constructor builds a CActionsOnARP from
 * the registry and starts it; from then on the overrides pass their arguments on and hand back
 * what the worker returns, output references included. No judging or counting is done here.
 */
#pragma once
// The deedhand plug-in object: every operation forwards to its worker.
#include "actions_on_arp.h"

class CDeedhandImpl : public global_cls_base<CDeedhandImpl>, public CDeedhand {
 public:
  explicit CDeedhandImpl(const CGlobalClsPtr& registry)
      : registry_(registry), actions_(std::make_shared<CActionsOnARP>(registry)) {
    actions_->start();
  }
  void get_counters(bool reset, std::uint64_t& records, std::uint64_t& denied, std::uint64_t& tasks_b,
                    std::uint64_t& tasks_a, std::uint64_t& moved_to_evidence) override {
    actions_->get_counters(reset, records, denied, tasks_b, tasks_a, moved_to_evidence);
  }
  std::uint32_t handle_arp(const CARPPtr& record) override { return actions_->handle_arp(record); }
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                          std::uint8_t* verdict) override {
    return actions_->judge_arp(plc, record, verdict);
  }
  void post_task(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record, std::uint32_t reason,
                 const std::shared_ptr<fix_progress>& progress,
                 const std::shared_ptr<CFileObjInfo>& file_record) override {
    actions_->post_task(plc, record, reason, progress, file_record);
  }
  std::uint64_t count_result(const std::shared_ptr<CMonitorPLC>& plc, std::uint32_t kind,
                             bool count_here) override {
    return actions_->count_result(plc, kind, count_here);
  }

 private:
  CGlobalClsPtr registry_;
  // Has to be owned by a shared_ptr: the worker calls shared_from_this() for its deferred checks,
  // which hold it weakly and do nothing once it is gone.
  std::shared_ptr<CActionsOnARP> actions_;
};
