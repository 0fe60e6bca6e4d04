#pragma once
// The host command handler: the dispatcher of the commands that hosts A, B
// and L send one another, its access rules, the restore, HDB and smart-sync
// exchanges between hosts A and B, and the commands of the console and the
// cloud side (one file per group, *_cmds.cpp).
//
// Adding a command: a handler registers it once, before the handler object
// is handed to net, with register_command(id, accepted, fn). fn runs on
// net's delivering thread after the access rules passed; it answers with
// reply_to_peer/reply_u32/reply_u64 quoting request_no, and reports a
// failure by throwing (the dispatcher logs it with the command id; no
// answer goes out). A second registration of an id replaces the first.
// Transfers of a kind other than an ordinary file (the tag's first u32) are
// served the same way through register_transfer_kind. A command may also
// give an at_once step, tried first on the link's reading thread (see
// CNetProactorActionOnAskData::serve_at_once) for a command from the
// command server that passed the access rules.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host_cmds.h"
#include "vorn/aoad.h"
#include "vorn/bytebarge.h"
#include "vorn/failure_spell.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/line_limiter.h"
#include "vorn/net.h"
#include "vorn/thread_annotations.h"
#include "vorn/utility.h"

class CCfg;
class CCrypto;
class CLog;
class CLocale;
class CNet;
class CUpdate;
class CExit;
class CDeedbook;
class CDeedhand;
class CLoadgauge;
class CKernbridge;
class CXlever;
class CPrintvault;
class CPolicy;
class CTunables;
class CUsageRecordMaker;
class CBlockReceiver;

// The failure line of the exception in flight, in the four kinds; call only
// inside a catch block.
std::string failure_line(CUtility& utility, const std::string& tag);
class CActionsOnIPC;
class CWinchore;
class CWRRF;
class CMonitorPLC;

// Host command ids served here (the full table lives with the dispatcher).
constexpr std::uint32_t UADC_LOGIN_REQUEST = 70;
constexpr std::uint32_t UADC_LOGIN = 71;
constexpr std::uint32_t UADC_REQ_RESTORE_FILE = 0x10001;
constexpr std::uint32_t UADC_REQ_HDB_RDM = 0x10002;
constexpr std::uint32_t UADC_REQ_HDB = 0x10003;
constexpr std::uint32_t UADC_RESTORE_REPLY_ERROR = 0x10004;
constexpr std::uint32_t UADC_RESTORE_REPLY_HASH_ALG = 0x10005;
constexpr std::uint32_t UADC_RESTORE_REPLY_HASH_DIFF = 0x10006;
constexpr std::uint32_t UADC_RESTORE_REPLY_NO_POLICY = 0x10007;
constexpr std::uint32_t UADC_RESTORE_REPLY_NO_FILE = 0x10008;
// The console's and the cloud's commands (host_cmds.h lists them all).

// Peer kinds. A peer's kind comes from its checked certificate alone: its
// common name (or "sha256:" and the certificate's fingerprint) listed in
// this host's settings program.peers.a_hosts / l_hosts; anything else is
// neither. program.peers.b_hosts names the B hosts whose restore answers and
// files a host A takes on the links it opened.
constexpr std::uint32_t PEER_KIND_NONE = 0;
constexpr std::uint32_t PEER_KIND_A_HOST = 0x101;
constexpr std::uint32_t PEER_KIND_B_HOST = 0x102;
constexpr std::uint32_t PEER_KIND_L_HOST = 0x103;

// Transfer kinds: the first big-endian u32 of a transfer's tag (none: 1).
constexpr std::uint32_t TRANSFER_KIND_FILE = 1;
constexpr std::uint32_t TRANSFER_KIND_HDB = 2;

// Results of on_file_transfer.
constexpr std::uint32_t AOFT_ACCEPTED = 1;
constexpr std::uint32_t AOFT_DENIED = 2;
constexpr std::uint32_t AOFT_NO_POLICY_NAME = 3;
constexpr std::uint32_t AOFT_NO_POLICY = 4;
constexpr std::uint32_t AOFT_HASH_ALG = 5;
constexpr std::uint32_t AOFT_NO_HASH = 6;

namespace vorn::twinhand {

// Where a command is taken: on any link, only when it came in on this
// host's command server, or only on a link this host opened (answers).
enum class Accepted { any, server, own_link };

// The logged-in state of console (L side) links; the login commands own it.
class CClientMgmt {
 public:
  virtual ~CClientMgmt() = default;
  virtual bool is_logged_in(const CNetLinkPtr& link) = 0;
};
class CClientMgmtImpl;
struct CDeployPolicyTask;

}  // namespace vorn::twinhand

class CNetProactorActionOnAskDataImpl : public CLanguage,
                                        public CNetProactorActionOnAskData,
                                        public std::enable_shared_from_this<CNetProactorActionOnAskDataImpl> {
 public:
  using CommandFn =
      std::function<void(CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t request_no,
                         const CBufPtr& body, const CNetLinkPtr& link)>;
  // Serves the command without waiting on anything (true), or does nothing of it (false).
  using AtOnceFn =
      std::function<bool(CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t request_no,
                         const CBufPtr& body, const CNetLinkPtr& link, const Later& later)>;
  // A transfer kind's own steps: the local directory it lands in, whether
  // it may start, and what follows its end.
  struct TransferKind {
    std::function<std::wstring(const std::shared_ptr<CMonitorPLC>&)> dest_dir;
    std::function<bool(const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&)> can_accept;
    std::function<void(const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&)> finished;
  };

  explicit CNetProactorActionOnAskDataImpl(const CGlobalClsPtr& registry);
  ~CNetProactorActionOnAskDataImpl() override;

  // ---- dispatcher
  void on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body,
                   const CNetLinkPtr& link) override;
  bool serve_at_once(bool incoming, std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body,
                     const CNetLinkPtr& link, const Later& later) override;
  void register_command(std::uint32_t cmd, vorn::twinhand::Accepted accepted, CommandFn fn,
                        AtOnceFn at_once = {});
  // The commands host B serves an A host (unless a setting allows all).
  static bool a_host_exchange(std::uint32_t cmd);
  // Which routes a link this host opened may reach; throws the refusal when
  // none (a link opened for nothing, or a peer other than the one named).
  std::optional<vorn::twinhand::Accepted> own_link_rule(const CNetLinkPtr& link);
  void register_transfer_kind(std::uint32_t kind, TransferKind steps);
  // The login commands hand over their client manager here.
  void set_client_mgmt(const std::shared_ptr<vorn::twinhand::CClientMgmt>& mgmt);

  // ---- answers and log lines
  void reply_to_peer(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link, bool flag);
  void reply_u32(std::uint32_t request_no, std::uint32_t value, const CNetLinkPtr& link);
  void reply_u64(std::uint32_t request_no, std::uint64_t value, const CNetLinkPtr& link);
  // Whether a line of that level is written: a file's step lines are built only then.
  bool log_wants(std::uint32_t level);
  void log_peer_line(const CNetLinkPtr& link, const std::string& text, std::uint32_t level,
                     std::uint32_t log_id);
  // A command or transfer the peer may not send: its line, at most one a
  // minute for each peer and kind, with the count of those left out.
  void log_refusal(const CNetLinkPtr& link, const std::string& kind, const std::string& text);
  void check_cs_ready();
  // The kind of the peer as its checked certificate shows it.
  std::uint32_t peer_kind(const CNetLinkPtr& link);
  bool host_is_role_a();
  bool host_is_role_b();

  // ---- restore exchange, host B
  void on_restore_request(const CBufPtr& body, const CNetLinkPtr& link);
  // With later, on the link's reading thread: false, nothing done, when the
  // request would wait or be refused; a submission that would wait goes to later.
  bool serve_restore_request(const CBufPtr& body, const CNetLinkPtr& link, const Later* later);
  void on_restore_file_sent(const CBytebargeTransferPolicyPtr& task,
                            const std::shared_ptr<CMonitorPLC>& policy);
  // ---- restore exchange, host A
  void on_restore_answer(std::uint32_t answer, const CBufPtr& body, const CNetLinkPtr& link);
  std::uint32_t on_file_transfer(bool is_request, const CBytebargeTransferPolicyPtr& task) override;
  bool admit_transfer_command(bool incoming, std::uint32_t cmd, const CNetLinkPtr& link) override;
  bool can_accept_transfer(const CBytebargeTransferPolicyPtr& task,
                           const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind);
  std::wstring find_same_hash_file(const std::string& hash);
  void on_transfer_finished(const CBytebargeTransferPolicyPtr& task,
                            const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind);
  void finish_received_file(const std::shared_ptr<CMonitorPLC>& policy, const std::wstring& path, bool ok,
                            const CBytebargeTransferPolicyPtr& task);

  // ---- HDB exchange: host B answers, host A takes the offered HDB
  void on_hdb_rdm_request(std::uint32_t request_no, const CNetLinkPtr& link);
  void on_hdb_request(const CNetLinkPtr& link);
  std::wstring hdb_dest_dir(const std::shared_ptr<CMonitorPLC>& policy);
  bool can_accept_new_hdb(const std::shared_ptr<CMonitorPLC>& policy,
                          const CBytebargeTransferPolicyPtr& task);

  // ---- local policies
  // The B policy that serves the A host's policy of that name.
  std::shared_ptr<CMonitorPLC> policy_find_for_peer(const std::string& name);
  // This host's A policy of that name.
  std::shared_ptr<CMonitorPLC> policy_find_by_name(const std::string& name);
  std::shared_ptr<CMonitorPLC> policy_find_for_transfer(const std::string& name);

  const std::shared_ptr<CUtility>& utility() const { return utility_; }
  const std::shared_ptr<CCfg>& cfg() const { return cfg_; }

  // ---- console and cloud commands (one file each, registered at construction)
  // client users and login
  void on_login_request(std::uint32_t request_no, const CNetLinkPtr& link);
  void on_login(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_user_info_op(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  // configuration upload to the cloud side
  void upload_all_to_cloud() override;
  void upload_cfg_to_cloud() override;
  void upload_tunables_to_cloud() override;
  void upload_config_to_cloud(bool is_tunables, std::uint32_t cmd, const CBufPtr& content);
  // HDB reset
  void on_reset_hdb(const CNetLinkPtr& link);
  // smart sync and role queries
  void on_sync_queue_request(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_foi_query(std::uint32_t cmd, const CBufPtr& body, const CNetLinkPtr& link);
  void on_foi(const CBufPtr& body, const CNetLinkPtr& link);
  void on_query_is_a_host(std::uint32_t request_no, const CNetLinkPtr& link);
  void on_query_ab_same_host(std::uint32_t request_no, const CNetLinkPtr& link);
  // process lifecycle
  void on_restart_process(const CNetLinkPtr& link);
  bool launch_restart_program();
  void on_update_product(std::uint32_t cmd, const CNetLinkPtr& link);
  void on_uninstall(const CNetLinkPtr& link);
  void stop_product(std::uint32_t reason, const CNetLinkPtr& link);
  // file-system browsing
  void on_get_product_info(std::uint32_t cmd, std::uint32_t request_no, const CNetLinkPtr& link);
  void start_browse_worker(std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body,
                           const CNetLinkPtr& link);
  void on_get_log_tail(std::uint32_t request_no, const CNetLinkPtr& link);
  // file-object operations and transfers
  void on_remove_file_obj(std::uint32_t cmd, const CBufPtr& body, const CNetLinkPtr& link);
  void on_rename_file_obj(const CBufPtr& body, const CNetLinkPtr& link);
  void on_compress_file(const CBufPtr& body, const CNetLinkPtr& link);
  void report_cs_remove(const CNetLinkPtr& link, const std::wstring& path);
  void report_cs_rename(const CNetLinkPtr& link, const std::wstring& old_path, const std::wstring& new_path);
  void on_file_obj_block(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_send_file_objs(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_query_download_done(std::uint32_t request_no, const CNetLinkPtr& link);
  // net connection test
  void on_test_net_connection(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  // policy deployment and configuration
  void on_deploy_policy(std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link,
                        bool from_l_side);
  bool check_cloud_digest(const CNetLinkPtr& link, const std::string& label, const std::string& digest,
                          const std::wstring& path);
  bool update_net_control_file(const CNetLinkPtr& link, bool changed, std::uint32_t kind);
  void copy_config_to_wcm_dir(const CNetLinkPtr& link, const std::wstring& path);
  void on_restore_all_config(std::uint32_t request_no, const CNetLinkPtr& link);
  void restore_config_file(const std::wstring& current, const std::wstring& reference);
  void on_cfg_content(std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  // net control
  void on_monitor_nic(const CBufPtr& body, const CNetLinkPtr& link);
  void on_set_net_suppress(const CBufPtr& body, const CNetLinkPtr& link);
  void on_update_net_control(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_trigger_dynamic_net_control(const CBufPtr& body, const CNetLinkPtr& link);
  // status and diagnostics
  void on_force_all_log_levels(std::uint32_t cmd, const CNetLinkPtr& link);
  void on_disable_cloud_browse(const CNetLinkPtr& link);
  void on_os_op(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_get_drive_letters(std::uint32_t request_no, const CNetLinkPtr& link);
  void on_get_realtime_usage(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_get_xcontrol(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void on_set_xcontrol(const CBufPtr& body, const CNetLinkPtr& link);
  void on_trace_perf(std::uint32_t cmd, const CNetLinkPtr& link);
  void on_set_option(std::uint32_t cmd);
  // the wicket
  void on_wicket(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);

  // Writes a configuration file as crypto protects it, readable by root
  // alone, through a temporary file and a rename.
  void write_protected_file(const std::wstring& path, const CBufPtr& content);
  CBufPtr read_protected_file(const std::wstring& path);

 private:
  friend class CSingleOpGuard;
  struct Route {
    vorn::twinhand::Accepted accepted;
    CommandFn fn;
    AtOnceFn at_once;
  };
  struct RestoreMessage {
    std::string policy_name;
    std::uint32_t hash_algorithm = 0;
    std::string hash;
    std::string raw_path;  // string 2 as it came, for answers and log lines
    std::shared_ptr<CMonitorPLC> policy;
  };

  void register_hdb_exchange();
  void register_host_commands();
  void register_login_commands();
  void register_sync_commands();
  void register_lifecycle_commands();
  void register_browse_commands();
  void register_file_commands();
  void register_deploy_commands();
  void register_net_commands();
  void register_status_commands();
  void run_browse_request(std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body,
                          const CNetLinkPtr& link);
  void reset_hdb_worker(const std::string& name, const CNetLinkPtr& link);
  void remove_file_obj_worker(std::uint32_t cmd, const CBufPtr& body, const CNetLinkPtr& link);
  void compress_file_worker(const CBufPtr& body, const CNetLinkPtr& link);
  void report_cs_file_block(const CNetLinkPtr& link, CBlockReceiver& receiver);
  void send_file_objs_worker(const CBufPtr& body, const CNetLinkPtr& link);
  void test_net_connection_worker(std::uint32_t request_no, const CBufPtr& body, const CNetLinkPtr& link);
  void deploy_config_thread(const std::shared_ptr<vorn::twinhand::CDeployPolicyTask>& task);
  // The fetched configuration is stored when it is what its file must hold.
  bool store_fetched_config(const CNetLinkPtr& link, std::uint32_t cmd, const std::wstring& path,
                            const std::string& name);
  void log_upload_result(const CNetLinkPtr& link, const std::string& name, bool ok);
  // The client manager, or none while the console link is off.
  std::shared_ptr<vorn::twinhand::CClientMgmtImpl> client_mgmt_impl();
  void apply_access_rules(std::uint32_t cmd, const CNetLinkPtr& link);
  // The command's handler for this link; a refusal when there is none.
  CommandFn find_route(bool incoming, std::uint32_t cmd, const CNetLinkPtr& link);
  void decode_restore_request(bool by_peer, const CBufPtr& body, const CNetLinkPtr& link,
                              RestoreMessage& out);
  void send_restore_answer(const CNetLinkPtr& link, const RestoreMessage& msg, std::uint32_t answer,
                           const std::string& hash);
  // A request served at once whose file then failed to go: the answer and
  // the line a worker's failure gets, from a worker.
  void refuse_restore_after(const CNetLinkPtr& link, const RestoreMessage& msg, const std::string& failure);
  bool listed(const std::string& key, const CNetLinkPtr& link);
  std::uint32_t transfer_kind(const CBytebargeTransferPolicyPtr& task);
  std::string alg_text(std::uint32_t alg);

  // Each policy's refusals of new HDB files, told as spells.
  vorn::CFailureSpell& hdb_refusals(const std::string& policy);
  std::mutex hdb_refusals_mutex_;
  std::map<std::string, std::unique_ptr<vorn::CFailureSpell>> hdb_refusals_;

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CNet> net_;
  std::shared_ptr<CBytebargeTransferMgmt> bytebarge_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CUpdate> update_;
  std::shared_ptr<CExit> exit_;
  std::shared_ptr<CLoadgauge> loadgauge_;
  std::shared_ptr<CKernbridge> kernbridge_;
  std::shared_ptr<CXlever> xlever_;
  std::shared_ptr<CPrintvault> printvault_;
  std::shared_ptr<CPolicy> policy_;
  std::shared_ptr<CTunables> tunables_;
  std::shared_ptr<CActionsOnIPC> pipehand_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CWRRF> wrrf_;

  std::mutex single_op_mutex_;
  std::atomic<bool> single_op_busy_{false};
  // A certificate used from many addresses is many peers: the kind's bound
  // keeps their lines few all the same.
  vorn::CLineLimiter refusal_lines_{std::chrono::minutes(1), 1024, 10};
  // Deployment state of the policy-deployment commands: a deployment command
  // was examined since the start, the last deployment thread failed, and the
  // time of the last deployment command examined.
  std::atomic<bool> deployment_seen_{false};
  std::atomic<bool> last_reload_failed_{false};
  CClock::steady_point last_deploy_{};

  vorn::Mutex client_mutex_;
  std::shared_ptr<vorn::twinhand::CClientMgmt> client_mgmt_ VORN_GUARDED_BY(client_mutex_);

  // One mutex per group of commands that must not overlap.
  std::mutex deploy_mutex_;         // examination of a deployment command (only tried)
  std::mutex config_update_mutex_;  // a deployment thread's work (only tried)
  std::mutex file_block_mutex_;  // blocks of console uploads, one at a time
  std::mutex send_mutex_;        // one send of file objects at a time (only tried)
  std::mutex usage_mutex_;       // one usage answer at a time (only tried)
  std::mutex option_mutex_;      // the skip-all switch
  std::shared_ptr<CUsageRecordMaker> usage_maker_;

  vorn::SharedMutex routes_mutex_;
  std::map<std::uint32_t, Route> routes_ VORN_GUARDED_BY(routes_mutex_);
  std::map<std::uint32_t, TransferKind> transfer_kinds_ VORN_GUARDED_BY(routes_mutex_);
};

// At most one of the operations it guards runs at a time; a second one
// fails at once instead of waiting.
class CSingleOpGuard {
 public:
  explicit CSingleOpGuard(const std::shared_ptr<CNetProactorActionOnAskDataImpl>& handler);
  ~CSingleOpGuard();
  CSingleOpGuard(const CSingleOpGuard&) = delete;
  CSingleOpGuard& operator=(const CSingleOpGuard&) = delete;

 private:
  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler_;
};
