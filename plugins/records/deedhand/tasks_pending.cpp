// Later work (restores, fixes, sync writes) has no runner yet: each task is
// logged against its policy so that nothing is dropped silently.
#include <cstdio>

#include "actions_on_arp.h"

namespace {
class CPendingTasks : public CDeedhandTasks {
 public:
  explicit CPendingTasks(const std::shared_ptr<CActionsOnARP>& actions) : actions_(actions) {}
  void post_task(const std::shared_ptr<CMonitorPLC>&, const CARPPtr& record, std::uint32_t reason,
                 const std::shared_ptr<fix_progress>&, const std::shared_ptr<CFileObjInfo>&) override {
    auto actions = actions_.lock();
    if (!actions || !record) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", reason);
    actions->write_policy_record_line(record,
                                      std::string("[Task] Not run, no restore runner. [reason]=") + code, 4);
  }

 private:
  std::weak_ptr<CActionsOnARP> actions_;
};
}  // namespace

std::shared_ptr<CDeedhandTasks> make_deedhand_tasks(const std::shared_ptr<CActionsOnARP>& actions) {
  return std::make_shared<CPendingTasks>(actions);
}
