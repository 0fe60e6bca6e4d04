#pragma once
// Interface of the host-to-host network plug-in: links over TLS between
// hosts, a command server, and request/answer on both.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/api.h"

class CBuf;
class CNetProactorActionOnAskData;
class CBytebargeTransferMgmt;

// What a link this host opened exists for, and so what its peer may send on
// it: a link to a B host carries that host's answers, restore results and
// files; the cloud management link the cloud's commands; any other (a net
// test, the log centre's requests) no command at all.
enum class CNetLinkPurpose { none, b_host, cloud };

// One link to a peer: opened by this host (it reconnects after a loss), or
// taken by this host's command server. Received commands go to the ask-data
// handler (net_set_aoad) together with the link they came on.
class VORN_API CNetLink {
 public:
  virtual ~CNetLink() = default;
  // op 0: a link this host opened starts connecting, and reconnects after
  // each loss until net_link_stop; nothing for a link the server took.
  virtual void net_link_start() = 0;
  // No more reconnects; the connection is closed.
  virtual void net_link_stop() = 0;
  // The link can carry commands now: connected, and both peers' certificates
  // have been checked.
  virtual bool net_link_is_ready() = 0;
  // Text naming the link and its peer, for log lines.
  virtual std::string net_link_describe() = 0;
  // Called on net's threads each time the link has come up; the link does
  // not keep the callback alive.
  virtual void net_link_set_callback(const std::weak_ptr<std::function<void()>>& callback) = 0;
  // Sends a command without waiting; body may be null (no bytes). flag goes
  // to the peer in the frame's flag byte. Throws when the link cannot carry it.
  virtual void net_link_send(std::uint32_t cmd, const std::shared_ptr<CBuf>& body, bool flag) = 0;
  // Sends a host command naming a policy, without waiting; false when the
  // link could not take it (not ready, lost).
  virtual bool net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name,
                                 const std::shared_ptr<CBuf>& body, bool flag) = 0;
  // Sends a request and waits for its answer on the product clock;
  // timeout_ms 0 takes the configured request time-out. Throws on time-out,
  // on a lost link, or when the link is not ready.
  virtual void net_link_request(std::shared_ptr<CBuf>& answer, std::uint32_t cmd,
                                const std::shared_ptr<CBuf>& body, std::uint32_t timeout_ms) = 0;
  // The same, naming a policy in the frame's policy-name field.
  virtual void net_link_request_for_policy(std::shared_ptr<CBuf>& answer, std::uint32_t cmd,
                                           const std::string& policy_name, const std::shared_ptr<CBuf>& body,
                                           std::uint32_t timeout_ms) = 0;
  // Called once with the answer of a request sent without waiting, or with no
  // answer and the reason (time-out, lost link); on net's threads, so it must
  // return soon.
  using RequestDone = std::function<void(const std::shared_ptr<CBuf>& answer, const std::string& error)>;
  // Sends a request without waiting for its answer: many can be on their way
  // at once. timeout_ms 0 takes the configured request time-out. Throws when
  // the link is not ready. Here it waits, for links that only have the above.
  virtual void net_link_request_async(std::uint32_t cmd, const std::shared_ptr<CBuf>& body,
                                      std::uint32_t timeout_ms, RequestDone done) {
    std::shared_ptr<CBuf> answer;
    std::string error;
    try {
      net_link_request(answer, cmd, body, timeout_ms);
    } catch (const std::exception& e) {
      error = e.what();
    }
    done(answer, error);
  }
  // net_link_send naming a policy in the frame's policy-name field.
  virtual void net_link_send_for_policy(std::uint32_t cmd, const std::string& policy_name,
                                        const std::shared_ptr<CBuf>& body, bool flag) {
    (void)policy_name;
    net_link_send(cmd, body, flag);
  }
  // Answers a received request by its request number.
  virtual void net_link_reply(std::uint32_t request_no, const std::shared_ptr<CBuf>& body, bool flag) = 0;
  // The policy name of the received command this link object was handed
  // with; empty on any other link object.
  virtual std::string net_link_msg_policy_name() = 0;
  // The same value for every object that stands for one link (the link and
  // the views handed with its received commands).
  virtual const void* net_link_identity() { return this; }
  // The common name of the peer's checked certificate; empty while the link
  // is not up.
  virtual std::string net_link_peer_name() { return {}; }
  // The SHA-256 fingerprint of the peer's checked certificate (lower-case
  // hex, no separators); empty while the link is not up.
  virtual std::string net_link_peer_fingerprint() { return {}; }
  // True for a link this host opened (and the views handed with its received
  // commands); false for one its command server took, or when not known.
  virtual bool net_link_opened_here() { return false; }
  // What a link this host opened is for (none until set, and on links the
  // command server took); its views answer for the link.
  virtual void net_link_set_purpose(CNetLinkPurpose) {}
  virtual CNetLinkPurpose net_link_purpose() { return CNetLinkPurpose::none; }
  // The peer's IP address as text (no port); empty when unknown.
  virtual std::string net_link_remote_ip() { return {}; }
  // Whether the peer is on this host (a loopback address, or the link's own
  // address here): what the link carries is only copied in memory.
  virtual bool net_link_peer_is_local() { return false; }
  // The bytes a second the kernel last measured the link delivering while the
  // network, not this sender, set the pace; 0 when its last measure was not
  // one such (the sender had too little to send) or the link is not up.
  virtual std::uint64_t net_link_measured_rate() { return 0; }
  // The link object this one stands for: the link itself, or for the view
  // handed with a received command the link it came on. A weak reference to
  // it ends when the connection does.
  virtual std::shared_ptr<CNetLink> net_link_underlying() { return nullptr; }
};
using CNetLinkPtr = std::shared_ptr<CNetLink>;

// A command server: accepts authenticated peers on the configured address.
class VORN_API CNetServer {
 public:
  virtual ~CNetServer() = default;
  // Accepts peers until stopped; returns when the server ends.
  virtual void net_server_run() = 0;
  // Ends run and closes the server's connections; any thread, any time.
  virtual void net_server_stop() = 0;
  // The port it listens on (the chosen one when the setting is 0).
  virtual std::uint16_t net_server_port() = 0;
};
using CNetServerPtr = std::shared_ptr<CNetServer>;

// What net_console_hook may hold: the console side's hook, whose op 2 the
// configuration keeper calls instead of asking the cloud (command 35).
class VORN_API CNetConsoleHook {
 public:
  virtual ~CNetConsoleHook() = default;
  virtual void op2() = 0;
};

class VORN_API CNet {
 public:
  virtual ~CNet() = default;
  // Keeps the ask-data handler that receives every command.
  virtual void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>& handler) = 0;
  // Transfer commands (11 request, 12 control, 13 data) go to the transfer
  // manager instead of the ask-data handler.
  virtual void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>& manager) = 0;
  // A command server, already listening on the configured address and port;
  // throws when it cannot listen or the TLS settings are unusable.
  virtual CNetServerPtr net_make_server() = 0;
  // op 4: a link to host:port; the caller starts it.
  virtual CNetLinkPtr net_open_link(const std::string& host, std::uint16_t port) = 0;
  // The link to the cloud management service at host:port, started and
  // given a short while to come up (kept and reused while it stays up);
  // none when the address is unusable.
  virtual CNetLinkPtr net_open_cloud_link(const std::string& host, std::uint16_t port) = 0;
  // op16: the holder of the console hook (empty until the console side fills it).
  virtual std::shared_ptr<CNetConsoleHook>& net_console_hook() = 0;
  // slots 14, 15: peers connected to this host's command servers, and links
  // of this host that are up.
  virtual std::uint32_t net_server_host_count() = 0;
  virtual std::uint32_t net_client_host_count() = 0;
};
