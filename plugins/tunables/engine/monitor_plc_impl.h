#pragma once
// The engine of one monitor policy: its settings, written by the monitor-item
// loader as it reads the item, and the services other components use of it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/language.h"
#include "vorn/monitor_plc.h"
#include "vorn/smart_sync_cfg.h"
#include "vorn/utility.h"

class CMonitorPLCImpl : public CMonitorPLC, public CLanguage {
 public:
  CMonitorPLCImpl(const CGlobalClsPtr& registry, std::uint32_t local_hash_algorithm);

  const std::string& get_plc_name() override { return plc_name; }
  const std::wstring& get_dir() override { return dir; }
  bool is_b_policy() override { return ab_flag == 2; }
  bool is_match_a(const std::shared_ptr<MatchAList>& pairs) override;
  void disable_cache_file_skip() override { cache_file_skip_disabled = true; }
  std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() override { return smart_sync_cfg; }
  std::shared_ptr<CHashDB> get_hash_db() override;
  void set_hash_db(const std::shared_ptr<CHashDB>& db) override;
  bool check_obj(const CARPPtr& record) override;
  bool get_keep_symbol_link() override { return keep_symbol_link; }
  std::uint8_t* is_policy_need_exit() override { return &need_exit; }
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override {
    return single_thread_restore_nodes_work_timeout_val_ms;
  }
  std::uint32_t get_optimize_check_seconds() override { return optimize_check_seconds; }
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override {
    return disable_optimize_check_seconds_if_found_tamper;
  }
  bool get_keep_linux_unix_file_obj_owner_and_group() override {
    return keep_linux_unix_file_obj_owner_and_group;
  }

  // ---- what the judgement of operation records asks (judge_ops.cpp) ----
  bool is_a_policy() override { return ab_flag == 1; }
  bool is_rw_switch_mode() override { return dir_update_method == 1; }
  bool is_smart_sync_mode() override { return dir_update_method == 3; }
  bool rw_allow_read(bool set, bool value) override;
  bool rw_allow_write(bool set, bool value) override;
  void post_scan_dir(const std::wstring& dir) override;
  void check_anti_virus(const CARPPtr& record) override;
  bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) override;
  void update_tree(const CARPPtr& record, bool immediate) override;
  void put_need_sync_items(const CARPPtr& record) override;
  bool submit_to_smart_sync(const CARPPtr& record) override;
  bool check_lock_dir_control(const CARPPtr& record) override;
  bool all_dir_items_excepted(const CARPPtr& record, bool at_source) override;
  std::uint32_t get_action_on_illegal_obj(const CARPPtr& record) override;
  bool is_obj_in_hdb(const CARPPtr& record) override;
  std::uint64_t get_change_counter(std::uint32_t type) override;
  std::uint64_t inc_change_counter(std::uint32_t type) override;
  bool is_cache_file_skip_disabled() override { return cache_file_skip_disabled; }

  // A new record preset as a template of this policy for path.
  CARPPtr& new_template_arp(CARPPtr& out, const std::wstring& path, bool is_dir);
  // Returns while the policy runs; once it is told to stop, logs that and throws "Policy stopped!".
  void stop_all_work();
  // The key under which the engine files an object path in its tables.
  static std::string& make_path_key(CMonitorPLCImpl& engine, std::string& key, const std::wstring& path);

  // "[Policy Name]=<name> [root-dir]=<dir> [info]=<text>"
  std::string format_policy_text(const std::string& text);
  void log_policy_line(const std::string& text, std::uint32_t log_id, std::uint32_t level);
  // A policy line under the policy's own log id.
  void report_event(const std::string& text, std::uint32_t level);

  // Settings, as the loader assigns them.
  std::uint32_t ab_flag = 1;
  std::string plc_name = "Default-Name-For-A";
  std::uint64_t name_id = 0;
  std::shared_ptr<MatchAList> match_a;
  std::wstring dir;
  std::uint32_t dir_update_method = 0;
  bool rw_read_allowed = true;
  bool rw_write_allowed = false;
  std::uint32_t ignore_calculate_file_hash_log_priority = 6;
  std::uint32_t actions_on_illegal_obj = 2;
  std::uint64_t single_thread_restore_nodes_work_timeout_val_ms = 600000;
  std::shared_ptr<CSmartSyncCfg> smart_sync_cfg;
  std::shared_ptr<CWicketCfg> wicket;
  std::shared_ptr<CTimeGateCfg> time_gate;
  std::shared_ptr<CTransferOkActions> ferrow_mode_actions_on_transfer_ok;
  std::shared_ptr<CRing3DirMonitorCfg> ring3_dir_monitor;
  std::shared_ptr<CAntiVirusCfg> anti_virus;
  bool rescan_when_start = true;
  std::uint32_t optimize_check_seconds = 10;
  std::uint32_t disable_optimize_check_seconds_if_found_tamper = 60;
  std::uint32_t delay_for_continuous_write = 3000;
  std::uint32_t delay_for_check_obj_correct_when_denyed = 3000;
  bool keep_symbol_link = true;
  bool keep_junction_reparse_point = true;
  bool keep_linux_unix_file_obj_owner_and_group = false;
  std::uint32_t ext_monitor_flags = 0;
  bool deny_all_if_hdb_not_loaded = false;
  std::uint32_t max_failed_retry = 6;
  std::uint32_t failed_retry_interval = 10000;
  std::uint32_t wait_file_restore_time_out = 86400000;
  std::uint32_t interval_task_frequence = 30000;
  bool check_counter_before_req_new_hdb = true;
  std::uint32_t sync_max_queue_size = 100000;
  std::uint32_t sync_wait_queue_time_out = 1200000;
  std::uint32_t sync_delay_time = 5000;
  bool sync_queue_optimize = true;
  bool sync_allow_multi_thread = false;
  bool sync_update_all_to_tree = false;
  bool evidence_active = true;
  std::shared_ptr<CSqlCfg> evidence_sql_cfg;
  std::wstring backup_task_save_dir;
  std::shared_ptr<CRddCfgList> rdd_cfg;
  std::string b_addr;
  std::uint16_t b_port = 44300;
  std::shared_ptr<CKeyedIndex> exception_index;
  std::shared_ptr<CKeyedIndex> hash_exception_index;
  // The object check no longer skips cache and progress files.
  bool cache_file_skip_disabled = false;

  const std::uint32_t local_hash_algorithm;

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::uint8_t need_exit = 0;
  std::mutex hdb_mutex_;
  std::shared_ptr<CHashDB> hash_db_;
  std::mutex change_counters_mutex_;
  std::uint64_t change_counters_[15] = {};
  std::mutex rw_switch_mutex_;
};
