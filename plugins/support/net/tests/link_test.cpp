/*
 * Runs real servers and links over loopback TLS and checks how commands, answers, time-outs, lost
 * connections and refused peers behave. Each test starts a RunningServer on one Host and usually
 * opens a link from another; handlers derived from the ask-data interface record what arrives.
 * Link time-outs and reconnects mostly run on a ManualClock shared by the hosts, so a test waits
 * until somebody is waiting on it and then advances it. Network and thread progress is real and is
 * awaited with eventually.
 */
#include "link.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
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

// A null buffer gives a text of its own, so that a test can tell it from an empty body.
std::string text(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "<null>";
}

// The body is kept as a text copy, so a record does not hold on to the received buffer. The link
// is held, which lets a test answer a request long after the handler has returned.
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
    // The policy name belongs to the message being handled, so it is read here and not when a test
    // looks at the record.
    Call c{incoming, cmd, no, text(body), link->net_link_msg_policy_name(), link};
    React r;
    {
      // The reaction is copied under the lock and run after it is released, so it may send or
      // reply while other threads record or read calls. The call is recorded first, so a peer that
      // has its answer can rely on finding the record.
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
  // Gives the first call with this command and throws when there is none, which fails the test
  // instead of handing it an empty record.
  Call find(std::uint32_t cmd) {
    for (auto& c : calls())
      if (c.cmd == cmd) return c;
    throw std::runtime_error("no command " + std::to_string(cmd));
  }
  // A null reaction leaves the commands recorded but requests unanswered, which the time-out and
  // loss tests depend on.
  void set_react(React r) {
    std::lock_guard<std::mutex> lock(mutex_);
    react_ = std::move(r);
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  React react_ = [](const Call& c) {
    // Request number 0 marks a plain send, which gets no answer.
    if (c.request_no) c.link->net_link_reply(c.request_no, buf("re:" + c.body), true);
  };
};

struct Host {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<Core> core;
  bool logged(const std::string& fragment) { return !log->find(fragment).empty(); }
};

// A server that runs for the lifetime of this object. The port is bound in the constructor of
// server_, which is declared before thread_, so port() is good at once, even before the thread has
// begun to accept.
class RunningServer {
 public:
  RunningServer(const std::shared_ptr<Core>& core, Context::Ptr ctx, std::uint16_t port = 0)
      : server_(std::make_shared<CNetServerImpl>(core, "127.0.0.1", port, [ctx] { return ctx; })),
        thread_([s = server_] { s->net_server_run(); }) {}
  ~RunningServer() {
    // The stop has to come first: net_server_run ends only after it, and the join waits for that.
    server_->net_server_stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->net_server_port(); }

 private:
  std::shared_ptr<CNetServerImpl> server_;
  std::thread thread_;
};

// Certificates and TLS contexts are made once for the suite, while clock, hosts and links are new
// for each test. Both hosts normally have certificates from the same CA; the rogue and anonymous
// contexts exist for the refusal cases.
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
    // This client checks the server against the right CA but has no certificate to show.
    anonymous_ctx_ = new Context(Context::TLS_CLIENT_USE, ca.cert, Context::VERIFY_RELAXED);
    // Replaces the verification callback set up with the context, so OpenSSL's own result decides
    // and a bad server certificate ends the handshake.
    SSL_CTX_set_verify(anonymous_ctx_->sslContext(), SSL_VERIFY_PEER, nullptr);
  }
  static void TearDownTestSuite() {
    server_ctx_ = client_ctx_ = rogue_server_ctx_ = rogue_client_ctx_ = anonymous_ctx_ = nullptr;
    delete pki_;
  }

  void SetUp() override {
    // A skip here leaves the hosts empty; TearDown still runs and finds no links.
    if (const std::string why = vorn::testing::loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    server_ = make_host();
    client_ = make_host();
  }
  void TearDown() override {
    // Also reached when an ASSERT has left the test early, so no link goes on reconnecting into
    // the next test.
    for (auto& l : links_) l->net_link_stop();
  }

  // The tuning function runs after the defaults and before Core is made, so it can override any of
  // them.
  Host make_host(const std::function<void(Settings&)>& tune = nullptr) {
    Host h;
    Settings s;
    s.reconnect = 1000ms;
    s.request_timeout = 5000ms;
    if (tune) tune(s);
    // Every host gets the same manual clock, so one advance moves client and server alike.
    h.core = std::make_shared<Core>([c = clock_] { return c; }, h.log, s);
    h.core->set_handler(h.handler);
    return h;
  }

  std::shared_ptr<CNetLinkImpl> open_link(Host& h, Context::Ptr ctx, std::uint16_t port,
                                          std::shared_ptr<std::function<void()>> callback = nullptr) {
    auto link = std::make_shared<CNetLinkImpl>(h.core, "127.0.0.1", port, [ctx] { return ctx; });
    // The callback goes in before the start, as a link may be up before the next statement runs.
    if (callback) link->net_link_set_callback(callback);
    link->net_link_start();
    links_.push_back(link);
    return link;
  }

  static TestPki* pki_;
  static Context::Ptr server_ctx_, client_ctx_, rogue_server_ctx_, rogue_client_ctx_, anonymous_ctx_;
  // Its time stands still until a test advances it, so a 60000 ms time-out does not end by itself
  // however slow the machine is.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Host server_, client_;
  std::vector<std::shared_ptr<CNetLinkImpl>> links_;
};
TestPki* NetLinkTest::pki_;
Context::Ptr NetLinkTest::server_ctx_, NetLinkTest::client_ctx_, NetLinkTest::rogue_server_ctx_,
    NetLinkTest::rogue_client_ctx_, NetLinkTest::anonymous_ctx_;

// One request and two sends go to the server, and one send comes back on the same connection.
// Hence the counts awaited below: three calls on the server (0x10002, 15 and 107) and one on the
// client (16).
TEST_F(NetLinkTest, RequestsAndSendsReachTheHandlersBothWays) {
  RunningServer srv(server_.core, server_ctx_);
  std::atomic<int> ups{0};
  auto callback = std::make_shared<std::function<void()>>([&] { ++ups; });
  auto link = open_link(client_, client_ctx_, srv.port(), callback);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));

  CBufPtr answer;
  link->net_link_request_for_policy(answer, 0x10002, "web-root", buf("ping"), 0);
  EXPECT_EQ(text(answer), "re:ping");

  // Changed only after the request has its answer, because this reaction answers no requests.
  server_.handler->set_react([](const Call& c) {
    if (c.cmd == 15) c.link->net_link_send(16, buf("back:" + c.body), true);
  });
  link->net_link_send(15, buf("stats"), true);
  link->net_link_send(107, nullptr, true);
  ASSERT_TRUE(eventually(
      [&] { return client_.handler->calls().size() == 1 && server_.handler->calls().size() == 3; }));

  Call back = client_.handler->find(16);
  // The flag tells on which side the connection was accepted, not which way the command went: the
  // client opened the link, so what it receives there is not incoming.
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
  // The command was sent with a null body, yet the handler gets an empty buffer, not a null one.
  EXPECT_EQ(server_.handler->find(107).body, "");
  EXPECT_NE(request.link->net_link_describe().find("host-a"), std::string::npos);
  // Both ends on loopback: each knows its peer is on this host.
  EXPECT_TRUE(link->net_link_peer_is_local());
  EXPECT_TRUE(request.link->net_link_peer_is_local());

  // The link can show as ready before its callback has run, so the count is awaited.
  EXPECT_TRUE(eventually([&] { return ups == 1; }));
  EXPECT_EQ(server_.core->server_hosts, 1u);
  EXPECT_EQ(client_.core->client_hosts, 1u);
}

// Serves command 20 on the reading thread with an answer, 21 by handing it
// on through later, and 22 with two sends whose bodies together pass the
// send queue's limit; anything else goes to a worker.
class AtOnce : public Recorder {
 public:
  // Returning true tells the link that the command is dealt with. For 21 that holds although the
  // answer is made later, since the function passed to later sends it.
  bool serve_at_once(bool, std::uint32_t cmd, std::uint32_t no, const CBufPtr& body, const CNetLinkPtr& link,
                     const Later& later) override {
    at_once_thread = std::this_thread::get_id();
    if (cmd == 20) link->net_link_reply(no, buf("now:" + text(body)), true);
    if (cmd == 21) later([link, no] { link->net_link_reply(no, buf("later"), true); });
    if (cmd == 22)
      for (int i = 0; i < 2; ++i)
        link->net_link_send(23, std::make_shared<CNetBuf>(std::vector<std::uint8_t>(17u << 20, 'x')), true);
    // The two sends for command 22 carry 17 MiB each, 34 MiB together.
    return cmd >= 20 && cmd <= 22;
  }
  std::atomic<std::thread::id> at_once_thread{};
};

TEST_F(NetLinkTest, CommandsServedOnTheReadingThreadSkipTheWorkers) {
  auto at_once = std::make_shared<AtOnce>();
  server_.core->set_handler(at_once);
  std::atomic<std::thread::id> worker{};
  // Runs from on_ask_data, thus only for commands that serve_at_once turned down.
  at_once->set_react([&](const Call& c) {
    worker = std::this_thread::get_id();
    if (c.request_no) c.link->net_link_reply(c.request_no, buf("re:" + c.body), true);
  });
  RunningServer srv(server_.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv.port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));

  CBufPtr answer;
  link->net_link_request(answer, 20, buf("ping"), 0);
  EXPECT_EQ(text(answer), "now:ping");
  link->net_link_request(answer, 21, buf("ping"), 0);
  EXPECT_EQ(text(answer), "later");
  link->net_link_request(answer, 30, buf("ping"), 0);
  EXPECT_EQ(text(answer), "re:ping");
  // Only the command not served at once reached a worker, another thread.
  ASSERT_EQ(at_once->calls().size(), 1u);
  EXPECT_EQ(at_once->calls()[0].cmd, 30u);
  // Command 30 came last, so at_once_thread holds the thread that was offered it and passed it on;
  // the worker has to be a different one.
  EXPECT_NE(worker.load(), at_once->at_once_thread.load());
  // Sends made on the reading thread never wait for the queue it empties.
  link->net_link_send(22, nullptr, true);
  // The client's handler records both sends of command 23. Had the first one blocked the reading
  // thread for room, the second would never come.
  ASSERT_TRUE(eventually([&] { return client_.handler->calls().size() == 2; }))
      << "the reading thread waited for room in its own send queue";
  EXPECT_EQ(client_.handler->calls()[1].body.size(), 17u << 20);
}

// The transfer commands' own receiver, as far as a test needs to see them.
class TransferLog : public CBytebargeTransferMgmt {
 public:
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  CBytebargeTransferPolicyPtr create_transfer_policy() override { return nullptr; }
  void submit_transfer(const CBytebargeTransferPolicyPtr&) override {}
  CBytebargeTransferPolicyPtr find_transfer(const std::wstring&) override { return nullptr; }
  void cancel_transfer(const CBytebargeTransferPolicyPtr&) override {}
  // The three message callbacks record only the body, so a test tells them apart by the text it
  // sent; the rest of the interface does nothing.
  void on_transfer_result_msg(const CBufPtr& body, const CNetLinkPtr&) override { note(text(body)); }
  void on_transfer_request_msg(std::uint8_t, std::uint32_t, const CBufPtr& body, const CNetLinkPtr&) override {
    note(text(body));
  }
  void on_append_data_msg(const CBufPtr& body, const CNetLinkPtr&) override { note(text(body)); }
  std::uint64_t count_receiving_tasks() override { return 0; }
  std::uint64_t count_sending_tasks() override { return 0; }
  std::uint64_t count_tasks(bool) override { return 0; }
  void note(const std::string& t) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(t);
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// A handler whose access rules refuse data blocks (command 13) that came in
// on the server, and that keeps what it was asked.
class Gatekeeper : public Recorder {
 public:
  bool admit_transfer_command(bool incoming, std::uint32_t cmd, const CNetLinkPtr& link) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Noted before the verdict, so refused commands show up among the questions too.
    asked.push_back({incoming, cmd, link->net_link_opened_here()});
    return !(incoming && cmd == NFT_CMD_DATA);
  }
  struct Asked {
    bool incoming;
    std::uint32_t cmd;
    bool opened_here;
  };
  std::vector<Asked> questions() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked;
  }
  std::mutex mutex;
  std::vector<Asked> asked;
};

// Three transfer commands are sent and the gate refuses one, so it is asked three times and the
// transfer manager sees two. Both counts are awaited, as one alone could be reached while a
// command is still on its way.
TEST_F(NetLinkTest, TransferCommandsPassTheHandlersAccessRulesFirst) {
  auto gate = std::make_shared<Gatekeeper>();
  auto transfers = std::make_shared<TransferLog>();
  server_.core->set_handler(gate);
  server_.core->set_transfer_manager(transfers);
  RunningServer srv(server_.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv.port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  EXPECT_TRUE(link->net_link_opened_here());
  link->net_link_send(NFT_CMD_REQUEST, buf("request"), false);
  link->net_link_send(NFT_CMD_DATA, buf("block"), false);
  link->net_link_send(NFT_CMD_CONTROL, buf("result"), false);
  ASSERT_TRUE(eventually([&] { return gate->questions().size() == 3 && transfers->got().size() == 2; }))
      << "asked " << gate->questions().size() << ", passed " << transfers->got().size();
  // The server did not open the connection, so it sees each command as incoming and the link as
  // not opened here, while the client's end of the same connection says the opposite.
  for (const auto& q : gate->questions()) {
    EXPECT_TRUE(q.incoming) << q.cmd;
    EXPECT_FALSE(q.opened_here) << q.cmd;
  }
  auto got = transfers->got();
  // Sorted, so that the comparison does not depend on the order in which the commands were
  // handled.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"request", "result"}));
  EXPECT_TRUE(gate->calls().empty()) << "transfer commands are not host commands";
}

TEST_F(NetLinkTest, UnansweredRequestTimesOutOnTheClockAndALateAnswerIsDropped) {
  RunningServer srv(server_.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv.port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  server_.handler->set_react(nullptr);

  // The request blocks until its answer or time-out, so it runs on another thread while this one
  // moves the clock.
  auto pending = std::async(std::launch::async, [&] {
    CBufPtr a;
    link->net_link_request(a, 8, buf("slow"), 3000);
    return a;
  });
  // Both conditions are needed: the server must have the request, for the late answer below, and
  // the requester must be waiting on the clock, or the advance could come before its wait begins.
  ASSERT_TRUE(eventually([&] { return server_.handler->calls().size() == 1 && clock_->waiters() == 1; }));
  clock_->advance(3000ms);
  try {
    // get rethrows what the request threw on the other thread.
    pending.get();
    ADD_FAILURE() << "answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no answer"), std::string::npos) << e.what();
  }

  Call late = server_.handler->calls()[0];
  // Answers a request that has already timed out. It travels ahead of the next answer on the same
  // connection, so if it were matched to the new request, that one would read "late" instead of
  // "fresh".
  late.link->net_link_reply(late.request_no, buf("late"), true);
  server_.handler->set_react([](const Call& c) { c.link->net_link_reply(c.request_no, buf("fresh"), true); });
  CBufPtr answer;
  link->net_link_request(answer, 8, buf("again"), 3000);
  EXPECT_EQ(text(answer), "fresh");
}

// Requests sent without waiting: many on their way at once, each told its own
// answer whatever the order they are answered in (a large body among them,
// sent apart from its head), one left unanswered told of its time-out on the
// clock, and one still waiting when the link goes told of the loss.
TEST_F(NetLinkTest, RequestsSentWithoutWaitingAreEachToldTheirAnswerTimeOutOrLoss) {
  // Held by pointer, so that the server can be ended in the middle of the test.
  auto srv = std::make_unique<RunningServer>(server_.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv->port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  server_.handler->set_react(nullptr);

  std::mutex mutex;
  std::map<std::string, std::string> told;  // request body (its start) -> answer or failure
  auto ask = [&](const std::string& body, std::uint32_t timeout_ms) {
    const std::string key = body.substr(0, 8);
    // The key is captured by value because it is local to ask, which returns long before the
    // answer; the mutex and the map outlive the callbacks that use them.
    link->net_link_request_async(8, buf(body), timeout_ms, [&, key](const CBufPtr& a, const std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      // Sixteen characters of the answer are enough to tell them apart: "re:" and "large---" take
      // 11, so five x follow for the large one.
      told[key] = error.empty() ? "answer:" + text(a).substr(0, 16) : "failed:" + error;
    });
  };
  auto told_of = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = told.find(key);
    return it == told.end() ? std::string() : it->second;
  };
  const std::string large = "large---" + std::string(300 * 1024, 'x');
  // Only "timeout-" has 3000 ms; the others have 60000, so the later advance of 3000 ms ends that
  // one alone.
  for (const char* b : {"first---", "second--", "timeout-", "lost----"}) ask(b, std::string(b) == "timeout-" ? 3000 : 60000);
  ask(large, 60000);
  ASSERT_TRUE(eventually([&] { return server_.handler->calls().size() == 5; }));
  // Answered in another order than asked, so answers must be matched by request number and not by
  // position.
  for (const char* key : {"large---", "second--", "first---"})
    for (const auto& c : server_.handler->calls())
      if (c.body.substr(0, 8) == key) c.link->net_link_reply(c.request_no, buf("re:" + c.body), true);
  ASSERT_TRUE(eventually([&] { return !told_of("first---").empty(); }));
  EXPECT_EQ(told_of("first---"), "answer:re:first---");
  EXPECT_EQ(told_of("second--"), "answer:re:second--");
  EXPECT_EQ(told_of("large---"), "answer:re:large---xxxxx");
  // The large body must arrive complete at the server, as the answer check above sees only its
  // start.
  for (const auto& c : server_.handler->calls())
    if (c.body.substr(0, 8) == "large---") EXPECT_EQ(c.body, large);
  // The clock has not moved yet, so nothing may have ended this request.
  EXPECT_EQ(told_of("timeout-"), "");

  clock_->advance(3000ms);
  ASSERT_TRUE(eventually([&] { return !told_of("timeout-").empty(); }));
  EXPECT_NE(told_of("timeout-").find("no answer"), std::string::npos) << told_of("timeout-");
  EXPECT_EQ(told_of("lost----"), "");

  // The clock stays 57000 ms short of the time-out of "lost----", so its failure can only come
  // from the connection going away.
  srv.reset();
  ASSERT_TRUE(eventually([&] { return !told_of("lost----").empty(); }));
  EXPECT_NE(told_of("lost----").find("failed:"), std::string::npos) << told_of("lost----");
  // With the link down the request is refused by an exception at the call itself and not through
  // the callback.
  EXPECT_THROW(ask("refused-", 1000), std::runtime_error);
}

// Keeps the bodies of the commands it gets until let go; counts how many it
// held at most.
class BodyKeeper : public CNetProactorActionOnAskData {
 public:
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const CBufPtr& body, const CNetLinkPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding the pointer keeps the received buffer in use; the text copy beside it does not.
    // let_go therefore frees the buffers, while got still lists everything that came.
    held_.push_back(body);
    got_.push_back(text(body));
    // The peak is taken at each arrival, the only moment at which the number held grows.
    most_held_ = std::max(most_held_, held_.size());
  }
  std::size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  std::size_t most_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_held_;
  }

 private:
  std::mutex mutex_;
  std::vector<CBufPtr> held_;
  std::vector<std::string> got_;
  std::size_t most_held_ = 0;
};

// A sender faster than the handler: the connection reads no further while
// the handler holds the limit's worth of large bodies (a read round more at
// most), and every body still arrives whole, also when the handler never
// lets go (reading goes on a round at a time once the longest hold is over).
TEST_F(NetLinkTest, ReadingWaitsWhileHandlersHoldTheLimitOfReceivedBodies) {
  // The limit set below is 4 * 128 KiB = 512 KiB, while 24 bodies make 3 MiB, so the reading has
  // to pause several times.
  constexpr std::size_t kBody = 128 * 1024, kBodies = 24;
  for (const bool letting_go : {true, false}) {
    SCOPED_TRACE(letting_go ? "the handler lets go" : "the handler keeps them all");
    Host server = make_host([&](Settings& s) {
      s.held_bodies_most = 4 * kBody;
      // With 60 s, reading can go on in good time only because bodies are let go; with 50 ms, the
      // round in which nothing is let go must get past the limit by itself.
      s.held_bodies_longest = letting_go ? 60000ms : 50ms;
    });
    auto keeper = std::make_shared<BodyKeeper>();
    server.core->set_handler(keeper);
    RunningServer srv(server.core, server_ctx_);
    auto link = open_link(client_, client_ctx_, srv.port());
    ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < kBodies; ++i) {
      // Each body starts with its number and is filled up to exactly kBody: number 10 is "10" and
      // 131070 times 'k'. No two are alike, so a lost, doubled or mixed-up body shows in the
      // comparison.
      sent.push_back(std::to_string(i) + std::string(kBody - std::to_string(i).size(), char('a' + i)));
      link->net_link_send(15, buf(sent.back()), true);
    }
    // Skipped in the round that keeps everything. In the other one it waits for four held bodies,
    // or for the last ones, which may be fewer than four, and then frees them so that reading can
    // go on.
    while (letting_go && keeper->got().size() < kBodies) {
      ASSERT_TRUE(eventually([&] { return keeper->held() >= 4 || keeper->got().size() == kBodies; }))
          << keeper->got().size() << " arrived";
      keeper->let_go();
    }
    ASSERT_TRUE(eventually([&] { return keeper->got().size() == kBodies; })) << keeper->got().size() << " arrived";
    auto got = keeper->got();
    // Both lists are sorted, since the test asks for whole bodies and not for an order of arrival
    // at the handler.
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
    // Four held stop the reading; the round under way may bring two more.
    if (letting_go) EXPECT_LE(keeper->most_held(), 6u);
    // Stopped here because the server of this round ends with the loop body; the link would
    // otherwise try to reach it again during the next round.
    link->net_link_stop();
  }
}

// The buffers of large bodies come back to the connection when the handler
// lets go, and are freed once it has taken none for the quiet period: the
// heap in use falls by about their size without another frame.
TEST_F(NetLinkTest, BodyBuffersKeptForTheNextFramesAreFreedAfterAQuietPeriod) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps the heap's figures";
#endif
  constexpr std::size_t kBody = 1u << 20, kBodies = 8;
  // The quiet period is shortened for this host, so that the test need not wait long for the
  // release.
  Host server = make_host([&](Settings& s) { s.kept_bodies_quiet = 200ms; });
  auto keeper = std::make_shared<BodyKeeper>();
  server.core->set_handler(keeper);
  RunningServer srv(server.core, server_ctx_);
  auto link = open_link(client_, client_ctx_, srv.port());
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  for (std::size_t i = 0; i < kBodies; ++i) link->net_link_send(15, buf(std::string(kBody, char('a' + i))), true);
  ASSERT_TRUE(eventually([&] { return keeper->held() == kBodies; })) << keeper->held() << " arrived";
  auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    // glibc counts blocks from its arenas and blocks mapped on their own separately; a 1 MiB
    // buffer may be either, so the sum is used.
    return m.uordblks + m.hblkhd;
  };
  // Measured while all eight bodies are held. The keeper's text copies stay to the end, so they
  // are in both figures and do not affect the difference.
  const std::size_t holding = in_use();
  keeper->let_go();
  // Six of the eight MiB must go; the other two leave room for allocations elsewhere in the
  // process.
  EXPECT_TRUE(eventually([&] { return in_use() + 6 * kBody <= holding; }))
      << "still in use: " << in_use() << " of " << holding << " bytes";
  link->net_link_stop();
}

TEST_F(NetLinkTest, ALostLinkFailsItsWaitersAndReconnectsOnTheClock) {
  auto srv = std::make_unique<RunningServer>(server_.core, server_ctx_);
  std::uint16_t port = srv->port();
  std::atomic<int> ups{0};
  auto callback = std::make_shared<std::function<void()>>([&] { ++ups; });
  auto link = open_link(client_, client_ctx_, port, callback);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  server_.handler->set_react(nullptr);

  // Waits with a time-out of 60000 ms on a clock that stands still, so only the loss of the link
  // can end it.
  auto pending = std::async(std::launch::async, [&] {
    CBufPtr a;
    link->net_link_request(a, 8, buf("never"), 60000);
  });
  ASSERT_TRUE(eventually([&] { return server_.handler->calls().size() == 1; }));
  srv.reset();
  // Once the waiter has failed, the link must already be down: the checks that follow look at its
  // state and at the host count without waiting.
  EXPECT_THROW(pending.get(), std::runtime_error);
  EXPECT_FALSE(link->net_link_is_ready());
  EXPECT_THROW(link->net_link_send(15, nullptr, true), std::runtime_error);
  EXPECT_EQ(client_.core->client_hosts, 0u);
  EXPECT_TRUE(client_.logged("link lost"));

  // The new server listens before the clock moves, which shows that the link does not come back
  // early but waits out its interval.
  srv = std::make_unique<RunningServer>(server_.core, server_ctx_, port);
  // The one waiter is the link's pause before its next attempt; advancing before it has begun
  // could leave the link waiting.
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  EXPECT_FALSE(link->net_link_is_ready());
  // Exactly the reconnect interval that make_host sets.
  clock_->advance(1000ms);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  // The callback runs at each connection, so the second one brings the count to 2.
  EXPECT_TRUE(eventually([&] { return ups == 2; }));
  server_.handler->set_react([](const Call& c) { c.link->net_link_reply(c.request_no, buf("back"), true); });
  CBufPtr answer;
  link->net_link_request(answer, 9, nullptr, 0);
  EXPECT_EQ(text(answer), "back");
}

TEST_F(NetLinkTest, ALinkNobodyHoldsStopsAndItsPeerSeesItGo) {
  RunningServer srv(server_.core, server_ctx_);
  // Made without open_link, which would keep a second reference in links_; the reset below must
  // drop the last one held here.
  auto link =
      std::make_shared<CNetLinkImpl>(client_.core, "127.0.0.1", srv.port(), [] { return client_ctx_; });
  link->net_link_start();
  ASSERT_TRUE(eventually([&] { return server_.core->server_hosts == 1; }));
  link.reset();
  // Checked without waiting: when the last reference is gone, the link must already have taken
  // itself off the count. The server learns of it over the network, so its count is awaited.
  EXPECT_EQ(client_.core->client_hosts, 0u);
  EXPECT_TRUE(eventually([&] { return server_.core->server_hosts == 0; }));
}

// A peer that cannot be reached: told when that starts, at most once a minute
// while it lasts with how many attempts failed, and once when the link is up
// again; not at each retry.
TEST_F(NetLinkTest, APeerThatCannotBeReachedIsToldOnceAMinuteAndWhenItIsBack) {
  std::uint16_t port = 0;
  {
    // Started and ended only to get a port on which nobody listens any more.
    RunningServer gone(server_.core, server_ctx_);
    port = gone.port();
  }
  auto link = open_link(client_, client_ctx_, port);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  // 90 more attempts, a second apart.
  for (int i = 0; i < 90; ++i) {
    // Taken before the advance, so that the loop sees a new wait begin. The number of waiters
    // would not do, as the old wait could still be counted.
    const int started = clock_->waits_started();
    clock_->advance(1000ms);
    ASSERT_TRUE(eventually([&] { return clock_->waits_started() > started; })) << "attempt " << i + 2;
  }
  const auto told = client_.log->find("cannot connect");
  // The first attempt fails at 0 s and is told. Those at 1 to 60 s make the 60 failures in the
  // second line, and a third line would be due at 120 s, after the last attempt at 90 s.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].text.find("still"), std::string::npos) << told[0].text;
  EXPECT_NE(told[1].text.find(" still cannot connect: "), std::string::npos) << told[1].text;
  EXPECT_NE(told[1].text.find("(60 attempts failed since the last line)"), std::string::npos) << told[1].text;

  RunningServer back(server_.core, server_ctx_, port);
  // The attempt at 91 s succeeds, after failures at 0 to 90 s: hence 91 s and 91 attempts in the
  // line below.
  clock_->advance(1000ms);
  ASSERT_TRUE(eventually([&] { return link->net_link_is_ready(); }));
  const auto again = client_.log->find("connects again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].text.find("connects again after 91 s in which 91 attempts to connect failed"), std::string::npos)
      << again[0].text;
  EXPECT_EQ(client_.log->find("cannot connect").size(), 2u);
}

TEST_F(NetLinkTest, PeersThatCannotProveThemselvesGetNoCommand) {
  enum Kind { link_from, link_to_rogue_server, plain_tcp };
  struct Case {
    const char* what;
    Kind kind;
    Context::Ptr ctx;
    const char* client_reason;
  };
  // For links, the last column is a text the client's log must hold. "alert" is what the client
  // sees when the server turns its certificate down; in the third case the client itself does the
  // refusing.
  const Case cases[] = {
      {"client certificate from another CA", link_from, rogue_client_ctx_, "alert"},
      {"no client certificate", link_from, anonymous_ctx_, "alert"},
      {"server certificate from another CA", link_to_rogue_server, client_ctx_, "certificate verify failed"},
      {"plain TCP", plain_tcp, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New hosts for each case, so that a log line or call found below belongs to this case.
    Host server = make_host();
    Host client = make_host();
    RunningServer srv(server.core, c.kind == link_to_rogue_server ? rogue_server_ctx_ : server_ctx_);
    if (c.kind == plain_tcp) {
      Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", srv.port()));
      // A well-formed frame sent without TLS: it fails as a handshake and must never be read as a
      // command.
      auto frame = encode_frame(MsgType::send, true, 15, 0, {}, nullptr, 0);
      raw.sendBytes(frame.data(), static_cast<int>(frame.size()));
      ASSERT_TRUE(eventually([&] { return server.logged("refused peer"); }));
    } else {
      auto link = open_link(client, c.ctx, srv.port());
      ASSERT_TRUE(eventually([&] { return client.logged("cannot connect"); }));
      EXPECT_TRUE(client.logged(c.client_reason)) << client.log->lines().back().text;
      EXPECT_FALSE(link->net_link_is_ready());
      EXPECT_THROW(link->net_link_send(15, nullptr, true), std::runtime_error);
      // The server writes its line on the session's thread, which may come after the client has
      // told its own failure.
      EXPECT_TRUE(eventually([&] { return server.logged("refused peer"); }));
    }
    EXPECT_TRUE(server.handler->calls().empty());
    EXPECT_EQ(server.core->server_hosts, 0u);
  }
}

// Whether the server has closed the raw connection (end of stream or reset).
bool closed_by_server(Poco::Net::StreamSocket& s) {
  char c;
  try {
    s.setBlocking(false);
    return s.receiveBytes(&c, 1) == 0;  // -1: nothing yet
  } catch (const Poco::TimeoutException&) {
    return false;
  } catch (const Poco::Net::NetException& e) {
    // These two codes only mean that nothing has arrived; other socket errors, such as a reset,
    // count as closed.
    return e.code() != EAGAIN && e.code() != EWOULDBLOCK;
  } catch (...) {
    return true;
  }
}

// A peer that sends a byte now and then never completes its handshake and
// is dropped at the handshake's one deadline, not kept while it drips.
TEST_F(NetLinkTest, AHandshakeThatDripsIsEndedAtItsDeadline) {
  Host server = make_host();
  Settings s;
  // This limit runs in real time, as the test never advances the manual clock.
  s.io_timeout = 500ms;
  server.core = std::make_shared<Core>([c = clock_] { return c; }, server.log, s);
  RunningServer srv(server.core, server_ctx_);
  Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", srv.port()));
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  // Gives up after 5 s, ten times the limit, so that a connection that is kept fails the test
  // instead of hanging it.
  for (std::size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 5s; ++i) {
    try {
      raw.sendBytes(&hello[i % sizeof hello], 1);
    } catch (...) {
      // Writing to a connection that the server has closed may throw, which is as good a sign as
      // the end of the stream.
      closed = true;
      break;
    }
    // About five bytes fit into the 500 ms. A time-out counted anew from each byte would never run
    // out at this pace.
    std::this_thread::sleep_for(100ms);  // each gap well inside the limit
    closed = closed_by_server(raw);
  }
  EXPECT_TRUE(closed) << "the dripping handshake was kept for 5 s";
  EXPECT_TRUE(eventually([&] { return server.logged("TLS handshake failed: not done within 500 ms"); }));
}

// Connections that never begin their handshake take a bounded share of the
// server; refusals are counted, not each written to the log.
TEST_F(NetLinkTest, PeersInTheirHandshakeAreCappedAndRefusalLinesRationed) {
  Host server = make_host();
  Settings s;
  s.max_unauthenticated = 4;
  server.core = std::make_shared<Core>([c = clock_] { return c; }, server.log, s);
  RunningServer srv(server.core, server_ctx_);
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> idle;
  // None of these sends anything, so the first four fill the limit of 4 and the other 20 have to
  // be closed.
  for (int i = 0; i < 24; ++i)
    idle.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", srv.port())));
  // All but the first four are closed at once, long before the 10-s handshake limit.
  std::size_t closed = 0;
  EXPECT_TRUE(eventually(
      [&] {
        // Counted anew at each look; a closed connection goes on reporting its end, so it is found
        // again.
        closed = 0;
        for (auto& s : idle) closed += closed_by_server(*s);
        return closed >= 20;
      },
      5000ms))
      << closed << " of 24 closed";
  // The manual clock has not moved, so the interval between refusal lines cannot have passed:
  // after the first line, refusals are only counted.
  EXPECT_LE(server.log->find("refused peer").size(), 1u);
  // A peer with a good certificate still gets in once the idle ones are gone
  // (refused while the server has yet to see them go, it tries again on the clock).
  idle.clear();
  auto link = open_link(client_, client_ctx_, srv.port());
  EXPECT_TRUE(eventually([&] {
    // Advances only while the link is pausing between attempts; each step lets it make the next
    // one.
    if (clock_->waiters() > 0) clock_->advance(1000ms);
    return link->net_link_is_ready();
  }));
}

TEST_F(NetLinkTest, BrokenFramesCloseTheConnectionAndNothingReachesTheHandler) {
  auto hello = encode_frame(MsgType::hello, false, 0, 0, {}, nullptr, 0);
  auto request = encode_frame(MsgType::request, false, 7, 1, {}, nullptr, 0);
  auto bad_magic = request;
  bad_magic[0] = 'X';
  auto too_long = request;
  // Byte 16 is the highest of the body length, so the header now declares 0x7F000000 bytes, about
  // 2 GB.
  too_long[16] = 0x7F;
  // A large body is refused before the hello as soon as its header is in,
  // without waiting for (or making room for) the body.
  auto large_head = encode_frame_head(MsgType::request, false, 7, 1, {}, 1u << 20);
  // The head declares 1 MiB but only 100 bytes of it follow, so a server that waited for the whole
  // body would never answer.
  large_head.resize(large_head.size() + 100, 0x55);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    const char* reason;
  };
  const Case cases[] = {
      {"bad magic", {hello, bad_magic}, "bad frame magic"},
      {"body over the limit", {hello, too_long}, "exceeds the limit"},
      {"large command begun before the hello", {large_head}, "before the hello"},
      {"command before the hello", {request}, "before the hello"},
  };
  RunningServer srv(server_.core, server_ctx_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", srv.port()));
    raw.setReceiveTimeout(Poco::Timespan(10, 0));
    // Speaks TLS by hand with the good client certificate: the peer passes the handshake, and the
    // test can send frames that a link would not.
    SSL* ssl = SSL_new(client_ctx_->sslContext());
    // SSL_set_fd does not take over the descriptor: SSL_free below leaves it open, and raw closes
    // it.
    SSL_set_fd(ssl, static_cast<int>(raw.impl()->sockfd()));
    ASSERT_EQ(SSL_connect(ssl), 1);
    for (auto& f : c.frames)
      ASSERT_EQ(SSL_write(ssl, f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
    char sink[256];
    int reads = 0;
    // Reads past what the server sends of its own accord until the connection ends; the bound of
    // 100 reads stops the loop if it keeps sending.
    while (SSL_read(ssl, sink, sizeof sink) > 0 && ++reads < 100) {
    }
    EXPECT_LT(reads, 100) << "the server kept the connection";
    SSL_free(ssl);
    EXPECT_TRUE(eventually([&] { return server_.logged(c.reason); }));
  }
  // All the cases share this server, so one look at the end covers every command sent above.
  EXPECT_TRUE(server_.handler->calls().empty());
}

}  // namespace
