#pragma once
// Interface of the main configuration plug-in.
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"
#include "vorn/cfg_objects.h"
#include "vorn/av_cfg.h"
#include "vorn/loadgauge.h"
#include "vorn/pool_cfg.h"
#include "vorn/process_context.h"
#include "vorn/rdd_cfg.h"
#include "vorn/transfer_cfg.h"
#include "vorn/utility.h"

class CTrustedCert;
class CSelfProtectCfg;
class CARP;
class CWicketCfg;
class CTimeGateCfg;
class CTransferOkActions;
class CRing3DirMonitorCfg;
class CAntiVirusCfg;
class CAvCfg;
class CSqlCfg;
class CAvCfg;
class CConditionOrExceptionPLC;
class CTallyRecordMaker;
using CRddCfgList = std::vector<std::shared_ptr<CRddCfg>>;
using CConditionItemList = std::vector<std::shared_ptr<CConditionOrExceptionPLC>>;

class VORN_API CCfg {
 public:
  virtual ~CCfg() = default;
  // Store flag 1 stores value for the component and returns it; 0 reads (0 until stored).
  virtual std::uint32_t cfg_component_version(std::uint32_t component, std::uint32_t store,
                                              std::uint32_t value) = 0;
  virtual std::wstring cfg_get_instance_lock_path() = 0;
  // op16: called once after the instance lock is taken; nothing to prepare here.
  virtual void cfg_start() = 0;
  virtual std::uint32_t cfg_get_exit_delay_s() = 0;
  virtual bool cfg_is_forced_mode() = 0;
  // op21: read the main configuration again.
  virtual void cfg_refresh() = 0;
  virtual std::wstring cfg_get_config_dir() = 0;
  // The host roles this installation plays (fixed for the life of the process).
  virtual bool cfg_is_host_a() = 0;
  virtual bool cfg_is_host_b() = 0;
  // A text setting by dotted key under "product", with a default.
  virtual std::string cfg_get_text(const std::string& key, const std::string& def) = 0;
  // op133: path of the illegal-exit mark file; op134: the illegal-exit check is on.
  virtual std::wstring cfg_illegal_exit_mark_path() = 0;
  virtual bool cfg_is_illegal_exit_check_on() = 0;
  // slot 107: the shared, mutable default pool settings.
  virtual CPoolCfgPtr cfg_get_default_pool_cfg() = 0;
  // Pool settings from a sub-tree (name, max_threads, thread_timeout_ms,
  // max_queue, queue_timeout_ms); absent keys take the default's values.
  virtual CPoolCfgPtr cfg_make_pool_cfg(const boost::property_tree::ptree& subtree) = 0;

  // HDB signing material, PEM files; a relative path lies under the program directory.
  // op26: signing certificate (product.program.hdb_sign.cert); op27: its private key
  // (.key); op28: the key's pass phrase (.key_pass, may be empty; never logged).
  virtual std::wstring cfg_hdb_sign_cert_path() = 0;
  virtual std::wstring cfg_hdb_sign_key_path() = 0;
  virtual std::string cfg_hdb_sign_key_pass() = 0;
  // The CA certificate(s) that HDB signatures must chain to (.ca).
  virtual std::wstring cfg_get_hdb_sign_ca_path() = 0;
  // Host links (net, ssl): the installation's CA, this host's certificate and
  // key (PEM files), the key's pass phrase (a secret: never logged), the
  // command server's address and port, and the links' timing.
  virtual std::wstring cfg_get_ssl_ca_file() = 0;
  virtual std::wstring cfg_get_ssl_cert_file() = 0;
  virtual std::wstring cfg_get_ssl_key_file() = 0;
  virtual std::string cfg_get_ssl_key_pass() = 0;
  // The assistant tool program that makes directory backups.
  virtual std::wstring cfg_get_fixwright_file() = 0;
  virtual std::string cfg_get_net_server_addr() = 0;
  virtual std::uint16_t cfg_get_net_server_port() = 0;
  virtual std::uint32_t cfg_get_net_reconnect_ms() = 0;
  virtual std::uint32_t cfg_get_net_request_timeout_ms() = 0;
  // The network file transfer's settings, read afresh at each call.
  virtual CTransferCfg cfg_get_transfer_cfg() = 0;
  // --- extended configuration: its file, data directories, path rules, monitor-item settings ---
  // The file's bytes in out; false and an empty out when it cannot be read.
  // The trust object checks signed files; plain files need none.
  virtual bool cfg_load_xml_file(const std::wstring& path, const std::shared_ptr<CTrustedCert>& trust,
                                 CBufPtr& out) = 0;
  // op164: the local hash-algorithm id (crypto numbering, 4 = SHA-256 by default).
  virtual std::uint32_t cfg_local_hash_alg() = 0;
  // Factor of this host applied to queue sizes of 100000.
  virtual float cfg_get_arp_queue_factor() = 0;
  virtual std::uint32_t cfg_get_ao_kr_dt_thread_count() = 0;
  // op22: a name appended to the product's data directories (may be empty).
  virtual std::string cfg_data_dir_suffix() = 0;
  // op174: told each data directory the extended configuration settles on.
  virtual void cfg_note_data_dir(const std::wstring& dir) = 0;
  // The same file-system object (lexically equal when either does not exist).
  virtual bool cfg_is_same_path(const std::wstring& a, const std::wstring& b) = 0;
  // path is parent or lies below it, compared element by element after
  // normalising; an empty parent holds every relative path.
  virtual bool cfg_is_path_under(const std::wstring& parent, const std::wstring& path) = 0;
  // path relative to root, without a leading separator; empty for root itself.
  virtual void cfg_make_relative_path(std::wstring& out, const std::wstring& root,
                                      const std::wstring& path) = 0;
  // Key text of a name or path; equal keys name the same child (case kept, as paths here).
  virtual void cfg_name_key(std::string& out, const std::string& name) = 0;
  // op175: a relative directory text becomes absolute under the program directory.
  virtual void cfg_absolute_dir_text(std::string& text, std::uint32_t flags) = 0;
  // op177: the self-protection switches.
  virtual std::shared_ptr<CSelfProtectCfg> cfg_self_protect() = 0;
  // Parsers of a monitor item's sub-trees; each returns a new object.
  virtual std::shared_ptr<CWicketCfg> cfg_parse_wicket(const boost::property_tree::ptree& node,
                                                       const std::wstring& dir) = 0;
  virtual std::shared_ptr<CTimeGateCfg> cfg_parse_time_gate(const boost::property_tree::ptree& node) = 0;
  virtual std::shared_ptr<CTransferOkActions> cfg_parse_transfer_ok_actions(
      const boost::property_tree::ptree& node) = 0;
  virtual std::shared_ptr<CRing3DirMonitorCfg> cfg_parse_ring3_dir_monitor(
      const boost::property_tree::ptree& node) = 0;
  virtual std::shared_ptr<CAntiVirusCfg> cfg_parse_anti_virus(const boost::property_tree::ptree& node) = 0;
  virtual std::shared_ptr<CSqlCfg> cfg_parse_sql_cfg(const boost::property_tree::ptree& node) = 0;
  // One schedule per child: name, log_prefix, interval_s, time_point_s (-1 = none).
  virtual std::shared_ptr<CRddCfgList> cfg_parse_rdd_cfg(const boost::property_tree::ptree& node) = 0;
  // One item per child: name and path elements; a relative path lies under dir.
  virtual std::shared_ptr<CConditionItemList> cfg_parse_condition_items(
      const boost::property_tree::ptree& node, const std::wstring& dir, const std::string& plc_name) = 0;
  // --- timed tasks
  // slot 46: seconds between two status reports of the process; 0 = never.
  virtual std::uint32_t cfg_status_report_period_s() = 0;
  // Operation records and the directory monitor.
  // op 0 reads the record-duration switch, op 1 sets it to value; returns the switch.
  virtual bool cfg_is_duration_on(std::uint32_t op, bool value) = 0;
  virtual std::wstring cfg_get_main_exe_path() = 0;
  // op36: the process context of the records the product makes itself.
  virtual CProcessContextPtr cfg_own_context() = 0;
  // slot 160: path is on the exclusion list.
  virtual bool cfg_is_path_excluded(const std::wstring& path) = 0;
  // op269: the check switch (host commands 105/106); set false reads it. While
  // it is on the monitor policies exempt every object.
  virtual bool cfg_check_switch(bool set, bool value) = 0;
  // ---- OS event reports ----
  // op216: the resource-monitor settings (may be empty).
  virtual CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() = 0;
  // op217: the text put in front of the events of a category.
  virtual std::string cfg_event_category_text(std::uint32_t category) = 0;
  // ---- run mode: cloud links, console link, configuration keeper, statistics ----
  // The client/server console link is on (the command server serves the console too).
  virtual bool cfg_is_cs_enabled() = 0;
  // The link to the cloud management service: its switch and its address.
  virtual bool cfg_is_cloud_cc_disabled() = 0;
  virtual void cfg_get_cloud_cc_addr(std::string& host, std::uint16_t& port) = 0;
  // The link to the cloud log centre.
  virtual bool cfg_is_cloud_log_disabled() = 0;
  virtual void cfg_get_cloud_log_addr(std::string& host, std::uint16_t& port) = 0;
  // op112: address of the further link (an alarm-only installation's one link).
  virtual void cfg_get_further_link_addr(std::string& host, std::uint16_t& port) = 0;
  // op176: the configuration keeper runs.
  virtual bool cfg_is_keeper_running() = 0;
  // op235: seconds between two statistics records; 0 is refused by the uploader.
  virtual std::uint32_t cfg_stats_interval_s() = 0;
  // op2: the maker of statistics records.
  virtual void cfg_make_tally_maker(std::shared_ptr<CTallyRecordMaker>& out) = 0;
  // --- port-defender policies
  // op38: paths compare case-sensitively (product.program.path_case_sensitive, 1 by default).
  virtual bool cfg_is_path_case_sensitive() = 0;
  // op212: the texts of a group: the trimmed text of each child element, in
  // order, empty ones dropped; a group without children gives its own text,
  // split at ',' and ';'. A new list in out.
  virtual void cfg_group_texts(std::shared_ptr<std::vector<std::string>>& out,
                             const boost::property_tree::ptree& group, std::uint32_t flags,
                             std::uint32_t options) = 0;
  // op213: a process-path group as op212 reads it, children named "regex"
  // going to the regular-expression list and all others to the plain list.
  // --- judging of operation records
  // op217: the prefix of the lines of an event category (9: socket listens).
  virtual std::string cfg_event_line_prefix(std::uint32_t category) = 0;
  // op268: changes of drive letters are never refused.
  virtual bool cfg_drive_letter_changes_free() = 0;
  virtual void cfg_group_process_paths(const boost::property_tree::ptree& group, std::uint32_t flags,
                             std::uint32_t options, std::shared_ptr<std::vector<std::string>>& plain,
                             std::shared_ptr<std::vector<std::string>>& regexes) = 0;
  // ---- host commands: files, records and objects of the command handler
  // The client users' database (SQLite) and, beside it, its pristine ".ori".
  virtual std::wstring cfg_get_user_db_path() = 0;
  virtual std::shared_ptr<CLoginRecord> cfg_new_login_record() = 0;
  virtual std::shared_ptr<CUserOpRecord> cfg_new_user_op_record() = 0;
  virtual std::shared_ptr<CCloudDigestReader> cfg_new_cloud_digest_reader() = 0;
  virtual std::shared_ptr<CCloudDataCodec> cfg_new_cloud_data_codec() = 0;
  // The main configuration file and its reference copy.
  virtual std::wstring cfg_get_cfg_file_path() = 0;
  virtual std::wstring cfg_get_cfg_ori_file_path() = 0;
  // The two net-control policy files.
  virtual std::wstring cfg_get_wnc_file_path() = 0;
  virtual std::wstring cfg_get_lunc_file_path() = 0;
  virtual std::wstring cfg_get_log_dir() = 0;
  virtual std::wstring cfg_get_log_file() = 0;
  // While this file exists, browsing from the cloud stays inside the configuration directory.
  virtual std::wstring cfg_get_browse_off_file() = 0;
  // Holds the MAC address text of the card that the OS-information reporter measures.
  virtual std::wstring cfg_get_monitored_nic_file() = 0;
  virtual std::shared_ptr<CFileList> cfg_make_file_list() = 0;
  virtual std::shared_ptr<CBlockReceiver> cfg_make_block_receiver() = 0;
  virtual std::shared_ptr<CFileSender> cfg_make_file_sender() = 0;
  // kind 0: the cloud side's transfer progress (one object for the process).
  virtual std::shared_ptr<CTransferProgress> cfg_get_transfer_progress(std::uint32_t kind) = 0;
  // The net performance suppress value in milliseconds.
  virtual std::uint32_t cfg_get_net_perf_suppress() = 0;
  virtual void cfg_set_net_perf_suppress(std::uint32_t ms) = 0;
  virtual std::shared_ptr<CUsageRecordMaker> cfg_get_usage_record_maker() = 0;
  virtual std::shared_ptr<CWicket> cfg_get_wicket() = 0;
  // This B host has an A instance beside it on the same machine.
  virtual bool cfg_is_ab_same_host() = 0;
  // --- self-update (product.program.update and product.program.av)
  // The scanner's settings; empty when the configuration has none.
  virtual std::shared_ptr<CAvCfg> cfg_get_av_cfg() = 0;
  // The upgrade program (<program dir>/update/patchrunner unless set).
  virtual std::wstring cfg_get_update_program_path() = 0;
  // op32: a second copy of the upgrade program, asked on Windows only.
  virtual std::wstring cfg_update_program_copy_path() = 0;
  // op33: a third directory whose files the update installs itself; empty = none.
  virtual std::wstring cfg_update_self_dir() = 0;
  // The update schedules, one per child of update.schedules; empty when none.
  virtual std::shared_ptr<CRddCfgList> cfg_get_update_schedules() = 0;
  virtual bool cfg_is_update_at_start() = 0;
  // Plain HTTP to the update server; without it only HTTPS is spoken.
  virtual bool cfg_is_update_use_http() = 0;
  // Overrides of the server address's host (empty = none) and port (0 = none).
  virtual std::string cfg_get_update_host() = 0;
  virtual std::uint16_t cfg_get_update_port() = 0;
  // The count of consecutive hand-overs, and how many may follow each other.
  virtual std::wstring cfg_get_update_dead_loop_file() = 0;
  virtual std::uint32_t cfg_get_update_dead_loop_max() = 0;
  // op145: the temporary update log a run copies into the product log.
  virtual std::wstring cfg_update_temp_log_path() = 0;
  // The update server's base address, ending with "/", and the names of the
  // first- and second-level update directories below it.
  virtual std::string cfg_get_update_server_base() = 0;
  virtual std::string cfg_get_update_first_dir() = 0;
  virtual std::string cfg_get_update_second_dir() = 0;
  // Time-outs of one download: connecting, and each wait for data.
  virtual std::uint32_t cfg_get_update_connect_timeout_ms() = 0;
  virtual std::uint32_t cfg_get_update_receive_timeout_ms() = 0;
  // The whole of one update run's downloads, however slowly the server sends.
  virtual std::uint32_t cfg_get_update_run_deadline_s() = 0;
  // Where the signing time of the update list applied last is kept (in the
  // state directory); empty: lists are not ordered.
  virtual std::wstring cfg_get_update_list_time_file() = 0;
  // The most bytes one download may decompress to when its list gives no size.
  virtual std::uint64_t cfg_get_update_max_file_size() = 0;
  // The CA file(s) the update server's TLS certificate must chain to.
  virtual std::wstring cfg_get_update_tls_ca_file() = 0;
  // The update CA: the certificate update lists are signed under.
  virtual std::wstring cfg_get_update_sign_ca_file() = 0;
  // --- web-shell scanner
  // The scanner's settings; empty when the configuration has no anti_virus section.
  virtual void cfg_get_av_cfg(CAvCfgPtr& out) = 0;
  // The display text of a scan result kind (1: nothing found).
  virtual void cfg_get_av_result_text(std::string& out, std::uint32_t kind) = 0;

  // ---- notices (product.program.newsgull): an empty text means "not set",
  // and the sender applies its own default. API keys and the WeChat
  // application secret are secrets: never logged.
  // The mail service: address, API user and key, sender address and name.
  virtual std::string cfg_get_mail_url() = 0;
  virtual std::string cfg_get_mail_api_user() = 0;
  virtual std::string cfg_get_mail_api_key() = 0;
  virtual std::string cfg_get_mail_from() = 0;
  virtual std::string cfg_get_mail_from_name() = 0;
  // The mobile-message service: address, account user, signing key and the
  // template ids of template types 0, 1 and 2.
  virtual std::string cfg_get_sms_url() = 0;
  virtual std::string cfg_get_sms_user() = 0;
  virtual std::string cfg_get_sms_key() = 0;
  virtual std::string cfg_get_sms_template_0() = 0;
  virtual std::string cfg_get_sms_template_1() = 0;
  virtual std::string cfg_get_sms_template_2() = 0;
  // CA files (PEM) trusted for the mail and message services instead of the
  // system's; empty: the system's CAs. A relative path lies under the program directory.
  virtual std::wstring cfg_get_mail_ca_file() = 0;
  virtual std::wstring cfg_get_sms_ca_file() = 0;
  // Connect and receive time-outs of every notice sent over HTTP(S).
  virtual std::uint32_t cfg_get_newsgull_connect_timeout_ms() = 0;
  virtual std::uint32_t cfg_get_newsgull_receive_timeout_ms() = 0;
  // The WeChat template message, read anew for every message.
  virtual std::string cfg_get_wechat_app_id() = 0;          // op249
  virtual std::string cfg_get_wechat_app_secret() = 0;      // op250
  // op251: the token address, which already holds its "?" and a first parameter.
  virtual std::string cfg_get_wechat_token_address() = 0;
  // op252: the send address, ending where "access_token=" is appended.
  virtual std::string cfg_get_wechat_send_address() = 0;
  virtual std::string cfg_get_wechat_first_color() = 0;     // op255
  virtual std::string cfg_get_wechat_content_color() = 0;   // op256
  virtual std::string cfg_get_wechat_occurtime_color() = 0; // op257
  virtual std::string cfg_get_wechat_remark_color() = 0;    // op258
  // op259 / op260 / op261: the template ids of template types 0, 1 and 2.
  virtual std::string cfg_get_wechat_template_0() = 0;
  virtual std::string cfg_get_wechat_template_1() = 0;
  virtual std::string cfg_get_wechat_template_2() = 0;
  virtual std::string cfg_get_wechat_first_value() = 0;     // op262
  virtual std::string cfg_get_wechat_occurtime_value() = 0; // op263
  virtual std::string cfg_get_wechat_url() = 0;             // op264 (template type 1)
  virtual std::string cfg_get_wechat_remark_value() = 0;    // op265 (template type 1)
  // The root-CA files (UTF-8 paths) of the message site and of the token
  // site; a relative path lies under the program directory.
  virtual std::string cfg_get_wechat_ca_file() = 0;
  virtual std::string cfg_get_token_cache_ca_file() = 0;
  // op266: the programs (UTF-8 paths) that other-program notices start;
  // null when none is configured.
  virtual std::shared_ptr<std::vector<std::string>> cfg_get_other_programs() = 0;
  // Which main configuration file is read and why (for the start-up log).
  virtual std::string cfg_source_text() = 0;
  // The keys of the main configuration that nothing reads (misspelled ones),
  // as dotted paths, in the file's order.
  virtual std::vector<std::string> cfg_unknown_keys() = 0;
  // --- local IPC and the helper programs
  // Where the master's IPC server listens: this instance's (or, with
  // b_instance, the B-role instance's) address and port.
  virtual void cfg_get_master_ipc_addr(std::string& address, std::uint16_t& port, std::uint32_t reserved,
                                       bool b_instance) = 0;
  // The helper programs (a relative setting lies under the program directory).
  virtual std::wstring cfg_get_watchdog_file() = 0;
  virtual std::wstring cfg_get_event_monitor_file() = 0;
  virtual std::wstring cfg_get_osinfo_helper_file() = 0;
  virtual std::wstring cfg_get_scanner_helper_file() = 0;
  virtual bool cfg_is_event_monitor_enabled() = 0;
  // The product does not update itself (the watchdog is told).
  virtual bool cfg_is_no_update_mode() = 0;
};

// Switches of the product's self-protection policies.
class VORN_API CSelfProtectCfg {
 public:
  virtual ~CSelfProtectCfg() = default;
  virtual bool selfprot_dir_enabled() = 0;
  virtual bool selfprot_drv_dir_enabled() = 0;
  virtual bool selfprot_zrp_scp_enabled() = 0;
  // op4: the service-registry guard runs.
  virtual bool selfprot_reg_guard_enabled() = 0;
};

// A settings object made from one sub-tree of a monitor item; the engine
// reads its keys from the tree it keeps.
class VORN_API CItemSettings {
 public:
  virtual ~CItemSettings() = default;
  virtual const boost::property_tree::ptree& settings_tree() = 0;
};

class VORN_API CWicketCfg : public CItemSettings {
 public:
  // The policy's directory as it stood when the sub-tree was read.
  virtual const std::wstring& wicket_dir() = 0;
  // op1: the wicket governs the record's operation (an enabled wicket covers
  // its directory and everything under it).
  virtual bool gate_governs(const std::shared_ptr<CARP>& record) = 0;
};
class VORN_API CTimeGateCfg : public CItemSettings {
 public:
  // op1: the operation falls inside one of the gate's daily windows.
  virtual bool gate_governs(const std::shared_ptr<CARP>& record) = 0;
};
class VORN_API CTransferOkActions : public CItemSettings {};
class VORN_API CRing3DirMonitorCfg : public CItemSettings {};
class VORN_API CAntiVirusCfg : public CItemSettings {};
class CSqlCleanupCfg;
// Database settings of a monitor item's evidence sub-tree (keys connector,
// connection, keep_days, max_rows); the engine fills in the rest.
class VORN_API CSqlCfg : public CItemSettings {
 public:
  // "SQLite" unless the sub-tree names another.
  virtual std::string sql_cfg_connector() = 0;
  virtual std::string sql_cfg_connection() = 0;
  virtual void sql_cfg_set_connection(const std::string& utf8) = 0;
  // op11: the database is a file of this host readable by its owner alone.
  virtual void sql_cfg_set_private_file(bool private_file) = 0;
  virtual bool sql_cfg_is_private_file() = 0;
  virtual std::shared_ptr<CSqlCleanupCfg> sql_cfg_cleanup() = 0;
  virtual void sql_cfg_set_count_sql(const std::string& sql) = 0;
  virtual void sql_cfg_set_create_sql(const std::string& sql) = 0;
  virtual std::string sql_cfg_count_sql() = 0;
  virtual std::string sql_cfg_create_sql() = 0;
};

// One condition or exception item of a monitor policy.
class VORN_API CConditionOrExceptionPLC {
 public:
  virtual ~CConditionOrExceptionPLC() = default;
  virtual const std::string& get_name() = 0;
  // Absolute paths the item covers; empty for an item that covers everything.
  virtual const std::vector<std::wstring>& get_paths() = 0;
  // The item covers the record's object (the object or a directory above it
  // is one of its paths). When it does not decide, go_on says that the items
  // filed for every path may still be asked.
  virtual bool is_match(const std::shared_ptr<CARP>& record, bool rw_switch_mode, bool& go_on) = 0;
};
