#include "link.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>

#include "core.h"
#include "fakes/fakes.h"
#include "fakes/test_pki.h"
#include "host_context.h"
#include "server.h"

using namespace std::chrono_literals;
using namespace vorn::net;
using Poco::Net::Context;
using vorn::testing::eventually;
using vorn::testing::FakeLog;
using vorn::testing::ManualClock;
using vorn::testing::TestCert;
using vorn::testing::TestPki;

namespace {

CBufPtr buf(const std::string& s) {
  return std::make_shared<CNetBuf>(std::vector<std::uint8_t>(s.begin(), s.end()));
}

std::string text(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "<null>";
}

struct Call {
  bool incoming;
  std::uint32_t cmd;
  std::uint32_t request_no;
  std::string body;
  std::string policy;
  CNetLinkPtr link;
};

// Records every command; by default answers requests with "re:" + body.
class Recorder : public CNetProactorActionOnAskData {
 public:
  using React = std::function<void(const Call&)>;
  void on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t no, const CBufPtr& body,
                   const CNetLinkPtr& link) override {
    Call c{incoming, cmd, no, text(body), link->net_link_msg_policy_name(), link};
    React r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(c);
      r = react_;
    }
    if (r) r(c);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  Call find(std::uint32_t cmd) {
    for (auto& c : calls())
      if (c.cmd == cmd) return c;
    throw std::runtime_error("no command " + std::to_string(cmd));
  }
  void set_react(React r) {
    std::lock_guard<std::mutex> lock(mutex_);
    react_ = std::move(r);
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  React react_ = [](const Call& c) {
    if (c.request_no) c.link->net_link_reply(c.request_no, buf("re:" + c.body), true);
  };
};

struct Host {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<Core> core;
  bool logged(const std::string& fragment) { return !log->find(fragment).empty(); }
};

class RunningServer {
 public:
  RunningServer(const std::shared_ptr<Core>& core, Context::Ptr ctx, std::uint16_t port = 0)
      : server_(std::make_shared<CNetServerImpl>(core, "127.0.0.1", port, [ctx] { return ctx; })),
        thread_([s = server_] { s->net_server_run(); }) {}
  ~RunningServer() {
    server_->net_server_stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->net_server_port(); }

 private:
  std::shared_ptr<CNetServerImpl> server_;
  std::thread thread_;
};

class NetLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    TestCert ca = pki_->make_ca("ca");
    TestCert other = pki_->make_ca("other-ca");
    TestCert host_a = pki_->make_cert(ca, "host-a");
    TestCert host_b = pki_->make_cert(ca, "host-b");
    TestCert rogue = pki_->make_cert(other, "rogue");
    server_ctx_ = vorn::ssl::make_host_context(true, {ca.cert, host_b.cert, host_b.key, ""});
    client_ctx_ = vorn::ssl::make_host_context(false, {ca.cert, host_a.cert, host_a.key, ""});
    // The rogues trust the right CA but show a certificate from another.
    rogue_server_ctx_ = vorn::ssl::make_host_context(true, {ca.cert, rogue.cert, rogue.key, ""});
    rogue_client_ctx_ = vorn::ssl::make_host_context(false, {ca.cert, rogue.cert, rogue.key, ""});
    anonymous_ctx_ = new Context(Context::TLS_CLIENT_USE, ca.cert, Context::VERIFY_RELAXED);
    SSL_CTX_set_verify(anonymous_ctx_->sslContext(), SSL_VERIFY_PEER, nullptr);
  }
  static void TearDownTestSuite() {
    server_ctx_ = client_ctx_ = rogue_server_ctx_ = rogue_client_ctx_ = anonymous_ctx_ = nullptr;
    delete pki_;
  }

  void SetUp() override {
    if (const std::string why = vorn::testing::loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    server_ = make_host();
    client_ = make_host();
  }
  void TearDown() override {
    for (auto& l : links_) l->net_link_stop();
  }

  Host make_host() {
    Host h;
    Settings s;
    s.reconnect = 1000ms;
    s.request_timeout = 5000ms;
    h.core = std::make_shared<Core>([c = clock_] { return c; }, h.log, s);
    h.core->set_handler(h.handler);
    return h;
  }

  std::shared_ptr<CNetLinkImpl> open_link(Host& h, Context::Ptr ctx, std::uint16_t port,
                                          std::shared_ptr<std::function<void()>> callback = nullptr) {
    auto link = std::make_shared<CNetLinkImpl>(h.core, "127.0.0.1", port, [ctx] { return ctx; });
    if (callback) link->net_link_set_callback(callback);
    link->net_link_start();
    links_.push_back(link);
    return link;
  }

  static TestPki* pki_;
  static Context::Ptr server_ctx_, client_ctx_, rogue_server_ctx_, rogue_client_ctx_, anonymous_ctx_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Host server_, client_;
  std::vector<std::shared_ptr<CNetLinkImpl>> links_;
};
TestPki* NetLinkTest::pki_;
Context::Ptr NetLinkTest::server_ctx_, NetLinkTest::client_ctx_, NetLinkTest::rogue_server_ctx_,
    NetLinkTest::rogue_client_ctx_, NetLinkTest::anonymous_ctx_;

TEST_F(NetLinkTest, RequestsAndSendsReachTheHandlersBothWays) {
  RunningServer srv(server_.core, server_ctx_);
  std::atomic<int> ups{0};
  auto callback = std::make_shared<std::function<void()>>([&] { ++ups; });
  auto link = open_link(client_, client_ctx_, srv.port(), callback);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));

  CBufPtr answer;
  link->net_link_request_for_policy(answer, 0x10002, "web-root", buf("ping"), 0);
  EXPECT_EQ(text(answer), "re:ping");

  server_.handler->set_react([](const Call& c) {
    if (c.cmd == 15) c.link->net_link_send(16, buf("back:" + c.body), true);
  });
  link->net_link_send(15, buf("stats"), true);
  link->net_link_send(107, nullptr, true);
  ASSERT_TRUE(eventually(
      [&] { return client_.handler->calls().size() == 1 && server_.handler->calls().size() == 3; }));

  Call back = client_.handler->find(16);
  EXPECT_FALSE(back.incoming);
  EXPECT_EQ(back.body, "back:stats");
  Call request = server_.handler->find(0x10002);
  EXPECT_TRUE(request.incoming);
  EXPECT_NE(request.request_no, 0u);
  EXPECT_EQ(request.policy, "web-root");
  EXPECT_EQ(request.body, "ping");
  Call sent = server_.handler->find(15);
  EXPECT_EQ(sent.request_no, 0u);
  EXPECT_EQ(sent.policy, "");
  EXPECT_EQ(server_.handler->find(107).body, "");
  EXPECT_NE(request.link->net_link_describe().find("host-a"), std::string::npos);

  EXPECT_TRUE(eventually([&] { return ups == 1; }));
  EXPECT_EQ(server_.core->server_hosts, 1u);
  EXPECT_EQ(client_.core->client_hosts, 1u);
}

TEST_F(NetLinkTest, UnansweredRequestTimesOutOnTheClockAndALateAnswerIsDropped) {
  RunningServer srv(server_.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv.port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  server_.handler->set_react(nullptr);

  auto pending = std::async(std::launch::async, [&] {
    CBufPtr a;
    link->net_link_request(a, 8, buf("slow"), 3000);
    return a;
  });
  ASSERT_TRUE(eventually([&] { return server_.handler->calls().size() == 1 && clock_->waiters() == 1; }));
  clock_->advance(3000ms);
  try {
    pending.get();
    ADD_FAILURE() << "answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no answer"), std::string::npos) << e.what();
  }

  Call late = server_.handler->calls()[0];
  late.link->net_link_reply(late.request_no, buf("late"), true);
  server_.handler->set_react([](const Call& c) { c.link->net_link_reply(c.request_no, buf("fresh"), true); });
  CBufPtr answer;
  link->net_link_request(answer, 8, buf("again"), 3000);
  EXPECT_EQ(text(answer), "fresh");
}

TEST_F(NetLinkTest, ALostLinkFailsItsWaitersAndReconnectsOnTheClock) {
  auto srv = std::make_unique<RunningServer>(server_.core, server_ctx_);
  std::uint16_t port = srv->port();
  std::atomic<int> ups{0};
  auto callback = std::make_shared<std::function<void()>>([&] { ++ups; });
  auto link = open_link(client_, client_ctx_, port, callback);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  server_.handler->set_react(nullptr);

  auto pending = std::async(std::launch::async, [&] {
    CBufPtr a;
    link->net_link_request(a, 8, buf("never"), 60000);
  });
  ASSERT_TRUE(eventually([&] { return server_.handler->calls().size() == 1; }));
  srv.reset();
  EXPECT_THROW(pending.get(), std::runtime_error);
  EXPECT_FALSE(link->net_link_is_ready());
  EXPECT_THROW(link->net_link_send(15, nullptr, true), std::runtime_error);
  EXPECT_EQ(client_.core->client_hosts, 0u);
  EXPECT_TRUE(client_.logged("link lost"));

  srv = std::make_unique<RunningServer>(server_.core, server_ctx_, port);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  EXPECT_FALSE(link->net_link_is_ready());
  clock_->advance(1000ms);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  EXPECT_TRUE(eventually([&] { return ups == 2; }));
  server_.handler->set_react([](const Call& c) { c.link->net_link_reply(c.request_no, buf("back"), true); });
  CBufPtr answer;
  link->net_link_request(answer, 9, nullptr, 0);
  EXPECT_EQ(text(answer), "back");
}

TEST_F(NetLinkTest, ALinkNobodyHoldsStopsAndItsPeerSeesItGo) {
  RunningServer srv(server_.core, server_ctx_);
  auto link =
      std::make_shared<CNetLinkImpl>(client_.core, "127.0.0.1", srv.port(), [] { return client_ctx_; });
  link->net_link_start();
  ASSERT_TRUE(eventually([&] { return server_.core->server_hosts == 1; }));
  link.reset();
  EXPECT_EQ(client_.core->client_hosts, 0u);
  EXPECT_TRUE(eventually([&] { return server_.core->server_hosts == 0; }));
}

TEST_F(NetLinkTest, PeersThatCannotProveThemselvesGetNoCommand) {
  enum Kind { link_from, link_to_rogue_server, plain_tcp };
  struct Case {
    const char* what;
    Kind kind;
    Context::Ptr ctx;
    const char* client_reason;
  };
  const Case cases[] = {
      {"client certificate from another CA", link_from, rogue_client_ctx_, "alert"},
      {"no client certificate", link_from, anonymous_ctx_, "alert"},
      {"server certificate from another CA", link_to_rogue_server, client_ctx_, "certificate verify failed"},
      {"plain TCP", plain_tcp, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host server = make_host();
    Host client = make_host();
    RunningServer srv(server.core, c.kind == link_to_rogue_server ? rogue_server_ctx_ : server_ctx_);
    if (c.kind == plain_tcp) {
      Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", srv.port()));
      auto frame = encode_frame(MsgType::send, true, 15, 0, {}, nullptr, 0);
      raw.sendBytes(frame.data(), static_cast<int>(frame.size()));
      ASSERT_TRUE(eventually([&] { return server.logged("refused peer"); }));
    } else {
      auto link = open_link(client, c.ctx, srv.port());
      ASSERT_TRUE(eventually([&] { return client.logged("cannot connect"); }));
      EXPECT_TRUE(client.logged(c.client_reason)) << client.log->lines().back().text;
      EXPECT_FALSE(link->net_link_is_ready());
      EXPECT_THROW(link->net_link_send(15, nullptr, true), std::runtime_error);
      EXPECT_TRUE(eventually([&] { return server.logged("refused peer"); }));
    }
    EXPECT_TRUE(server.handler->calls().empty());
    EXPECT_EQ(server.core->server_hosts, 0u);
  }
}

TEST_F(NetLinkTest, BrokenFramesCloseTheConnectionAndNothingReachesTheHandler) {
  auto hello = encode_frame(MsgType::hello, false, 0, 0, {}, nullptr, 0);
  auto request = encode_frame(MsgType::request, false, 7, 1, {}, nullptr, 0);
  auto bad_magic = request;
  bad_magic[0] = 'X';
  auto too_long = request;
  too_long[16] = 0x7F;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    const char* reason;
  };
  const Case cases[] = {
      {"bad magic", {hello, bad_magic}, "bad frame magic"},
      {"body over the limit", {hello, too_long}, "exceeds the limit"},
      {"command before the hello", {request}, "before the hello"},
  };
  RunningServer srv(server_.core, server_ctx_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", srv.port()));
    raw.setReceiveTimeout(Poco::Timespan(10, 0));
    SSL* ssl = SSL_new(client_ctx_->sslContext());
    SSL_set_fd(ssl, static_cast<int>(raw.impl()->sockfd()));
    ASSERT_EQ(SSL_connect(ssl), 1);
    for (auto& f : c.frames)
      ASSERT_EQ(SSL_write(ssl, f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
    char sink[256];
    int reads = 0;
    while (SSL_read(ssl, sink, sizeof sink) > 0 && ++reads < 100) {
    }
    EXPECT_LT(reads, 100) << "the server kept the connection";
    SSL_free(ssl);
    EXPECT_TRUE(eventually([&] { return server_.logged(c.reason); }));
  }
  EXPECT_TRUE(server_.handler->calls().empty());
}

}  // namespace
