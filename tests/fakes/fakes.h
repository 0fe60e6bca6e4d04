/*
 * Lets code under test run against the program's interfaces without a real configuration, network,
 * driver or system clock. A test creates these objects, sets their fields, puts them where the
 * code finds its collaborators, runs it and then reads back the lists and counters. Some fakes
 * hand out others: FakeNet keeps the links and servers it gives away, FakeDeedbook makes FakeArp
 * records, and FakeUtility carries the ManualClock. Plain fields have to be set before other
 * threads start, while atomic fields and mutex-guarded lists may change as they run. The free
 * functions at the end wait in real time for other threads, or move the manual clock.
 */
#pragma once
// Fakes of the registry's interfaces: record what they are asked, answer what
// a test sets. publish_all fills every holder the host checks.
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"
#include "fakes/stub_arp.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/deedhand.h"
#include "vorn/loadgauge.h"
#include "vorn/bytebarge.h"
#include "vorn/net.h"
#include "vorn/tally.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/kernbridge.h"
#include "vorn/pipehand.h"
#include "vorn/sql.h"
#include "vorn/policy.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"
#include "vorn/xlever.h"

namespace vorn::testing {

// One logged entry, kept by value and shared by FakeLog and the two utility fakes. In FakeLog a
// lower level is graver: 7 is a debug line and 0 a fatal one.
struct LogLine {
  std::uint32_t level;
  std::uint32_t id;
  std::string text;
};

// The seven severity methods all end in log_at, so that is the one place where a text line comes
// in. Text lines, OS events and force switches go to three separate lists; the order between
// entries of different lists is lost.
class FakeLog : public CLog {
 public:
  // Levels run from 7 for debug down to 2 for critical and 0 for fatal. Level 1 has no method of
  // its own, so it can come only from a direct log_at call. A test for errors and worse can ask
  // for level <= 3.
  void log_debug(std::uint32_t id, const std::string& t) override { log_at(7, id, t); }
  void log_info(std::uint32_t id, const std::string& t) override { log_at(6, id, t); }
  void log_notice(std::uint32_t id, const std::string& t) override { log_at(5, id, t); }
  void log_warning(std::uint32_t id, const std::string& t) override { log_at(4, id, t); }
  void log_error(std::uint32_t id, const std::string& t) override { log_at(3, id, t); }
  void log_critical(std::uint32_t id, const std::string& t) override { log_at(2, id, t); }
  void log_fatal(std::uint32_t id, const std::string& t) override { log_at(0, id, t); }
  void log_at(std::uint32_t level, std::uint32_t id, const std::string& t) override;
  void log_start() override {}
  // True even before log_start, so code that asks first whether it may log is not held back in a
  // test that never starts the log.
  bool log_is_ready() override { return true; }
  // The switches are appended instead of kept as one state: forcing on and then off leaves {true,
  // false}, which proves that the code also switched back.
  void log_force_all_levels(bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    forced_.push_back(on);
  }
  // What a test can check of an OS event. It has a single flag although log_os_event takes three
  // bools.
  struct OsEvent {
    std::uint32_t kind;
    std::string text;
    bool flag;
  };
  // Of the three bools only the middle one is named and stored; the first and the last are
  // dropped, so a test cannot assert on them.
  void log_os_event(std::uint32_t kind, const std::string& text, bool, bool flag, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    os_events_.push_back({kind, text, flag});
  }
  // Returns a copy made under the lock, so a test can walk it while other threads add events. A
  // reference would dangle once the vector grows and moves its storage.
  std::vector<OsEvent> os_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return os_events_;
  }
  // The switches of log_force_all_levels, in call order.
  std::vector<bool> forced_changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forced_;
  }

  std::vector<LogLine> lines();
  // Lines whose text contains the fragment.
  std::vector<LogLine> find(const std::string& fragment);

 private:
  // Guards the three lists and the writes to cloud_link. std::mutex is not recursive, so a method
  // that holds it must not call another one that locks, such as os_events.
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<OsEvent> os_events_;
  std::vector<bool> forced_;

 public:
  // Forgets the lines so far (tests that share one log).
  void clear();
  // ---- run mode and statistics ----
  void log_set_cloud_link(const std::shared_ptr<CNetLink>& link, bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Switching off drops the pointer whatever link is passed. While on, the log shares ownership,
    // so the link stays alive at least until the switch-off or the end of this log.
    cloud_link = on ? link : nullptr;
  }
  // The counter's number is ignored and the count of stored lines is the answer: after three lines
  // each counter reads 3, and it falls back when clear forgets them.
  std::uint64_t log_counter(std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::shared_ptr<CNetLink> cloud_link;
};

// Settings are plain fields, and the getters read them at the moment of the call, so a test can
// change a value between two steps. Factories and parsers that a test has no use for answer null.
// Fields that threads read while a test changes them are atomic or sit under update_mutex.
class FakeCfg : public CCfg {
 public:
  // Setter and getter in one: a non-zero store replaces the version first, zero leaves it. So (0,
  // 1, 7) stores and returns 7, and a later (0, 0, 9) still returns 7.
  std::uint32_t cfg_component_version(std::uint32_t, std::uint32_t store, std::uint32_t value) override {
    if (store) version = value;
    return version;
  }
  std::wstring cfg_get_instance_lock_path() override { return lock_path; }
  void cfg_start() override {}
  std::uint32_t cfg_get_exit_delay_s() override { return exit_delay_s; }
  bool cfg_is_forced_mode() override {
    // The throw comes before the value is looked at, so with forced_mode_throws set the content of
    // forced_mode does not matter. It lets a test drive the caller's error path.
    if (forced_mode_throws) throw std::runtime_error("forced mode unknown");
    return forced_mode;
  }
  // Counts the call and rereads nothing, so values that a test has set survive a refresh.
  void cfg_refresh() override { ++refreshes; }
  std::wstring cfg_get_config_dir() override { return config_dir; }
  bool cfg_is_host_a() override { return host_a; }
  bool cfg_is_host_b() override { return host_b; }
  // The key is ignored and the caller's own default comes back, as if no text setting had been
  // written.
  std::string cfg_get_text(const std::string&, const std::string& def) override { return def; }
  // --- web-shell scanner
  void cfg_get_av_cfg(CAvCfgPtr& out) override { out = av_cfg; }
  // The kind stays visible in the text, 3 giving "kind-3", so a test can see which result was
  // asked for.
  void cfg_get_av_result_text(std::string& out, std::uint32_t kind) override { out = "kind-" + std::to_string(kind); }
  // Served by both cfg_get_av_cfg overloads, the one with an out parameter and the one that
  // returns it. Null until a test sets it.
  CAvCfgPtr av_cfg;
  // --- local IPC and the helper programs
  void cfg_get_master_ipc_addr(std::string& address, std::uint16_t& port, std::uint32_t, bool b) override {
    // The helpers are looked for on the loopback address. The bool picks the port: true gives
    // ipc_b_port, false ipc_a_port. Both are 0 until a test enters the port it really listens on.
    address = "127.0.0.1";
    port = b ? ipc_b_port : ipc_a_port;
  }
  // The four helper files are distinct bare names without a directory, so a recorded start shows
  // which helper was meant.
  std::wstring cfg_get_watchdog_file() override { return L"masterwatch"; }
  std::wstring cfg_get_event_monitor_file() override { return L"eventglass"; }
  std::wstring cfg_get_osinfo_helper_file() override { return L"sysglean"; }
  std::wstring cfg_get_scanner_helper_file() override { return L"shellsift"; }
  bool cfg_is_event_monitor_enabled() override { return event_monitor; }
  std::wstring cfg_get_monitored_nic_file() override {
    // An explicit file wins. With monitored_nic_file empty, the path is built from config_dir:
    // L"/tmp/t" gives L"/tmp/t/monitored_nic".
    return monitored_nic_file.empty() ? config_dir + L"/monitored_nic" : monitored_nic_file;
  }
  bool cfg_is_no_update_mode() override { return false; }
  std::uint16_t ipc_a_port = 0;
  std::uint16_t ipc_b_port = 0;
  bool event_monitor = false;
  std::wstring monitored_nic_file;
  std::wstring cfg_illegal_exit_mark_path() override { return mark_path; }
  bool cfg_is_illegal_exit_check_on() override { return mark_on; }
  CPoolCfgPtr cfg_get_default_pool_cfg() override { return default_pool; }
  // The tree is not parsed; the caller gets the very pointer that cfg_get_default_pool_cfg
  // returns. A change made through one of them is seen through the other.
  CPoolCfgPtr cfg_make_pool_cfg(const boost::property_tree::ptree&) override { return default_pool; }
  CPoolCfgPtr default_pool;
  // Returned by value, so the caller works on a copy, and later changes to the field do not reach
  // a transfer already set up from it.
  CTransferCfg cfg_get_transfer_cfg() override { return transfer; }
  CTransferCfg transfer;
  std::string cfg_source_text() override { return "the test's settings"; }
  std::vector<std::string> cfg_unknown_keys() override { return {}; }

  // Operation records and the directory monitor.
  bool cfg_is_duration_on(std::uint32_t op, bool value) override {
    // Only op 1 writes the value; with another op the second argument is ignored and the call is a
    // plain read. So (1, true) and then (0, false) both answer true.
    if (op == 1) duration_on = value;
    return duration_on;
  }
  std::wstring cfg_get_main_exe_path() override { return main_exe_path; }
  CProcessContextPtr cfg_own_context() override { return own_context; }
  bool cfg_is_path_under(const std::wstring& dir, const std::wstring& path) override;
  bool cfg_is_path_excluded(const std::wstring& path) override;
  // Works like cfg_is_duration_on but with a bool to choose between writing and reading. The
  // returned value is the one after the write.
  bool cfg_check_switch(bool set, bool value) override {
    if (set) check_switch = value;
    return check_switch;
  }
  bool check_switch = false;
  std::atomic<bool> duration_on{false};
  std::wstring main_exe_path = L"/vorn/vorn_svc";
  CProcessContextPtr own_context;
  // Paths that end with one of these are excluded.
  std::vector<std::wstring> excluded_suffixes;
  // ---- OS event reports ----
  CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() override { return loadgauge_cfg; }
  std::string cfg_event_category_text(std::uint32_t category) override {
    // Keeps the number readable: category 4 becomes "<cat4>", the same form that
    // cfg_event_line_prefix uses.
    return "<cat" + std::to_string(category) + ">";
  }
  CLoadgaugeCfgPtr loadgauge_cfg;

  std::uint32_t version = 0;
  std::wstring lock_path;
  std::uint32_t exit_delay_s = 0;
  bool forced_mode = false;
  bool forced_mode_throws = false;
  int refreshes = 0;
  std::wstring config_dir;
  // The default role is host a. Nothing ties the two flags together, so a test for host b has to
  // clear host_a as well as set host_b.
  bool host_a = true;
  bool host_b = false;
  std::wstring mark_path;
  bool mark_on = false;

  // HDB signing material.
  std::wstring cfg_hdb_sign_cert_path() override { return sign_cert; }
  std::wstring cfg_hdb_sign_key_path() override { return sign_key; }
  std::string cfg_hdb_sign_key_pass() override { return sign_pass; }
  std::wstring cfg_get_hdb_sign_ca_path() override { return sign_ca; }
  std::wstring sign_cert;
  std::wstring sign_key;
  std::string sign_pass;
  std::wstring sign_ca;
  // Host links (net, ssl).
  std::wstring cfg_get_ssl_ca_file() override { return ssl_ca_file; }
  std::wstring cfg_get_ssl_cert_file() override { return ssl_cert_file; }
  std::wstring cfg_get_ssl_key_file() override { return ssl_key_file; }
  std::string cfg_get_ssl_key_pass() override { return ssl_key_pass; }
  std::wstring cfg_get_fixwright_file() override { return fixwright_file; }
  std::wstring fixwright_file;
  std::string cfg_get_net_server_addr() override { return net_server_addr; }
  std::uint16_t cfg_get_net_server_port() override { return net_server_port; }
  std::uint32_t cfg_get_net_reconnect_ms() override { return net_reconnect_ms; }
  std::uint32_t cfg_get_net_request_timeout_ms() override { return net_request_timeout_ms; }
  std::wstring ssl_ca_file;
  std::wstring ssl_cert_file;
  std::wstring ssl_key_file;
  std::string ssl_key_pass;
  std::string net_server_addr = "127.0.0.1";
  // Port 0 names no listener, so a test that really connects has to put its server's port here
  // first.
  std::uint16_t net_server_port = 0;
  // Ten seconds between reconnects and thirty for a request, both in milliseconds. Tests that wait
  // for either in real time will want smaller values.
  std::uint32_t net_reconnect_ms = 10000;
  std::uint32_t net_request_timeout_ms = 30000;
  // --- extended configuration: plain answers ---
  bool cfg_load_xml_file(const std::wstring&, const std::shared_ptr<CTrustedCert>&, CBufPtr& out) override {
    // The out buffer is cleared before the false, so a caller cannot mistake an older buffer for
    // the content of this file.
    out.reset();
    return false;
  }
  std::uint32_t cfg_local_hash_alg() override { return hash_algorithm; }
  float cfg_get_arp_queue_factor() override { return 1.0f; }
  std::uint32_t cfg_get_ao_kr_dt_thread_count() override { return 1; }
  std::string cfg_data_dir_suffix() override { return {}; }
  void cfg_note_data_dir(const std::wstring&) override {}
  // Compares the text alone: "/a/b" and "/a/./b" count as different, and links are not followed.
  bool cfg_is_same_path(const std::wstring& a, const std::wstring& b) override { return a == b; }
  void cfg_make_relative_path(std::wstring& out, const std::wstring& root, const std::wstring& path) override {
    // Cuts the root and the separator after it: root L"/data" has 5 characters, so L"/data/a.txt"
    // is cut at 6 and gives L"a.txt". When path equals root, min keeps the position at 5, since
    // substr throws for a position past the end, and the result is empty. A path that does not
    // start with root is returned whole.
    out = path.compare(0, root.size(), root) == 0 ? path.substr(std::min(path.size(), root.size() + 1)) : path;
  }
  void cfg_name_key(std::string& out, const std::string& name) override { out = name; }
  void cfg_absolute_dir_text(std::string&, std::uint32_t) override {}
  std::shared_ptr<CSelfProtectCfg> cfg_self_protect() override { return self_protect; }
  // This parser and the six after it ignore the tree and answer null, so a configuration read
  // through this fake comes out without these parts, even when the test's XML holds them.
  std::shared_ptr<CWicketCfg> cfg_parse_wicket(const boost::property_tree::ptree&, const std::wstring&) override {
    return nullptr;
  }
  std::shared_ptr<CTimeGateCfg> cfg_parse_time_gate(const boost::property_tree::ptree&) override { return nullptr; }
  std::shared_ptr<CTransferOkActions> cfg_parse_transfer_ok_actions(const boost::property_tree::ptree&) override {
    return nullptr;
  }
  std::shared_ptr<CRing3DirMonitorCfg> cfg_parse_ring3_dir_monitor(const boost::property_tree::ptree&) override {
    return nullptr;
  }
  std::shared_ptr<CAntiVirusCfg> cfg_parse_anti_virus(const boost::property_tree::ptree&) override { return nullptr; }
  std::shared_ptr<CSqlCfg> cfg_parse_sql_cfg(const boost::property_tree::ptree&) override { return nullptr; }
  std::shared_ptr<CRddCfgList> cfg_parse_rdd_cfg(const boost::property_tree::ptree&) override { return nullptr; }
  std::shared_ptr<CConditionItemList> cfg_parse_condition_items(const boost::property_tree::ptree&,
                                                                const std::wstring&, const std::string&) override {
    return nullptr;
  }
  // Matches the constant 4 that FakeTunables returns from get_hash_algorithm. That one cannot be
  // set by a test, so another value here makes the two fakes disagree.
  std::uint32_t hash_algorithm = 4;
  // --- timed tasks
  std::uint32_t cfg_status_report_period_s() override { return status_report_period_s; }
  std::uint32_t status_report_period_s = 0;
  // ---- run mode: cloud links, console link, configuration keeper, statistics ----
  bool cfg_is_cs_enabled() override { return cs_enabled; }
  bool cfg_is_cloud_cc_disabled() override { return cloud_cc_disabled; }
  void cfg_get_cloud_cc_addr(std::string& host, std::uint16_t& port) override {
    // The three link addresses differ in both host and port (1001, 1002 and 1003), so an entry
    // such as "cc.example:1001" in FakeNet's list of opened links shows which one was asked for.
    // Names under .example are reserved and belong to no real host.
    host = "cc.example";
    port = 1001;
  }
  bool cfg_is_cloud_log_disabled() override { return cloud_log_disabled; }
  void cfg_get_cloud_log_addr(std::string& host, std::uint16_t& port) override {
    host = "log.example";
    port = 1002;
  }
  void cfg_get_further_link_addr(std::string& host, std::uint16_t& port) override {
    host = "further.example";
    port = 1003;
  }
  bool cfg_is_keeper_running() override { return keeper_on; }
  std::uint32_t cfg_stats_interval_s() override { return statistics_interval_s; }
  // Overwrites the caller's pointer even when tally_maker is unset, in which case the caller ends
  // up with null.
  void cfg_make_tally_maker(std::shared_ptr<CTallyRecordMaker>& out) override { out = tally_maker; }
  // Both cloud links are disabled at first, and cs_enabled is off, so a test has to switch on the
  // links it wants to see opened. The values are atomic because they may be flipped while the code
  // under test runs.
  std::atomic<bool> cs_enabled{false};
  std::atomic<bool> cloud_cc_disabled{true};
  std::atomic<bool> cloud_log_disabled{true};
  std::atomic<bool> keeper_on{true};
  std::atomic<std::uint32_t> statistics_interval_s{60};
  std::shared_ptr<CTallyRecordMaker> tally_maker;
  std::shared_ptr<CSelfProtectCfg> self_protect;
  // --- port-defender policies: every child's text is plain
  bool cfg_is_path_case_sensitive() override { return path_case_sensitive; }
  void cfg_group_texts(std::shared_ptr<std::vector<std::string>>& out, const boost::property_tree::ptree& group,
                     std::uint32_t, std::uint32_t) override;
  void cfg_group_process_paths(const boost::property_tree::ptree& group, std::uint32_t, std::uint32_t,
                     std::shared_ptr<std::vector<std::string>>& plain,
                     std::shared_ptr<std::vector<std::string>>& regexes) override {
    // Group members are treated as plain paths whatever the tree says. The regex list is a new
    // empty vector and not null, so a caller can walk both lists without a check.
    cfg_group_texts(plain, group, 0, 0);
    regexes = std::make_shared<std::vector<std::string>>();
  }
  bool path_case_sensitive = true;
  // --- judging of operation records
  std::string cfg_event_line_prefix(std::uint32_t category) override { return "<cat" + std::to_string(category) + ">"; }
  bool cfg_drive_letter_changes_free() override { return drive_letter_change_allowed; }
  std::atomic<bool> drive_letter_change_allowed{false};
  // ---- host commands: paths a test sets; the records and objects are none here
  std::wstring cfg_get_user_db_path() override { return user_db_path; }
  // The record, file and transfer factories in this group answer null; a test of code that uses
  // what they make needs its own subclass.
  std::shared_ptr<CLoginRecord> cfg_new_login_record() override { return nullptr; }
  std::shared_ptr<CUserOpRecord> cfg_new_user_op_record() override { return nullptr; }
  std::shared_ptr<CCloudDigestReader> cfg_new_cloud_digest_reader() override { return nullptr; }
  std::shared_ptr<CCloudDataCodec> cfg_new_cloud_data_codec() override { return nullptr; }
  std::wstring cfg_get_cfg_file_path() override { return cfg_file_path; }
  // Derived from cfg_file_path by adding a suffix, L"/t/vorn.xml" giving L"/t/vorn.xml.ori".
  // Setting the one field therefore moves both files.
  std::wstring cfg_get_cfg_ori_file_path() override { return cfg_file_path + L".ori"; }
  // This path and the ones built like it below hang under config_dir. With config_dir left empty
  // they would start at the file-system root, as L"/wnc.xml" does, so a test that lets the code
  // write should set the directory first.
  std::wstring cfg_get_wnc_file_path() override { return config_dir + L"/wnc.xml"; }
  std::wstring cfg_get_lunc_file_path() override { return config_dir + L"/lunc.xml"; }
  std::wstring cfg_get_log_dir() override { return config_dir + L"/log"; }
  std::wstring cfg_get_log_file() override { return config_dir + L"/log/vorn.log"; }
  std::wstring cfg_get_browse_off_file() override { return config_dir + L"/browse_off"; }
  std::shared_ptr<CFileList> cfg_make_file_list() override { return nullptr; }
  std::shared_ptr<CBlockReceiver> cfg_make_block_receiver() override { return nullptr; }
  std::shared_ptr<CFileSender> cfg_make_file_sender() override { return nullptr; }
  std::shared_ptr<CTransferProgress> cfg_get_transfer_progress(std::uint32_t) override { return nullptr; }
  std::uint32_t cfg_get_net_perf_suppress() override { return net_perf_suppress; }
  // Writes the field that cfg_get_net_perf_suppress reads, so a test can check the value handed
  // over and the code sees its own change.
  void cfg_set_net_perf_suppress(std::uint32_t ms) override { net_perf_suppress = ms; }
  std::shared_ptr<CUsageRecordMaker> cfg_get_usage_record_maker() override { return nullptr; }
  std::shared_ptr<CWicket> cfg_get_wicket() override { return nullptr; }
  bool cfg_is_ab_same_host() override { return ab_same_host; }
  bool ab_same_host = false;
  std::wstring user_db_path, cfg_file_path;
  std::atomic<std::uint32_t> net_perf_suppress{0};
  // --- self-update: the settings a test sets (the lock serves tests that
  // change them between runs of other threads)
  std::shared_ptr<CAvCfg> cfg_get_av_cfg() override { return av_cfg; }
  std::wstring cfg_get_update_program_path() override { return update_program_path; }
  std::wstring cfg_update_program_copy_path() override { return {}; }
  std::wstring cfg_update_self_dir() override { return third_direct_dir; }
  std::shared_ptr<CRddCfgList> cfg_get_update_schedules() override { return update_schedules; }
  bool cfg_is_update_at_start() override { return update_at_start; }
  bool cfg_is_update_use_http() override { return update_use_http; }
  std::string cfg_get_update_host() override {
    // A std::string cannot be copied while another thread assigns to it, so the copy is made under
    // the lock. A test that changes update_host during a run has to hold update_mutex too.
    std::lock_guard<std::mutex> lock(update_mutex);
    return update_host;
  }
  std::uint16_t cfg_get_update_port() override { return update_port; }
  std::wstring cfg_get_update_dead_loop_file() override { return dead_loop_file; }
  std::uint32_t cfg_get_update_dead_loop_max() override { return dead_loop_max; }
  std::wstring cfg_update_temp_log_path() override { return update_temp_log; }
  std::string cfg_get_update_server_base() override { return update_server_base; }
  std::string cfg_get_update_first_dir() override { return "first"; }
  std::string cfg_get_update_second_dir() override { return "second"; }
  std::uint32_t cfg_get_update_connect_timeout_ms() override { return update_connect_timeout_ms; }
  std::uint32_t cfg_get_update_receive_timeout_ms() override { return update_receive_timeout_ms; }
  std::uint64_t cfg_get_update_max_file_size() override { return update_max_file_size; }
  std::uint32_t cfg_get_update_run_deadline_s() override { return update_run_deadline_s; }
  std::wstring cfg_get_update_list_time_file() override {
    std::lock_guard<std::mutex> lock(update_mutex);
    return update_list_time_file;
  }
  std::wstring cfg_get_update_tls_ca_file() override { return update_tls_ca; }
  std::wstring cfg_get_update_sign_ca_file() override { return update_sign_ca; }
  std::wstring update_program_path;
  std::wstring third_direct_dir;
  std::shared_ptr<CRddCfgList> update_schedules;
  std::atomic<bool> update_at_start{false};
  std::atomic<bool> update_use_http{false};
  // Covers update_host and update_list_time_file. The other strings of this group are read without
  // it and so have to be set before the threads start; the numbers and switches are atomic
  // instead.
  std::mutex update_mutex;
  std::string update_host;
  std::atomic<std::uint16_t> update_port{0};
  std::wstring dead_loop_file;
  std::atomic<std::uint32_t> dead_loop_max{3};
  std::wstring update_temp_log;
  std::string update_server_base = "https://localhost/";
  // Five seconds each to connect and to receive, against 600 seconds for a whole run below, so one
  // dead connection uses up a small part of the run's time.
  std::atomic<std::uint32_t> update_connect_timeout_ms{5000};
  std::atomic<std::uint32_t> update_receive_timeout_ms{5000};
  // 1 << 24 is 16777216 bytes, or 16 MiB. A test of the size limit can lower it and so avoid
  // creating a large file.
  std::atomic<std::uint64_t> update_max_file_size{1ull << 24};
  std::atomic<std::uint32_t> update_run_deadline_s{600};
  std::wstring update_list_time_file;  // under update_mutex
  std::wstring update_tls_ca;
  std::wstring update_sign_ca;
  // ---- notices: every text unset, as a fresh configuration has them
  std::string cfg_get_mail_url() override { return {}; }
  std::string cfg_get_mail_api_user() override { return {}; }
  std::string cfg_get_mail_api_key() override { return {}; }
  std::string cfg_get_mail_from() override { return {}; }
  std::string cfg_get_mail_from_name() override { return {}; }
  std::string cfg_get_sms_url() override { return {}; }
  std::string cfg_get_sms_user() override { return {}; }
  std::string cfg_get_sms_key() override { return {}; }
  std::string cfg_get_sms_template_0() override { return {}; }
  std::string cfg_get_sms_template_1() override { return {}; }
  std::string cfg_get_sms_template_2() override { return {}; }
  std::wstring cfg_get_mail_ca_file() override { return {}; }
  std::wstring cfg_get_sms_ca_file() override { return {}; }
  // The two time-outs hold real values although the texts around them are empty: 10 seconds to
  // connect and 30 to receive.
  std::uint32_t cfg_get_newsgull_connect_timeout_ms() override { return 10000; }
  std::uint32_t cfg_get_newsgull_receive_timeout_ms() override { return 30000; }
  std::string cfg_get_wechat_app_id() override { return {}; }
  std::string cfg_get_wechat_app_secret() override { return {}; }
  std::string cfg_get_wechat_token_address() override { return {}; }
  std::string cfg_get_wechat_send_address() override { return {}; }
  std::string cfg_get_wechat_first_color() override { return {}; }
  std::string cfg_get_wechat_content_color() override { return {}; }
  std::string cfg_get_wechat_occurtime_color() override { return {}; }
  std::string cfg_get_wechat_remark_color() override { return {}; }
  std::string cfg_get_wechat_template_0() override { return {}; }
  std::string cfg_get_wechat_template_1() override { return {}; }
  std::string cfg_get_wechat_template_2() override { return {}; }
  std::string cfg_get_wechat_first_value() override { return {}; }
  std::string cfg_get_wechat_occurtime_value() override { return {}; }
  std::string cfg_get_wechat_url() override { return {}; }
  std::string cfg_get_wechat_remark_value() override { return {}; }
  std::string cfg_get_wechat_ca_file() override { return {}; }
  std::string cfg_get_token_cache_ca_file() override { return {}; }
  // Null and not an empty vector, so a caller has to test the pointer before it walks the list.
  std::shared_ptr<std::vector<std::string>> cfg_get_other_programs() override { return nullptr; }
};

// A utility whose clock is a ManualClock; the rest answers as on Linux.
class FakeUtility : public CUtility {
 public:
  // The clock exists from the start, so a test can hold a pointer to it and advance it without
  // checking for null.
  FakeUtility() : clock(std::make_shared<ManualClock>()) {}
  bool util_is_windows() override { return is_windows; }
  bool util_is_alarm_only() override { return alarm_only; }
  std::string util_wide_to_utf8(const std::wstring& w) override;
  std::wstring util_utf8_to_wide(const std::string& s) override;
  std::shared_ptr<CFileLock> util_make_file_lock() override { return nullptr; }
  // Takes the system's own message for the code, so its wording depends on the platform; a test
  // should compare it with ec.message() and not with a fixed text.
  std::string util_error_code_text(const boost::system::error_code& ec) override { return ec.message(); }
  std::string util_exit_reason_text(std::uint32_t reason) override { return "reason-" + std::to_string(reason); }
  void util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) override;
  // A stopwatch on the manual clock.
  std::shared_ptr<CStopwatch> util_make_stopwatch() override;
  CBufPtr util_make_buf(std::size_t size) override;
  std::uint64_t util_now() override;
  void util_make_sized_file(const std::wstring& path, std::uint64_t size) override;
  bool util_remove_path(const std::wstring& path) override;
  // Hands out the ManualClock itself and not a copy, so when a test advances the field clock,
  // everyone who fetched it here moves along.
  CClockPtr util_clock() override { return clock; }
  // A replacement is ignored: the code under test cannot swap the manual clock for another one,
  // and util_clock goes on returning the test's own.
  void util_set_clock(const CClockPtr&) override {}
  // ---- OS event reports ----
  std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                    std::uint32_t as_root) override;
  // The events logged so far, safe while other threads still log.
  std::vector<LogLine> logged_events();
  // Public, as is the list events. While other threads may log, a test should read through
  // logged_events or events_with rather than walk the vector directly.
  std::mutex events_mutex;

  // Operation records and the directory monitor.
  CProcessContextPtr util_make_context() override;
  CBufPtr util_copy_buf(const std::uint8_t* bytes, std::size_t size) override;
  std::string util_record_path_text(const std::string& path) override { return path; }
  std::string util_u32_to_text(std::uint32_t value, std::uint32_t) override { return std::to_string(value); }
  bool util_path_exists(const std::wstring& path, std::uint32_t flag) override;
  bool util_is_directory(const std::wstring& path) override;

  // Also decides util_is_current_platform, so this one field switches both answers about the
  // platform.
  bool is_windows = false;
  bool alarm_only = false;
  std::shared_ptr<ManualClock> clock;
  std::vector<LogLine> events;

  // --- extended configuration and file-object records: plain answers ---
  std::wstring util_join_path(const std::wstring& root, const std::wstring& rel) override {
    // An empty rel returns root unchanged, without a trailing slash. Otherwise one slash is put
    // between the parts unconditionally: L"/a" and L"b" give L"/a/b", while a root that already
    // ends in a slash gets a second one.
    return rel.empty() ? root : root + L"/" + rel;
  }
  void util_local_path_form(std::string& out, const std::string& path, bool) override { out = path; }
  std::string util_get_fixed(const std::uint8_t* start, std::size_t length) override {
    // Keeps the full length, zero bytes included: an 8-byte field that holds "ab" gives a string
    // of 8 characters, which is not equal to "ab".
    return std::string(reinterpret_cast<const char*>(start), length);
  }
  std::string util_get_security_data(const std::wstring&, bool) override { return {}; }
  bool util_same_security(const std::string& a, const std::string& b) override { return a == b; }
  // The attribute and time getters ignore the path, so two files do not differ in these figures
  // and a real file on disk does not change them.
  std::uint32_t util_get_attributes(const std::wstring&) override { return 0xFFFFFFFFu; }
  std::uint64_t util_get_create_time(const std::wstring&) override { return ~0ull; }
  std::uint64_t util_get_modify_time(const std::wstring&) override { return ~0ull; }
  void util_normalize_path(std::wstring&) override {}
  void util_read_lines(const std::wstring&, std::vector<std::string>& lines) override { lines.clear(); }
  std::uint32_t util_text_to_u32(const std::string& text, std::uint32_t) override {
    // The second argument is unused. std::stoul throws for text without a leading number or out of
    // its range, so bad input surfaces as an exception and not as a default value. Trailing
    // characters are ignored: "12x" gives 12.
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  std::uint64_t util_text_to_u64(const std::string& text, std::uint32_t) override { return std::stoull(text); }
  std::uint32_t util_stoul(const std::string& text, int base) override {
    // The base goes straight to the standard function: "ff" in base 16 gives 255, and base 0 picks
    // the base from the prefix, so "0x10" gives 16.
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, base));
  }
  std::uint64_t util_stoull(const std::string& text, int base) override { return std::stoull(text, nullptr, base); }
  void util_prepare_role_file(const std::wstring&, std::uint32_t) override {}
  bool util_copy_path(const std::wstring&, const std::wstring&, bool, std::uint32_t) override { return false; }
  void util_table_path_form(std::wstring& out, const std::wstring& path) override { out = path; }
  void util_prepare_dir_text(std::string&) override {}
  // Compares byte for byte, so "ABC" and "abc" are not equal here.
  bool util_iequals(const std::string& a, const std::string& b) override { return a == b; }
  bool util_is_symlink(const std::wstring&) override { return false; }
  std::wstring util_final_target(const std::wstring& path) override { return path; }
  // Nothing is split: the assignment drops what out held and leaves the whole text as its single
  // element, so "a,b" stays one entry "a,b". Even an empty text gives one element.
  void util_split_list(const std::string& text, std::vector<std::string>& out, std::uint32_t) override { out = {text}; }
  void util_split(std::vector<std::string>& out, const std::string& text, const std::string&, bool) override {
    out = {text};
  }
  // Clears the caller's pointer, so no index from an earlier call can be used by accident.
  void util_make_keyed_index(std::shared_ptr<CKeyedIndex>& out) override { out.reset(); }
  // --- time of day, zone, timed work and status texts: the zone is set by
  // the test, timers run on a real I/O runner driven by the ManualClock.
  std::uint64_t util_day_start(std::uint64_t epoch_s) override;
  std::int32_t util_zone_offset_s() override { return zone_offset_s; }
  std::int32_t util_dst_offset_s() override { return dst_offset_s; }
  bool util_is_dst() override { return is_dst; }
  // The seconds stay readable: 120 gives "@120". Tests can so compare exact texts without
  // depending on a zone or a locale.
  std::string util_time_text(std::uint64_t epoch_s) override { return "@" + std::to_string(epoch_s); }
  CIoRunnerPtr util_make_io_runner(std::uint32_t concurrency) override;
  void util_cancel_timer(const CIoTimerPtr& timer) override;
  std::string util_process_uptime_text() override { return "process-uptime"; }
  std::string util_os_uptime_text() override { return "os-uptime"; }
  std::string util_size_text(std::uint64_t bytes) override { return std::to_string(bytes) + " bytes"; }
  // Copies of the events whose text contains the fragment; safe while other threads log.
  std::vector<LogLine> events_with(const std::string& fragment);

  // The three zone fields are independent: the summer-time offset is an hour from the start while
  // is_dst is false, so whether that hour counts is up to the code that reads them.
  std::atomic<std::int32_t> zone_offset_s{0};
  std::atomic<std::int32_t> dst_offset_s{3600};
  std::atomic<bool> is_dst{false};
  // --- port redirect, port defender, smart sync and the directory walk:
  // plain answers; the walk is the plug-in's own enumerator.
  bool util_text_to_bool(const std::string& text, std::uint32_t) override { return text == "1" || text == "true"; }
  std::string& util_replace_all(std::string& text, const std::string& from, const std::string& to) override;
  // Copies path to out and returns a reference to that same out, so the result lives as long as
  // the caller's string.
  std::wstring& util_pattern_path_form(std::wstring& out, const std::wstring& path) override { return out = path; }
  bool util_path_holds_ci(const std::string& pattern, const std::string& path) override;
  bool util_path_holds_cs(const std::string& pattern, const std::string& path) override {
    // The first argument is what is searched for and the second is where. An empty pattern is
    // found at position 0, so it matches every path.
    return path.find(pattern) != std::string::npos;
  }
  // Null for every pattern, so matching by regular expression is out of play in tests that use
  // this utility.
  std::shared_ptr<boost::regex> util_make_regex(bool, const std::string&) override { return nullptr; }
  // The record is not looked at: the hour comes from time_of_day alone, independent of the manual
  // clock. A test of a daily time window sets it directly, for example 3600 for one o'clock.
  std::uint32_t util_record_day_seconds(const std::shared_ptr<CARP>&) override { return time_of_day; }
  bool util_span_passed(std::chrono::steady_clock::time_point& since, std::uint64_t span_ms,
                  std::uint32_t reset) override;
  CProcessContextPtr util_make_process_context(std::uint32_t pid, std::uint32_t tid) override;
  std::vector<std::string>& util_walk_tree(std::vector<std::string>& errors,
                                      const std::shared_ptr<CEnumObjectPLC>& policy) override;
  std::atomic<std::uint32_t> time_of_day{0};
  // --- hash database: real files, the rule of the utility plug-in for names
  bool util_is_illegal_obj_name(const std::string& name) override;
  CBufPtr util_read_file_buffer(const std::wstring& path, std::size_t limit) override;
  void util_make_parent_dirs(const std::wstring& path) override;
  // Built from two other virtual methods, so it follows util_now and the form of util_time_text: a
  // current time of 120 reads "@120".
  std::string util_now_text(std::uint32_t) override { return util_time_text(util_now()); }
  void util_write_buffer_file(const std::wstring& path, const CBufPtr& buf, std::uint32_t flag) override;
  void util_write_file(const std::wstring& path, const void* data, std::size_t size, std::uint32_t flag) override;
  std::uint32_t util_flag8() override { return 0; }
  // Reads the field flag12, false until a test sets it, whereas util_flag8 is fixed at 0.
  bool util_flag12() override { return flag12; }
  // True when the question agrees with is_windows: by default asking with false answers true, and
  // asking with true answers false.
  bool util_is_current_platform(bool windows) override { return windows == is_windows; }
  std::string util_u64_to_text(std::uint64_t value) override { return std::to_string(value); }
  // The queued values first, then a counter.
  std::uint64_t util_random_u64() override;
  std::shared_ptr<CBufferedWriter> util_make_buffered_writer(std::ostream& out, std::size_t capacity) override;
  // The restore road: plain file-system operations, nothing recorded.
  void util_write_empty_file(const std::wstring& path) override;
  // The limit itself still fits: with free_bytes at 1000, a request for 1000 passes and 1001
  // fails. The default is the largest 64-bit value, so no request is refused until a test lowers
  // it.
  bool util_has_free_space(const std::wstring&, std::uint64_t bytes) override { return bytes <= free_bytes; }
  std::uint64_t util_free_space(const std::wstring&) override { return free_bytes; }
  std::vector<std::string> util_move_path_texts(const std::wstring& from, const std::wstring& to,
                                                bool make_parents) override;
  bool util_remove_all(const std::wstring& path) override;
  bool util_create_dirs(const std::wstring& path) override;
  void util_make_symlink(const std::wstring& target, const std::wstring& path, bool) override;
  // The four setters for times, attributes and security change nothing and report false, so code
  // that restores a file takes its branch for metadata that could not be set.
  bool util_set_modify_time(const std::wstring&, std::uint64_t) override { return false; }
  bool util_set_create_time(const std::wstring&, std::uint64_t) override { return false; }
  bool util_set_file_attributes(const std::wstring&, std::uint32_t) override { return false; }
  bool util_set_security_info(const std::wstring&, const std::string&, bool, bool) override { return false; }
  // Returns the wanted path even when a file is already there, so two pieces of evidence with the
  // same wanted name get the same path.
  std::wstring util_free_evidence_path(const std::wstring& wanted) override { return wanted; }
  // Makes the directories above path through util_make_parent_dirs and leaves the last part alone,
  // so the caller can create the file itself.
  void util_prepare_evidence_path(const std::wstring& path) override { util_make_parent_dirs(path); }
  // Process and thread ids are both the constant 1, so records made on different threads carry the
  // same ids.
  std::uint64_t util_current_pid() override { return 1; }
  std::uint64_t util_current_tid() override { return 1; }
  std::uint64_t free_bytes = ~0ull;
  bool util_move_path(const std::wstring& from, const std::wstring& to, bool, bool, bool) override;
  void util_normalize_line(std::string& line) override;
  bool util_is_file_readable(const std::wstring&) override { return true; }
  std::wstring util_read_symlink(const std::wstring&) override { return {}; }
  std::uint32_t util_object_attributes(const std::wstring&) override { return 0xFFFFFFFFu; }
  std::uint32_t util_priority_to_level(std::uint32_t priority) override { return priority; }
  // Gives out a new CSpawnLauncher from the program and not null, unlike several other factories
  // of this class. Each call makes its own object.
  std::shared_ptr<CLauncher> util_make_launcher() override { return std::make_shared<vorn::CSpawnLauncher>(); }
  // --- host commands: plain answers
  bool util_ip_matches(const std::string& item, const std::string& ip) override { return item == ip; }
  std::shared_ptr<CPairReader> util_make_pair_reader() override { return nullptr; }
  CBufPtr util_make_pair_buf(const std::string&, const std::string&) override { return nullptr; }
  // The tail size is dropped and 0 goes on as the limit, so the result is the same whatever number
  // of bytes the caller asks for.
  CBufPtr util_read_file_tail(const std::wstring& path, std::size_t) override {
    return util_read_file_buffer(path, 0);
  }
  std::vector<std::string> util_list_nic_names(std::uint32_t) override { return {}; }
  std::string util_nic_mac(const std::string&) override { return {}; }
  std::string util_obj_text1(const std::wstring&) override { return {}; }
  std::string util_obj_text2(const std::wstring&) override { return {}; }
  std::string util_obj_text3(const std::wstring&) override { return {}; }
  std::string util_path_separator() override { return "/"; }
  bool util_is_illegal_path(const std::wstring&) override { return false; }
  std::string util_normal_received_path(const std::string& text) override { return text; }
  // False for every pair, even a path compared with itself, so code that skips files it finds
  // equal does not skip here.
  bool util_files_equal(const std::wstring&, const std::wstring&) override { return false; }
  // --- self-update and the upgrade program: plain answers
  void util_os_family(std::string& out) override { out = os_family; }
  void util_os_version(std::string& out) override { out = os_version; }
  std::string os_family = "linux";
  std::string os_version = "debian_12_x86_64";
  void util_backup_file(const std::wstring&, const std::wstring&) override {}
  void util_set_file_mode(const std::wstring&, bool, std::uint32_t) override {}
  void util_relative_path(std::wstring& out, const std::wstring&, const std::wstring& path) override { out = path; }
  bool util_same_place(const std::wstring& a, const std::wstring& b, std::uint32_t) override { return a == b; }
  // Nothing is executed. The answer is -1 for each command, so a caller that expects 0 for success
  // sees a failure.
  int util_run_command(const std::vector<std::string>&, std::uint32_t) override { return -1; }
  bool util_driver_replaceable(const std::wstring&) override { return true; }
  std::wstring util_selected_driver(const std::wstring& path) override { return path; }
  // --- web-shell scanner and monitoring helpers: plain answers
  std::string util_file_extension(const std::wstring& path) override;
  // A new empty list and not null, so a walk over it ends at once, and a caller may add to it
  // without touching another caller's list.
  std::shared_ptr<std::vector<std::wstring>> util_list_dir(const std::wstring&, std::uint32_t, bool) override {
    return std::make_shared<std::vector<std::wstring>>();
  }
  std::uint32_t util_scan_object_kind(bool, const std::wstring&) override { return 1; }
  bool util_find_cs(std::string_view line, std::string_view kw) override {
    return line.find(kw) != std::string_view::npos;
  }
  // Uses the exact search of util_find_cs, so letter case counts in this fake as well.
  bool util_find_ci(std::string_view line, std::string_view kw) override { return util_find_cs(line, kw); }
  void util_put_fixed(std::uint8_t* field, std::size_t size, const std::string& text) override;
  std::string util_base64(const std::uint8_t* bytes, std::size_t size, bool, bool) override {
    // The bytes pass through unencoded: "abc" comes out as "abc" and not as "YWJj", so a test can
    // read the payload directly. Zero bytes survive because the size is given.
    return std::string(reinterpret_cast<const char*>(bytes), size);
  }
  // Looks for the exact word with a capital letter: "Failed password" counts as a failed login,
  // "authentication failed" does not.
  bool util_is_failed_login_line(const std::string& line) override { return line.find("Failed") != std::string::npos; }
  std::string util_get_fixed_text(const std::uint8_t* start, std::size_t length) override;
  std::string util_read_stream(std::istream& in) override;
  std::string util_system_text_to_utf8(const std::string& text) override { return text; }
  std::string util_system_path_form(const std::string& path) override { return path; }
  void util_put_fixed_text(std::uint8_t* field, std::size_t size, const std::string& text) override;
  void util_append_file(const std::wstring& path, const void* data, std::size_t size) override;
  std::uint64_t util_instance_u64() override { return instance_u64; }
  // Eight different bytes, so a wrong width or byte order shows in a packed message: written in
  // little-endian order the field starts with 0x88, in big-endian order with 0x11.
  std::uint64_t instance_u64 = 0x1122334455667788ull;
  bool flag12 = false;
  // The values that util_random_u64 gives out before its counter takes over. Filling it makes code
  // that depends on chance take a chosen road.
  std::vector<std::uint64_t> random_values;
  // --- assistant tool: plain answers
  std::string util_base64_encode(const void*, std::size_t, bool, bool) override { return {}; }
  std::string util_base64_decode(const std::string&, std::uint32_t) override { return {}; }
  // Ignores the prompt. util_read_password returns the same console_input, so one run cannot
  // answer the two differently without changing the field in between.
  std::string util_user_input(const std::string&, const std::string&) override { return console_input; }
  std::string util_read_password(const std::string&, bool) override { return console_input; }
  bool util_has_utf8_bom(const std::wstring&) override { return false; }
  std::wstring& util_relative_path(std::wstring& out, const std::wstring&, const std::wstring& path,
                                   bool) override {
    // Despite the root argument the path is kept whole. The return value refers to the caller's
    // out.
    return out = path;
  }
  // The stream is not read, so its position stays where it was; lines from an earlier use are
  // removed.
  void util_read_stream_lines(std::istream&, std::vector<std::string>& lines) override { lines.clear(); }
  // Only the size is honoured: the buffer comes from util_make_buf and gets no random content
  // here, so a test must not expect two of them to differ.
  CBufPtr util_random_bytes(std::size_t count) override { return util_make_buf(count); }
  void util_append_file(const std::wstring&, const CBufPtr&) override {}
  std::vector<std::string>& util_copy_tree(std::vector<std::string>& report, const std::wstring&,
                                           const std::wstring&, bool, bool, bool) override {
    // No files are copied and the report goes back untouched, so entries that the caller put there
    // before the call are kept.
    return report;
  }
  bool util_is_junction(const std::wstring&) override { return false; }
  void util_make_normal_dir(std::wstring&) override {}
  std::string console_input;
};

// A FakeUtility whose log lines may come from any thread and can be waited for.
class WaitableUtility : public FakeUtility {
 public:
  // Replaces the recorder of FakeUtility. Its lines are read through lines, count and wait_for,
  // which belong to this class.
  void util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) override;
  std::vector<LogLine> lines();
  // Lines whose text contains the fragment.
  std::size_t count(const std::string& fragment);
  // Waits (30 s at most, as a guard) until n lines contain the fragment.
  bool wait_for(const std::string& fragment, std::size_t n = 1);

 private:
  std::size_t count_locked(const std::string& fragment);
  std::mutex mutex_;
  // Goes with mutex_ and lines_: a waiter can sleep until a new line arrives and need not poll. A
  // notification without a waiter is lost, so the lines themselves have to decide whether the wait
  // is over.
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// A context whose text a test sets.
class FakeContext : public CProcessContext {
 public:
  // The default argument makes this the default constructor too. The text is taken by value and
  // moved in, so a temporary string costs no copy of its characters.
  explicit FakeContext(std::string t = {}) : text(std::move(t)) {}
  // Refers to the field itself: a later change of text shows through a reference fetched earlier,
  // and that reference dies with the context.
  const std::string& context_text() override { return text; }
  std::string text;
  // --- port defender
  std::uint32_t context_get_pid() override { return pid; }
  std::uint32_t context_get_session_id() override { return session_id; }
  const std::string& context_get_process_user() override { return process_user; }
  const std::string& context_get_thread_user() override { return thread_user; }
  void context_set_value(std::uint32_t v) override { value = v; }
  // Goes to info_text and not to text, so context_text still answers what the test set. Likewise
  // context_set_user_name leaves process_user and thread_user alone.
  void context_set_text(const std::string& t) override { info_text = t; }
  void context_set_user_name(const std::string& n) override { user_name = n; }
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;
  std::string process_user, thread_user;
  std::uint32_t value = 0;
  std::string info_text, user_name;
};

// Marks each text that passes through it, so a test can tell a translated text from one that
// bypassed the locale.
class FakeLocale : public CLocale {
 public:
  std::string locale_get_text(const std::string& text) override {
    ++calls;
    // With the default prefix "hello" becomes "T:hello". A text translated twice shows as
    // "T:T:hello". An empty prefix makes translation invisible.
    return prefix + text;
  }
  void locale_start() override {}
  std::string prefix = "T:";
  // Atomic because texts may be fetched on several threads. It counts calls, so the same text
  // asked for twice adds 2.
  std::atomic<int> calls{0};
};

// Keeps a history of starts, status changes, reloads and triggers, and answers status queries from
// that same history.
class FakeXlever : public CXlever {
 public:
  void xlever_start(std::uint32_t mode) override { starts.push_back(mode); }
  void xlever_set_status(std::uint32_t item, std::uint32_t status) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    // Appends and does not replace, so a test sees the steps in between: an item set to 1 and then
    // to 0 leaves two pairs.
    statuses.emplace_back(item, status);
  }
  std::vector<std::uint32_t> starts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> statuses;
  // ---- OS event reports ----
  bool xlever_is_session_hook_on() override { return session_hook; }
  bool session_hook = false;
  bool xlever_is_active() override { return active; }
  bool active = true;
  // --- host commands: recorded
  std::uint32_t xlever_get_status(std::uint32_t item, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    // Walks from the newest pair back, so the latest status wins: after (3, 1) and (3, 0) item 3
    // reads 0. An item that was never set also reads 0; look into statuses to tell the two apart.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it)
      if (it->first == item) return it->second;
    return 0;
  }
  void xlever_reload_policy(std::uint32_t mode) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    reloads.push_back(mode);
  }
  // The call is recorded whatever the answer is. The result comes from trigger_result, 1 unless a
  // test changes it, and does not depend on the target.
  std::uint32_t xlever_trigger_dynamic_policy(const std::string& target, const std::string& text) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    triggers.emplace_back(target, text);
    return trigger_result;
  }
  // The methods for statuses, reloads and triggers take this lock. It is public so that a test can
  // hold it while it reads those vectors with other threads still running.
  std::mutex calls_mutex;
  std::vector<std::uint32_t> reloads;
  std::vector<std::pair<std::string, std::string>> triggers;
  std::uint32_t trigger_result = 1;
};

// Takes the place of the helpers' side of the local IPC: no process is started or stopped, and the
// calls are left in the fields.
class FakePipehand : public CActionsOnIPC {
 public:
  void start() override { ++started; }
  void stop_helpers(std::uint32_t reason) override { stops.push_back(reason); }
  // Stores the pointer and not a copy of the record, so a change made to the record after the call
  // shows in entries too.
  void update_entry(const CARPPtr& record) override { entries.push_back(record); }
  void send_to_all_helpers(std::uint32_t cmd, const std::shared_ptr<CBuf>& payload) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    // Only the size is kept, not the bytes. A null payload is noted as size 0 and so looks the
    // same as an empty buffer: (5, 0) can mean either.
    broadcasts.emplace_back(cmd, payload ? payload->cbuf_size() : 0);
  }
  void send_monitored_nic(const std::string& mac) override {
    std::lock_guard<std::mutex> lock(calls_mutex);
    nics.push_back(mac);
  }
  // Held while broadcasts and nics are written; public so that a test can lock it before reading
  // them during a run.
  std::mutex calls_mutex;
  // Command and payload size of each broadcast, and each MAC text handed over.
  std::vector<std::pair<std::uint32_t, std::size_t>> broadcasts;
  std::vector<std::string> nics;
  int started = 0;
  std::vector<CARPPtr> entries;
  std::vector<std::uint32_t> stops;
};

// Replaces hashing and sealing by readable texts, so that an expected value can be written by hand
// in a test. Signing, verifying and updates answer null, false or an exception.
class FakeCrypto : public CCrypto {
 public:
  // "abc" gives "h(abc)" under each algorithm, since the algorithm number is ignored. The input
  // stays visible, so a failed comparison shows what was hashed.
  std::string crypto_hash_text(const std::string& t, std::uint32_t) override { return "h(" + t + ")"; }
  std::string crypto_hash_data(const void*, std::size_t n, std::uint32_t) override {
    // Depends on the size alone: three bytes give "h(3)" whatever they hold. A test that wants
    // different hashes has to use buffers of different lengths.
    return "h(" + std::to_string(n) + ")";
  }
  std::string crypto_hash_alg_name(std::uint32_t) override { return "FAKE"; }

  // Hash database: hash texts are stored as their own bytes; no signing.
  std::string crypto_hash_file(const std::wstring& path, std::uint32_t) override;
  CBufPtr crypto_hash_text_to_bytes(const std::string& text) override;
  std::string crypto_hash_bytes_to_text(const void* data, std::size_t size) override {
    // Returns the stored bytes as they are, the way back for hashes that are kept as the bytes of
    // their own text.
    return std::string(static_cast<const char*>(data), size);
  }
  std::uint32_t crypto_hash_alg_info(std::uint32_t alg_id) override { return alg_id; }
  // The signature is expected next to the file: L"/t/a.hdb" gives L"/t/a.hdb.p7s".
  std::wstring crypto_sig_file_path(const std::wstring& path) override { return path + L".p7s"; }
  CCryptoSignerPtr crypto_make_signer(const std::wstring&, const std::wstring&, const std::string&) override {
    return nullptr;
  }
  CPkcs7VerifierPtr crypto_make_hdb_verifier(const std::wstring&, const std::wstring&) override { return nullptr; }
  // --- extended configuration ---
  std::shared_ptr<CTrustedCert> crypto_get_trusted_cert() override { return nullptr; }
  // Equal names give equal ids within one run. The standard does not fix std::hash from one
  // library or run to the next, so a test should compute the expected id and not write it down.
  std::uint64_t crypto_name_id(const std::string& name) override { return std::hash<std::string>()(name); }
  // --- web-container settings
  std::string& crypto_convert_text(std::string& out, const std::string& text) override {
    // The right side is built completely before the assignment, so out and text may be the same
    // string.
    return out = "converted(" + text + ")";
  }
  CBufPtr& crypto_read_protected_file(CBufPtr& out, const std::wstring& path, const std::shared_ptr<CTrustedCert>&,
                                      std::uint32_t) override;
  // --- host commands
  std::string crypto_login_response(const std::string& stored, std::uint64_t challenge) override {
    // Shows both inputs: the stored text "pw" with challenge 7 gives "r(pw,7)". A test can so
    // check that the right challenge was used.
    return "r(" + stored + "," + std::to_string(challenge) + ")";
  }
  // Hands back the same buffer object and not a copy, so the protected and the plain data share
  // their bytes: writing to one changes the other.
  CBufPtr crypto_protect_data(const CBufPtr& plain, std::uint32_t) override { return plain; }
  CBufPtr crypto_read_protected_file(const std::wstring& path, const std::shared_ptr<CTrustedCert>&,
                                     std::uint32_t) override;
  // --- self-update: nothing is trusted
  void crypto_get_update_cert(CBufPtr&) override { throw std::runtime_error("[fake crypto] no update CA"); }
  bool crypto_is_trusted_cert(std::istream&) override { return false; }
  void crypto_make_pkcs7_verifier(CPkcs7VerifierPtr& out, const CBufPtr&) override { out.reset(); }
  void crypto_read_update_list(const std::wstring&, const CBufPtr&, CBufPtr&) override {
    throw std::runtime_error("[fake crypto] no update list");
  }
  // --- assistant tool: nothing is protected or sealed
  bool crypto_test_key_password(const std::wstring&, const std::string&) override { return false; }
  CBufPtr crypto_read_protected_file(const std::wstring&, bool& is_protected) override {
    // The flag is set before the null is returned, so the caller reads a defined value even though
    // there is no buffer.
    is_protected = false;
    return nullptr;
  }
  CBufPtr crypto_protect_bytes(const void*, std::size_t) override { return nullptr; }
  std::shared_ptr<CSealWriter> crypto_make_seal_writer(std::ostream&) override { return nullptr; }
  std::shared_ptr<CSealReader> crypto_make_seal_reader(std::istream&) override { return nullptr; }
};

// --- extended configuration and template records ---
// A record that keeps what its setters were given, in call order.
class FakeArp : public StubArp {
 public:
  void set_obj_path(const std::wstring& p) override {
    // The name is noted first, then StubArp gets the path so that its own getters agree, and the
    // copy in path lets a test read the value directly.
    calls.push_back("set_obj_path");
    StubArp::set_obj_path(p);
    path = p;
  }
  void set_obj_path_new(const std::wstring& p) override {
    calls.push_back("set_obj_path_new");
    StubArp::set_obj_path_new(p);
    path_new = p;
  }
  // The number is kept in this class and not passed to StubArp, and the same holds for set_pos and
  // set_source.
  void set_sfop(std::uint32_t c) override {
    calls.push_back("set_sfop");
    sfop = c;
  }
  void set_pos(std::uint32_t p) override {
    calls.push_back("set_pos");
    pos = p;
  }
  void set_source(std::uint32_t s) override {
    calls.push_back("set_source");
    source = s;
  }
  std::uint8_t get_is_dir() override { return is_dir; }
  const std::string& get_correct_hash() override { return correct_hash; }
  // Leaves no entry in calls, unlike the other setters here, so an expected call list must not
  // contain it.
  void set_correct_hash(const std::string& hash) override { correct_hash = hash; }
  void set_obj_path_dir(const std::wstring& p, std::uint8_t d) override {
    calls.push_back("set_obj_path_dir");
    // The qualified name calls the base method and not this class's set_obj_path, so calls gets
    // the single entry "set_obj_path_dir". An unqualified call would add a second one.
    StubArp::set_obj_path(p);
    path = p;
    is_dir = d;
  }
  // The names of the setters in call order, repeats included. It is not locked, so one record
  // should be filled by one thread at a time.
  std::vector<std::string> calls;
  std::wstring path, path_new;
  std::uint32_t sfop = 0, pos = 0, source = 0;
  std::uint8_t is_dir = 0;
  std::string correct_hash;
};

// The source of the FakeArp records that the code under test fills in. The records are not kept
// here; a test finds them where the code hands them on.
class FakeDeedbook : public CDeedbook {
 public:
  // Records are made on a scan's helper threads at once.
  CARPPtr new_arp(bool flag) override {
    {
      // The inner block ends the lock before the record is made, so threads wait for each other
      // only during the push. std::vector<bool> packs several flags into one word, so unguarded
      // pushes would clash.
      std::lock_guard<std::mutex> lock(flags_mutex);
      flags.push_back(flag);
    }
    return std::make_shared<FakeArp>();
  }
  // Gives an empty new record: nothing is copied from the source, and no entry is added to flags.
  CARPPtr new_create_from_rename(const CARPPtr&) override { return std::make_shared<FakeArp>(); }
  std::mutex flags_mutex;
  std::vector<bool> flags;
};

// Extended configuration with the program defaults and an empty policy list.
class FakeTunables : public CTunables {
 public:
  std::string get_obj_not_correct_reason_text(std::uint32_t reason, const CARPPtr&) override {
    // An empty std::function tests as false, so without a hook reason 5 reads "reason-5". A hook
    // that is set replaces the text for every reason.
    return reason_texts ? reason_texts(reason) : "reason-" + std::to_string(reason);
  }
  std::function<std::string(std::uint32_t)> reason_texts;
  const std::wstring& get_tunables_file_path() override { return file; }
  std::shared_ptr<CWRRF> create_wrrf() override { return wrrf; }
  std::uint32_t get_arp_max_queue_size() override { return 100000; }
  std::uint32_t get_arp_wait_queue_time_out() override { return 1200000; }
  std::uint32_t get_ao_kr_dt_thread_num() override { return 1; }
  // The three pool getters return the same pointer, null until a test sets pool, so they cannot be
  // given different sizes.
  CPoolCfgPtr get_ring3_mon_check_obj_pool() override { return pool; }
  CPoolCfgPtr get_enum_dir_helper_taskcrew() override { return pool; }
  CPoolCfgPtr get_restore_taskcrew() override { return pool; }
  bool get_use_kernbridge() override { return use_kernbridge; }
  bool get_server_b_rm_parallel() override { return true; }
  bool get_restore_use_local_same_hash_file() override { return restore_use_local_same_hash_file; }
  // Fixed at 4, the starting value of hash_algorithm in FakeCfg. The two have to agree when hashes
  // made through one are checked through the other.
  std::uint32_t get_hash_algorithm() override { return 4; }
  // The hash database, the evidence and the overwrite backup share the one directory dir. A test
  // that counts files there sees those of all three uses.
  const std::wstring& get_hdb_dir() override { return dir; }
  const std::wstring& get_evidence_dir() override { return dir; }
  const std::wstring& get_sync_overwrite_backup_dir() override { return dir; }
  std::shared_ptr<CMonitorPLCList> get_monitor_plcs() override { return policies; }
  void load_program_cfg() override {}
  // Only counts. Fields changed by a test take effect at the next getter call anyway, without a
  // reload.
  void reload_tunables() override { ++reloads; }
  bool get_web_container_module_active() override { return false; }
  std::wstring get_web_container_module_install_dir() override { return L"wcm_install"; }
  const std::string& get_web_container_module_deny_info() override { return deny_info; }
  bool get_web_container_module_anti_tamper_active() override { return false; }
  bool get_web_container_module_anti_sql_injection_active() override { return false; }
  std::shared_ptr<CNetMonPlcList> get_net_mon_plcs() override { return net_mon_plcs; }
  std::shared_ptr<CNetMonPlcList> net_mon_plcs = std::make_shared<CNetMonPlcList>();
  std::shared_ptr<CFileObjInfo> create_file_obj_info(const std::wstring& root) override {
    // Without a maker the answer is null. A test installs file_obj_maker when the code needs a
    // file object, and the maker receives the root so it can build a different one for each.
    return file_obj_maker ? file_obj_maker(root) : nullptr;
  }
  std::uint32_t get_nl_num() override { return 0; }
  const std::wstring& get_tunables_ori_file_path() override { return file; }
  bool is_usb_type_monitored(std::uint32_t, std::string&) override { return false; }
  bool get_accurate_src_process_info() override { return false; }
  bool get_accurate_src_thread_user_name() override { return false; }
  std::uint32_t get_auto_refresh_process_info_cache_freq() override { return 3000; }
  const CBufPtr& get_tprx_plcs() override { return tprx; }
  std::vector<std::pair<std::string, std::string>> get_policy_load_failures() override { return load_failures; }
  std::vector<std::string> get_policy_load_notes() override { return load_notes; }
  bool get_start_needs_every_policy() override { return start_needs_every_policy; }
  void note_policy_state(const std::string& policy, bool protecting, const std::string& why) override {
    std::lock_guard<std::mutex> lock(states_mutex);
    // The newest note for a policy replaces the earlier one, so the map shows the final state and
    // not the changes on the way. The entry holds whether it protects and the reason given.
    policy_states[policy] = {protecting, why};
  }
  void set_policy_summary_observer(std::function<void(const std::string&)>) override {}

  std::vector<std::pair<std::string, std::string>> load_failures;
  std::vector<std::string> load_notes;
  bool start_needs_every_policy = false;
  std::mutex states_mutex;
  std::map<std::string, std::pair<bool, std::string>> policy_states;
  std::wstring file, dir;
  std::string deny_info;
  std::shared_ptr<CWRRF> wrrf;
  CPoolCfgPtr pool;
  CBufPtr tprx;
  // Starts as an empty list and not as null, so a loop over the policies runs zero times without
  // any setup.
  std::shared_ptr<CMonitorPLCList> policies = std::make_shared<CMonitorPLCList>();
  int reloads = 0;
  // --- hash database
  bool restore_use_local_same_hash_file = false;
  // --- monitor-policy engine: real records when a test installs a maker
  std::function<std::shared_ptr<CFileObjInfo>(const std::wstring&)> file_obj_maker;
  bool use_kernbridge = true;
};

// ---- OS event reports ----
class FakeLoadgaugeCfg : public CLoadgaugeCfg {
 public:
  bool loadgauge_cfg_device_events_on() override { return device_events; }
  // Categories 6 and 7 are fixed off, while the device and session events can be switched by a
  // test and start on.
  bool loadgauge_cfg_category6_on() override { return false; }
  bool loadgauge_cfg_category7_on() override { return false; }
  bool loadgauge_cfg_session_events_on() override { return session_events; }
  std::atomic<bool> device_events{true};
  std::atomic<bool> session_events{true};
  // ---- run mode ----
  bool loadgauge_cfg_is_enabled() override { return enabled; }
  std::atomic<bool> enabled{true};
  bool loadgauge_cfg_socket_listen_on() override { return socket_listen; }
  bool loadgauge_cfg_process_monitor_on() override { return process_monitor; }
  std::atomic<bool> socket_listen{true};
  std::atomic<bool> process_monitor{true};
  // The three intervals differ (5, 6 and 7), so a timer set up with the wrong one can be told from
  // its period.
  std::uint32_t loadgauge_cfg_cpu_interval() override { return 5; }
  std::uint32_t loadgauge_cfg_mem_interval() override { return 6; }
  std::uint32_t loadgauge_cfg_disk_interval() override { return 7; }
};

// Answers for the Windows side without calling Windows, so these paths can be tested on Linux.
// Driver operations, joined sessions, errors and session starts are recorded.
class FakeWinchore : public CWinchore {
 public:
  void winchore_start() override {}
  std::wstring winchore_refused_grandparent() override { return {}; }
  std::wstring winchore_system_path(const std::string&) override { return {}; }
  std::string winchore_error_text(std::uint32_t code) override { return "error " + std::to_string(code); }
  // Notes the id in sessions. Programs started in a session go to another list, read through
  // session_runs.
  void winchore_session_joined(std::uint32_t session_id) override { sessions.push_back(session_id); }
  // --- the upgrade program
  bool winchore_is_admin() override { return is_admin; }
  bool winchore_is_xp2003() override { return is_xp2003; }
  void winchore_driver_op(std::uint32_t unload, const std::string& name) override {
    // A non-zero first argument means unload: (1, "flt") is noted as "unload flt" and (0, "flt")
    // as "load flt". One list for both kinds keeps their order, so a test can check that the
    // unload came first.
    driver_ops.push_back((unload ? "unload " : "load ") + name);
  }
  bool is_admin = true;
  bool is_xp2003 = false;
  std::vector<std::string> driver_ops;
  std::vector<std::uint32_t> sessions;  // ---- service-registry guard ----
  void winchore_make_reg_waiter(std::shared_ptr<CRegChangeWaiter>& out) override;
  void winchore_record_error(const std::string& tag, std::uint32_t code) override;
  std::vector<std::pair<std::string, std::uint32_t>> recorded_errors();
  // Made afresh for every op41 (each guard pass takes a new waiter).
  std::function<std::shared_ptr<CRegChangeWaiter>()> make_waiter;
  // ---- the driver's port: through connect_port when set (a test may hand in
  // the real socket client), else the port cannot be reached ----
  void winchore_connect_port(CPortPtr& out, const std::string& port_name, const CBufPtr& context,
                             std::uint32_t receive_buffer, CPortCallback callback, std::uint32_t threads) override;
  std::function<CPortPtr(const std::string&, const CBufPtr&, std::uint32_t, CPortCallback, std::uint32_t)>
      connect_port;
  // ---- administrator tools
  bool winchore_switch_kernel_driver(bool, const std::string&) override { return false; }
  // ---- sessions: the listed ones; each start is recorded
  struct SessionRun {
    // There is no field for the application path that winchore_run_in_session also receives, so a
    // test can check the session and the command line only.
    std::uint32_t session;
    std::string command_line;
  };
  std::shared_ptr<std::vector<std::uint32_t>> winchore_list_sessions() override;
  bool winchore_run_in_session(const std::wstring& application, const std::string& command_line,
                               std::uint32_t session) override;
  std::vector<SessionRun> session_runs();
  std::shared_ptr<std::vector<std::uint32_t>> listed_sessions;

 private:
  // The lists below it are private and are read through recorded_errors and session_runs, which
  // return copies.
  std::mutex errors_mutex_;
  std::vector<std::pair<std::string, std::uint32_t>> errors_;
  std::vector<SessionRun> session_runs_;
};

// ---- run mode, configuration keeper and statistics uploader ----
class FakeSelfProtectCfg : public CSelfProtectCfg {
 public:
  bool selfprot_dir_enabled() override { return true; }
  bool selfprot_drv_dir_enabled() override { return true; }
  bool selfprot_zrp_scp_enabled() override { return true; }
  // The one switch of this class that a test can turn off; the directory, driver directory and
  // zrp_scp switches are fixed on.
  bool selfprot_reg_guard_enabled() override { return reg_guard; }
  std::atomic<bool> reg_guard{true};
};

// A resource monitor with fixed, distinct figures.
class FakeLoadgauge : public CLoadgauge {
 public:
  std::uint32_t loadgauge_start() override {
    // Counted even when start_result is set to a failure, so a test can count the attempts. The
    // answer is 1 unless changed.
    ++starts;
    return start_result;
  }
  std::uint8_t loadgauge_process_cpu_percent() override { return 0; }
  std::uint64_t loadgauge_process_memory() override { return 0; }
  std::uint8_t loadgauge_os_cpu_percent() override { return 0; }
  std::uint64_t loadgauge_os_memory() override { return 0; }
  void loadgauge_stats_disk(std::shared_ptr<CBuf>& out) override;
  // The statistics figures run from 22 to 27 without a repeat, so two values swapped while a
  // record is packed show up in its text.
  std::uint8_t loadgauge_stats_process_cpu_pct() override { return 22; }
  std::uint8_t loadgauge_stats_os_cpu_pct() override { return 23; }
  std::uint8_t loadgauge_stats_os_memory_pct() override { return 24; }
  std::uint64_t loadgauge_stats_process_memory() override { return 25; }
  std::uint64_t loadgauge_stats_os_memory_used() override { return 26; }
  std::uint64_t loadgauge_stats_os_memory_total() override { return 27; }
  // --- real-time usage: fixed figures
  void loadgauge_get_cpu_use(std::uint8_t& p) override { p = 31; }
  void loadgauge_get_mem_use(std::uint8_t& p) override { p = 32; }
  // Replaces the caller's vector with exactly one drive, whatever it held before.
  void loadgauge_get_drive_use(std::vector<CDriveUse>& d) override { d = {{"/", 100, 400}}; }
  void loadgauge_get_nic_recv_rate(std::uint64_t& r) override { r = 34; }
  void loadgauge_get_nic_send_rate(std::uint64_t& r) override { r = 35; }
  std::atomic<int> starts{0};
  std::atomic<std::uint32_t> start_result{1};
  // ---- figures of the OS information reporter, as set
  void loadgauge_set_cpu_count(std::uint32_t v) override { cpu_count = v; }
  void loadgauge_set_mem_total(std::uint64_t v) override { mem_total = v; }
  void loadgauge_set_cpu_percent(std::uint8_t v) override { cpu_percent = v; }
  void loadgauge_set_mem_percent(std::uint8_t v) override { mem_percent = v; }
  void loadgauge_set_nic_total_a(std::uint64_t v) override { nic_total_a = v; }
  void loadgauge_set_nic_total_b(std::uint64_t v) override { nic_total_b = v; }
  void loadgauge_set_nic_rate_a(std::uint64_t v) override { nic_rate_a = v; }
  void loadgauge_set_nic_rate_b(std::uint64_t v) override { nic_rate_b = v; }
  void loadgauge_set_drives(const std::shared_ptr<CSingleDriveInfoList>& d) override {
    // Stored atomically because the reporter may set it while a test looks. A test on another
    // thread has to read it with std::atomic_load; a plain read would race. The counter goes up
    // after the store, so once drive_lists has grown the new list is in place.
    std::atomic_store(&drives, d);
    ++drive_lists;
  }
  // Zero at the start, so a figure that reads 0 may never have been set. Use non-zero inputs to
  // prove that a setter was reached.
  std::atomic<std::uint32_t> cpu_count{0};
  std::atomic<std::uint64_t> mem_total{0};
  std::atomic<std::uint8_t> cpu_percent{0}, mem_percent{0};
  std::atomic<std::uint64_t> nic_total_a{0}, nic_total_b{0}, nic_rate_a{0}, nic_rate_b{0};
  std::shared_ptr<CSingleDriveInfoList> drives;
  std::atomic<int> drive_lists{0};
};

// A statistics record that writes "opNN=value" for each setter, in call order.
class FakeTallyRecordMaker : public CTallyRecordMaker {
 public:
  void tally_make_record(CTallyRecordPtr& out) override;
  // The payload is the record's text, the setters' entries joined by ' '.
  void tally_pack_record(CBufPtr& out, const CTallyRecordPtr& record) override;
  std::atomic<int> made{0};
};

// A transfer manager that transfers nothing; its counts are a test's to set.
struct FakeBytebarge : CBytebargeTransferMgmt {
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  CBytebargeTransferPolicyPtr create_transfer_policy() override { return nullptr; }
  void submit_transfer(const CBytebargeTransferPolicyPtr&) override {}
  CBytebargeTransferPolicyPtr find_transfer(const std::wstring&) override { return nullptr; }
  void cancel_transfer(const CBytebargeTransferPolicyPtr&) override {}
  void on_transfer_result_msg(const CBufPtr&, const CNetLinkPtr&) override {}
  void on_transfer_request_msg(std::uint8_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr&) override {}
  void on_append_data_msg(const CBufPtr&, const CNetLinkPtr&) override {}
  std::uint64_t count_receiving_tasks() override { return receiving; }
  std::uint64_t count_sending_tasks() override { return sending; }
  // The bool selects the direction, true for sending. With sending at 2 and receiving at 5, true
  // gives 2 and false 5, matching the two separate counters.
  std::uint64_t count_tasks(bool s) override { return s ? sending : receiving; }
  std::uint64_t receiving = 0;
  std::uint64_t sending = 0;
};

// A link whose readiness a test sets; sends are recorded, and may be made to fail.
class FakeNetLink : public CNetLink {
 public:
  // The body is kept as a string and not as a buffer pointer, so it compares directly with a text
  // and later changes to the buffer do not alter it.
  struct Sent {
    std::uint32_t cmd;
    std::string body;
    bool flag;
    std::string policy;
  };
  void net_link_start() override { ++starts; }
  // Does nothing, so ready stays as the test set it. A test that wants a link that has gone down
  // must clear ready itself.
  void net_link_stop() override {}
  bool net_link_is_ready() override { return ready; }
  std::string net_link_describe() override { return "[fake link]"; }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>& cb) override;
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) override;
  // Recorded with the policy name; false while fail_sends is set.
  bool net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                         bool flag) override;
  void net_link_request(CBufPtr&, std::uint32_t, const CBufPtr&, std::uint32_t) override {
    // A request cannot be answered by this fake, so it throws at once instead of letting the
    // caller wait for a time-out.
    throw std::runtime_error("[fake link] no requests");
  }
  void net_link_request_for_policy(CBufPtr&, std::uint32_t, const std::string&, const CBufPtr&,
                                   std::uint32_t) override {
    throw std::runtime_error("[fake link] no requests");
  }
  void net_link_reply(std::uint32_t, const CBufPtr&, bool) override {}
  std::string net_link_msg_policy_name() override { return {}; }
  // Empty until ready is set, since a name from a certificate is known only after the handshake.
  // Clearing ready hides it again.
  std::string net_link_peer_name() override { return ready ? peer_name : std::string(); }

  // Calls the callback as the link does when it comes up; false when it is gone.
  bool fire_callback();
  std::vector<Sent> sent();
  std::atomic<bool> ready{false};
  // Sends throw while this is set.
  std::atomic<bool> fail_sends{false};
  // Called after a host command was recorded (a fake peer answers through it).
  std::function<void(std::uint32_t, const std::string&)> on_send_cmd;
  std::atomic<int> starts{0};
  std::string peer_name = "host-b";  // the name its peer's certificate holds, once ready

 private:
  std::mutex mutex_;
  // A weak pointer, so the link does not keep the callback's owner alive. Someone else must hold
  // the shared pointer, or fire_callback finds it gone.
  std::weak_ptr<std::function<void()>> callback_;
  std::vector<Sent> sent_;
};

// A command server that runs until stopped, or whose making fails.
class FakeNetServer : public CNetServer {
 public:
  // Needs a thread of its own, since it returns only after net_server_stop. Stop the server before
  // joining that thread, or the join hangs.
  void net_server_run() override;
  void net_server_stop() override;
  std::uint16_t net_server_port() override { return 0; }
  std::atomic<bool> running{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Carries the stop request under mutex_. The condition variable alone is not enough: it may wake
  // without a reason, and a notification sent before the wait begins is lost.
  bool stopped_ = false;
};

// Opens no sockets. It gives out fake links and servers and keeps shared pointers to them, so a
// test can still reach them after the code under test has let go.
class FakeNet : public CNet {
 public:
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>& handler) override;
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>& manager) override;
  std::shared_ptr<CBytebargeTransferMgmt> transfer_manager;
  // Throws "no server here" while fail_servers is set.
  CNetServerPtr net_make_server() override;
  CNetLinkPtr net_open_link(const std::string& host, std::uint16_t port) override;
  // Host and port are ignored and the one cloud_link is returned each time, null unless a test
  // sets it. These openings are not added to the list that opened returns.
  CNetLinkPtr net_open_cloud_link(const std::string&, std::uint16_t) override { return cloud_link; }
  CNetLinkPtr cloud_link;
  // Returns the holder by reference, so the code under test can install its hook through it and
  // the test then finds it in console_hook.
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return console_hook; }
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 0; }

  std::shared_ptr<CNetProactorActionOnAskData> handler();
  // "host:port" of every link opened, in order, and the links themselves.
  std::vector<std::string> opened();
  std::shared_ptr<FakeNetLink> link(std::size_t i);
  std::vector<std::shared_ptr<FakeNetServer>> servers();
  std::atomic<bool> fail_servers{false};
  // Separate from the list of servers, so a test can wait for a further attempt while fail_servers
  // makes the attempts fail.
  std::atomic<int> server_attempts{0};
  std::shared_ptr<CNetConsoleHook> console_hook;

 private:
  std::mutex mutex_;
  std::shared_ptr<CNetProactorActionOnAskData> handler_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<FakeNetLink>> links_;
  std::vector<std::shared_ptr<FakeNetServer>> servers_;
};

// --- watcher of missing monitor objects
// Records the names it is handed.
class FakePolicy : public CPolicy {
 public:
  // Counted apart from policy_refresh_all, which raises refreshes, so a test can tell which kind
  // of refresh the code asked for.
  void policy_refresh() override { ++plain_refreshes; }
  std::atomic<int> plain_refreshes{0};
  // Clears the buffer, so the caller finds no figures, not even those of an earlier call.
  void policy_stats_figures(std::shared_ptr<CBuf>& out, std::uint32_t) override { out.reset(); }
  void policy_dirs_appeared(const std::vector<std::string>& names) override;
  std::vector<std::vector<std::string>> appeared();
  // The policies a test lays out; the one whose directory holds the path is found.
  std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>& record) override;
  bool policy_guards_volume(const std::wstring& path) override;
  void policy_refresh_all() override { ++refreshes; }
  // Keeps one list of names for each call, so refreshing {"a", "b"} together can be told from two
  // calls with one name each.
  void policy_refresh_named(const std::vector<std::string>& names) override { named_refreshes.push_back(names); }
  std::atomic<int> refreshes{0};
  std::vector<std::vector<std::string>> named_refreshes;
  std::vector<std::shared_ptr<CMonitorPLC>> policies;
  std::vector<std::wstring> guarded_drives;

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> appeared_;
};

// A driver link that stays ready: change events are taken to arrive through
// it. Records the files put back it is told of (command 28) and the files
// whose kept verdicts it is told to drop (command 26; empty: all).
struct FakeDriverLink : CKDIBase {
  bool add_monitor_path(bool, const std::wstring&, std::int32_t) override { return true; }
  void push_monitor_list(std::uint32_t) override {}
  bool clear_monitor_list(std::int32_t) override { return true; }
  void set_net_pass_all() override {}
  void set_net_list_mode(bool, const CNetItems&) override {}
  void set_net_loopback_only() override {}
  void add_net_items(std::int32_t, const CNetItems&) override {}
  std::uint32_t get_driver_version() override { return 0; }
  // True from the start and for good; a test of a missing driver has to leave FakeKernbridge's
  // link null instead.
  bool is_ready() override { return true; }
  bool is_stop_requested() override { return false; }
  std::uint32_t set_no_client_verdict(bool, std::uint32_t) override { return 0; }
  std::string dump_driver_state() override { return {}; }
  std::uint32_t set_client_switch(bool, std::uint32_t) override { return 0; }
  std::uint32_t set_reply_timeout(bool, std::uint32_t) override { return 0; }
  bool set_post_create_switch(bool, std::uint8_t) override { return true; }
  void set_self_protection(std::uint8_t) override {}
  void register_process(std::uint32_t, std::uint64_t) override {}
  void load_port_redirect_table() override {}
  void run_port_thread() override {}
  void stop() override {}
  void on_linux_kernel_data() override {}
  bool keep_restored_reads(const std::vector<std::wstring>& paths) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The paths of successive calls run together in one flat list: {"/a", "/b"} and then {"/c"}
    // leave three entries. The borders between calls are not kept.
    restored.insert(restored.end(), paths.begin(), paths.end());
    return true;
  }
  // Copies under the lock, so a test can compare the list while the restore goes on in other
  // threads.
  std::vector<std::wstring> restored_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return restored;
  }
  void drop_kept_verdicts(const std::wstring* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A null pointer means all files and is noted as an empty string: a drop for "/a" followed by
    // a drop of all leaves {"/a", ""}. The text is copied, so the caller's string may go away
    // after the call.
    dropped.push_back(path ? *path : std::wstring());
  }
  std::vector<std::wstring> dropped_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
  }
  std::mutex mutex;
  std::vector<std::wstring> restored, dropped;
};

// Starts no kernel threads. It counts wakes and stops and passes on the driver link that a test
// provides.
class FakeKernbridge : public CKernbridge {
 public:
  void start() override {}
  // Raises exactly one of the two counters: stop(true) goes to cleared_stops and stop(false) to
  // stops, so a test that wants the number of all stops has to add them.
  void stop(bool clear_rules) override { (clear_rules ? cleared_stops : stops)++; }
  std::atomic<int> stops{0}, cleared_stops{0};
  void wake() override { ++wakes; }
  std::uint32_t get_kernel_data_thread_count() override { return 1; }
  CKDIBasePtr get_driver_link() override { return link; }
  std::atomic<int> wakes{0};
  // The ready link it hands out (none unless a test sets one).
  CKDIBasePtr link;
};

// --- directory walk of a monitor policy
// Records what it is asked to judge and which tasks are posted; a test may
// hook the judge (to touch an HDB the way the real judge does).
class FakeDeedhand : public CDeedhand {
 public:
  struct Task {
    // The record is shared and not copied, so its later changes show here as well. The policy that
    // post_task also receives has no field.
    CARPPtr record;
    std::uint32_t kind;
  };
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                          std::uint8_t* verdict) override;
  void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t kind,
                 const std::shared_ptr<fix_progress>&, const std::shared_ptr<CFileObjInfo>&) override;
  std::uint32_t handle_arp(const CARPPtr& record) override;
  // Fixed at 0 and without effect on the five counters, which change through set_counters and not
  // by counting results.
  std::uint64_t count_result(const std::shared_ptr<CMonitorPLC>&, std::uint32_t, bool) override { return 0; }
  // The answer handle_arp gives; on_handle sees the record first.
  std::atomic<std::uint32_t> handle_result{to_wire(ArpResult::pass)};
  std::function<void(const CARPPtr&)> on_handle;
  // The five counters in the order of result kinds 1, 2, 4, 5, 3, as set by a test.
  void get_counters(bool reset, std::uint64_t& c1, std::uint64_t& c2, std::uint64_t& c3, std::uint64_t& c4,
                    std::uint64_t& c5) override;
  // The array follows the parameters of get_counters: with {10, 20, 30, 40, 50} the third value 30
  // belongs to result kind 4 and the last value 50 to kind 3.
  void set_counters(std::array<std::uint64_t, 5> values);
  std::vector<CARPPtr> judged();
  std::vector<Task> tasks();

  // Has the policy and the record but no way to return a verdict. Set it before the walk starts,
  // since helper threads may be calling it.
  std::function<void(const std::shared_ptr<CMonitorPLC>&, const CARPPtr&)> on_judge;

 private:
  std::mutex mutex_;
  std::vector<CARPPtr> judged_;
  std::vector<Task> tasks_;
  // The braces set all five values to zero, so counters that a test has not set read 0 and not a
  // random number.
  std::array<std::uint64_t, 5> counters_{};
};

// Databases in memory, whatever file the settings name; the table is made
// by the settings' statements as the plug-in makes it.
class FakeSql : public CSql {
 public:
  void sql_open_db(std::shared_ptr<CSqlDb>& out, const std::shared_ptr<CSqlCfg>& cfg) override;
  // A fresh database in memory: no file is opened.
  void sql_open_session(std::shared_ptr<CSqlDb>& out, const std::string&, const std::string&, bool) override {
    // The names and the flag are ignored and a null configuration is passed on, so there are no
    // statements from settings to make a table with. Code that needs the table has to open through
    // sql_open_db with its settings.
    sql_open_db(out, nullptr);
  }
};

// Publishes a fake (or an inert object) in every holder that the host checks.
void publish_all(const CGlobalClsPtr& registry);

// Empty when a TCP connection over 127.0.0.1 can be made here; else why not.
// Suites that talk over loopback skip with this reason instead of timing out.
std::string loopback_problem();

// The text of the exception fn throws; empty when it throws none.
std::string thrown_text(const std::function<void()>& fn);

// Polls pred (after 1 ms of real time, then every 10 ms at most) until it
// holds or the limit has passed; for waiting on other threads' progress,
// never on time. The limit only bounds a failure: it is generous, for a
// loaded two-core machine where a program may take many seconds to start.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// True when no process has the id any more or it has ended and waits to be
// reaped by its parent (a daemon whose starter has gone waits for init).
bool process_ended(int pid);

// For waits that leave a thread behind when they fail (a future whose task
// would block its destructor): pred must hold within the limit of eventually,
// else the test fails with `what` and the process ends at once instead of
// hanging until the test runner's time-out.
void await_or_exit(const std::function<bool()>& pred, const std::string& what);
// A future (of std::async, whose destructor would wait) that must be ready
// within the limit of eventually; else as await_or_exit.
template <class Future>
void await_ready(Future& future, const std::string& what) {
  // A wait of 0 seconds only asks for the state and returns at once, so await_or_exit keeps
  // control of the time limit. A task started with std::launch::deferred would report deferred and
  // not ready, so the future must come from a task that really runs on another thread. The lambda
  // holds a reference to the future, which has to outlive the call.
  await_or_exit([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, what);
}

// Advances the clock to 1 ms short of `ahead`, where count must not have
// moved, then onto it, after which count must grow by one.
::testing::AssertionResult advance_through(ManualClock& clock, std::chrono::milliseconds ahead,
                                           const std::function<std::size_t()>& count);

}  // namespace vorn::testing
