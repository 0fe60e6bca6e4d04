#pragma once
// The extended-configuration plug-in object.
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "net_mon_plc_impl.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

class CTunablesImpl : public global_cls_base<CTunablesImpl>, public CTunables, public CLanguage {
 public:
  explicit CTunablesImpl(const CGlobalClsPtr& registry);
  ~CTunablesImpl();

  std::string get_obj_not_correct_reason_text(std::uint32_t reason, const CARPPtr& record) override;
  const std::wstring& get_tunables_file_path() override { return tunables_file_; }
  std::shared_ptr<CWRRF> create_wrrf() override;
  std::uint32_t get_arp_max_queue_size() override { return arp_max_queue_size_; }
  std::uint32_t get_arp_wait_queue_time_out() override { return arp_wait_queue_time_out_; }
  std::uint32_t get_ao_kr_dt_thread_num() override { return ao_kr_dt_thread_num_; }
  CPoolCfgPtr get_ring3_mon_check_obj_pool() override { return ring3_mon_check_obj_; }
  CPoolCfgPtr get_enum_dir_helper_taskcrew() override { return enum_dir_helper_taskcrew_; }
  CPoolCfgPtr get_restore_taskcrew() override { return restore_taskcrew_; }
  bool get_use_kernbridge() override { return use_kern_bridge_; }
  bool get_server_b_rm_parallel() override { return server_b_rm_parallel_; }
  bool get_restore_use_local_same_hash_file() override { return restore_use_local_same_hash_file_; }
  std::uint32_t get_hash_algorithm() override { return cfg_->cfg_local_hash_alg(); }
  const std::wstring& get_hdb_dir() override { return hdb_dir_; }
  const std::wstring& get_evidence_dir() override { return evidence_dir_; }
  const std::wstring& get_sync_overwrite_backup_dir() override { return sync_overwrite_backup_dir_; }
  std::shared_ptr<CMonitorPLCList> get_monitor_plcs() override;
  void load_program_cfg() override;
  void reload_tunables() override;
  bool get_web_container_module_active() override { return wcm_active_; }
  std::wstring get_web_container_module_install_dir() override { return wcm_install_dir_; }
  const std::string& get_web_container_module_deny_info() override { return wcm_deny_info_; }
  bool get_web_container_module_anti_tamper_active() override { return wcm_anti_tamper_active_; }
  bool get_web_container_module_anti_sql_injection_active() override {
    return wcm_anti_sql_injection_active_;
  }
  std::shared_ptr<CNetMonPlcList> get_net_mon_plcs() override;
  std::shared_ptr<CFileObjInfo> create_file_obj_info(const std::wstring& root_dir) override;
  std::uint32_t get_nl_num() override;
  const std::wstring& get_tunables_ori_file_path() override { return ori_file_; }
  bool is_usb_type_monitored(std::uint32_t drive_type, std::string& name) override;
  bool get_accurate_src_process_info() override { return get_accurate_src_process_info_; }
  bool get_accurate_src_thread_user_name() override { return get_accurate_src_thread_user_name_; }
  std::uint32_t get_auto_refresh_process_info_cache_freq() override {
    return auto_refresh_process_info_cache_freq_;
  }
  const CBufPtr& get_tprx_plcs() override { return tprx_table_; }
  std::vector<std::pair<std::string, std::string>> get_policy_load_failures() override;
  std::vector<std::string> get_policy_load_notes() override;
  bool get_start_needs_every_policy() override { return start_needs_every_policy_; }
  void note_policy_state(const std::string& policy, bool protecting, const std::string& why) override;
  void set_policy_summary_observer(std::function<void(const std::string&)> observer) override;
  std::vector<std::string> get_load_faults() override;

  // Builds the monitor-policy list from the whole tree of the file.
  std::shared_ptr<CMonitorPLCList> load_monitor_items(const boost::property_tree::ptree& tree);
  // The (name id, name) pairs of a match_a text.
  std::shared_ptr<CMonitorPLC::MatchAList> parse_match_a(const std::string& text);
  // Files the items under each of their paths ("*" for an item without paths).
  void index_condition_items(CMonitorPLCImpl& engine, const std::shared_ptr<CConditionItemList>& items,
                             std::shared_ptr<CKeyedIndex>& index);

  // Policies whose directory was missing at load, as (name, directory).
  std::list<std::pair<std::string, std::wstring>> missing_objects_snapshot();
  const std::vector<std::wstring>& refused_same_dirs() const { return refused_same_dirs_; }
  const std::vector<std::wstring>& refused_parent_dirs() const { return refused_parent_dirs_; }
  std::uint32_t recheck_interval() const { return recheck_interval_; }

  // The thread body of the missing-object watcher; see missing_watcher.cpp.
  struct WatcherLink;
  static void watch_missing_monitor_dirs(const std::shared_ptr<WatcherLink>& link);
  bool missing_watcher_started() const { return watcher_ != nullptr; }

  // The port-redirect table of a product.program.tprx node.
  CBufPtr load_tprx_plcs(const boost::property_tree::ptree& node);
  // The port-defender policies of a product.program.net_mon node.
  std::shared_ptr<CNetMonPlcList> load_net_mon_plcs(const boost::property_tree::ptree& node);

 private:
  // keep_unchanged: see reload_keeping_unchanged.
  void load_tunables_file(bool keep_unchanged = false);
  void read_dir_setting(std::wstring& result, const boost::property_tree::ptree& tree,
                        const std::string& key);
  void build_refused_dirs();
  boost::property_tree::ptree read_tunables_tree();
  void use_role_tunables_file();
  void copy_template_tunables_file(const std::wstring& role_file);
  // Reads one monitor item into the engine; false when the item is to be left
  // out (why says why). Keys no policy knows are added to unknown.
  bool read_monitor_item(CMonitorPLCImpl& engine, const boost::property_tree::ptree& item, std::string& why,
                         std::vector<std::string>& unknown);
  // Names keys nothing reads ("Policy x", "Tunables file y": subject), each
  // (subject, key) once in the process, in the log and in notes.
  void name_unknown_keys(const std::string& subject, const std::vector<std::string>& unknown,
                         const std::string& of_what, std::vector<std::string>& notes);
  // The full load the missing-object watcher runs: a policy whose item is as
  // it was keeps its running engine, so only the policies that appeared start.
  void reload_keeping_unchanged();
  // The checks of an item read; false when it is dropped (after its own log line, if any).
  bool check_monitor_item(CMonitorPLCImpl& engine, const CMonitorPLCList& accepted, std::string& dropped);
  // Reads one port-defender policy; false when it is switched off (or not switched on).
  bool read_net_mon_plc(CNetMonPlcImpl& plc, const boost::property_tree::ptree& item);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  CBufPtr file_content_;
  std::shared_ptr<CMonitorPLCList> monitor_plcs_;
  std::shared_ptr<CNetMonPlcList> net_mon_plcs_;
  CBufPtr tprx_table_;
  std::uint32_t ao_kr_dt_thread_num_ = 0;
  std::uint32_t arp_max_queue_size_ = 100000;
  std::uint32_t arp_wait_queue_time_out_ = 1200000;
  CPoolCfgPtr ring3_mon_check_obj_;
  CPoolCfgPtr enum_dir_helper_taskcrew_;
  CPoolCfgPtr restore_taskcrew_;
  std::vector<std::wstring> refused_same_dirs_;
  std::vector<std::wstring> refused_parent_dirs_;
  bool use_kern_bridge_ = true;
  bool server_b_rm_parallel_ = true;
  bool restore_use_local_same_hash_file_ = false;
  bool wcm_active_ = false;
  std::wstring wcm_install_dir_;
  std::string wcm_deny_info_;
  bool wcm_anti_tamper_active_ = false;
  bool wcm_anti_sql_injection_active_ = false;
  std::wstring config_dir_;
  std::wstring evidence_dir_;
  std::wstring sync_overwrite_backup_dir_;
  std::wstring tunables_file_;
  std::wstring hdb_dir_;
  std::mutex lists_mutex_;
  std::mutex missing_mutex_;
  std::list<std::pair<std::string, std::wstring>> missing_objects_;
  // Also read by the missing-object watcher while a later load_program_cfg may write it.
  std::atomic<std::uint32_t> recheck_interval_{5000};
  std::wstring ori_file_;
  std::uint32_t usb_type_mask_ = 0;
  std::atomic<bool> start_needs_every_policy_{false};
  // Set while a load may keep the engines of items that did not change.
  bool keep_unchanged_engines_ = false;
  // The item each listed engine was made from (guarded by lists_mutex_).
  std::vector<std::pair<std::shared_ptr<CMonitorPLC>, boost::property_tree::ptree>> engine_items_;
  // What the administrator's status shows: the items the last load refused,
  // and each loaded policy's state, in the order of the file.
  struct PolicyState {
    std::string name;
    bool loaded = true;
    bool protecting = false;
    std::string why;
  };
  void write_policy_states();
  // "N of M policies protecting", and which are not.
  std::string policy_summary_locked() const;
  std::mutex states_mutex_;
  std::vector<PolicyState> policy_states_;
  std::vector<std::string> load_notes_;
  // (policy, key) pairs already named.
  std::vector<std::pair<std::string, std::string>> unknown_keys_named_;
  // Every line of the current full load that names unknown keys, named before or not.
  std::vector<std::string> unknown_key_lines_;
  // The registry's reading-only switch, as the object was made: a check
  // beside a running product makes no file and writes no states.
  bool reading_only_ = false;
  std::function<void(const std::string&)> summary_observer_;
  std::string summary_told_;
  std::mutex states_file_mutex_;
  bool get_accurate_src_process_info_ = false;
  bool get_accurate_src_thread_user_name_ = false;
  std::uint32_t auto_refresh_process_info_cache_freq_ = 3000;
  std::wstring nl_num_file_;

  // --- watcher of missing monitor objects
  void start_missing_watcher();
  // Waits for a running round to end; the thread then ends at its next look.
  void stop_missing_watcher();
  // One round over missing_objects; names gets the policies whose directories appeared.
  void check_missing_objects(std::vector<std::string>& names, std::uint64_t cycle);
  void pick_up_appeared(const std::vector<std::string>& names);
  std::shared_ptr<WatcherLink> watcher_;
};
