#pragma once
// The interface of one monitor-policy engine.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "vorn/api.h"
#include "vorn/arp.h"

class CHashDB;
class CSmartSyncCfg;

class VORN_API CMonitorPLC {
 public:
  using MatchAList = std::list<std::pair<std::uint64_t, std::string>>;
  virtual ~CMonitorPLC() = default;
  virtual const std::string& get_plc_name() = 0;
  virtual const std::wstring& get_dir() = 0;
  virtual bool is_b_policy() = 0;
  virtual bool is_match_a(const std::shared_ptr<MatchAList>& pairs) = 0;
  virtual void disable_cache_file_skip() = 0;
  virtual std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() = 0;
  virtual std::shared_ptr<CHashDB> get_hash_db() = 0;
  virtual void set_hash_db(const std::shared_ptr<CHashDB>& db) = 0;
  virtual bool check_obj(const CARPPtr& record) = 0;
  virtual bool get_keep_symbol_link() = 0;
  virtual std::uint8_t* is_policy_need_exit() = 0;
  virtual std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() = 0;
  virtual std::uint32_t get_optimize_check_seconds() = 0;
  virtual std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() = 0;
  virtual bool get_keep_linux_unix_file_obj_owner_and_group() = 0;

  // ---- what the judgement of operation records asks of a policy ----
  virtual bool is_a_policy() = 0;
  virtual bool is_rw_switch_mode() = 0;
  virtual bool is_smart_sync_mode() = 0;
  // When set, stores value; returns the current switch.
  virtual bool rw_allow_read(bool set, bool value) = 0;
  virtual bool rw_allow_write(bool set, bool value) = 0;
  // Queues a background scan of a directory.
  virtual void post_scan_dir(const std::wstring& dir) = 0;
  // Hands the record to the web-shell scanner when its settings accept the path.
  virtual void check_anti_virus(const CARPPtr& record) = 0;
  // B only: whether one change on host B must be synchronised.
  virtual bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) = 0;
  // B only: applies one change to the HDB tree, at once or after the continuous-write delay.
  virtual void update_tree(const CARPPtr& record, bool immediate) = 0;
  // B only: queues a change of host B for host A.
  virtual void put_need_sync_items(const CARPPtr& record) = 0;
  // Smart-Sync only: queues the record for host B; false in the other modes.
  virtual bool submit_to_smart_sync(const CARPPtr& record) = 0;
  // True when an open lock-dir gate lets the record pass.
  virtual bool check_lock_dir_control(const CARPPtr& record) = 0;
  // For the rename of an exempt directory: false when a guarded item is inside.
  virtual bool all_dir_items_excepted(const CARPPtr& record, bool at_source) = 0;
  // The engine's own answer for an illegal object (a result code of the judgement).
  virtual std::uint32_t get_action_on_illegal_obj(const CARPPtr& record) = 0;
  // Timing-Sync only: whether the record's path is in the tree.
  virtual bool is_obj_in_hdb(const CARPPtr& record) = 0;
  // Change counters per type 1 to 15 (16 to 25 count nothing, others throw).
  virtual std::uint64_t get_change_counter(std::uint32_t type) = 0;
  virtual std::uint64_t inc_change_counter(std::uint32_t type) = 0;
  virtual bool is_cache_file_skip_disabled() = 0;
};
