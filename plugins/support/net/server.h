#pragma once
// The command server: accepts peers, gives each connection a thread that
// runs the TLS handshake (refusing a peer whose certificate does not check
// out) and then serves the connection as an incoming link.
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core.h"
#include "link.h"
#include "vorn/net.h"

namespace vorn::net {

class CNetServerImpl : public CNetServer {
 public:
  // Listens on addr:port at once; throws when it cannot or when the context
  // cannot be had.
  CNetServerImpl(std::shared_ptr<Core> core, const std::string& addr, std::uint16_t port,
                 ContextSource context);
  ~CNetServerImpl() override;

  void net_server_run() override;
  void net_server_stop() override;
  std::uint16_t net_server_port() override { return port_; }

 private:
  struct Session {
    Poco::Net::StreamSocket socket;
    std::shared_ptr<CNetLinkImpl> link;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> authenticated{false};  // the handshake checked the peer
  };
  void serve(Session& session, Poco::Net::SocketAddress peer);
  void reap(bool all);
  // A line about a refused peer, at most one per refusal_line_interval; the
  // others are counted into the next one.
  void note_refusal(const std::string& text);

  std::shared_ptr<Core> core_;
  Poco::Net::Context::Ptr context_;
  Poco::Net::ServerSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::mutex refusal_mutex_;
  bool refusal_logged_ = false;
  CClock::steady_point last_refusal_line_{};
  std::uint64_t refusals_unlogged_ = 0;
};

}  // namespace vorn::net
