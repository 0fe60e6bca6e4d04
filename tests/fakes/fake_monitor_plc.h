/*
 * Stands in for a policy engine by answering from public fields that a test fills in, or from
 * fixed constants where the answer seldom matters. Code under test asks through the CMonitorPLC
 * interface; requests for scans, tree updates and syncs are only appended to vectors, which the
 * test reads afterwards. The path sets and those vectors share one mutex, which the methods take
 * for themselves, while single switches and counters are mostly atomics. A test that touches a set
 * or vector while other threads still call in has to lock that mutex too.
 */
#pragma once
// A monitor policy whose answers a test sets and whose calls it can read.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorn/monitor_plc.h"

namespace vorn::testing {

// One number, mode, steers several answers at once: 1 makes it a read/write switch policy, 3 a
// smart sync one, and only with 2 does is_obj_in_hdb look into in_hdb. The same number is returned
// as the directory update method, so the answers cannot contradict each other.
class FakeMonitorPLC : public CMonitorPLC {
 public:
  // Inside the parentheses the names mean the parameters, not the members they initialise. With b
  // true the policy answers as host B, with false as host A; is_a_policy is simply the negation,
  // so exactly one of the two holds.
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
  // Compares whole paths: an entry "/t/a" exempts that object but not "/t/a/x" beneath it.
  bool check_obj(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    return exempt.count(record->get_obj_path_w()) > 0;
  }
  bool get_keep_symbol_link() override { return true; }
  // The slash is added before comparing, so "/t/p" covers "/t/p" and "/t/p/x" but not "/t/px".
  // Without the test for an empty partial_dir the prefix would be a bare slash and every absolute
  // path would match.
  bool in_partial_dir(const std::wstring& path) override {
    return !partial_dir.empty() && (path == partial_dir || path.rfind(partial_dir + L"/", 0) == 0);
  }
  // Hands out the address of the field itself, so a caller that keeps the pointer sees later
  // changes and must not use it after this object is gone.
  std::uint8_t* is_policy_need_exit() override { return &need_exit; }
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override { return 600000; }
  std::uint32_t get_optimize_check_seconds() override { return 10; }
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override { return 60; }
  bool get_keep_linux_unix_file_obj_owner_and_group() override { return false; }

  bool is_a_policy() override { return !b; }
  bool is_rw_switch_mode() override { return mode == 1; }
  bool is_smart_sync_mode() override { return mode == 3; }
  // With set true the value is stored first and then returned; with set false the value argument
  // is ignored and the call is a plain query.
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
  // A path in untracked is refused whatever the flag says. One that is only in untracked_plain is
  // refused when keep_dir_ops is false and accepted when it is true, which lets a test tell the
  // two ways of asking apart.
  bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!keep_dir_ops && untracked_plain.count(record->get_obj_path_w())) return false;
    return untracked.count(record->get_obj_path_w()) == 0;
  }
  // Copies the path and the operation out of the record at the time of the call, so a later change
  // to the record does not alter what the test reads.
  void update_tree(const CARPPtr& record, bool immediate) override {
    std::lock_guard<std::mutex> lock(mutex);
    tree_updates.push_back({record->get_obj_path_w(), immediate, record->get_fop()});
  }
  void put_need_sync_items(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    sync_items.push_back(record->get_obj_path_w());
  }
  bool submit_to_smart_sync(const CARPPtr&) override { return mode == 3; }
  bool check_lock_dir_control(const CARPPtr&) override { return gate_open; }
  bool all_dir_items_excepted(const CARPPtr&, bool) override { return !guarded_inside; }
  std::uint32_t get_action_on_illegal_obj(const CARPPtr&) override {
    ++actions_asked;
    return action;
  }
  // Needs mode 2 as well as the entry, unlike hdb_has_obj, which looks in the same set whatever
  // the mode is.
  bool is_obj_in_hdb(const CARPPtr& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    return mode == 2 && in_hdb.count(record->get_obj_path_w()) > 0;
  }
  // Valid types are 0 to 25, one for each element of counters; a larger one reads as 0 instead of
  // running past the array.
  std::uint64_t get_change_counter(std::uint32_t type) override {
    return type <= 25 ? counters[type].load() : 0;
  }
  // Returns the value after the increment, so the first call for a type gives 1. A type above 25
  // changes nothing and gives 0.
  std::uint64_t inc_change_counter(std::uint32_t type) override { return type <= 25 ? ++counters[type] : 0; }
  bool is_cache_file_skip_disabled() override { return cache_skip_disabled; }
  // Restores: nothing to remove, no waits.
  using CMonitorPLC::restore_illegal_obj;
  // The using line above keeps the base's other overloads of this name callable; this override
  // alone would hide them.
  bool restore_illegal_obj(const std::wstring&, bool, std::uint8_t*, const CObjWriter&) override {
    return true;
  }
  void add_restoring_obj(const std::wstring&, std::uint64_t) override {}
  void remove_restoring_obj(const std::wstring&) override {}
  void is_obj_restoring(const std::wstring&, std::uint8_t* already) override { *already = 0; }
  bool wait_file_restore(const std::wstring&, std::uint8_t*) override { return false; }
  // The callback is dropped without being called, so false is the only answer a caller gets.
  bool when_file_restored(const std::wstring&, std::function<void(bool, std::uint8_t)>) override { return false; }
  bool set_restore_result(const std::wstring&, bool, std::uint8_t) override { return false; }
  void cancel_restore_wait(const std::wstring&) override {}
  bool has_evidence_db() override { return false; }

  // ---- the rest of the engine's operations: plain answers for tests of the judgement
  std::wstring& get_hash_db_file(std::wstring& out, bool) override { return out = dir + L".hdb"; }
  const std::shared_ptr<MatchAList>& get_match_a() override { return match_a; }
  std::uint32_t get_dir_update_method() override { return mode; }
  bool get_rescan_when_start() override { return false; }
  std::uint32_t get_max_failed_retry() override { return 6; }
  std::uint32_t get_failed_retry_interval() override { return 10000; }
  std::uint32_t get_sync_max_queue_size() override { return 0; }
  std::uint32_t get_sync_wait_queue_time_out() override { return 1200000; }
  std::uint32_t get_sync_delay_time() override { return 5000; }
  bool get_sync_queue_optimize() override { return false; }
  bool get_sync_allow_multi_thread() override { return false; }
  bool get_sync_update_all_to_tree() override { return false; }
  std::uint32_t get_ext_monitor_flags() override { return 0; }
  bool is_outside_exception_plc_path(const std::wstring&) override { return true; }
  bool is_outside_exception_plc(const CARPPtr&) override { return true; }
  const std::shared_ptr<CTransferOkActions>& get_tandem_mode_actions_on_transfer_ok() override { return transfer_ok; }
  const std::shared_ptr<std::vector<std::shared_ptr<CRddCfg>>>& get_rdd_cfg() override { return rdd_cfg; }
  const std::string& get_b_addr() override { return b_addr; }
  std::uint16_t get_b_port() override { return 44300; }
  bool is_reserved_mode() override { return false; }
  void start() override {}
  void stop() override {}
  bool scan_or_load_hdb(const std::wstring&, const std::atomic<bool>&) override { return true; }
  std::wstring& get_hash_sign_file(std::wstring& out, bool) override { return out = dir + L".hdb.sig"; }
  bool get_deny_all_if_hdb_not_loaded() override { return false; }
  // Reads the same set as check_obj, so a path and a record that carries it get the same answer.
  // Both flags are ignored.
  bool check_obj_by_path(const std::wstring& path, bool, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    return exempt.count(path) > 0;
  }
  bool is_obj_restoring_mark(const CARPPtr&) override { return false; }
  bool is_hash_algorithm(std::uint32_t) override { return true; }
  void set_optimize_check_seconds(std::uint32_t) override {}
  bool hdb_has_obj(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    return in_hdb.count(path) > 0;
  }
  void set_disable_optimize_check_seconds_if_found_tamper(std::uint32_t) override {}
  std::uint64_t get_plc_name_id() override { return 0; }
  void report_event(const std::string&, std::uint32_t) override {}
  bool dir_displaced() override { return displaced; }
  std::atomic<bool> displaced{false};
  std::shared_ptr<MatchAList> match_a;
  std::shared_ptr<CTransferOkActions> transfer_ok;
  std::shared_ptr<std::vector<std::shared_ptr<CRddCfg>>> rdd_cfg;
  std::string b_addr = "127.0.0.1";

  struct TreeUpdate {
    std::wstring path;
    bool immediate;
    std::uint32_t fop = 0;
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
  std::atomic<int> actions_asked{0};
  std::atomic<int> anti_virus_checks{0};
  std::uint8_t need_exit = 0;
  std::atomic<std::uint64_t> counters[26] = {};

  // Guards the containers below. It is not recursive: a test that holds it must not call a method
  // here that locks it.
  std::mutex mutex;
  std::set<std::wstring> exempt;           // check_obj true
  std::wstring partial_dir;                // in_partial_dir: it and what lies beneath (empty: none)
  std::set<std::wstring> untracked;        // on_b_obj_changed false
  std::set<std::wstring> untracked_plain;  // false when asked without keeping directory operations
  std::set<std::wstring> in_hdb;
  std::vector<std::wstring> scans;
  std::vector<TreeUpdate> tree_updates;
  std::vector<std::wstring> sync_items;
};

}  // namespace vorn::testing
