#pragma once
// The supervisor of the master process: the local IPC server, the helper
// programs it starts and restarts, and the handlers of what its clients send.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pipehand_codes.h"
#include "pipehand_messages.h"
#include "pipehand_parts.h"
#include "scan_queue.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/global_cls.h"
#include "vorn/ipc.h"
#include "vorn/language.h"
#include "vorn/line_limiter.h"
#include "vorn/loadgauge.h"
#include "vorn/log.h"
#include "vorn/pipehand.h"
#include "vorn/update.h"
#include "vorn/utility.h"
#include "vorn/xlever.h"

namespace vorn::pipehand {

// The first four hexadecimal characters of SHA-256(address + port in decimal).
std::string helper_prefix_of(CCrypto& crypto, const std::string& address, std::uint16_t port);
// A peer exit notice sent at `sent` counts at `now` (seconds): less than 3 apart.
bool notice_in_time(std::uint64_t sent, std::uint64_t now);
// The size of a received payload, which may be absent.
inline std::size_t size_of(const CBufPtr& b) {
  return b ? b->cbuf_size() : 0;
}

class CActionsOnIPCImpl : public CLanguage,
                          public global_cls_base<CActionsOnIPCImpl>,
                          public CActionsOnIPC,
                          public std::enable_shared_from_this<CActionsOnIPCImpl> {
 public:
  explicit CActionsOnIPCImpl(const CGlobalClsPtr& registry);
  ~CActionsOnIPCImpl();

  void start() override;
  void stop_helpers(std::uint32_t reason) override;
  void update_entry(const CARPPtr& record) override;
  void send_to_all_helpers(std::uint32_t cmd, const std::shared_ptr<CBuf>& payload) override;
  void send_monitored_nic(const std::string& mac) override;

  // The port the server link listens on (0 without one).
  std::uint16_t server_port();
  // The prefix of the helpers of this master (its address and port).
  std::string helper_prefix();
  // The web-shell scanner's queue, for a look at what waits in it.
  ScanQueue& scan_queue() { return *scan_queue_; }

 private:
  // ---- dispatch (pipehand.cpp)
  CBufPtr dispatch(const CIPC_SOCKET_RECV_CALL_BACK_PARA& p);
  bool sender_allowed(std::uint32_t code, const CIpcPeerPtr& peer);
  // The server's guard: whether a message whose header arrived is taken.
  bool message_admitted(CIpcPeer& peer, std::uint32_t code, std::uint32_t length);
  // A refusal line, at most one a minute per sender's uid (with the count of
  // those not logged meanwhile).
  void refusal(std::optional<std::uint32_t> uid, const std::string& text, const std::string& tail);
  CIpcGuard server_guard();
  // One line "[PIPEHAND] " + the translated text + tail.
  void say(std::uint32_t level, const std::string& text, const std::string& tail = {},
           std::uint32_t log_id = log_ids::PIPEHAND);
  void size_refused(std::uint32_t code, std::size_t size);
  CIpcLinkPtr server();
  CIpcLinkPtr client();

  // ---- helper programs (helpers.cpp)
  void start_helpers();
  void start_helper(const std::wstring& program, bool common_prefix, const std::vector<std::string>& more_args = {});
  void start_watchdog();
  void start_watchdog_if_enabled();
  void on_link_change(const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p);
  void on_helper_disconnected(HelperKind kind);
  bool helper_wanted(HelperKind kind);
  void restart_helper(HelperKind kind);
  void wait_for_helpers_to_end();

  // ---- helper messages (helper_messages.cpp)
  void on_hello(HelperKind kind, const CIpcPeerPtr& peer, const CBufPtr& payload);
  void on_os_event(const CBufPtr& payload);
  void on_os_info_report(const CBufPtr& payload);
  void on_net_control(const CBufPtr& payload);
  void on_log_levels(bool force);
  void on_update_product();
  void request_event_start();
  void send_os_info_setup(const CIpcPeerPtr& peer);

  // ---- web-container queries, peer exit notice, signed stop (web_queries.cpp)
  CBufPtr on_access_query(const CBufPtr& payload);
  void on_web_alert(const CBufPtr& payload);
  void on_peer_exit_notice(const CBufPtr& payload);
  void on_signed_stop(const CBufPtr& payload);
  void request_exit(std::uint32_t reason);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CIpc> ipc_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CUpdate> update_;
  std::shared_ptr<CLoadgauge> loadgauge_;
  CLoadgaugeCfgPtr loadgauge_cfg_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CXlever> xlever_;

  // Guards the creation of both links (held through start) and the broadcasts.
  std::mutex link_mutex_;
  // Guards the two pointers alone, for readers that must not wait for start.
  std::mutex link_ptr_mutex_;
  CIpcLinkPtr server_link_;
  CIpcLinkPtr client_link_;
  std::atomic<bool> stopping_{false};
  std::string master_addr_;
  std::uint16_t master_port_ = 0;
  std::string b_addr_;
  std::uint16_t b_port_ = 0;
  HelperTable helpers_;
  // The try-lock of the thread that asks for the event start positions.
  std::mutex event_start_mutex_;
  bool scanner_on_ = false;
  std::unique_ptr<PeerRules> rules_;
  std::unique_ptr<vorn::CLineLimiter> refusal_lines_;
  std::unique_ptr<RestartGuard> restarts_;
  std::unique_ptr<StopRecord> stop_record_;
  std::unique_ptr<ScanQueue> scan_queue_;
  ChildSet children_;
};

}  // namespace vorn::pipehand
