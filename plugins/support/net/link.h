/*
 * Splits a link into a lasting object and short-lived views of it, both usable as a CNetLink. The
 * lasting object holds at most one connection at a time and may replace it, while a view keeps the
 * connection its command arrived on. Replies and questions about the peer made through a view
 * therefore go to that connection, but its sends and requests go to whichever one the link has
 * now. A view owns its link, so a handler that keeps a view keeps the link alive.
 */
#pragma once
// The link objects: CNetLinkImpl for a link this host opened (it keeps
// reconnecting) or one the command server took, and CNetMsgLink, the view of
// a link that goes with one received command.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conn.h"
#include "core.h"
#include "vorn/failure_spell.h"
#include "vorn/net.h"

namespace vorn::net {

// The address part of "address:port" ("[v6 address]:port").
std::string ip_of(const std::string& address_and_port);

// incoming_ fixes the mode for life: an outgoing link has a thread and goes through many
// connections, an accepted one has the single connection it was built with. Objects must be owned
// by a shared_ptr: without one dispatch drops what it receives and net_link_underlying throws.
class CNetLinkImpl : public CNetLink, public std::enable_shared_from_this<CNetLinkImpl> {
 public:
  // A link to host:port, started by net_link_start.
  CNetLinkImpl(std::shared_ptr<Core> core, std::string host, std::uint16_t port, ContextSource context);
  // The link of a connection the command server accepted.
  CNetLinkImpl(std::shared_ptr<Core> core, std::shared_ptr<CNetConn> conn);
  ~CNetLinkImpl() override;

  void net_link_start() override;
  // Final, and returns only when the connecting thread has ended. It must not be called on that
  // thread, which cannot join itself.
  void net_link_stop() override;
  // True only for the moment of the call: a send right after it can still throw.
  bool net_link_is_ready() override;
  std::string net_link_describe() override;
  // The function runs each time an outgoing link comes up; an accepted link does not call it.
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>& callback) override;
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) override;
  bool net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                         bool flag) override;
  void net_link_send_for_policy(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                                bool flag) override;
  void net_link_request(CBufPtr& answer, std::uint32_t cmd, const CBufPtr& body,
                        std::uint32_t timeout_ms) override;
  void net_link_request_for_policy(CBufPtr& answer, std::uint32_t cmd, const std::string& policy_name,
                                   const CBufPtr& body, std::uint32_t timeout_ms) override;
  void net_link_request_async(std::uint32_t cmd, const CBufPtr& body, std::uint32_t timeout_ms,
                              RequestDone done) override;
  // Answers on the current connection, which may not be the one the request came on; a handler
  // should reply through the CNetMsgLink it was given.
  void net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool flag) override;
  std::string net_link_msg_policy_name() override { return {}; }
  std::string net_link_peer_name() override;
  std::string net_link_peer_fingerprint() override;
  bool net_link_opened_here() override { return !incoming_; }
  // On an accepted link the value is stored, but net_link_purpose goes on returning none.
  void net_link_set_purpose(CNetLinkPurpose purpose) override { purpose_ = purpose; }
  CNetLinkPurpose net_link_purpose() override { return incoming_ ? CNetLinkPurpose::none : purpose_.load(); }
  std::string net_link_remote_ip() override;
  bool net_link_peer_is_local() override;
  std::uint64_t net_link_measured_rate() override;
  std::shared_ptr<CNetLink> net_link_underlying() override { return shared_from_this(); }

  // Serves the accepted connection on the calling thread until it closes;
  // up is set once the peer has said hello.
  std::string serve(bool& up);
  // Hands a received command to the ask-data handler on a worker thread.
  void dispatch(const std::shared_ptr<CNetConn>& conn, Frame&& frame);
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  // Null on an outgoing link while it has no connection past its handshake.
  std::shared_ptr<CNetConn> current();
  std::shared_ptr<CNetConn> ready_conn();
  void connect_loop();
  std::string connect_once(bool& up);
  CNetConn::Hooks hooks(const std::shared_ptr<CNetConn>& conn, bool& up);

  std::shared_ptr<Core> core_;
  // Constant, so it is read on several threads without mutex_.
  const bool incoming_;
  const std::string host_;
  const std::uint16_t port_ = 0;
  // Empty on an accepted link; only connect_once calls it.
  ContextSource context_;
  // Atomic because the setter and getter do not take mutex_.
  std::atomic<CNetLinkPurpose> purpose_{CNetLinkPurpose::none};

  // Guards started_, stopping_, conn_, connecting_ and callback_. It is released before calls that
  // may block or that come back for it, such as run, close and join.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::shared_ptr<CNetConn> conn_;
  Poco::Net::StreamSocket connecting_;  // a socket still in its handshake
  // Serializes the join in net_link_stop; it is taken after mutex_ has been released, never inside
  // it.
  std::mutex join_mutex_;
  std::thread thread_;
  std::weak_ptr<std::function<void()>> callback_;
  // Attempts to connect that failed since the link was last up.
  vorn::CFailureSpell connect_failures_;
};

// Made by dispatch for a single command. It adds what belongs to that command, namely its
// connection, number and policy name, and forwards the rest to the link.
class CNetMsgLink : public CNetLink {
 public:
  CNetMsgLink(std::shared_ptr<CNetLinkImpl> link, std::shared_ptr<CNetConn> conn, std::uint32_t cmd,
              std::string policy_name)
      : link_(std::move(link)), conn_(std::move(conn)), cmd_(cmd), policy_name_(std::move(policy_name)) {}

  void net_link_start() override { link_->net_link_start(); }
  // Stops the whole link for everyone who uses it, not just this view.
  void net_link_stop() override { link_->net_link_stop(); }
  bool net_link_is_ready() override { return link_->net_link_is_ready(); }
  std::string net_link_describe() override { return link_->net_link_describe(); }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>& cb) override {
    link_->net_link_set_callback(cb);
  }
  // May leave on a later connection than the command's own, and throws when the link has none
  // ready.
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) override {
    link_->net_link_send(cmd, body, flag);
  }
  bool net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                         bool flag) override {
    return link_->net_link_send_cmd(cmd, policy_name, body, flag);
  }
  void net_link_send_for_policy(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                                bool flag) override {
    link_->net_link_send_for_policy(cmd, policy_name, body, flag);
  }
  void net_link_request(CBufPtr& answer, std::uint32_t cmd, const CBufPtr& body,
                        std::uint32_t timeout_ms) override {
    link_->net_link_request(answer, cmd, body, timeout_ms);
  }
  void net_link_request_for_policy(CBufPtr& answer, std::uint32_t cmd, const std::string& policy_name,
                                   const CBufPtr& body, std::uint32_t timeout_ms) override {
    link_->net_link_request_for_policy(answer, cmd, policy_name, body, timeout_ms);
  }  void net_link_request_async(std::uint32_t cmd, const CBufPtr& body, std::uint32_t timeout_ms,
                              RequestDone done) override {
    link_->net_link_request_async(cmd, body, timeout_ms, std::move(done));
  }

  // The answer goes back on the connection the request came on: its number
  // means nothing on a later one.
  void net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool flag) override;
  std::string net_link_msg_policy_name() override { return policy_name_; }
  // Each command gets a new view, so views cannot be compared by their own address; this one is
  // equal for all views of the same link.
  const void* net_link_identity() override { return link_.get(); }
  // Asks the command's connection without a readiness check, so the answer describes the peer that
  // sent the command even after the link has reconnected.
  std::string net_link_peer_name() override { return conn_->peer_name(); }
  std::string net_link_peer_fingerprint() override { return conn_->peer_fingerprint(); }
  bool net_link_opened_here() override { return link_->net_link_opened_here(); }
  void net_link_set_purpose(CNetLinkPurpose purpose) override { link_->net_link_set_purpose(purpose); }
  CNetLinkPurpose net_link_purpose() override { return link_->net_link_purpose(); }
  // Taken from the connection in both modes, whereas an outgoing CNetLinkImpl returns its
  // configured host.
  std::string net_link_remote_ip() override { return ip_of(conn_->peer()); }
  bool net_link_peer_is_local() override { return conn_->peer_is_local(); }
  std::uint64_t net_link_measured_rate() override { return conn_->measured_rate(); }
  std::shared_ptr<CNetLink> net_link_underlying() override { return link_; }

 private:
  std::shared_ptr<CNetLinkImpl> link_;
  // Keeps the connection object alive after the link has dropped it, so the calls above need no
  // null check.
  std::shared_ptr<CNetConn> conn_;
  std::uint32_t cmd_;
  std::string policy_name_;
};

}  // namespace vorn::net
