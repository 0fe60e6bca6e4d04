#pragma once
// The settings of one monitor policy, written by the monitor-item loader (and
// by tests) before the engine starts; its workers read them without a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/cfg.h"
#include "vorn/monitor_plc.h"
#include "vorn/smart_sync_cfg.h"
#include "vorn/sql.h"
#include "vorn/utility.h"

struct CEngineSettings {
  std::uint32_t ab_flag = 1;
  std::string plc_name = "Default-Name-For-A";
  std::uint64_t name_id = 0;
  std::shared_ptr<CMonitorPLC::MatchAList> match_a;
  std::wstring dir;
  std::uint32_t dir_update_method = 0;
  // Also switched at run time through rw_allow_read/rw_allow_write.
  bool rw_allow_read_ = true;
  bool rw_allow_write_ = false;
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

  // Whether another process lets the object be opened now. On Linux nothing
  // holds a file against readers; the seam keeps the retry path testable.
  // Unset, the object is tried by opening it.
  std::function<bool(const std::wstring&)> readable_check;
};
