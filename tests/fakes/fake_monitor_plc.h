#pragma once
// An engine that answers every operation neutrally: no HDB, nothing exempt,
// everything let through. Tests derive from it and override what they need.
#include <memory>
#include <string>
#include <vector>

#include "vorn/monitor_plc.h"

namespace vorn::testing {

class FakeMonitorPLC : public CMonitorPLC {
 public:
  std::wstring& get_hash_db_file(std::wstring& out, bool) override { return out = L""; }
  bool is_a_policy() override { return !is_b_policy(); }
  bool is_b_policy() override { return false; }
  const std::string& get_plc_name() override { return name; }
  const std::shared_ptr<MatchAList>& get_match_a() override { return match_a; }
  const std::wstring& get_dir() override { return dir; }
  std::uint32_t get_dir_update_method() override { return 2; }
  bool get_rescan_when_start() override { return false; }
  std::uint32_t get_max_failed_retry() override { return 0; }
  std::uint32_t get_failed_retry_interval() override { return 0; }
  std::uint32_t get_sync_max_queue_size() override { return 0; }
  std::uint32_t get_sync_wait_queue_time_out() override { return 0; }
  std::uint32_t get_sync_delay_time() override { return 0; }
  bool get_sync_queue_optimize() override { return false; }
  bool get_sync_allow_multi_thread() override { return false; }
  bool get_sync_update_all_to_tree() override { return false; }
  std::uint32_t get_ext_monitor_flags() override { return 0; }
  bool is_outside_exception_plc_path(const std::wstring&) override { return true; }
  bool is_outside_exception_plc(const CARPPtr&) override { return true; }
  const std::shared_ptr<CTransferOkActions>& get_tandem_mode_actions_on_transfer_ok() override {
    return tandem;
  }
  const std::shared_ptr<std::vector<std::shared_ptr<CRddCfg>>>& get_rdd_cfg() override { return rdd; }
  const std::string& get_b_addr() override { return b_addr; }
  std::uint16_t get_b_port() override { return 0; }
  std::shared_ptr<CHashDB> get_hash_db() override { return nullptr; }
  void set_hash_db(const std::shared_ptr<CHashDB>&) override {}
  bool is_reserved_mode() override { return false; }
  void start() override {}
  void stop() override {}
  std::uint8_t* is_policy_need_exit() override { return &need_exit; }
  bool scan_or_load_hdb(const std::wstring&, const std::atomic<bool>&) override { return false; }
  void post_scan_dir(const std::wstring&) override {}
  std::wstring& get_hash_sign_file(std::wstring& out, bool) override { return out = L""; }
  void check_anti_virus(const CARPPtr&) override {}
  bool on_b_obj_changed(const CARPPtr&, bool) override { return false; }
  void update_tree(const CARPPtr&, bool) override {}
  bool get_deny_all_if_hdb_not_loaded() override { return false; }
  bool is_rw_switch_mode() override { return false; }
  bool is_smart_sync_mode() override { return false; }
  bool rw_allow_read(bool, bool) override { return true; }
  bool rw_allow_write(bool, bool) override { return false; }
  bool check_obj_by_path(const std::wstring&, bool, bool) override { return false; }
  bool check_obj(const CARPPtr&) override { return false; }
  bool all_dir_items_excepted(const CARPPtr&, bool) override { return true; }
  bool is_obj_restoring_mark(const CARPPtr&) override { return false; }
  std::uint32_t get_action_on_illegal_obj(const CARPPtr&) override { return 2; }
  bool is_hash_algorithm(std::uint32_t) override { return true; }
  void set_optimize_check_seconds(std::uint32_t) override {}
  std::uint32_t get_optimize_check_seconds() override { return 0; }
  bool hdb_has_obj(const std::wstring&) override { return false; }
  void set_disable_optimize_check_seconds_if_found_tamper(std::uint32_t) override {}
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override { return 0; }
  std::uint64_t get_plc_name_id() override { return 0; }
  std::uint64_t get_change_counter(std::uint32_t) override { return 0; }
  std::uint64_t inc_change_counter(std::uint32_t) override { return 0; }
  void report_event(const std::string&, std::uint32_t) override {}
  bool is_cache_file_skip_disabled() override { return false; }
  void disable_cache_file_skip() override {}
  std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() override { return nullptr; }
  bool submit_to_smart_sync(const CARPPtr&) override { return false; }
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override { return 0; }
  bool is_match_a(const std::shared_ptr<MatchAList>&) override { return false; }
  bool get_keep_symbol_link() override { return false; }
  bool is_obj_in_hdb(const CARPPtr&) override { return false; }
  bool get_keep_linux_unix_file_obj_owner_and_group() override { return false; }

  std::string name = "p";
  std::wstring dir;
  std::string b_addr;
  std::uint8_t need_exit = 0;
  std::shared_ptr<MatchAList> match_a;
  std::shared_ptr<CTransferOkActions> tandem;
  std::shared_ptr<std::vector<std::shared_ptr<CRddCfg>>> rdd;
};

}  // namespace vorn::testing
