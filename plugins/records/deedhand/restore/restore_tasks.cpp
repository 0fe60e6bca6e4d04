// Restore tasks: posting, the retry loop with its fixed pause, and task lines.
#include "restore_tasks.h"

#include <stdexcept>

#include "vorn/log.h"
#include "vorn/log_ids.h"

CRestoreTasks::CRestoreTasks(const CGlobalClsPtr& registry, Counter count)
    : CLanguage(registry), count_(std::move(count)) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
}

void CRestoreTasks::start() {
  auto tunables = registry_->get_tunables();
  if (!tunables) throw std::runtime_error("bad tunables init!");
  auto crew = registry_->get_taskcrew();
  if (!crew) throw std::runtime_error("bad taskcrew init!");
  CPoolCfgPtr settings = tunables->get_restore_taskcrew();
  if (!settings) settings = cfg_->cfg_get_default_pool_cfg();
  CPoolCfgPtr mine;
  settings->pool_cfg_clone(mine);
  mine->pool_cfg_set_name(kPoolName);
  // A restore from host B holds its thread until the file arrives; each
  // thread of the setting is one restore that can be in flight at once.
  if (mine->pool_cfg_max_threads() == 0) mine->pool_cfg_set_max_threads(1);
  pool_ = crew->create_pool(mine);
  utility_->util_log_event(vorn::log_id::TASK_A,
                           "[Restore pool] threads=" + std::to_string(mine->pool_cfg_max_threads()) +
                               " queue=" + std::to_string(mine->pool_cfg_max_queue()),
                           vorn::log_level::NOTICE);
}

void CRestoreTasks::stop() {
  if (pool_) pool_->stop();
  std::lock_guard<std::mutex> lock(links_mutex_);
  for (auto& [key, link] : links_) link->net_link_stop();
  links_.clear();
}

CTaskPtr CRestoreTasks::make_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                                  std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                                  const CFileObjInfoPtr& file_record) {
  auto task = std::make_shared<CTask>();
  task->reason = reason;
  task->progress = progress;
  task->record = record;
  task->file_record = file_record;
  task->policy = policy;
  task->seq = count(policy, policy && policy->is_b_policy() ? CounterKind::task_b : CounterKind::task_a);
  return task;
}

void CRestoreTasks::post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                              std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                              const CFileObjInfoPtr& file_record) {
  auto task = make_task(policy, record, reason, progress, file_record);
  if (policy && policy->is_b_policy()) {
    write_task_line(task, "", vorn::log_level::INFO);
    return;
  }
  if (!pool_) throw std::runtime_error("[deedhand,pt] restore pool NOT started!");
  std::weak_ptr<CRestoreTasks> self = weak_from_this();
  pool_->submit(std::make_shared<std::function<void()>>([self, task] {
    if (auto me = self.lock()) me->run_task(task);
  }));
}

void CRestoreTasks::run_task(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  const bool b = policy && policy->is_b_policy();
  try {
    run_task_with_retry(task);
  } catch (...) {
    if (auto log = registry_->get_log())
      log->log_critical(b ? vorn::log_id::POLICY_B : vorn::log_id::TASK_A,
                        vorn::failure_text(*utility_, "cdaodai,tpaot"));
  }
  auto& p = task->progress;
  if (p && p->expected && p->finished) {
    if (p->finished->fetch_add(1) + 1 == p->expected->load()) {
      std::string line = "[Update or add file obj] All done.";
      if (auto live = task->policy.lock()) line += " [policy name]=" + live->get_plc_name();
      if (auto log = registry_->get_log()) log->log_warning(vorn::log_id::TASK_A, line);
    }
  }
}

void CRestoreTasks::run_task_with_retry(const CTaskPtr& task) {
  write_task_line(task, "Start", vorn::log_level::INFO);
  for (;;) {
    auto policy = task->policy.lock();
    // A stopped policy is as good as gone: its restores would race its shutdown.
    if (!policy || *policy->is_policy_need_exit()) {
      write_task_line(task, "[Task Canceled(Policy invalid now-1)]", vorn::log_level::INFO);
      return;
    }
    bool ok = false;
    std::string failure;
    try {
      ok = act_on_task(task);
    } catch (...) {
      failure = vorn::failure_text(*utility_, "deedhand,aot-1");
    }
    if (ok) return;
    if (!failure.empty()) write_task_line(task, failure, vorn::log_level::CRITICAL);
    if (task->cancel) return;
    const std::uint32_t failed = ++task->failed;
    const std::uint32_t maximum = policy->get_max_failed_retry();
    if (failed >= maximum) {
      write_task_line(task, translate("Retry has reached the maximum but still fails! Abort!"),
                      vorn::log_level::CRITICAL);
      return;
    }
    const std::uint32_t interval = policy->get_failed_retry_interval();
    write_task_line(task,
                    "[failed counter]=" + std::to_string(failed) +
                        "[we can still retry]=" + std::to_string(maximum - failed) + ",we will retry after " +
                        std::to_string(interval) + "(ms)",
                    vorn::log_level::INFO);
    // The policy is not held across the pause, so that a dropped one ends the task.
    policy.reset();
    if (interval) utility_->util_clock()->sleep_for(std::chrono::milliseconds(interval));
    write_task_line(task, "Restart", vorn::log_level::INFO);
  }
}

bool CRestoreTasks::act_on_task(const CTaskPtr& task) {
  auto policy = task->policy.lock();
  if (!policy) throw std::runtime_error("Canceled.Policy invalid now-2");
  if (policy->is_b_policy()) {
    task->cancel = 1;
    throw std::runtime_error("[aoa,aotk]Bad logic,can NOT trigger here!");
  }
  return run_restore_task(task);
}

void CRestoreTasks::write_task_line(const CTaskPtr& task, const std::string& text, std::uint32_t level) {
  auto policy = task->policy.lock();
  const bool b = policy && policy->is_b_policy();
  std::string line = level == vorn::log_level::CRITICAL ? "[Failed]" : "";
  if (b) {
    line += "[Sync][" + std::to_string(task->seq) + "]";
  } else {
    const std::uint32_t r = task->reason;
    if (r >= 0x1000 && r <= 0x1011)
      line += "[Restore][";
    else if (r >= 0x2000 && r <= 0x200B)
      line += "[Update][";
    else
      line += "[Unknown: ]" + std::to_string(r) + "[";
    std::string reason_text;
    if (auto tunables = registry_->get_tunables())
      reason_text = tunables->get_obj_not_correct_reason_text(r, task->record);
    line += std::to_string(task->seq) + "][" + reason_text + "]";
  }
  line += text;
  if (task->record) line += task->record->to_text();
  utility_->util_log_event(b ? vorn::log_id::POLICY_B : vorn::log_id::TASK_A, line, level);
}
