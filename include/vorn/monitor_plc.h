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
};
