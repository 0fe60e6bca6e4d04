#pragma once
// The host under test on loopback TLS, as the console and the cloud meet it:
// its command handler serves a real command server (certificate "host-b"),
// console stand-ins connect with the certificates "console-1" and
// "console-2", and a cloud stand-in serves with "cloud-cc". The host's own
// links (the registry's net: the cloud link, command 34) use "host-a". The
// stand-ins record every command they receive and answer from a table.
// The handler's waits run on a manual clock, the links on real time.
#include <gtest/gtest.h>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "client_mgmt.h"
#include "core.h"
#include "fakes/fakes.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "host_context.h"
#include "link.h"
#include "fakes/loopback_hosts.h"
#include "server.h"
#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::testing {

// Made once per process, since get() holds a static. The certificates are issued under the CA of
// LoopbackTls, whose certificate the contexts here are given too, so the host and its peers share
// one root.
struct ConsoleTls {
  static ConsoleTls& get() {
    static ConsoleTls tls;
    return tls;
  }
  TestCert cert(const std::string& name) {
    auto& base = LoopbackTls::get();
    return base.pki.make_cert(base.ca, name);
  }
  Poco::Net::Context::Ptr client(const TestCert& c) {
    return vorn::ssl::make_host_context(false, {LoopbackTls::get().ca.cert, c.cert, c.key, ""});
  }
  // Members are initialised in the order they are declared, so the certificates have to stay above
  // the contexts: client(console1) would otherwise read an object not yet constructed.
  TestCert console1 = cert("console-1");
  TestCert console2 = cert("console-2");
  TestCert a_peer = cert("vorn-a");
  TestCert cloud = cert("cloud-cc");
  Poco::Net::Context::Ptr console1_ctx = client(console1);
  Poco::Net::Context::Ptr console2_ctx = client(console2);
  Poco::Net::Context::Ptr a_peer_ctx = client(a_peer);
  Poco::Net::Context::Ptr cloud_server =
      vorn::ssl::make_host_context(true, {LoopbackTls::get().ca.cert, cloud.cert, cloud.key, ""});
};

inline CBufPtr bytes_of(const std::string& s) { return std::make_shared<vorn::CVectorBuf>(s); }
// A null buffer reads as empty text. The size is passed along, so zero bytes inside a body are
// kept.
inline std::string text_of(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : std::string();
}
// Big-endian like be_of: u32_buf(1) holds the bytes 00 00 00 01, which be_of reads back as 1.
inline CBufPtr u32_buf(std::uint32_t v) {
  auto b = std::make_shared<vorn::CVectorBuf>(std::size_t{4});
  vorn::write_be(b->cbuf_data(), v, 4);
  return b;
}
// Reads up to the first 8 bytes as one number: a 4-byte body gives all of itself, a 12-byte body
// its first 8 bytes. Null or fewer than 4 bytes gives ~0, so a missing answer cannot pass for a
// result of 0 or 1.
inline std::uint64_t be_of(const CBufPtr& b) {
  return b && b->cbuf_size() >= 4 ? vorn::read_be(b->cbuf_data(), static_cast<int>(std::min<std::size_t>(8, b->cbuf_size()))) : ~0ull;
}

// A peer of the host: records what it receives, answers requests from its
// table (an empty body for a command it has no answer for).
class StandInPeer : public CNetProactorActionOnAskData {
 public:
  struct Received {
    std::uint32_t cmd;
    std::string policy;
    std::string body;
  };
  // The command is recorded before the reply goes out, so whoever has the answer to a request can
  // already find that request in received.
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t no, const CBufPtr& body,
                   const CNetLinkPtr& link) override {
    CBufPtr answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({cmd, link->net_link_msg_policy_name(), text_of(body)});
      last_link = link;
      auto it = answers.find(cmd);
      if (it != answers.end()) answer = it->second;
    }
    // Called after the lock is released: the mutex is not recursive, and a callback that uses
    // cmds(), got() or answer() would otherwise deadlock.
    if (on_command) on_command(cmd, body);
    // A request number of 0 means the sender waits for no reply. A null stored in the table is
    // answered like a missing entry, with an empty body.
    if (no) link->net_link_reply(no, answer ? answer : std::make_shared<vorn::CVectorBuf>(std::size_t{0}), true);
  }
  // Returns a copy in order of arrival, so a test can compare it while links still deliver
  // commands.
  std::vector<std::uint32_t> cmds() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint32_t> out;
    for (auto& r : received) out.push_back(r.cmd);
    return out;
  }
  std::vector<Received> got() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  // Replaces an earlier answer for the same command, so a test can change what the peer says
  // between two steps.
  void answer(std::uint32_t cmd, const CBufPtr& body) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[cmd] = body;
  }
  // The link the latest command came on, null until one has arrived.
  CNetLinkPtr link() {
    std::lock_guard<std::mutex> lock(mutex);
    return last_link;
  }

  // Guards received, answers and last_link; on_command is read without it and has to be set before
  // commands can arrive.
  std::mutex mutex;
  std::vector<Received> received;
  std::map<std::uint32_t, CBufPtr> answers;
  CNetLinkPtr last_link;
  std::function<void(std::uint32_t, const CBufPtr&)> on_command;
};

// The host's own links: real TLS links with host-a's certificate.
class HostLinksNet : public CNet {
 public:
  explicit HostLinksNet(std::shared_ptr<vorn::net::Core> core) : core_(std::move(core)) {}
  // Does nothing because the fixture hands the handler to own_core itself, in start_host.
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>&) override {}
  CNetServerPtr net_make_server() override { return nullptr; }
  // Hands out the link unstarted: the caller sets what it needs, then starts it. The link is also
  // kept here so that stop() reaches it.
  CNetLinkPtr net_open_link(const std::string& host, std::uint16_t port) override {
    auto link = std::make_shared<vorn::net::CNetLinkImpl>(core_, host, port, [] { return LoopbackTls::get().client; });
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(link);
    addresses_.emplace_back(host, port);
    return link;
  }
  // Returns the cached link while it is ready and otherwise opens a new one, which then takes its
  // place.
  CNetLinkPtr net_open_cloud_link(const std::string& host, std::uint16_t port) override {
    {
      // The lock ends with this block because net_open_link takes the same mutex, and the wait for
      // the new link should not block other callers.
      std::lock_guard<std::mutex> lock(mutex_);
      if (cloud_ && cloud_->net_link_is_ready()) return cloud_;
    }
    auto link = net_open_link(host, port);
    // As the net plug-in marks it: the link carries the cloud's commands.
    link->net_link_set_purpose(CNetLinkPurpose::cloud);
    link->net_link_start();
    // The outcome of the wait is not checked: after 10 seconds the link is returned and cached
    // even if it is not up, and the next call then opens another.
    eventually([&] { return link->net_link_is_ready(); }, std::chrono::seconds(10));
    std::lock_guard<std::mutex> lock(mutex_);
    cloud_ = link;
    return link;
  }
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return hook_; }
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 0; }
  // The addresses in the order they were opened, those of cloud links included.
  std::vector<std::pair<std::string, std::uint16_t>> addresses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_;
  }
  // Goes through opened_ and not just cloud_, so links that a newer cloud link has replaced are
  // stopped as well.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : opened_) l->net_link_stop();
  }

 private:
  std::shared_ptr<vorn::net::Core> core_;
  std::mutex mutex_;
  std::vector<CNetLinkPtr> opened_;
  std::vector<std::pair<std::string, std::uint16_t>> addresses_;
  CNetLinkPtr cloud_;
  std::shared_ptr<CNetConsoleHook> hook_;
};

class ConsoleHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function static, so the plug-in and the connector are registered once per process, however
    // many suites derive from this fixture.
    static bool loaded = [] {
      support_registry().registry->load_plugin("sql");
      Poco::Data::SQLite::Connector::registerConnector();
      return true;
    }();
    (void)loaded;
  }

  void SetUp() override {
    if (auto why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    // Makes the certificates now, before a link's context callback needs them.
    ConsoleTls::get();
    // The registry outlives the test, so what is replaced here is saved first and put back in
    // TearDown. The real clock must be read before the manual one takes its place.
    real_clock = reg.registry->get_utility()->util_clock();
    reg.registry->get_utility()->util_set_clock(clock);
    reg.log->clear();
    reg.locale->prefix = "";
    old_net = reg.registry->get_net();
    old_pipehand = reg.registry->get_pipehand();
    old_xlever = reg.registry->get_xlever();
    old_deedhand = reg.registry->get_deedhand();
    old_deedbook = reg.registry->get_deedbook();
    old_policy = reg.registry->get_policy();
    old_kernbridge = reg.registry->get_kernbridge();
    // Saved although SetUp does not replace it: a test may set its own, and TearDown still
    // restores this one.
    old_exit = reg.registry->get_exit();
    reg.registry->set_pipehand(pipehand);
    reg.registry->set_xlever(xlever);
    reg.registry->set_deedhand(deedhand);
    reg.registry->set_deedbook(deedbook);
    reg.registry->set_policy(policy);
    reg.registry->set_kernbridge(kernbridge);
    tunables()->dir = vorn::from_fs_path(dir.path() / "hdb");
    tunables()->file = vorn::from_fs_path(reg.dir / "cfg" / "a_tunables.xml");

    vorn::net::Settings s;
    s.reconnect = std::chrono::milliseconds(50);
    // Captures the saved clock by value. Asking the utility at call time would give the manual
    // clock, and the links' timing would stand still until a test advanced it.
    auto real = [c = real_clock] { return c; };
    host_core = std::make_shared<vorn::net::Core>(real, std::make_shared<FakeLog>(), s);
    peer_core = std::make_shared<vorn::net::Core>(real, std::make_shared<FakeLog>(), s);
    cloud_core = std::make_shared<vorn::net::Core>(real, std::make_shared<FakeLog>(), s);
    own_core = std::make_shared<vorn::net::Core>(real, std::make_shared<FakeLog>(), s);
    host_links = std::make_shared<HostLinksNet>(own_core);
    reg.registry->set_net(host_links);
    peer_core->set_handler(console);
    cloud_core->set_handler(cloud);
    // Port 0 lets the system pick a free port; settings() asks the server for it.
    cloud_server = std::make_shared<vorn::net::CNetServerImpl>(cloud_core, "127.0.0.1", 0,
                                                                [] { return ConsoleTls::get().cloud_server; });
    cloud_thread = std::thread([s = cloud_server] { s->net_server_run(); });
    // Comes after the cloud server is made, because the configuration carries that server's port;
    // without a server the text would say port 1.
    settings("B");
  }

  void TearDown() override {
    // Links go first, then the servers, and each thread is joined after its server was told to
    // stop, since the join waits for net_server_run to return.
    for (auto& l : links) l->net_link_stop();
    host_links->stop();
    if (server) {
      server->net_server_stop();
      server_thread.join();
    }
    if (cloud_server) {
      cloud_server->net_server_stop();
      cloud_thread.join();
    }
    // A command's worker holds the handler while it runs: it ends with the
    // test that started it, before the test's clock and registry go.
    if (handler) {
      // A weak pointer adds no owner, so it expires when both cores, the fixture and the last
      // worker have let go.
      std::weak_ptr<CNetProactorActionOnAskDataImpl> gone = handler;
      host_core->set_handler(nullptr);
      own_core->set_handler(nullptr);
      handler.reset();
      // EXPECT and not ASSERT: a fatal failure would return here and leave the fakes in the shared
      // registry for the next test.
      EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "a command's worker still runs";
    }
    reg.registry->set_net(old_net);
    reg.registry->set_pipehand(old_pipehand);
    reg.registry->set_xlever(old_xlever);
    reg.registry->set_deedhand(old_deedhand);
    reg.registry->set_deedbook(old_deedbook);
    reg.registry->set_policy(old_policy);
    reg.registry->set_kernbridge(old_kernbridge);
    reg.registry->set_exit(old_exit);
    reg.registry->get_cfg()->cfg_check_switch(true, false);
    reg.registry->get_utility()->util_set_clock(real_clock);
    settings("A", false);
  }

  // Null if the registry holds another kind of tunables; SetUp uses the result unchecked, so the
  // support registry has to provide the fake.
  std::shared_ptr<FakeTunables> tunables() {
    return std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables());
  }

  // The host's role and console switch, its peers, its users' database and
  // the cloud's address; more settings as inner XML of <program>.
  void settings(const std::string& role, bool cs = true, const std::string& more = "") {
    // Passes the whole configuration every time, so a role, switch or extra XML from an earlier
    // call has to be given again to stay. The refresh makes a running host see the change.
    reg.dir.write_cfg("<host_role>" + role + "</host_role><cs_enabled>" + (cs ? "1" : "0") +
                      "</cs_enabled><peers><a_hosts>vorn-a</a_hosts><b_hosts>vorn-b</b_hosts>"
                      "<l_hosts>console-1,console-2</l_hosts><cloud_hosts>cloud-cc</cloud_hosts></peers><cs><user_db>" +
                      (dir.path() / "users.db").string() + "</user_db></cs><cloud><cc><host>127.0.0.1</host><port>" +
                      std::to_string(cloud_server ? cloud_server->net_server_port() : 1) + "</port></cc></cloud>" +
                      more);
    reg.registry->get_cfg()->cfg_refresh();
  }

  // Starts the host: a handler made now, serving on a port of its own.
  void start_host() {
    // Call this once per test: assigning a new thread to server_thread while the old one is
    // joinable ends the process.
    handler = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    host_core->set_handler(handler);
    // The same handler also serves own_core, so commands the cloud sends down the host's own link
    // reach it too.
    own_core->set_handler(handler);
    server = std::make_shared<vorn::net::CNetServerImpl>(host_core, "127.0.0.1", 0,
                                                         [] { return LoopbackTls::get().server; });
    server_thread = std::thread([s = server] { s->net_server_run(); });
  }

  // A link of a stand-in to the host, up.
  CNetLinkPtr connect(const Poco::Net::Context::Ptr& ctx) {
    // Needs start_host first for the port. The context decides which certificate, and so which
    // peer name, the host sees.
    auto link = std::make_shared<vorn::net::CNetLinkImpl>(peer_core, "127.0.0.1", server->net_server_port(),
                                                          [ctx] { return ctx; });
    link->net_link_start();
    // Kept so that TearDown stops it, also when the link never came up.
    links.push_back(link);
    EXPECT_TRUE(eventually([&] { return link->net_link_is_ready(); })) << "the link to the host never came up";
    return link;
  }
  CNetLinkPtr console_link() { return connect(ConsoleTls::get().console1_ctx); }

  CBufPtr ask(const CNetLinkPtr& link, std::uint32_t cmd, const CBufPtr& body = bytes_of(""),
              const std::string& policy = "") {
    CBufPtr answer;
    link->net_link_request_for_policy(answer, cmd, policy, body, 20000);
    return answer;
  }
  void tell(const CNetLinkPtr& link, std::uint32_t cmd, const CBufPtr& body = bytes_of(""),
            const std::string& policy = "") {
    // ASSERT returns from tell alone; the calling test goes on after a failure here.
    ASSERT_TRUE(link->net_link_send_cmd(cmd, policy, body, true));
  }

  // A user in a fresh users database (its ".ori", which the host copies at start).
  void users(const std::vector<std::vector<std::string>>& rows) {
    const auto db = dir.path() / "users.db";
    // Both files go, so neither an old working database nor an old copy can supply users to this
    // test.
    std::filesystem::remove(db);
    std::filesystem::remove(dir.path() / "users.db.ori");
    Poco::Data::Session session("SQLite", (dir.path() / "users.db.ori").string());
    using namespace Poco::Data::Keywords;
    session << "CREATE TABLE `users` (name TEXT, psw TEXT, white_ip TEXT, black_ip TEXT, last_login_time TEXT, "
               "last_login_ip TEXT, login_time TEXT, login_ip TEXT)",
        now;
    for (auto row : rows) {
      // A row lists name, psw, white_ip and black_ip and may stop early: {"admin", hash} is padded
      // with two empty addresses. The loop copies the row because it is resized and because use()
      // binds to variables by reference.
      row.resize(4);
      std::string empty;
      session << "INSERT INTO `users` VALUES(?,?,?,?,?,?,?,?)", use(row[0]), use(row[1]), use(row[2]), use(row[3]),
          use(empty), use(empty), use(empty), use(empty), now;
    }
  }
  // The console's stored value of a password.
  std::string verifier(const std::string& password) {
    // The upload tests use the same hash as the digest of a file's content.
    return reg.registry->get_crypto()->crypto_hash_text(password, 4);
  }
  std::uint64_t challenge(const CNetLinkPtr& link) {
    auto answer = ask(link, UADC_LOGIN_REQUEST);
    EXPECT_EQ(answer->cbuf_size(), 8u);
    return vorn::read_be(answer->cbuf_data(), 8);
  }
  CBufPtr login_body(std::uint64_t challenge, const std::string& user, const std::string& answer) {
    auto record = reg.registry->get_cfg()->cfg_new_login_record();
    record->login_fields() = CLoginFields{challenge, user, answer};
    return record->login_encode();
  }
  // Logs the link in; the login result.
  std::uint32_t login(const CNetLinkPtr& link, const std::string& user, const std::string& password) {
    // Takes a new challenge for each attempt, as a login answer counts for one challenge. The
    // response is computed from the stored verifier, so the password itself is not sent.
    const std::uint64_t c = challenge(link);
    const std::string response = reg.registry->get_crypto()->crypto_login_response(verifier(password), c);
    // A missing or short answer arrives as ~0 and is cut to 0xFFFFFFFF here.
    return static_cast<std::uint32_t>(be_of(ask(link, UADC_LOGIN, login_body(c, user, response))));
  }
  CNetLinkPtr logged_in_console() {
    // The order matters: the database before the host copies it, the host before the link, the
    // link before the login.
    users({{"admin", verifier("secret")}});
    start_host();
    auto link = console_link();
    EXPECT_EQ(login(link, "admin", "secret"), LOGIN_RESULT_OK);
    return link;
  }

  std::size_t lines(const std::string& fragment) { return reg.log->find(fragment).size(); }
  // Waits for a line with the fragment; the lines so far when none comes.
  ::testing::AssertionResult logged(const std::string& fragment) {
    // For commands sent with tell: no answer marks the moment the host is done, so the line has to
    // be waited for.
    if (eventually([&] { return lines(fragment) > 0; })) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no line with \"" << fragment << "\"; the lines:";
    for (const auto& l : reg.log->lines()) failure << "\n  [" << l.level << "] " << l.text;
    return failure;
  }

  // Shared by the tests of the process, while the directory, the clock and the fakes below are new
  // for each test.
  SupportRegistry& reg = support_registry();
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CClockPtr real_clock;
  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler;
  std::shared_ptr<StandInPeer> console = std::make_shared<StandInPeer>();
  std::shared_ptr<StandInPeer> cloud = std::make_shared<StandInPeer>();
  std::shared_ptr<FakePipehand> pipehand = std::make_shared<FakePipehand>();
  std::shared_ptr<FakeXlever> xlever = std::make_shared<FakeXlever>();
  std::shared_ptr<FakeDeedhand> deedhand = std::make_shared<FakeDeedhand>();
  std::shared_ptr<FakeDeedbook> deedbook = std::make_shared<FakeDeedbook>();
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeKernbridge> kernbridge = std::make_shared<FakeKernbridge>();
  std::shared_ptr<vorn::net::Core> host_core, peer_core, cloud_core, own_core;
  std::shared_ptr<vorn::net::CNetServerImpl> server, cloud_server;
  std::thread server_thread, cloud_thread;
  std::shared_ptr<HostLinksNet> host_links;
  std::vector<CNetLinkPtr> links;
  std::shared_ptr<CNet> old_net;
  std::shared_ptr<CActionsOnIPC> old_pipehand;
  std::shared_ptr<CXlever> old_xlever;
  std::shared_ptr<CDeedhand> old_deedhand;
  std::shared_ptr<CDeedbook> old_deedbook;
  std::shared_ptr<CPolicy> old_policy;
  std::shared_ptr<CKernbridge> old_kernbridge;
  std::shared_ptr<CExit> old_exit;
};

}  // namespace vorn::testing
