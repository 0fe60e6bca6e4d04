#pragma once
// The worker behind deedhand: judges every operation record, writes the
// intercept and result lines, counts what it did and hands later work on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/line_limiter.h"
#include "vorn/loadgauge.h"
#include "vorn/log.h"
#include "vorn/monitor_plc.h"
#include "vorn/policy.h"
#include "vorn/taskcrew.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"
#include "vorn/wrrf.h"

class CActionsOnARP;

// What the judgement of one record decided: a result, or, for a record that
// cannot be judged at all, a refusal with its reason, which the caller reports
// as a failure.
struct ArpDecision {
  ArpDecision(ArpResult r) : result(r) {}  // NOLINT: a plain result is a decision
  static ArpDecision refused(std::string why) {
    ArpDecision d(ArpResult::deny);
    d.refusal = std::move(why);
    return d;
  }
  bool is_refused() const { return !refusal.empty(); }

  ArpResult result;
  std::string refusal;
};

// Provided by the restore tasks; the pending form logs the task it cannot run yet.
std::shared_ptr<CDeedhandTasks> make_deedhand_tasks(const std::shared_ptr<CActionsOnARP>& actions);

class CActionsOnARP : public CLanguage, public std::enable_shared_from_this<CActionsOnARP> {
 public:
  explicit CActionsOnARP(const CGlobalClsPtr& registry);
  // Second step of construction: parts that need a shared reference to this object.
  void start();

  // ---- CDeedhand ----
  void get_counters(bool reset, std::uint64_t& records, std::uint64_t& denied, std::uint64_t& tasks_b,
                    std::uint64_t& tasks_a, std::uint64_t& moved_to_evidence);
  std::uint32_t handle_arp(const CARPPtr& record);
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                          std::uint8_t* verdict);
  void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t reason,
                 const std::shared_ptr<fix_progress>& progress,
                 const std::shared_ptr<CFileObjInfo>& file_record);
  std::uint64_t count_result(const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind, bool count_here);
  std::uint64_t count_result(const std::shared_ptr<CMonitorPLC>& policy, CounterKind kind, bool count_here) {
    return count_result(policy, to_wire(kind), count_here);
  }

  // ---- the decision (judge.cpp) ----
  // Never throws: a refusal or a failure is logged and denies.
  ArpResult decide_arp(const CARPPtr& record, std::uint64_t seq, std::shared_ptr<CMonitorPLC>& policy);
  ArpDecision judge_arp_impl(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                             std::uint8_t* verdict, bool from_outside);
  ArpResult intercept_tamper(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record);
  // ask_policy_action on the ring-3 pool; ArpResult::deferred.
  bool note_change_under_way(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record);
  ArpResult check_later(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, bool count);
  ArpResult ask_policy_action(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, bool count);
  void queue_change_for_a(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                          bool from_outside);
  // The product's own writers (restores, sync) are never refused by its own verdicts.
  bool is_own_process(const CARPPtr& record);

  // ---- guards for special operations (guards.cpp) ----
  bool guard_hack_master(const CARPPtr& record);
  bool guard_os_shutdown(const CARPPtr& record);
  bool guard_parent_dir(const CARPPtr& record);
  bool guard_socket_listen(const CARPPtr& record);
  bool guard_process_monitor(const CARPPtr& record);
  bool guard_drive_letter(const CARPPtr& record);
  bool skip_ntfs_stream(const CARPPtr& record);
  bool is_self_protect_policy(const std::shared_ptr<CMonitorPLC>& policy);
  bool self_protect_applies(const CARPPtr& record);
  bool is_trusted_process(const CARPPtr& record);
  bool has_product_marker(const std::wstring& file_name);

  // ---- rename judgement (rename_judge.cpp) ----
  bool judge_rename(const CARPPtr& record, const std::shared_ptr<CMonitorPLC>& policy);

  // ---- lines ----
  // "[Failed]" first at level 2, then the text, " [Append info]=" and the record's text.
  void write_record_line(const CARPPtr& record, const std::string& text, std::uint32_t id,
                         std::uint32_t level);
  // A refusal any local process can repeat at will: written at a bounded rate
  // for each process and kind, the next one counting those left out, so that
  // a loop cannot rotate the log and the evidence of what came before.
  void write_refusal_line(const CARPPtr& record, const std::string& kind, const std::string& text,
                          std::uint32_t id, std::uint32_t level);
  // Whether such a line about record is due (per_object: for each process
  // and object apart); suffix then counts those left out.
  bool refusal_due(const CARPPtr& record, const std::string& kind, bool per_object, std::string& suffix);
  void write_policy_record_line(const CARPPtr& record, const std::string& text, std::uint32_t level);

  bool is_b() const { return is_b_; }
  const CGlobalClsPtr& registry() const { return registry_; }
  const CTaskcrewPtr& restore_pool() const { return restore_pool_; }
  const CTaskcrewPtr& ring3_pool() const { return ring3_pool_; }
  const std::shared_ptr<CWRRF>& wrrf() const { return wrrf_; }

  std::shared_ptr<CUtility> utility;
  std::shared_ptr<CCfg> cfg;
  std::shared_ptr<CLog> log;
  std::shared_ptr<CDeedbook> deedbook;
  std::shared_ptr<CPolicy> policy;
  std::shared_ptr<CTunables> tunables;

 private:
  void load_trusted_processes();

  std::shared_ptr<CWRRF> wrrf_;
  CLoadgaugeCfgPtr loadgauge_cfg_;
  bool is_b_ = false;
  std::vector<std::wstring> trusted_processes_;
  std::vector<std::wstring> trusted_dirs_;
  std::atomic<std::uint64_t> counters_[5] = {};
  CTaskcrewPtr restore_pool_;
  CTaskcrewPtr ring3_pool_;
  std::shared_ptr<CDeedhandTasks> tasks_;
  std::uint32_t own_pid_ = 0;
  // Ten lines of a kind a minute whatever the number of processes, one of
  // them for each process: a fork for each try gains nothing.
  vorn::CLineLimiter refusal_lines_{std::chrono::minutes(1), 1024, 10};
};
