// Later work (restores, fixes, sync writes) runs on the restore side, on the
// restore pool this worker made, counted with this worker's counters.
#include "actions_on_arp.h"
#include "restore_tasks.h"

std::shared_ptr<CDeedhandTasks> make_deedhand_tasks(const std::shared_ptr<CActionsOnARP>& actions) {
  std::weak_ptr<CActionsOnARP> weak = actions;
  auto tasks = std::make_shared<CRestoreTasks>(
      actions->registry(),
      [weak](const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind) -> std::uint64_t {
        auto a = weak.lock();
        return a ? a->count_result(policy, kind, true) : 0;
      });
  tasks->use_pool(actions->restore_pool());
  return tasks;
}
