#pragma once
// Host B's net core serving on 127.0.0.1 and host A's core with one link to
// it, over mutual TLS with the certificates "host-a" and "host-b" of one test
// CA. While the pair runs, the registry's net is host A's one link; stop()
// puts the registry's own net back.
#include <chrono>
#include <memory>
#include <thread>

#include "core.h"
#include "fakes/fakes.h"
#include "fakes/one_link_net.h"
#include "fakes/test_pki.h"
#include "host_context.h"
#include "link.h"
#include "server.h"
#include "vorn/global_cls.h"

namespace vorn::testing {

// The link's certificates, made at first use and kept for the process.
struct LoopbackTls {
  static LoopbackTls& get() {
    static LoopbackTls tls;
    return tls;
  }
  TestPki pki;
  TestCert ca = pki.make_ca("link ca");
  TestCert host_a = pki.make_cert(ca, "host-a");
  TestCert host_b = pki.make_cert(ca, "host-b");
  Poco::Net::Context::Ptr server = vorn::ssl::make_host_context(true, {ca.cert, host_b.cert, host_b.key, ""});
  Poco::Net::Context::Ptr client =
      vorn::ssl::make_host_context(false, {ca.cert, host_a.cert, host_a.key, ""});
};

class LoopbackHosts {
 public:
  LoopbackHosts(CGlobalClsPtr registry, const CClockPtr& clock,
                const std::shared_ptr<CNetProactorActionOnAskData>& handler_a,
                const std::shared_ptr<CBytebargeTransferMgmt>& transfer_a,
                const std::shared_ptr<CNetProactorActionOnAskData>& handler_b,
                const std::shared_ptr<CBytebargeTransferMgmt>& transfer_b)
      : registry_(std::move(registry)), old_net_(registry_->get_net()) {
    vorn::net::Settings s;
    s.reconnect = std::chrono::milliseconds(50);
    auto net_clock = [clock] { return clock; };
    b_core = std::make_shared<vorn::net::Core>(net_clock, std::make_shared<FakeLog>(), s);
    b_core->set_handler(handler_b);
    b_core->set_transfer_manager(transfer_b);
    start_server(0);
    a_core = std::make_shared<vorn::net::Core>(net_clock, std::make_shared<FakeLog>(), s);
    a_core->set_handler(handler_a);
    a_core->set_transfer_manager(transfer_a);
    link_to(port);
  }
  ~LoopbackHosts() { stop(); }

  // Host A's link, from now on to that port.
  void link_to(std::uint16_t to) {
    if (link) link->net_link_stop();
    link = std::make_shared<vorn::net::CNetLinkImpl>(a_core, "127.0.0.1", to,
                                                     [] { return LoopbackTls::get().client; });
    registry_->set_net(std::make_shared<OneLinkNet>(link));
  }
  void start_server(std::uint16_t at) {
    server = std::make_shared<vorn::net::CNetServerImpl>(b_core, "127.0.0.1", at,
                                                         [] { return LoopbackTls::get().server; });
    port = server->net_server_port();
    server_thread_ = std::thread([s = server] { s->net_server_run(); });
  }
  void stop_server() {
    if (!server) return;
    server->net_server_stop();
    server_thread_.join();
    server.reset();
  }
  void stop() {
    if (link) link->net_link_stop();
    stop_server();
    registry_->set_net(old_net_);
  }

  std::shared_ptr<vorn::net::Core> b_core, a_core;
  std::shared_ptr<vorn::net::CNetServerImpl> server;
  std::uint16_t port = 0;
  std::shared_ptr<vorn::net::CNetLinkImpl> link;

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CNet> old_net_;
  std::thread server_thread_;
};

}  // namespace vorn::testing
