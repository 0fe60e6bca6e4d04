#pragma once
// The engine of one monitor policy: its settings, written by the monitor-item
// loader as it reads the item, the run-time state its workers share, and the
// services other components use of it.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dir_identity.h"
#include "engine_parts.h"
#include "engine_settings.h"
#include "unchanged_files.h"
#include "vorn/arp.h"
#include "vorn/bytebarge.h"
#include "vorn/cfg.h"
#include "vorn/class_counter.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/file_obj_info.h"
#include "vorn/fix_progress.h"
#include "vorn/hash_db.h"
#include "vorn/language.h"
#include "vorn/monitor_plc.h"
#include "vorn/net.h"
#include "vorn/printvault.h"
#include "vorn/smart_sync_cfg.h"
#include "vorn/sql.h"
#include "vorn/taskcrew.h"
#include "vorn/utility.h"
#include "vorn/thread_annotations.h"

class CCrypto;
class CTunables;
class CTreewatch;
class CRddPolicy;
class CWindowsMonitorObjHandle;
class CDelayOptimizeHelper;
class CSmartSync;

class CMonitorPLCImpl : public CQELClassCounter,
                        public CLanguage,
                        public CMonitorPLC,
                        public CRestoreEngineSide,
                        public std::enable_shared_from_this<CMonitorPLCImpl> {
 public:
  CMonitorPLCImpl(const CGlobalClsPtr& registry, std::uint32_t local_hash_algorithm);
  ~CMonitorPLCImpl() override;

  // ---- CMonitorPLC
  std::wstring& get_hash_db_file(std::wstring& out, bool candidate) override;
  bool is_a_policy() override { return settings_.ab_flag == 1; }
  bool is_b_policy() override { return settings_.ab_flag == 2; }
  const std::string& get_plc_name() override { return settings_.plc_name; }
  const std::shared_ptr<MatchAList>& get_match_a() override { return settings_.match_a; }
  const std::wstring& get_dir() override { return settings_.dir; }
  std::uint32_t get_dir_update_method() override { return settings_.dir_update_method; }
  bool get_rescan_when_start() override { return settings_.rescan_when_start; }
  std::uint32_t get_max_failed_retry() override { return settings_.max_failed_retry; }
  std::uint32_t get_failed_retry_interval() override { return settings_.failed_retry_interval; }
  std::uint32_t get_sync_max_queue_size() override { return settings_.sync_max_queue_size; }
  std::uint32_t get_sync_wait_queue_time_out() override { return settings_.sync_wait_queue_time_out; }
  std::uint32_t get_sync_delay_time() override { return settings_.sync_delay_time; }
  bool get_sync_queue_optimize() override { return settings_.sync_queue_optimize; }
  bool get_sync_allow_multi_thread() override { return settings_.sync_allow_multi_thread; }
  bool get_sync_update_all_to_tree() override { return settings_.sync_update_all_to_tree; }
  std::uint32_t get_ext_monitor_flags() override { return settings_.ext_monitor_flags; }
  bool is_outside_exception_plc_path(const std::wstring& path) override;
  bool is_outside_exception_plc(const CARPPtr& record) override;
  const std::shared_ptr<CTransferOkActions>& get_tandem_mode_actions_on_transfer_ok() override {
    return settings_.ferrow_mode_actions_on_transfer_ok;
  }
  const std::shared_ptr<CRddCfgList>& get_rdd_cfg() override { return settings_.rdd_cfg; }
  const std::string& get_b_addr() override { return settings_.b_addr; }
  std::uint16_t get_b_port() override { return settings_.b_port; }
  std::shared_ptr<CHashDB> get_hash_db() override;
  void set_hash_db(const std::shared_ptr<CHashDB>& db) override;
  bool is_reserved_mode() override { return false; }
  void start() override;
  void stop() override;
  std::uint8_t* is_policy_need_exit() override { return &need_exit; }
  bool scan_or_load_hdb(const std::wstring& dir, const std::atomic<bool>& exit) override;
  void post_scan_dir(const std::wstring& dir) override;
  std::wstring& get_hash_sign_file(std::wstring& out, bool candidate) override;
  void check_anti_virus(const CARPPtr& record) override;
  // A record of a rescan for a file unchanged since host A last read it.
  bool read_unchanged_in_rescan(const CARPPtr& record);
  bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) override;
  void update_tree(const CARPPtr& record, bool immediate) override;
  bool get_deny_all_if_hdb_not_loaded() override { return settings_.deny_all_if_hdb_not_loaded; }
  bool is_rw_switch_mode() override { return settings_.dir_update_method == 1; }
  bool is_smart_sync_mode() override { return settings_.dir_update_method == 3; }
  bool rw_allow_read(bool set, bool value) override;
  bool rw_allow_write(bool set, bool value) override;
  bool check_lock_dir_control(const CARPPtr& record) override;
  bool check_obj_by_path(const std::wstring& path, bool is_dir, bool as_fix) override;
  bool check_obj(const CARPPtr& record) override;
  bool all_dir_items_excepted(const CARPPtr& record, bool at_source) override;
  bool is_obj_restoring_mark(const CARPPtr& record) override;
  std::uint32_t get_action_on_illegal_obj(const CARPPtr& record) override;
  bool is_hash_algorithm(std::uint32_t id) override { return local_hash_algorithm == id; }
  void set_optimize_check_seconds(std::uint32_t s) override { settings_.optimize_check_seconds = s; }
  std::uint32_t get_optimize_check_seconds() override { return settings_.optimize_check_seconds; }
  bool hdb_has_obj(const std::wstring& path) override;
  void set_disable_optimize_check_seconds_if_found_tamper(std::uint32_t s) override {
    settings_.disable_optimize_check_seconds_if_found_tamper = s;
  }
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override {
    return settings_.disable_optimize_check_seconds_if_found_tamper;
  }
  std::uint64_t get_plc_name_id() override { return settings_.name_id; }
  std::uint64_t get_change_counter(std::uint32_t type) override;
  std::uint64_t inc_change_counter(std::uint32_t type) override;
  void report_event(const std::string& text, std::uint32_t level) override;
  bool is_cache_file_skip_disabled() override { return settings_.cache_file_skip_disabled; }
  void disable_cache_file_skip() override { settings_.cache_file_skip_disabled = true; }
  std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() override { return settings_.smart_sync_cfg; }
  bool submit_to_smart_sync(const CARPPtr& record) override;
  void put_need_sync_items(const CARPPtr& record) override;
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override {
    return settings_.single_thread_restore_nodes_work_timeout_val_ms;
  }
  bool is_match_a(const std::shared_ptr<MatchAList>& pairs) override;
  bool get_keep_symbol_link() override { return settings_.keep_symbol_link; }
  bool is_obj_in_hdb(const CARPPtr& record) override;
  bool check_before_serving(const CARPPtr& record) override;
  bool get_keep_linux_unix_file_obj_owner_and_group() override {
    return settings_.keep_linux_unix_file_obj_owner_and_group;
  }
  void build_b_obj_info(const CFileObjInfoPtr& info) override;
  void smart_sync_check_obj(const CFileObjInfoPtr& peer) override;
  CBufPtr get_need_sync_items(const CBufPtr& request) override;
  void post_obj_task(std::uint32_t reason, bool is_dir, const std::wstring& path,
                     const std::wstring& new_path, const CFileObjInfoPtr& peer) override;

  // --- restores: illegal objects, the restoring table and restore waits (monitor_plc_restore_waits.cpp)
  using CMonitorPLC::keep_tampered_obj;
  bool keep_tampered_obj(const std::wstring& path, std::uint8_t* moved, const CObjWriter& writer,
                         std::function<void()>* record) override;
  using CMonitorPLC::restore_illegal_obj;
  bool restore_illegal_obj(const std::wstring& path, bool is_dir, std::uint8_t* moved,
                           const CObjWriter& writer) override;
  void add_restoring_obj(const std::wstring& path, std::uint64_t size) override;
  void remove_restoring_obj(const std::wstring& path) override;
  void is_obj_restoring(const std::wstring& path, std::uint8_t* already) override;
  void note_restore_wanted_hash(const std::wstring& path, const std::string& hash) override;
  bool get_restore_wanted_hash(const std::wstring& path, std::string& hash) override;
  bool prepare_partial_dir() override;
  bool in_partial_dir(const std::wstring& path) override;
  bool wait_file_restore(const std::wstring& path, std::uint8_t* abort) override;
  bool when_file_restored(const std::wstring& path,
                          std::function<void(bool ok, std::uint8_t abort)> then) override;
  bool set_restore_result(const std::wstring& path, bool ok, std::uint8_t abort) override;
  void cancel_restore_wait(const std::wstring& path) override;
  bool has_evidence_db() override { return evidence_.db() != nullptr; }

  // --- the engine's half of the restores it posts (monitor_plc_restore_side.cpp)
  std::shared_ptr<CRestoreEngineSide> restore_side() override { return shared_from_this(); }
  MadeWay make_way(const std::wstring& path, bool is_dir, bool keep_tampered, const CObjWriter& writer) override;
  bool expect_from_b(const std::wstring& path, std::uint64_t size, const std::string& hash) override;
  bool when_b_answers(const std::wstring& path, std::function<void(bool ok, std::uint8_t abort)> then) override;
  bool wait_b_answer(const std::wstring& path, std::uint8_t* abort) override;
  void end_expecting(const std::wstring& path) override;
  void judge_again(const CARPPtr& record) override;

  // --- HDB exchange with host B (monitor_plc_hdb_exchange.cpp)
  void send_hdb_file_to_host_a(const std::string& remote_plc_name,
                               const std::shared_ptr<CNetLink>& link) override;
  void smart_request_hdb_file() override;
  bool request_new_hdb(const std::shared_ptr<CBytebargeTransferPolicy>& task) override;
  void answer_new_hdb_request(const std::shared_ptr<CBytebargeTransferPolicy>& task) override;
  bool dir_displaced() override;
  // Shared by the offer and the thread that takes the file: answered is set
  // after accepted, and read before it.
  struct NewHdbRequest {
    std::atomic<std::uint8_t> answered{0};
    std::atomic<std::uint8_t> accepted{0};
  };
  void compare_remote_hdb_rdm();
  void request_remote_hdb_file();
  // Host B out of reach: text at critical level when a lapse begins, else at debug.
  void report_b_lapse(const std::string& text);
  // An answer of host B: the end of a lapse, if one was told.
  void report_b_back(const std::string& remote);
  void receive_new_hdb(const std::shared_ptr<NewHdbRequest>& request,
                       const std::shared_ptr<CBytebargeTransferPolicy>& task);
  bool write_candidate_signature(const std::shared_ptr<CBytebargeTransferPolicy>& task);
  // The name under which host A takes the HDB of remote_plc_name as its candidate file.
  static std::string candidate_rel_path(const std::string& remote_plc_name, const std::wstring& hdb_path);

  // The time a request to host B may wait for its transfer to start.
  static std::uint32_t restoring_timeout_ms(std::uint64_t size);
  std::shared_ptr<CRestoreWaiter> find_restore_waiter(const std::wstring& path, bool remove);
  void release_all_restore_waiters(std::uint8_t value);
  // Host B answered (or its link came back): the lapse's time-outs are counted in one line.
  void end_b_lapse();
  // A request's time-out line, said once a lapse of host B.
  void report_time_out(const std::string& line);
  // At the start of a policy that restores: on host A (unless RW-Switch on
  // Windows) the link to host B, the evidence database and the link's
  // callback that releases the restore waits; for every such policy the
  // restore time-out task.
  void start_restore_services();
  // RW-Switch off Windows: host B's HDB and link, to put back what could not be refused.
  void start_rw_switch_restores();
  // An A policy's scan at start: now, or once the first HDB is loaded (deferred).
  bool plan_a_start_scan(CHashDB& hdb);
  // At stop: the task and the link end, every wait is released with abort set.
  void stop_restore_services();
  // The 5-second task that ends requests whose transfer never started.
  void start_restore_timeout_task();
  void stop_restore_timeout_task();
  void arm_restore_timeout_timer();
  void on_restore_timeout_timer(const boost::system::error_code& error);
  void clean_timed_out_restores();
  // The evidence database of an A policy (monitor_plc_evidence_db.cpp).
  void init_evidence_db();
  // The add-row statement of the evidence table, with these values bound.
  void insert_evidence_row(bool is_dir, const std::wstring& src, const std::wstring& dst,
                           const CObjWriter& writer);
  // One row into the database: empty, or why it was refused. look_first: a
  // row already there (same time and evidence path) is not written again.
  std::string write_evidence_row(const EvidenceRow& row, bool look_first);
  // The rows the database refused before, written when it takes them now.
  void write_kept_evidence_rows();
  // At start: rows for the files in the evidence directory that a killed run
  // moved there without writing their row.
  void give_rows_to_unrecorded_evidence();
  void note_evidence_outcome(const CEvidenceQueue::Outcome& out, bool lapse_begins, const EvidenceRow* row);
  // Where illegal objects go when the evidence directory cannot take them: beside the monitored directory.
  std::wstring quarantine_dir();
  std::wstring evidence_place(const std::wstring& path, std::wstring& relative);
  bool quarantine_illegal_obj(const std::wstring& path, bool is_dir, const std::wstring& relative,
                              std::uint8_t* moved, const CObjWriter& writer);
  // An object went into the evidence dir again (or the policy stops): the
  // spell in which it took none is told in one line with its counts.
  void end_unusable_evidence_spell(bool stopping);

  // ---- Template records, checks and policy lines
  // A new record preset as a template of this policy for path.
  CARPPtr make_template_arp(const std::wstring& path, bool is_dir);
  // Returns while the policy runs; once it is told to stop, logs that and throws "Policy stopped!".
  void abort_if_stopping();
  void check_ab_flag(bool want_b);
  // Host A: an HDB is installed and loaded; host B passes unchecked.
  void ensure_hdb_loaded();
  bool need_exit_now() const;
  // The key under which the engine files an object path in its tables.
  static std::string& make_path_key(CMonitorPLCImpl& engine, std::string& key, const std::wstring& path);
  std::string format_policy_text(const std::string& text);
  void log_policy_line(const std::string& text, std::uint32_t log_id, std::uint32_t level);

  // ---- HDB loading, scan guard, scan entry points
  void load_hdb_from_files();
  void load_hdb_from_memory(bool verify, const std::string& hdb_path, const CBufPtr& hdb_bytes,
                            const CBufPtr& sig_bytes);
  bool is_hdb_same_as_file();
  // False when another scan, load or save holds the lock; completed tells
  // whether the walk ran to its end.
  bool scan_dir_guarded(const std::wstring& dir, const std::atomic<bool>* stop, bool shrink,
                        bool* completed = nullptr);
  // True when the walk ran to its end without an error.
  bool scan_dir(const std::wstring& dir, const std::atomic<bool>* stop, bool shrink);
  CTaskcrewPtr get_post_scan_taskcrew();
  void run_post_scan(const std::wstring& dir);
  // Host B: writes the HDB file when the tree changed since the last write.
  void write_hdb_file();
  // The names of the B hosts this host takes answers from.
  std::string b_hosts_setting();
  // What the policy does now, for the administrator's status; at a comparison
  // host A also warns when its host B cannot be reached and says when it is
  // reached again.
  void publish_state(bool at_comparison);

  // ---- Ring-3 monitor, item matching, file-object records
  void switch_ring3_monitor(bool stop);
  bool match_plc_items(const std::shared_ptr<CKeyedIndex>& items, const CARPPtr& record);
  bool is_path_excluded(const CARPPtr& record);
  // looked: the object's lstat when the caller has taken it.
  void fill_file_obj_info(const CFileObjInfoPtr& info, const CARPPtr& record, bool defer,
                          const struct stat* looked = nullptr);
  void fill_file_obj_attributes(bool is_dir, const std::wstring& path, const CFileObjInfoPtr& info,
                                const struct stat* seen = nullptr);
  bool link_matters(bool is_dir);

  // ---- Object checks and the change check on host A
  bool is_obj_updating(const CARPPtr& record);
  std::uint32_t check_obj_and_act(const CARPPtr& record, bool no_delay);
  std::uint32_t check_file_obj_correct(const CARPPtr& record);
  void run_delayed_obj_check(const CARPPtr& record);
  // After a burst of losses, the directories they were in are looked at again.
  void note_loss(const CARPPtr& record);
  void run_loss_recheck();
  void run_continuous_write_update(const CARPPtr& record, const std::weak_ptr<CHashNode>& node);

  // ---- Differences between two HDBs, first-load scan
  void find_and_fix_differences(const CHashDBPtr& new_hdb, const CHashDBPtr& old_hdb);
  struct FixContext;
  void fix_difference_list(FixContext& context, const CHashObjListPtr& list, std::uint32_t kind);
  void first_load_scan();

  // ---- Start: the scan thread and the interval task
  void run_start_scan();
  // Services that the host-B link, the restore waits, the smart sync and the
  // schedules add to start and stop (monitor_plc_pending_services.cpp until they come).
  void start_sync_services();
  void register_scheduled_tasks(bool remove);
  void run_scheduled_task(const bool* stop, bool is_backup);
  // Host A's timed full pass, paced by its own cost while change events arrive.
  void run_paced_rescan();
  void start_backup_program(const std::wstring& directory);
  void release_all_restore_waiters();
  void stop_timers();
  // The body of stop, run once.
  void stop_now();
  void control_interval_task(bool wake);
  void interval_task_loop();
  bool interval_task_need_exit();

  // The settings: the loader (and tests) fill them before the engine starts.
  CEngineSettings& settings() { return settings_; }
  const CEngineSettings& settings() const { return settings_; }
  // The smart-sync object, made at start and read by every checking thread.
  std::shared_ptr<CSmartSync> get_smart_sync();
  void set_smart_sync(std::shared_ptr<CSmartSync> object);

  const std::uint32_t local_hash_algorithm;

  // The parts of the run-time state; tests reach them here.
  CEngineHdb& hdb_state() { return hdb_; }
  CRestoreBook& restore_book() { return restores_; }
  CEvidenceStore& evidence() { return evidence_; }
  CEngineTasks& tasks() { return tasks_; }
  CUnchangedFiles& unchanged_files() { return unchanged_files_; }
  // Where the directory lay when the policy started (noted at start).
  CDirIdentity& dir_identity() { return dir_identity_; }
  CRescanPacing& rescan_pacing() { return rescan_pacing_; }
  // What delivers this policy's change events now: the ready driver link,
  // or the ring-3 monitor without one; null when nothing does.
  std::shared_ptr<void> change_event_source();
  // An A policy's scan at start waits for the first HDB to be loaded.
  bool start_scan_deferred() const { return scan_deferred_no_hdb_.load(); }
  // Raised at stop; the walks poll it.
  const std::atomic<bool>& exit_flag() const { return exit_flag_; }
  // The engine's timers; taken out at stop.
  std::shared_ptr<CIoRunner> timer_runner();
  // The ring-3 watcher of the directory, when one runs.
  std::shared_ptr<CTreewatch> get_ring3_monitor() { return ring3_monitor_.get(); }

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CCrypto> crypto_;

 private:
  // Drops the driver's kept verdicts of read-only opens (they rest on what changed).
  void drop_driver_kept();
  std::shared_ptr<CDeedhand> deedhand();
  std::shared_ptr<CPrintvault> printvault();
  std::shared_ptr<CTunables> tunables();

  CEngineSettings settings_;
  CEngineHdb hdb_;
  CRestoreBook restores_;
  CEvidenceStore evidence_;
  CEngineTasks tasks_;
  // Digests of files as last hashed, for rescans.
  CUnchangedFiles unchanged_files_;
  CRescanPacing rescan_pacing_;
  CDirIdentity dir_identity_;
  CSharedSlot<CSmartSync> smart_sync_;
  CSharedSlot<CTreewatch> ring3_monitor_;
  CSharedSlot<CTaskcrew> post_scan_taskcrew_;
  std::shared_ptr<CWindowsMonitorObjHandle> monitor_obj_handle_;
  // The partial-files directory as made or taken by prepare_partial_dir:
  // device and inode (kNoPartialDir: none noted).
  std::wstring partial_dir_path() const;
  bool take_partial_dir(bool make);
  static constexpr std::pair<dev_t, ino_t> kNoPartialDir{0, 0};
  vorn::Mutex partial_dir_mutex_;
  std::pair<dev_t, ino_t> partial_dir_id_ VORN_GUARDED_BY(partial_dir_mutex_) = kNoPartialDir;
  std::atomic<bool> scan_deferred_no_hdb_{false};
  // The directories of losses told since the last look at them (relative to
  // the policy's directory), the pending look, and when the first came.
  // Puts right a page the web server's question found changed, once for
  // each state of it (a page written through a mapping raises no event).
  void put_right_served(const std::wstring& path, const CFileFacts& facts);
  vorn::Mutex served_changed_mutex_;
  std::map<std::string, CFileFacts> served_changed_ VORN_GUARDED_BY(served_changed_mutex_);
  vorn::Mutex loss_mutex_;
  std::set<std::wstring> loss_dirs_ VORN_GUARDED_BY(loss_mutex_);
  std::shared_ptr<class CDelayOptimizeHelper> loss_recheck_ VORN_GUARDED_BY(loss_mutex_);
  std::chrono::steady_clock::time_point first_loss_ VORN_GUARDED_BY(loss_mutex_){};
  bool loss_pending_ VORN_GUARDED_BY(loss_mutex_) = false;
  // Host B's reach as last said: -1 not yet, 0 not reached, 1 reached.
  std::atomic<int> host_b_reached_{-1};
  // The plain stop byte of the HDB interface, read and written atomically.
  std::uint8_t need_exit = 0;
  // Mirrors need_exit for the walks, which poll an atomic flag.
  std::atomic<bool> exit_flag_{false};
  // The link to host B that restores use, and its callback.
  std::shared_ptr<CNetLink> peer_link_;
  std::shared_ptr<std::function<void()>> peer_link_handler_;
  // The engine's timer service and the restore time-out task on it.
  vorn::Mutex timer_mutex_;
  std::shared_ptr<CIoRunner> timer_service_ VORN_GUARDED_BY(timer_mutex_);
  CIoTimerPtr restore_timeout_timer_ VORN_GUARDED_BY(timer_mutex_);
};

// Lists of (is_dir, relative path) between two HDBs, with the counters shared by the fix tasks.
struct CMonitorPLCImpl::FixContext {
  std::shared_ptr<CMonitorPLCImpl> engine;
  CHashDBPtr new_hdb;
  // expected: tasks the run posts (less those skipped or failed to post); finished: done so far.
  std::shared_ptr<::fix_progress> fix_progress;
};
