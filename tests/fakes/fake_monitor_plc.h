#pragma once
// A monitor policy whose answers a test sets and whose calls it can read.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorn/monitor_plc.h"

namespace vorn::testing {

class FakeMonitorPLC : public CMonitorPLC {
 public:
  FakeMonitorPLC(std::string name, std::wstring dir, bool b, std::uint32_t mode)
      : name(std::move(name)), dir(std::move(dir)), b(b), mode(mode) {}

  const std::string& get_plc_name() override { return name; }
  const std::wstring& get_dir() override { return dir; }
  bool is_b_policy() override { return b; }
  bool is_match_a(const std::shared_ptr<MatchAList>&) override { return false; }
  void disable_cache_file_skip() override { cache_skip_disabled = true; }
  std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() override { return nullptr; }
  std::shared_ptr<CHashDB> get_hash_db() override { return nullptr; }
  void set_hash_db(const std::shared_ptr<CHashDB>&) override {}
  bool check_obj(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    return exempt.count(record->get_obj_path_w()) > 0;
  }
  bool get_keep_symbol_link() override { return true; }
  std::uint8_t* is_policy_need_exit() override { return &need_exit; }
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override { return 600000; }
  std::uint32_t get_optimize_check_seconds() override { return 10; }
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override { return 60; }
  bool get_keep_linux_unix_file_obj_owner_and_group() override { return false; }

  bool is_a_policy() override { return !b; }
  bool is_rw_switch_mode() override { return mode == 1; }
  bool is_smart_sync_mode() override { return mode == 3; }
  bool rw_allow_read(bool set, bool value) override {
    if (set) allow_read = value;
    return allow_read;
  }
  bool rw_allow_write(bool set, bool value) override {
    if (set) allow_write = value;
    return allow_write;
  }
  void post_scan_dir(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    scans.push_back(path);
  }
  void check_anti_virus(const CARPPtr&) override { ++anti_virus_checks; }
  bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!keep_dir_ops && untracked_plain.count(record->get_obj_path_w())) return false;
    return untracked.count(record->get_obj_path_w()) == 0;
  }
  void update_tree(const CARPPtr& record, bool immediate) override {
    std::lock_guard<std::mutex> lock(mutex);
    tree_updates.push_back({record->get_obj_path_w(), immediate});
  }
  void put_need_sync_items(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    sync_items.push_back(record->get_obj_path_w());
  }
  bool submit_to_smart_sync(const CARPPtr&) override { return mode == 3; }
  bool check_lock_dir_control(const CARPPtr&) override { return gate_open; }
  bool all_dir_items_excepted(const CARPPtr&, bool) override { return !guarded_inside; }
  std::uint32_t get_action_on_illegal_obj(const CARPPtr&) override { return action; }
  bool is_obj_in_hdb(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    return mode == 2 && in_hdb.count(record->get_obj_path_w()) > 0;
  }
  std::uint64_t get_change_counter(std::uint32_t type) override {
    return type <= 25 ? counters[type].load() : 0;
  }
  std::uint64_t inc_change_counter(std::uint32_t type) override { return type <= 25 ? ++counters[type] : 0; }
  bool is_cache_file_skip_disabled() override { return cache_skip_disabled; }

  struct TreeUpdate {
    std::wstring path;
    bool immediate;
  };

  std::string name;
  std::wstring dir;
  bool b;
  std::uint32_t mode;
  std::atomic<bool> allow_read{true};
  std::atomic<bool> allow_write{false};
  std::atomic<bool> gate_open{false};
  std::atomic<bool> guarded_inside{false};
  std::atomic<bool> cache_skip_disabled{false};
  std::atomic<std::uint32_t> action{3};
  std::atomic<int> anti_virus_checks{0};
  std::uint8_t need_exit = 0;
  std::atomic<std::uint64_t> counters[26] = {};

  std::mutex mutex;
  std::set<std::wstring> exempt;           // check_obj true
  std::set<std::wstring> untracked;        // on_b_obj_changed false
  std::set<std::wstring> untracked_plain;  // false when asked without keeping directory operations
  std::set<std::wstring> in_hdb;
  std::vector<std::wstring> scans;
  std::vector<TreeUpdate> tree_updates;
  std::vector<std::wstring> sync_items;
};

}  // namespace vorn::testing
