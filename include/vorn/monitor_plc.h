#pragma once
// The interface of one monitor-policy engine, in slot order. Operations that
// belong to one host role throw "Bad ab_flag! Only accept A policy." (or B)
// on a policy of the other role.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/api.h"
#include "vorn/arp.h"
#include "vorn/restore_side.h"

class CHashDB;
class CSmartSyncCfg;
class CTransferOkActions;
class CRddCfg;
class CFileObjInfo;
class CBuf;
class CNetLink;
class CBytebargeTransferPolicy;

// The process behind an operation on an object, as its record names it:
// pid 0 and empty texts when not known.
struct CObjWriter {
  std::uint64_t pid = 0;
  std::string program;
  std::string user;
};

// A file that another process holds: the object is to be looked at again later.
class VORN_API CSharedViolationError : public std::exception {
 public:
  explicit CSharedViolationError(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

class VORN_API CMonitorPLC {
 public:
  using MatchAList = std::list<std::pair<std::uint64_t, std::string>>;
  virtual ~CMonitorPLC() = default;

  // 0: the HDB file, or with candidate set the candidate received from host B.
  virtual std::wstring& get_hash_db_file(std::wstring& out, bool candidate) = 0;
  virtual bool is_a_policy() = 0;
  virtual bool is_b_policy() = 0;
  virtual const std::string& get_plc_name() = 0;
  virtual const std::shared_ptr<MatchAList>& get_match_a() = 0;
  virtual const std::wstring& get_dir() = 0;
  virtual std::uint32_t get_dir_update_method() = 0;
  virtual bool get_rescan_when_start() = 0;
  // 8
  virtual bool has_evidence_db() = 0;
  virtual std::uint32_t get_max_failed_retry() = 0;
  virtual std::uint32_t get_failed_retry_interval() = 0;
  virtual std::uint32_t get_sync_max_queue_size() = 0;
  virtual std::uint32_t get_sync_wait_queue_time_out() = 0;
  virtual std::uint32_t get_sync_delay_time() = 0;
  virtual bool get_sync_queue_optimize() = 0;
  virtual bool get_sync_allow_multi_thread() = 0;
  virtual bool get_sync_update_all_to_tree() = 0;
  virtual std::uint32_t get_ext_monitor_flags() = 0;
  // 18 / 19: no hash-exception item covers the object (its hash is computed).
  virtual bool is_outside_exception_plc_path(const std::wstring& path) = 0;
  virtual bool is_outside_exception_plc(const CARPPtr& record) = 0;
  virtual const std::shared_ptr<CTransferOkActions>& get_tandem_mode_actions_on_transfer_ok() = 0;
  virtual const std::shared_ptr<std::vector<std::shared_ptr<CRddCfg>>>& get_rdd_cfg() = 0;
  virtual const std::string& get_b_addr() = 0;
  virtual std::uint16_t get_b_port() = 0;
  // 24 / 25: the installed HDB; readers work on the copy they get.
  virtual std::shared_ptr<CHashDB> get_hash_db() = 0;
  virtual void set_hash_db(const std::shared_ptr<CHashDB>& db) = 0;
  virtual bool is_reserved_mode() = 0;
  virtual void start() = 0;
  // Any number of times, before or after start.
  virtual void stop() = 0;
  // 29: the stop byte that long loops (and the HDB's load) poll.
  virtual std::uint8_t* is_policy_need_exit() = 0;
  // 30: scans the directory into the HDB (host B then writes the HDB file);
  // true when the walk ran to its end.
  virtual bool scan_or_load_hdb(const std::wstring& dir, const std::atomic<bool>& exit) = 0;
  virtual void post_scan_dir(const std::wstring& dir) = 0;
  virtual std::wstring& get_hash_sign_file(std::wstring& out, bool candidate) = 0;
  virtual void check_anti_virus(const CARPPtr& record) = 0;
  // 34 / 35: host B only.
  virtual bool on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) = 0;
  virtual void update_tree(const CARPPtr& record, bool immediate) = 0;
  virtual bool get_deny_all_if_hdb_not_loaded() = 0;
  virtual bool is_rw_switch_mode() = 0;
  virtual bool is_smart_sync_mode() = 0;
  virtual bool rw_allow_read(bool set, bool value) = 0;
  virtual bool rw_allow_write(bool set, bool value) = 0;
  // 42: true when an open lock-dir gate lets the record pass.
  virtual bool check_lock_dir_control(const CARPPtr& record) = 0;
  // 44 / 45: true when the object is exempt from checking (host A only).
  virtual bool check_obj_by_path(const std::wstring& path, bool is_dir, bool as_fix) = 0;
  virtual bool check_obj(const CARPPtr& record) = 0;
  virtual bool all_dir_items_excepted(const CARPPtr& record, bool at_source) = 0;
  virtual bool is_obj_restoring_mark(const CARPPtr& record) = 0;
  // 48: 2 let through, 3 refuse; a real difference has been posted as a task.
  virtual std::uint32_t get_action_on_illegal_obj(const CARPPtr& record) = 0;
  virtual bool is_hash_algorithm(std::uint32_t id) = 0;
  // --- restores (host A): illegal objects, the restoring table, restore waits
  // 50: removes the illegal object or moves it into the evidence directory
  // (moved set to 1 only then); false only when that move failed. writer:
  // the process that made the object illegal, kept in its evidence row.
  virtual bool restore_illegal_obj(const std::wstring& path, bool is_dir, std::uint8_t* moved,
                                   const CObjWriter& writer) = 0;
  // The same for an object whose writer is not known (found by a scan).
  bool restore_illegal_obj(const std::wstring& path, bool is_dir, std::uint8_t* moved) {
    return restore_illegal_obj(path, is_dir, moved, CObjWriter{});
  }
  // A tampered file linked (or, on another file system, copied) into the
  // evidence directory (moved set to 1), the file itself left in place until its good copy replaces it, so
  // that its page is never missing meanwhile. The copy's row and line are
  // left in *record, for the caller to write once the put-back is under way:
  // the put-back does not wait for them. False when it was not kept so (no
  // evidence store, not a regular file, too large to copy, the copy failed):
  // the caller then takes it out with restore_illegal_obj.
  virtual bool keep_tampered_obj(const std::wstring& path, std::uint8_t* moved, const CObjWriter& writer,
                                 std::function<void()>* record) {
    (void)path, (void)moved, (void)writer, (void)record;
    return false;
  }
  // The same with the row and line written at once.
  bool keep_tampered_obj(const std::wstring& path, std::uint8_t* moved, const CObjWriter& writer) {
    std::function<void()> record;
    const bool kept = keep_tampered_obj(path, moved, writer, &record);
    if (record) record();
    return kept;
  }
  // 51 / 52: the object's good copy has been asked of host B (size: its recorded size).
  virtual void add_restoring_obj(const std::wstring& path, std::uint64_t size) = 0;
  virtual void remove_restoring_obj(const std::wstring& path) = 0;
  // 53: already 1 when the object has a waiter; else one is made and already is 0.
  virtual void is_obj_restoring(const std::wstring& path, std::uint8_t* already) = 0;
  // 54: true only when 55 ended the wait with ok.
  virtual bool wait_file_restore(const std::wstring& path, std::uint8_t* abort) = 0;
  // The same wait without holding a thread: then(ok, abort) is called once,
  // on the thread that ends the wait (a result, a cancel, a time-out of the
  // transfer's start, the policy's stop); false, and then never called, when
  // the object has no waiter.
  virtual bool when_file_restored(const std::wstring& path,
                                  std::function<void(bool ok, std::uint8_t abort)> then) = 0;
  // 55: false when the object has no waiter.
  virtual bool set_restore_result(const std::wstring& path, bool ok, std::uint8_t abort) = 0;
  // 56: drops the waiter and ends its wait without a result.
  virtual void cancel_restore_wait(const std::wstring& path) = 0;
  virtual void set_optimize_check_seconds(std::uint32_t seconds) = 0;
  virtual std::uint32_t get_optimize_check_seconds() = 0;
  virtual bool hdb_has_obj(const std::wstring& path) = 0;
  virtual void set_disable_optimize_check_seconds_if_found_tamper(std::uint32_t seconds) = 0;
  virtual std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() = 0;
  virtual std::uint64_t get_plc_name_id() = 0;
  // 65 / 66: change counters of types 1..15.
  virtual std::uint64_t get_change_counter(std::uint32_t type) = 0;
  virtual std::uint64_t inc_change_counter(std::uint32_t type) = 0;
  // 67: "[Policy Name]=<name> [root-dir]=<dir> [info]=<text>" under the role's log id.
  virtual void report_event(const std::string& text, std::uint32_t level) = 0;
  virtual bool is_cache_file_skip_disabled() = 0;
  virtual void disable_cache_file_skip() = 0;
  // 73: B only: queues a change of host B for host A.
  virtual void put_need_sync_items(const CARPPtr& record) = 0;
  virtual std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() = 0;
  // 76: Smart-Sync policies take the record for host B.
  virtual bool submit_to_smart_sync(const CARPPtr& record) = 0;
  virtual std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() = 0;
  virtual bool is_match_a(const std::shared_ptr<MatchAList>& pairs) = 0;
  virtual bool get_keep_symbol_link() = 0;
  // 80: Timing-Sync only: the HDB holds the record's path.
  virtual bool is_obj_in_hdb(const CARPPtr& record) = 0;
  virtual bool get_keep_linux_unix_file_obj_owner_and_group() = 0;
  // Host A, before the web server is told to serve the file: true when the
  // file is as the policy last hashed it (its size, times and inode) with the
  // HDB's digest, or when it is hashed now and found intact.
  virtual bool check_before_serving(const CARPPtr&) { return true; }
  // 74, host B: the queue answer to a host A's request (null without smart sync).
  virtual std::shared_ptr<CBuf> get_need_sync_items(const std::shared_ptr<CBuf>&) { return nullptr; }
  // 75: a task of the actions plug-in that brings the object in line with host B.
  // 69, host A: host B's record of an object against the local one; a
  // difference becomes a fix task.
  virtual void smart_sync_check_obj(const std::shared_ptr<CFileObjInfo>&) {}
  virtual void post_obj_task(std::uint32_t, bool, const std::wstring&, const std::wstring&,
                             const std::shared_ptr<CFileObjInfo>&) {}
  // 68, host B: fills the record from the object at its path for host A, or
  // marks it as not existing when host A has no business with it.
  virtual void build_b_obj_info(const std::shared_ptr<CFileObjInfo>&) {}
  // --- HDB exchange between hosts
  // 36, host B: sends the policy's signed HDB file to the asking A policy
  // over the connection the request came on; blocks until the transfer ends.
  virtual void send_hdb_file_to_host_a(const std::string&, const std::shared_ptr<CNetLink>&) {
    throw std::runtime_error("Bad ab_flag! Only accept B policy.");
  }
  // 43, host A: asks host B for a newer HDB (after comparing generation ids when so set).
  virtual void smart_request_hdb_file() { throw std::runtime_error("Bad ab_flag! Only accept A policy."); }
  // 57, host A: whether the policy takes the offered HDB transfer; the
  // signature in its attached data has then been stored.
  virtual bool request_new_hdb(const std::shared_ptr<CBytebargeTransferPolicy>&) { return false; }
  // 58, host A: the offered HDB transfer has ended (the host command handler's done handler).
  virtual void answer_new_hdb_request(const std::shared_ptr<CBytebargeTransferPolicy>&) {}
  // --- host A: what a waiting restore asked host B for
  // The hash the restore of the object asked for (empty: none named); noted
  // on the object's waiter, so nothing when no restore waits for it.
  virtual void note_restore_wanted_hash(const std::wstring&, const std::string&) {}
  // True while a restore of the object waits; hash receives what it asked for.
  virtual bool get_restore_wanted_hash(const std::wstring&, std::string&) { return false; }
  // --- host A: the directory a restore's files wait in (vorn/partial_dir.h)
  // Makes the directory at the top of the policy's directory (root-only),
  // or takes the product's own again, and notes which one it is. False when
  // what stands there is anyone else's: it is judged like any other object.
  virtual bool prepare_partial_dir() { return false; }
  // Is path that directory, or beneath it, and is the directory there still
  // the one noted? A directory of that name anywhere else is not.
  virtual bool in_partial_dir(const std::wstring&) { return false; }
  // --- the directory itself
  // Another directory stands at the policy's path than the one it started
  // with (a mount over it or a parent, or its own file system taken off):
  // its pages are not served and nothing is scanned or restored there.
  virtual bool dir_displaced() { return false; }
  // --- host A: the engine's half of the restores it posts, the one way the
  // restore tasks come back to it (null: the policy restores nothing).
  virtual std::shared_ptr<CRestoreEngineSide> restore_side() { return nullptr; }
};
