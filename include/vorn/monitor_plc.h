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

  // --- restores (host A): illegal objects, the restoring table, restore waits
  // op50: removes the illegal object or moves it into the evidence directory
  // (moved set to 1 only then); false only when that move failed.
  virtual bool restore_illegal_obj(const std::wstring& path, bool is_dir, std::uint8_t* moved) = 0;
  // op51/52: the object's good copy has been asked of host B (size: its recorded size).
  virtual void add_restoring_obj(const std::wstring& path, std::uint64_t size) = 0;
  virtual void remove_restoring_obj(const std::wstring& path) = 0;
  // op53: already 1 when the object has a waiter; else one is made and already is 0.
  virtual void is_obj_restoring(const std::wstring& path, std::uint8_t* already) = 0;
  // op54: true only when op55 ended the wait with ok.
  virtual bool wait_file_restore(const std::wstring& path, std::uint8_t* abort) = 0;
  // op55: false when the object has no waiter.
  virtual bool set_restore_result(const std::wstring& path, bool ok, std::uint8_t abort) = 0;
  // op56: drops the waiter and ends its wait without a result.
  virtual void cancel_restore_wait(const std::wstring& path) = 0;
  // op8
  virtual bool has_evidence_db() = 0;
  virtual std::uint32_t get_max_failed_retry() = 0;
  // Milliseconds between two attempts of a restore task.
  virtual std::uint32_t get_failed_retry_interval() = 0;
  // Bits of the properties a restore writes back: 1 attributes, 2 creation
  // time, 4 modification time, 8 security description.
  virtual std::uint32_t get_ext_monitor_flags() = 0;
  virtual const std::string& get_b_addr() = 0;
  virtual std::uint16_t get_b_port() = 0;
};
