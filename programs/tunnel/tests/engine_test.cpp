// The relay engine in this process, against peers that speak the link
// protocol through the ipc plug-in: logins, the exit command, the pairing
// waits, the relay hop by hop, the loss of the master and the checks. The
// product's waits run on a clock a thousand times quicker than real time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "link_protocol.h"
#include "redirector_kernel.h"
#include "tunnel_testing.h"

namespace fs = std::filesystem;
using tunnel_testing::closed_by_peer;
using tunnel_testing::dial;
using tunnel_testing::EchoServer;
using tunnel_testing::recv_bytes;
using tunnel_testing::send_all;
using vorn::testing::eventually;
using vorn::testing::read_file;

namespace {

std::string text_of(const CBufPtr& b) {
  return b && b->cbuf_size() ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "";
}

// A peer that speaks the link protocol: a framed link of the ipc plug-in
// (keyed by a pass phrase, or plain), recording what reaches it.
struct Peer {
  struct Message {
    std::uint32_t code;
    std::string payload;
    CIpcPeerPtr connection;
  };
  std::mutex mutex;
  std::vector<Message> messages;
  std::vector<CIpcPeerPtr> opened;
  std::atomic<int> closed{0};
  CIpcLinkPtr link;

  // phrase empty: a plain framed link.
  static std::shared_ptr<Peer> make(bool listen, std::uint16_t port, const std::string& phrase) {
    auto peer = std::make_shared<Peer>();
    std::weak_ptr<Peer> weak = peer;
    CIpcRecvCallback on_receive = [weak](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.push_back({p.ipc_recv_para_cmd(), text_of(p.ipc_recv_para_payload()), p.ipc_recv_para_peer()});
      }
      return CBufPtr();
    };
    CIpcConnCallback on_connect = [weak](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (p.ipc_conn_para_is_disconnect())
          ++self->closed;
        else
          self->opened.push_back(p.ipc_conn_para_peer());
      }
    };
    auto ipc = tunnel_testing::registry()->get_ipc();
    if (phrase.empty())
      ipc->ipc_create_link(peer->link, false, listen, false, "127.0.0.1", port, 0, on_receive, on_connect);
    else
      ipc->ipc_create_keyed_link(peer->link, phrase, listen, false, "127.0.0.1", port, on_receive, on_connect);
    return peer;
  }
  ~Peer() {
    if (link) link->ipc_link_close();
  }
  std::vector<Message> of(std::uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Message> found;
    for (auto& m : messages)
      if (m.code == code) found.push_back(m);
    return found;
  }
  std::size_t opened_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened.size();
  }
  CIpcPeerPtr connection(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < opened.size() ? opened[i] : nullptr;
  }
  bool connected() {
    CIpcPeerPtr p;
    link->ipc_link_current_peer(p);
    return p != nullptr;
  }
  void send(std::uint32_t code, const std::string& payload = "") {
    link->ipc_link_send(code, payload.data(), static_cast<std::uint32_t>(payload.size()));
  }
  void login(std::uint32_t code, const std::string& phrase) { tunnel_testing::send_login(link, code, phrase); }
};

// Pauses last a thousand times longer than asked (a 500-ms pause: more than
// 8 minutes) unless a condition wait is notified: a wait that ends within a
// test on this clock was woken by an event. Threads that took their clock
// before (the check thread, links already connected) keep the quick one.
class SlowWaitClock : public vorn::testing::QuickClock {
 public:
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d * 1000); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d,
                const std::function<bool()>& pred) override {
    return cv.wait_for(lk, d * 1000, pred);
  }
};

// Puts a clock in place for one test and the quick one back after it.
class ClockFor {
 public:
  explicit ClockFor(CClockPtr clock) { tunnel_testing::registry()->get_utility()->util_set_clock(std::move(clock)); }
  ~ClockFor() {
    tunnel_testing::registry()->get_utility()->util_set_clock(std::make_shared<vorn::testing::QuickClock>());
  }
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = vorn::testing::loopback_problem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    static bool quick = [] {
      tunnel_testing::registry()->get_utility()->util_set_clock(std::make_shared<vorn::testing::QuickClock>());
      return true;
    }();
    (void)quick;
    log_ = tunnel_testing::use_native_log(dir_.path());
    fs::create_directories(vorn::to_fs_path(tunnel_testing::registry()->get_program_dir()) / "log");
  }
  void TearDown() override {
    if (engine_) engine_->request_exit();
    if (runner_.joinable()) runner_.join();
  }

  // Runs an engine on a file of these sections until it is working.
  void start(const std::string& sections, bool dump = false, bool traffic = false, bool heart_beat = false) {
    std::ofstream(dir_ / "tunnelrun.xml") << "<product><net_data_redirect>" << sections
                                          << "</net_data_redirect></product>";
    engine_ = std::make_shared<CNetDataRedirectorKernel>();
    engine_->set_program_path(vorn::from_fs_path(dir_ / "tunnelrun"));
    engine_->set_registry(tunnel_testing::registry());
    engine_->set_switches(dump, traffic, heart_beat);
    runner_ = std::thread([e = engine_, this] {
      try {
        e->run();
        returned_ = true;
      } catch (const std::exception& ex) {
        ADD_FAILURE() << ex.what();
      }
    });
    ASSERT_TRUE(logged("Net data redirector program is working.")) << log();
  }
  std::string log() { return read_file(log_->path()); }
  bool logged(const std::string& fragment) {
    return eventually([&] { return log().find(fragment) != std::string::npos; });
  }
  std::size_t times_logged(const std::string& fragment) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }
  CNetDataPolicyPtr policy() { return engine_->policies().at(0); }

  vorn::testing::TempDir dir_;
  std::shared_ptr<CNativeLog> log_;
  CNetDataRedirectorKernelPtr engine_;
  std::thread runner_;
  std::atomic<bool> returned_{false};
};

// A server item on ephemeral ports: framed front-end without encryption (so
// that a peer can present a wrong phrase), raw back-end.
const std::string kServer =
    "<server><active>1</active><cfg_group><item><name>srv</name>"
    "<front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>0</front_bind_port>"
    "<back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>0</back_bind_port>"
    "<front_ipc><active>1</active><magic_words>front-phrase</magic_words><encrypt_comm>0</encrypt_comm></front_ipc>"
    "</item></cfg_group></server>";

TEST_F(Engine, ServerRefusesPeersThatDidNotLogIn) {
  ASSERT_NO_FATAL_FAILURE(start(kServer));
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();

  // A wrong phrase is refused, and the phrase tried is written nowhere.
  auto guesser = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return guesser->connected(); }));
  guesser->login(TUNNELRUN_CMD_MASTER_LOGIN, "wrong-guess");
  ASSERT_TRUE(logged("[Server-TUNNELRUN]: [name]=srv [info]=Server Front-End client login failed with incorrect "
                     "password:[remote_addr]=127.0.0.1 [remote_port]="));
  EXPECT_TRUE(eventually([&] { return guesser->closed >= 1; }));
  EXPECT_EQ(log().find("wrong-guess"), std::string::npos);
  EXPECT_EQ(policy()->server_master(), nullptr);

  // An exit from a peer that never logged in is ignored; relayed bytes are refused.
  auto stranger = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return stranger->connected(); }));
  stranger->send(TUNNELRUN_CMD_EXIT);
  ASSERT_TRUE(logged("Exit command ignored: it did not come from the logged-in master."));
  EXPECT_FALSE(engine_->exit_requested());
  // An unknown code leaves the connection open; a relay chunk drops it.
  stranger->send(4321);
  EXPECT_TRUE(logged("[tunnelrunk,fcbfsaoma] Unknown command! cmd=4321"));
  stranger->send(TUNNELRUN_CMD_IPC_RELAY, "sneaked");
  EXPECT_TRUE(logged("[info]=[tunnelrunk,aoir,server] bad logic-no-record!"));
  EXPECT_TRUE(eventually([&] { return stranger->closed >= 1; }));

  // Without a master a user is dropped at once.
  auto user = dial(back);
  ASSERT_GE(user.get(), 0);
  EXPECT_TRUE(closed_by_peer(user.get()));
  EXPECT_TRUE(logged("[info]=NO master server front-end socket currently!"));
  EXPECT_FALSE(returned_);
}

// Every user's connection makes its lines (accepted, dropped, closed): a
// flood of connections from one address writes each kind once a minute,
// not once a connection.
TEST_F(Engine, UsersConnectionsWriteEachKindOfLineOnceAMinutePerAddress) {
  ASSERT_NO_FATAL_FAILURE(start(kServer));
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  for (int i = 0; i < 40; ++i) {
    auto user = dial(back);
    ASSERT_GE(user.get(), 0);
    EXPECT_TRUE(closed_by_peer(user.get())) << i;
  }
  ASSERT_TRUE(eventually([&] { return policy()->server_back_link()->ipc_link_peer_count() == 0; }));
  ASSERT_TRUE(logged("[info]=Server Back-End Disconnected."));
  for (const char* line : {"Server Back-End accept one connection.",
                           "NO master server front-end socket currently!", "Server Back-End Disconnected."})
    EXPECT_EQ(times_logged(line), 1u) << line << "\n" << log();
  EXPECT_EQ(times_logged("lines left out"), 0u);
}

TEST_F(Engine, ServerAsksTheMasterOnceAndGivesUpAfterItsWait) {
  ASSERT_NO_FATAL_FAILURE(start(kServer));
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server master Front-End client login success.[remote_addr]=127.0.0.1"));
  // A second master is refused while the first one stands.
  auto second = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return second->connected(); }));
  second->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server already record a front master and can NOT accept new master before old disconnected!"));
  EXPECT_TRUE(eventually([&] { return second->closed >= 1; }));

  // A user whose front-end connection never comes waits out its 60 pauses.
  auto user = dial(back);
  ASSERT_GE(user.get(), 0);
  EXPECT_TRUE(closed_by_peer(user.get()));
  EXPECT_TRUE(logged("[info]=NO available server front-end socket and timeout!"));
  EXPECT_EQ(master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size(), 1u);
  // Its pauses are told once: a line each would let any user fill the log.
  EXPECT_EQ(
      times_logged("NO available server front-end socket currently,we will retry several seconds later..."),
      1u);

  // The master's loss empties the slot; the next master is taken. The close
  // line names the peer as it was while the connection stood.
  master->link->ipc_link_close();
  ASSERT_TRUE(logged("[info]=Server master Front-End Disconnected.[remote_addr]=127.0.0.1 [remote_port]="));
  auto next = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return next->connected(); }));
  next->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  EXPECT_TRUE(eventually([&] { return times_logged("Server master Front-End client login success.") == 2; }));
}

TEST_F(Engine, AWaitingUserIsPairedAsSoonAsAFrontEndConnectionLogsIn) {
  ASSERT_NO_FATAL_FAILURE(start(kServer));
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server master Front-End client login success."));

  // From here a pause between two looks lasts minutes: only the login's
  // wake-up can pair the user within the test.
  ClockFor slow(std::make_shared<SlowWaitClock>());
  auto user = dial(back);
  ASSERT_TRUE(eventually([&] { return master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size() == 1; }));
  auto pool = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return pool->connected(); }));
  pool->login(TUNNELRUN_CMD_LOGIN, "front-phrase");
  ASSERT_TRUE(send_all(user.get(), "early"));
  EXPECT_TRUE(eventually([&] { return pool->of(TUNNELRUN_CMD_IPC_RELAY).size() == 1; }))
      << "the user was not paired when the front-end connection logged in";
  user = vorn::UniqueFd(-1);
  EXPECT_TRUE(eventually([&] { return pool->closed >= 1; }));
}

TEST_F(Engine, ServerCapsUsersAndLoginsAndDropsConnectionsThatNeverLogIn) {
  start("<limits><max_users>2</max_users><max_handshakes>2</max_handshakes><login_timeout>3</login_timeout>"
        "</limits>" +
        kServer);
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();

  // Two connections that never log in are dropped once their 3 s have passed...
  auto silent1 = dial(front);
  auto silent2 = dial(front);
  ASSERT_TRUE(eventually([&] { return policy()->waiting_logins() == 2; }));
  // ...and while they wait, a third is refused at once.
  auto third = dial(front);
  EXPECT_TRUE(closed_by_peer(third.get()));
  EXPECT_TRUE(logged("[name]=srv [info]=Server Front-End refused a connection: too many connections waiting for "
                     "their login.[remote_addr]=127.0.0.1"));
  EXPECT_TRUE(closed_by_peer(silent1.get()));
  EXPECT_TRUE(closed_by_peer(silent2.get()));
  EXPECT_TRUE(logged("[name]=srv [info]=Server Front-End dropped a connection that did not log in within 3 s."
                     "[remote_addr]=127.0.0.1"));

  // Two users wait for their connection (none comes); a third is refused at once.
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server master Front-End client login success."));
  {
    ClockFor slow(std::make_shared<SlowWaitClock>());
    auto user1 = dial(back);
    auto user2 = dial(back);
    ASSERT_TRUE(eventually([&] { return master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size() == 2; }));
    auto user3 = dial(back);
    EXPECT_TRUE(closed_by_peer(user3.get()));
    EXPECT_TRUE(logged("[name]=srv [info]=Server Back-End refused a connection: [ipc] too many connections "
                       "[remote_addr]=127.0.0.1"));
    EXPECT_EQ(master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size(), 2u);
    // The engine's exit ends the users' waits.
  }
}

// A connection to the back-end from this source address of 127.0.0.0/8.
vorn::UniqueFd dial_from(const char* source, std::uint16_t port) {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return vorn::UniqueFd(-1);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return vorn::UniqueFd(-1);
  return fd;
}

// One address holds at most its share of the users' slots (the rest of
// them stay free for others): another address still gets one.
TEST_F(Engine, OneAddressHoldsNoMoreThanItsShareOfTheUsers) {
  start("<limits><max_users>4</max_users><max_users_per_address>2</max_users_per_address></limits>" +
        kServer);
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server master Front-End client login success."));
  // The users wait for their connection (none comes) while the others knock.
  ClockFor slow(std::make_shared<SlowWaitClock>());
  auto user1 = dial(back);
  auto user2 = dial(back);
  ASSERT_TRUE(eventually([&] { return master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size() == 2; }));
  auto user3 = dial(back);
  EXPECT_TRUE(closed_by_peer(user3.get()));
  EXPECT_TRUE(
      logged("[name]=srv [info]=Server Back-End refused a connection: [ipc] too many connections from "
             "this address [remote_addr]=127.0.0.1"));
  auto other = dial_from("127.0.0.2", back);
  ASSERT_GE(other.get(), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return master->of(TUNNELRUN_CMD_CREATE_CONNECTION).size() == 3; }))
      << "another address was not served\n"
      << log();
  // The engine's exit ends the users' waits.
}

// A paired user's connection stands while bytes pass either way, and once
// nothing has passed for the idle time-out it and its partner are closed.
TEST_F(Engine, APairedUserThatPassesNothingIsClosedAfterTheIdleTimeOut) {
  // A time-out well above the ticks' 200 ms, so that a loaded machine's stall is not read as idle.
  start("<limits><idle_timeout>2</idle_timeout></limits>" + kServer);
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  auto pool = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return pool->connected(); }));
  pool->login(TUNNELRUN_CMD_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server Front-End client login success. [Counter]=1"));
  auto user = dial(back);
  ASSERT_TRUE(send_all(user.get(), "hello"));
  ASSERT_TRUE(eventually([&] { return pool->of(TUNNELRUN_CMD_IPC_RELAY).size() == 1; }));
  // Bytes only towards the user, a chunk every 200 ms for 3 s: it stands.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (std::chrono::steady_clock::now() < until) {
    pool->send(TUNNELRUN_CMD_IPC_RELAY, "tick");
    ASSERT_EQ(recv_bytes(user.get(), 4), "tick") << "closed while bytes passed\n" << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(times_logged("dropped a connection that passed nothing"), 0u) << log();
  // Then nothing: closed, with its partner.
  EXPECT_TRUE(closed_by_peer(user.get()));
  EXPECT_TRUE(
      logged("[name]=srv [info]=Server Back-End dropped a connection that passed nothing for 2 s. "
             "[remote_addr]=127.0.0.1"))
      << log();
  EXPECT_TRUE(eventually([&] { return pool->closed >= 1; }));
}

TEST_F(Engine, AWrongPhraseOnAnEncryptedEndIsLoggedWithTheItemAndThePeer) {
  start("<server><active>1</active><cfg_group><item><name>sealed</name>"
        "<front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>0</front_bind_port>"
        "<back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>0</back_bind_port>"
        "<front_ipc><active>1</active><magic_words>right-phrase</magic_words></front_ipc>"
        "</item></cfg_group></server>");
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  auto guesser = Peer::make(false, front, "wrong-phrase");
  ASSERT_TRUE(logged("[Server-TUNNELRUN]: [name]=sealed [info]=Server Front-End refused a connection: [ipc] "));
  const std::string text = log();
  const auto at = text.find("[name]=sealed [info]=Server Front-End refused a connection:");
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("[remote_addr]=127.0.0.1 [remote_port]="), std::string::npos) << line;
  EXPECT_EQ(text.find("wrong-phrase"), std::string::npos);
  EXPECT_EQ(text.find("right-phrase"), std::string::npos);
  guesser->link->ipc_link_close();
}

TEST_F(Engine, ServerRelaysBothWaysLogsTrafficAndObeysTheMastersExit) {
  ASSERT_NO_FATAL_FAILURE(start(kServer, true, true, true));
  const std::uint16_t front = policy()->server_front_link()->ipc_link_port();
  const std::uint16_t back = policy()->server_back_link()->ipc_link_port();
  auto master = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return master->connected(); }));
  master->login(TUNNELRUN_CMD_MASTER_LOGIN, "front-phrase");
  auto pool = Peer::make(false, front, "");
  ASSERT_TRUE(eventually([&] { return pool->connected(); }));
  pool->login(TUNNELRUN_CMD_LOGIN, "front-phrase");
  ASSERT_TRUE(logged("Server Front-End client login success. [Counter]=1 [Index]=1[remote_addr]=127.0.0.1"));

  // A free front-end connection is taken at once: nothing is asked of the master.
  auto user = dial(back);
  ASSERT_TRUE(send_all(user.get(), "hello"));
  ASSERT_TRUE(eventually([&] { return pool->of(TUNNELRUN_CMD_IPC_RELAY).size() == 1; }));
  EXPECT_EQ(pool->of(TUNNELRUN_CMD_IPC_RELAY)[0].payload, "hello");
  pool->send(TUNNELRUN_CMD_IPC_RELAY, "world");
  EXPECT_EQ(recv_bytes(user.get(), 5), "world");
  EXPECT_TRUE(master->of(TUNNELRUN_CMD_CREATE_CONNECTION).empty());

  // The traffic log: the user's chunk received and relayed, the reply alike.
  // A relayed line is written after the bytes went out, so it is waited for.
  EXPECT_TRUE(logged("[Server-BCK][RCV][Index]=1 [Info Size]=5 [PKG]=1  [local_addr]=127.0.0.1")) << log();
  EXPECT_TRUE(logged("[Server-BCK][RDR][Index]=1 [Info Size]=5  [local_addr]=")) << log();
  EXPECT_TRUE(logged("[Server-FRT][RCV][Index]=1 [Info Size]=5 [PKG]=2 "));
  const fs::path dumps = vorn::to_fs_path(tunnel_testing::registry()->get_program_dir()) / "log";
  EXPECT_EQ(read_file(dumps / "dump-1.log"), "hello");
  EXPECT_EQ(read_file(dumps / "dump-2.log"), "world");
  // The heart beat: the framed front-end is probed, the raw back-end skipped.
  EXPECT_TRUE(logged("[info]=Testing server Front-End IPC connection..."));
  EXPECT_TRUE(logged("[info]=Skip testing server Back-End raw connection."));

  // The user leaves: the front-end connection paired with it is shut down.
  user = vorn::UniqueFd(-1);
  EXPECT_TRUE(eventually([&] { return pool->closed >= 1; }));
  EXPECT_TRUE(logged("[info]=Server Back-End Disconnected.[remote_addr]=127.0.0.1 [remote_port]="));

  master->send(TUNNELRUN_CMD_EXIT);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(logged("Net data redirector program exit."));
  EXPECT_TRUE(logged("[Server-TUNNELRUN]: [name]=srv [info]=Checking all connection thread exit."));
  // The listening links are closed (their threads end after the run returns): no one reaches the front-end.
  EXPECT_TRUE(eventually([&] { return dial(front).get() < 0; })) << "the front-end still accepts";
}

TEST_F(Engine, ClientLogsInRelaysToItsProgramAndComesBackAfterItsMasterIsLost) {
  EchoServer echo;
  auto server = Peer::make(true, 0, "client-phrase");
  start("<client><active>1</active><cfg_group><item><name>cli</name>"
        "<front_ip>127.0.0.1</front_ip><front_port>" +
        std::to_string(server->link->ipc_link_port()) +
        "</front_port><back_port>" + std::to_string(echo.port()) +
        "</back_port><front_ipc><active>1</active><magic_words>client-phrase</magic_words></front_ipc>"
        "</item></cfg_group></client>");

  // The master logs in with its phrase in a 128-byte field.
  ASSERT_TRUE(eventually([&] { return server->of(TUNNELRUN_CMD_MASTER_LOGIN).size() == 1; }));
  const auto login = server->of(TUNNELRUN_CMD_MASTER_LOGIN)[0];
  EXPECT_EQ(login.payload, "client-phrase" + std::string(kPassPhraseFieldSize - 13, '\0'));
  const CIpcPeerPtr master = login.connection;

  // Asked for a connection, it opens one, logs it in and pairs it with a new
  // connection to its program.
  server->link->ipc_link_send_to(master, TUNNELRUN_CMD_CREATE_CONNECTION, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return server->of(TUNNELRUN_CMD_LOGIN).size() == 1; }));
  const CIpcPeerPtr pool = server->of(TUNNELRUN_CMD_LOGIN)[0].connection;
  EXPECT_TRUE(logged("[info]=Server ask us to create one new connection..."));
  EXPECT_TRUE(logged("[info]=No available client Back-End socket currently,we will create a new one..."));
  server->link->ipc_link_send_to(pool, TUNNELRUN_CMD_IPC_RELAY, "ping", 4);
  ASSERT_TRUE(eventually([&] { return server->of(TUNNELRUN_CMD_IPC_RELAY).size() == 1; }));
  EXPECT_EQ(server->of(TUNNELRUN_CMD_IPC_RELAY)[0].payload, "ping");
  EXPECT_EQ(server->of(TUNNELRUN_CMD_IPC_RELAY)[0].connection, pool);
  EXPECT_EQ(echo.connections(), 1);

  // An exit on a pool connection is not the master's: ignored.
  server->link->ipc_link_send_to(pool, TUNNELRUN_CMD_EXIT, nullptr, 0);
  ASSERT_TRUE(logged("Exit command ignored: it did not come from the logged-in master."));
  // The pool connection ends: the client drops its program's connection and both links.
  pool->ipc_peer_shutdown();
  EXPECT_TRUE(logged("Client Front-End Disconnected. "));
  EXPECT_TRUE(logged("Client Back-End Disconnected. "));

  // The master is lost: everything is reset, and it connects and logs in again.
  master->ipc_peer_shutdown();
  ASSERT_TRUE(logged("Client master Front-End Disconnected.  [local_addr]=127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return server->of(TUNNELRUN_CMD_MASTER_LOGIN).size() == 2; }));
  EXPECT_FALSE(returned_);
  const CIpcPeerPtr again = server->of(TUNNELRUN_CMD_MASTER_LOGIN)[1].connection;
  server->link->ipc_link_send_to(again, TUNNELRUN_CMD_EXIT, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
}

TEST_F(Engine, ABackEndLinkMadeForAConnectionThatGaveUpIsClosed) {
  auto server = Peer::make(true, 0, "client-phrase");
  // Nothing listens where the served program should be.
  const std::uint16_t nowhere = tunnel_testing::free_port();
  start("<client><active>1</active><cfg_group><item><name>cli</name>"
        "<front_ip>127.0.0.1</front_ip><front_port>" +
        std::to_string(server->link->ipc_link_port()) + "</front_port><back_port>" + std::to_string(nowhere) +
        "</back_port><front_ipc><active>1</active><magic_words>client-phrase</magic_words></front_ipc>"
        "</item></cfg_group></client>");
  ASSERT_TRUE(eventually([&] { return server->of(TUNNELRUN_CMD_MASTER_LOGIN).size() == 1; }));
  const CIpcPeerPtr master = server->of(TUNNELRUN_CMD_MASTER_LOGIN)[0].connection;
  server->link->ipc_link_send_to(master, TUNNELRUN_CMD_CREATE_CONNECTION, nullptr, 0);
  ASSERT_TRUE(logged("[info]=No available client Back-End socket currently,we will create a new one..."));
  ASSERT_TRUE(logged("[info]=No available client Back-End socket and timeout!"));
  EXPECT_TRUE(eventually([&] { return policy()->pool_size(true) == 0; }))
      << "the back-end link still tries to connect";
  EXPECT_TRUE(eventually([&] { return policy()->pool_size(false) == 0; }));
  server->link->ipc_link_send_to(master, TUNNELRUN_CMD_EXIT, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
}

// A server item whose port is held past the retries (another program on it)
// stops the start: a relay that listens nowhere must not say it works. A
// port let go within them (the last instance just ended) is taken.
TEST_F(Engine, AServerItemThatCannotListenStopsTheStartUnlessItsPortIsFreedInTime) {
  auto& ipc = *tunnel_testing::registry()->get_ipc();
  const auto saved = ipc.ipc_get_settings();
  struct Restore {
    CIpc& ipc;
    CIpcSettings saved;
    ~Restore() { ipc.ipc_set_settings(saved); }
  } restore{ipc, saved};
  auto settings = saved;
  settings.listen_retry_ms = 300;
  ipc.ipc_set_settings(settings);
  auto taken = Peer::make(true, 0, "");
  const std::string port = std::to_string(taken->link->ipc_link_port());
  const std::string config =
      "<server><active>1</active><cfg_group>"
      "<item><name>free</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>0</front_bind_port>"
      "<back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>0</back_bind_port></item>"
      "<item><name>busy</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>" +
      port +
      "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>0</back_bind_port>"
      "</item></cfg_group></server>";
  std::ofstream(dir_ / "tunnelrun.xml")
      << "<product><net_data_redirect>" << config << "</net_data_redirect></product>";
  {
    auto engine = std::make_shared<CNetDataRedirectorKernel>();
    engine->set_program_path(vorn::from_fs_path(dir_ / "tunnelrun"));
    engine->set_registry(tunnel_testing::registry());
    auto ran = std::async(std::launch::async, [engine] {
      try {
        engine->run();
        return std::string("the relay ran with an item listening nowhere");
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    });
    if (ran.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      engine->request_exit();
      FAIL() << "the relay runs with an item listening nowhere\n" << log();
    }
    const std::string why = ran.get();
    EXPECT_NE(why.find("A server item cannot listen (busy: [tunnelrunk,dn,STDE] info=[ipc] cannot listen on "
                       "127.0.0.1:" +
                       port),
              std::string::npos)
        << why;
    EXPECT_TRUE(logged("Server policy loaded counter: 1"));
    EXPECT_EQ(times_logged("Net data redirector program is working."), 0u) << log();
  }

  settings.listen_retry_ms = 10000;
  ipc.ipc_set_settings(settings);
  // Let go once the relay has found the port held and waits for it.
  std::thread release([&] {
    EXPECT_TRUE(eventually([] {
      return vorn::testing::support_registry()
                 .log->find(" is in use; trying again for up to 10000 ms")
                 .size() == 1;
    })) << "the relay never found its port held";
    taken->link->ipc_link_close();
  });
  ASSERT_NO_FATAL_FAILURE(start(config));
  release.join();
  EXPECT_TRUE(logged("Server policy loaded counter: 2"));
  const auto policies = engine_->policies();
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[1]->get_item()->name(), "busy");
  const std::string text = log();
  EXPECT_NE(text.find("Dump redirect data=0"), std::string::npos);
  EXPECT_NE(text.find("Log heart beat=0"), std::string::npos);
  EXPECT_NE(text.find("Log redirect info=0"), std::string::npos);
}

}  // namespace
