#pragma once
// The relay engine of tunnelrun and tunnelrun_svc: creates the links of
// every redirect item, pairs their connections, speaks the link protocol
// (link_protocol.md) and relays the bytes hop by hop; and the programs'
// main routine around it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net_data_base.h"
#include "net_data_cfg.h"
#include "net_data_policy.h"
#include "vorn/ipc.h"
#include "vorn/line_limiter.h"
#include "vorn/thread_annotations.h"

class CNativeLog;

class CNetDataRedirectorKernel : public CNetDataBase,
                                 public std::enable_shared_from_this<CNetDataRedirectorKernel> {
 public:
  CNetDataRedirectorKernel() = default;
  ~CNetDataRedirectorKernel();

  // The main routine of both programs: log file, registry and plug-ins,
  // switch files, command line, then the engine's run. Raises nothing; the
  // status to end with: 0 after an orderly stop, 1 when it could not start.
  int program_main(std::uint32_t argc, const wchar_t* const* argv);

  // Before anything runs: -1 for a command line to run, else the status to
  // end with (0 once --help printed the options, 2 for one it cannot take,
  // said on standard error with the options).
  static int check_command_line(std::uint32_t argc, const wchar_t* const* argv);

  // Loads the configuration and the policies, waits for an exit request,
  // stops. Throws when the configuration cannot be used or a server item
  // cannot listen (the relay then does not run).
  void run();
  void request_exit();
  void wait_exit();
  bool exit_requested();
  // Closes the links of every policy; only the first call does anything.
  void stop();

  void load_config();
  void load_policies();
  void load_policy_list(const std::shared_ptr<CNetDataCfgItemList>& items, bool is_client);
  // The link made (for a server item: its back-end listening link).
  CIpcLinkPtr create_link(const CNetDataPolicyPtr& policy, bool is_back, bool is_master);

  void on_conn_change(const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                      bool is_back, bool is_master);
  void on_receive(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy, bool is_back,
                  bool is_master);

  // Shuts the connection down both ways, then writes the item log line.
  void drop_connection(const CIpcPeerPtr& connection, const CNetDataCfgItemPtr& item, const std::string& text);
  // "[remote_addr]=a [remote_port]=p" or " [local_addr]=a [local_port]=p".
  // Once a connection has ended the system no longer gives its peer's
  // address: the one recorded when it opened stands in. A system error
  // naming the endpoint when neither is known.
  std::string endpoint_text(const CIpcPeerPtr& connection, bool remote);
  void log_traffic(bool is_client, bool is_back, const CIpcPeerPtr& connection, const CBufPtr& payload,
                   bool is_relay, std::uint32_t index);
  void log_traffic_line(const std::string& sides, const std::string& text, const CIpcPeerPtr& connection);

  // --- the link protocol
  void on_login(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                const CNetDataCfgItemPtr& item, bool is_back, bool master);
  void on_relay_frame(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                      const CNetDataCfgItemPtr& item, bool is_back);
  void on_raw_data(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                   const CNetDataCfgItemPtr& item, bool is_back);
  void on_create_connection(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                            const CNetDataCfgItemPtr& item, bool is_back);
  // After a chunk went to the partner: the rest of the connection's go there straight.
  void relay_straight_on(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, std::uint32_t code,
                         const SocketRecord& partner, std::uint32_t partner_code);
  void on_exit_command(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                       const CNetDataCfgItemPtr& item, bool is_back, bool is_master);

  // --- what the frame sets (tests set them directly)
  void set_registry(const CGlobalClsPtr& registry);
  void set_program_path(const std::wstring& path) { program_path_ = path; }
  void set_switches(bool dump_redirect_data, bool log_redirect_info, bool log_heart_beat);

  // The policies loaded (server list, then client list).
  std::vector<CNetDataPolicyPtr> policies();

 private:
  // Sends the create request to the master; false when there is none (or
  // its connection ended as the request went).
  bool ask_for_front_connection(const CNetDataPolicyPtr& policy);
  void server_pairing_wait(const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                           const CIpcPeerPtr& connection);
  void client_pairing_wait(const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                           const CIpcPeerPtr& connection);
  void send_login(const CNetDataCfgItemPtr& item, const CIpcLinkPtr& link, bool is_back, bool is_master);
  CIpcLinkPtr open_link(const CNetDataIPCCfgPtr& settings, bool listen, const std::string& address,
                        std::uint16_t port, const CNetDataPolicyPtr& policy, bool is_back, bool is_master);
  CClockPtr clock();
  const CNetDataLimits& limits() const;
  // One refusal line of the item, at most one a minute of each kind.
  void log_refusal(const CNetDataPolicyPtr& policy, const std::string& kind, const std::string& text);
  // A line each user's connection makes (its accept, pairing, drop, close):
  // at most one a minute for each item, remote address and kind, with the
  // count of those left out.
  void log_connection_line(const CNetDataCfgItemPtr& item, const CIpcPeerPtr& connection,
                           const std::string& kind, const std::string& text);
  bool connection_line_due(const CNetDataCfgItemPtr& item, const CIpcPeerPtr& connection,
                           const std::string& kind, std::uint64_t& left_out);
  // The remote address of the connection, also once it has closed.
  std::string remote_address(const CIpcPeerPtr& connection);
  void remember_endpoints(const CIpcPeerPtr& connection);
  void forget_endpoints(const CIpcPeerPtr& connection);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CNativeLog> native_log_;
  std::wstring program_path_;
  std::wstring dump_dir_;
  bool dump_redirect_data_ = false;
  bool log_redirect_info_ = false;
  bool log_heart_beat_ = false;
  std::shared_ptr<CNetDataCfg> cfg_;
  vorn::Mutex policies_mutex_;
  std::vector<CNetDataPolicyPtr> server_policies_ VORN_GUARDED_BY(policies_mutex_);
  std::vector<CNetDataPolicyPtr> client_policies_ VORN_GUARDED_BY(policies_mutex_);
  std::atomic<std::uint32_t> package_counter_{0};

  struct Endpoints {
    std::string local;
    std::string remote;
  };
  vorn::Mutex endpoints_mutex_;
  std::unordered_map<const CIpcPeer*, Endpoints> endpoints_ VORN_GUARDED_BY(endpoints_mutex_);
  vorn::CLineLimiter connection_lines_;

  std::mutex exit_mutex_;
  bool exit_requested_ = false;
  std::condition_variable exit_cv_;

  vorn::Mutex stop_mutex_;
  bool stopped_ VORN_GUARDED_BY(stop_mutex_) = false;
};
using CNetDataRedirectorKernelPtr = std::shared_ptr<CNetDataRedirectorKernel>;
