/*
 * Runs real links against each other, and against bare sockets, over the loopback interface.
 * link() and Guarded build a link whose callbacks, run on the link's own threads, record messages,
 * connection changes and reports; the tests send from their own thread and poll those records with
 * eventually(), since nothing arrives at a known moment. The records are shared between the
 * threads and read under their mutex. A test waits for both ends to be up before it relies on a
 * connection, and calls finish() at its end so that no link thread outlives it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/test_pki.h"
#include "ipc_link.h"

using namespace std::chrono_literals;
using namespace vorn::ipc;
using vorn::testing::eventually;

namespace {

std::string text(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "<null>";
}

CBufPtr buf(const std::string& s) {
  return std::make_shared<vorn::CVectorBuf>(s);
}

struct Msg {
  std::uint32_t code;
  std::string payload;
  CIpcPeerPtr peer;
  // text() turns a null payload into the string "<null>"; this flag tells it apart from a payload
  // with those very bytes.
  bool payload_null;
};

// Everything one link's callbacks saw; the receive callback answers with
// what `answer` gives.
struct Events {
  // Guards the lists below, which link threads fill while the test thread reads them.
  std::mutex mutex;
  std::vector<Msg> messages;
  std::vector<std::pair<CIpcPeerPtr, bool>> changes;  // peer, is_disconnect
  std::vector<std::string> reports;
  // Left empty, or returning null, it sends no reply. It runs after the message was recorded and
  // without the mutex held.
  std::function<CBufPtr(const CIPC_SOCKET_RECV_CALL_BACK_PARA&)> answer;

  std::size_t count(std::uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (auto& m : messages) n += m.code == code;
    return n;
  }
  // Returns a copy, so a test can walk through it without the lock while further messages arrive.
  std::vector<Msg> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
  // Counts the connections made so far, not those open now: a client that lost its server and came
  // back has two ups and one down.
  std::size_t ups() { return changes_of(false); }
  std::size_t downs() { return changes_of(true); }
  std::size_t changes_of(bool down) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (auto& c : changes) n += c.second == down;
    return n;
  }
  // Null until the first connection is up. It stays the same handle after that connection ended or
  // others followed, so it suits tests where the first peer is the one of interest.
  CIpcPeerPtr first_peer() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes.empty() ? nullptr : changes.front().first;
  }
  bool reported(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& r : reports)
      if (r.find(fragment) != std::string::npos) return true;
    return false;
  }
};

// A retry every 20 ms keeps the tests that wait for a reconnection short.
CIpcSettings quick() {
  CIpcSettings s;
  s.reconnect_ms = 20;
  s.connect_timeout_ms = 3000;
  return s;
}

std::shared_ptr<CIpcLinkImpl> link(const std::shared_ptr<Events>& ev, bool listen, std::uint16_t port,
                                   bool raw = false, bool encrypt = false, CIpcSettings s = quick(),
                                   std::shared_ptr<TlsContext> tls = nullptr) {
  LinkOptions o;
  o.tls = std::move(tls);
  o.listen = listen;
  o.raw = raw;
  o.encrypt = encrypt;
  o.address = "127.0.0.1";
  o.port = port;
  o.settings = std::move(s);
  // The callbacks hold the record weakly: a link does not keep it alive, and a callback that comes
  // after it is gone does nothing.
  std::weak_ptr<Events> weak = ev;
  o.on_receive = [weak](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    auto e = weak.lock();
    if (!e) return nullptr;
    // Copied under the lock but called after it is released: an answer may block, or lock an
    // Events itself through first_peer(), and the test must be able to read the counts meanwhile.
    decltype(e->answer) answer;
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      // Recorded before the answer runs, so a test can see a message whose callback is still
      // blocked.
      e->messages.push_back({p.ipc_recv_para_cmd(), text(p.ipc_recv_para_payload()), p.ipc_recv_para_peer(),
                             p.ipc_recv_para_payload() == nullptr});
      answer = e->answer;
    }
    return answer ? answer(p) : nullptr;
  };
  o.on_connect = [weak](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
    if (auto e = weak.lock()) {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->changes.emplace_back(p.ipc_conn_para_peer(), p.ipc_conn_para_is_disconnect());
    }
  };
  o.report = [weak](std::uint32_t, const std::string& t) {
    if (auto e = weak.lock()) {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->reports.push_back(t);
    }
  };
  return make_link(std::move(o));
}

// Closes the links and waits until their threads are gone.
void finish(std::initializer_list<std::shared_ptr<CIpcLinkImpl>> links) {
  // All links are closed before the first wait, so that they wind down at the same time and no
  // client is left trying to reconnect to a closed server.
  for (auto& l : links) l->ipc_link_close();
  for (auto& l : links)
    EXPECT_TRUE(eventually([&] { return l->core()->threads() == 0; })) << "link threads left";
}

// A plain TCP connection to 127.0.0.1:port.
vorn::UniqueFd dial(std::uint16_t port) {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A fatal assertion needs a function that returns void, so the failure is only noted here and
  // the unconnected descriptor is still returned.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << "connect failed";
  return fd;
}

class IpcLink : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running at all where the loopback interface cannot be
  // used.
  void SetUp() override {
    const std::string problem = vorn::testing::loopback_problem();
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
  std::shared_ptr<Events> server_ev = std::make_shared<Events>();
  std::shared_ptr<Events> client_ev = std::make_shared<Events>();
};

}  // namespace

TEST_F(IpcLink, MessagesRepliesAndBroadcastsTravelBothWays) {
  // Only code 4101 gets a reply, so the client must see exactly one among the three messages it
  // sends.
  server_ev->answer = [](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    return p.ipc_recv_para_cmd() == 4101 ? buf("re:" + text(p.ipc_recv_para_payload())) : nullptr;
  };
  auto server = link(server_ev, true, 0);
  ASSERT_NE(server->ipc_link_port(), 0);
  auto client = link(client_ev, false, server->ipc_link_port());
  // The two ends learn of the connection at different moments, so both are waited for; the
  // server's peer handle exists only once its own callback ran.
  ASSERT_TRUE(eventually([&] { return client_ev->ups() == 1 && server_ev->ups() == 1; }));
  CIpcPeerPtr current;
  client->ipc_link_current_peer(current);
  EXPECT_EQ(current, client_ev->first_peer());

  const std::string big(3u << 20, 'b');
  client->ipc_link_send(4101, "query", 5);
  client->ipc_link_send(4122, nullptr, 0);
  client->ipc_link_send(77, big.data(), static_cast<std::uint32_t>(big.size()));
  // One connection keeps the order of its messages, so the arrival of the last one sent, 77, means
  // that the two before it are there too.
  ASSERT_TRUE(eventually([&] { return server_ev->count(77) == 1; }));
  auto got = server_ev->all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, "query");
  EXPECT_EQ(got[1].code, 4122u);
  EXPECT_EQ(got[1].payload, "");
  EXPECT_FALSE(got[1].payload_null);  // an empty payload is an empty buffer, never null
  EXPECT_EQ(got[2].payload, big);
  // One handle per connection, the same in both callbacks.
  EXPECT_EQ(got[0].peer, server_ev->first_peer());
  EXPECT_EQ(got[2].peer, got[0].peer);

  ASSERT_TRUE(eventually([&] { return client_ev->count(kIpcReplyCode) == 1; }));
  EXPECT_EQ(client_ev->all()[0].payload, "re:query");

  server->ipc_link_send_to(got[0].peer, 4113, "cfg", 3);
  server->ipc_link_send_all(4102, nullptr, 0);
  // The broadcast was sent after the addressed message on the same connection, so once it is there
  // the count of 4113 can be checked without another wait.
  ASSERT_TRUE(eventually([&] { return client_ev->count(4102) == 1; }));
  EXPECT_EQ(client_ev->count(4113), 1u);
  finish({client, server});
  // finish() waited for the threads to end, so no further callback can change these counts.
  EXPECT_EQ(server_ev->downs(), 1u);
  EXPECT_EQ(client_ev->downs(), 1u);
}

TEST_F(IpcLink, SendsThatCannotGoRaise) {
  auto server = link(server_ev, true, 0);
  // Nothing listens on the port of a closed server: the client never connects.
  auto gone = link(std::make_shared<Events>(), true, 0);
  // The port has to be read while the link is still open; closing it then leaves a port that was
  // free a moment ago and has no listener.
  const std::uint16_t dead_port = gone->ipc_link_port();
  finish({gone});
  // Making a client succeeds without a server, since it connects in the background; only the send
  // finds that there is no connection.
  auto lonely = link(client_ev, false, dead_port);
  EXPECT_THROW(lonely->ipc_link_send(1, "x", 1), std::runtime_error);
  // A server has no single peer to send to, so this is a misuse (logic_error) whatever the state
  // of its connections, unlike the runtime_error of a missing one.
  EXPECT_THROW(server->ipc_link_send(1, "x", 1), std::logic_error);

  auto client = link(client_ev, false, server->ipc_link_port());
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 1; }));
  auto peer = server_ev->first_peer();
  EXPECT_THROW(server->ipc_link_send_to(nullptr, 1, "x", 1), std::runtime_error);
  // A live handle, but of the client's link: the server must refuse it although it stands for the
  // other end of its own connection.
  CIpcPeerPtr client_side;
  ASSERT_TRUE(eventually([&] {
    client->ipc_link_current_peer(client_side);
    return client_side != nullptr;
  }));
  EXPECT_THROW(server->ipc_link_send_to(client_side, 1, "x", 1), std::runtime_error);  // another link's
  client->ipc_link_close();
  // The handle outlives its connection. Waiting for the server's own disconnect callback first
  // makes sure the refusal below comes from the ended state, not from a race with the close.
  ASSERT_TRUE(eventually([&] { return server_ev->downs() == 1; }));
  EXPECT_FALSE(peer->ipc_peer_is_connected());
  EXPECT_THROW(server->ipc_link_send_to(peer, 1, "x", 1), std::runtime_error);  // ended
  EXPECT_THROW(client->ipc_link_send(1, "x", 1), std::runtime_error);           // closed
  finish({lonely, client, server});
}

// A relay in miniature: a user's raw connection and a framed one to the far
// end, each forwarded to the other once its first message was passed on by
// hand (as tunnelrun does). Every byte arrives once and in order both ways,
// spliced between plain sockets or through TLS; a message of another code
// still reaches the callback; once the user is gone, the far end's next
// forwarded message ends its connection too.
TEST_F(IpcLink, ForwardedConnectionsPassEveryByteOnInOrder) {
  // Derived once outside the loop, since the key derivation is slow by design.
  auto key = keyed_context("forwarding phrase");
  constexpr std::uint32_t kRelay = 9, kOther = 5;
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    auto tls = keyed ? key : nullptr;
    auto user_ev = std::make_shared<Events>(), entry_ev = std::make_shared<Events>();
    auto front_ev = std::make_shared<Events>(), far_ev = std::make_shared<Events>();
    // Declared before the callbacks that refer to them, because each link's callback needs the
    // other link and neither exists yet.
    std::shared_ptr<CIpcLinkImpl> entry, front;
    // The relay's two links hand the first message on and forward the rest.
    const auto hand_on = [](std::shared_ptr<CIpcLinkImpl>& from, std::uint32_t from_code,
                            std::shared_ptr<CIpcLinkImpl>& to_link, std::shared_ptr<Events>& to_ev,
                            std::uint32_t to_code) {
      // Captures references to the shared pointers, which are filled in only afterwards. They must
      // stay in place until finish() at the end of the round has stopped the callbacks.
      return [&from, from_code, &to_link, &to_ev, to_code](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
        if (p.ipc_recv_para_cmd() != from_code) return nullptr;
        auto to = to_ev->first_peer();
        auto payload = p.ipc_recv_para_payload();
        // The first message is passed on before forwarding starts. The other way round, later
        // bytes could overtake it.
        to_link->ipc_link_send_to(to, to_code, payload->cbuf_data(), static_cast<std::uint32_t>(payload->cbuf_size()));
        // From here on, messages with from_code from this peer go to `to` as to_code without a
        // callback. Each direction sets this up for itself when its own first message arrives.
        EXPECT_TRUE(from->ipc_link_forward(p.ipc_recv_para_peer(), from_code, to_link, to, to_code));
        return nullptr;
      };
    };
    entry_ev->answer = hand_on(entry, kIpcRawDataCode, front, front_ev, kRelay);
    front_ev->answer = hand_on(front, kRelay, entry, entry_ev, kIpcRawDataCode);
    entry = link(entry_ev, true, 0, true, false, quick(), tls);
    front = link(front_ev, true, 0, false, false, quick(), tls);
    auto user = link(user_ev, false, entry->ipc_link_port(), true, false, quick(), tls);
    auto far = link(far_ev, false, front->ipc_link_port(), false, false, quick(), tls);
    // The callbacks take first_peer() of the opposite link, which is null until that side is
    // connected, so nothing may be sent before all four ends are up.
    ASSERT_TRUE(eventually([&] { return entry_ev->ups() == 1 && front_ev->ups() == 1; }));
    ASSERT_TRUE(eventually([&] { return user_ev->ups() == 1 && far_ev->ups() == 1; }));
    // Neither a peer of another link nor a stranger's is taken.
    EXPECT_FALSE(
        entry->ipc_link_forward(front_ev->first_peer(), kIpcRawDataCode, front, front_ev->first_peer(), 1));
    EXPECT_FALSE(
        entry->ipc_link_forward(entry_ev->first_peer(), kIpcRawDataCode, front, entry_ev->first_peer(), 1));

    // Sizes from a byte to past the largest chunk a connection reads.
    std::string up, down;
    // Sizes go round 307200, 4095, 1 and 17 bytes, about 4.7 MB each way in all. The number in
    // front and a changing fill letter make lost or swapped parts show: part 4 is "4;" followed by
    // the letter e up to 307200 bytes, while part 2 is cut to just "2".
    for (int i = 0; i < 60; ++i) {
      std::string part = std::to_string(i) + ";";
      part.resize(i % 4 == 0   ? 300 << 10
                  : i % 4 == 1 ? 4095
                  : i % 4 == 2 ? 1
                               : 17,
                  static_cast<char>('a' + i % 26));
      user->ipc_link_send(kIpcRawDataCode, part.data(), static_cast<std::uint32_t>(part.size()));
      far->ipc_link_send(kRelay, part.data(), static_cast<std::uint32_t>(part.size()));
      up += part;
      down += part;
      // Goes out in the middle of the stream to show that a frame of another code is picked out
      // without disturbing the relayed bytes around it.
      if (i == 30) far->ipc_link_send(kOther, "aside", 5);
    }
    // Joins the payloads before comparing, because a raw connection does not keep the boundaries
    // between the sends.
    auto joined = [](const std::shared_ptr<Events>& ev, std::uint32_t code) {
      std::string all;
      for (auto& m : ev->all())
        if (m.code == code) all += m.payload;
      return all;
    };
    ASSERT_TRUE(eventually([&] { return joined(far_ev, kRelay).size() >= up.size(); }))
        << joined(far_ev, kRelay).size() << " of " << up.size();
    ASSERT_TRUE(eventually([&] { return joined(user_ev, kIpcRawDataCode).size() >= down.size(); }))
        << joined(user_ev, kIpcRawDataCode).size() << " of " << down.size();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
    EXPECT_TRUE(joined(far_ev, kRelay) == up) << "the user's bytes changed on the way";
    EXPECT_TRUE(joined(user_ev, kIpcRawDataCode) == down) << "the far end's bytes changed on the way";
    // Only the first message of each way went through a callback.
    EXPECT_EQ(entry_ev->count(kIpcRawDataCode), 1u);
    // A count of one also shows that forwarding took over at once: a second message through the
    // callback would have been passed on by hand.
    EXPECT_EQ(front_ev->count(kRelay), 1u);
    ASSERT_TRUE(eventually([&] { return front_ev->count(kOther) == 1; })) << "another code was forwarded";

    user->ipc_link_close();
    ASSERT_TRUE(eventually([&] { return entry_ev->downs() == 1; }));
    // Nothing tells the far end that the user left until a message has to be passed on, so it
    // sends again on each try. Once its connection is over the send itself throws, which is
    // expected here and swallowed.
    EXPECT_TRUE(eventually([&] {
      try {
        far->ipc_link_send(kRelay, "late", 4);
      } catch (const std::runtime_error&) {
      }
      return front_ev->downs() == 1;
    })) << "the far end's connection outlived the user's it was forwarded to";
    EXPECT_FALSE(front_ev->reported("relayed bytes not sent")) << "the usual end of a pair was reported";
    finish({user, far, entry, front});
  }
}

TEST_F(IpcLink, ClientConnectsAgainAfterTheServerCameBack) {
  auto server = link(server_ev, true, 0);
  // Kept so that the second server can listen on the same port, the only one the client knows.
  const std::uint16_t port = server->ipc_link_port();
  auto client = link(client_ev, false, port);
  ASSERT_TRUE(eventually([&] { return client_ev->ups() == 1; }));
  // Waits until the first server's threads are gone, so that its listening socket is out of the
  // way before the port is used again.
  finish({server});
  ASSERT_TRUE(eventually([&] { return client_ev->downs() == 1; }));

  auto again_ev = std::make_shared<Events>();
  auto again = link(again_ev, true, port);
  ASSERT_TRUE(eventually([&] { return client_ev->ups() == 2 && again_ev->ups() == 1; }));
  // Tries again for as long as the send throws; the true after it ends the loop, so the message
  // goes out once.
  ASSERT_TRUE(eventually([&] {
    try {
      client->ipc_link_send(5, "back", 4);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  ASSERT_TRUE(eventually([&] { return again_ev->count(5) == 1; }));
  finish({client, again});
}

TEST_F(IpcLink, OneBlockedCallbackHoldsUpNoOtherConnection) {
  std::promise<void> release;
  // A shared future because std::function needs a copyable callable, which a plain std::future
  // would not allow.
  std::shared_future<void> released = release.get_future().share();
  server_ev->answer = [released](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    if (p.ipc_recv_para_cmd() == 1) released.wait();
    return nullptr;
  };
  auto server = link(server_ev, true, 0);
  auto a_ev = std::make_shared<Events>(), b_ev = std::make_shared<Events>();
  auto a = link(a_ev, false, server->ipc_link_port());
  auto b = link(b_ev, false, server->ipc_link_port());
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 2 && a_ev->ups() == 1 && b_ev->ups() == 1; }));
  a->ipc_link_send(1, "block", 5);
  // The message is recorded before the answer waits, so this count means that the server is now
  // held up in the callback of a's connection.
  ASSERT_TRUE(eventually([&] { return server_ev->count(1) == 1; }));
  b->ipc_link_send(2, "pass", 4);
  EXPECT_TRUE(eventually([&] { return server_ev->count(2) == 1; }));

  // The blocked connection's peer closed meanwhile: only asking finds it dead.
  a->ipc_link_close();
  // The thread that would notice the close by reading is stuck in the callback. The check returns
  // how many peers it found dead, here a's alone.
  EXPECT_TRUE(eventually([&] { return server->ipc_link_check_peers() == 1; }));
  // A peer already found dead is not counted a second time.
  EXPECT_EQ(server->ipc_link_check_peers(), 0u);  // b is sound; its probe reaches no callback
  // Has to come before finish(): the blocked thread cannot end until its callback returns.
  release.set_value();
  EXPECT_TRUE(eventually([&] { return server_ev->downs() == 1; }));
  EXPECT_EQ(server->ipc_link_peer_count(), 1u);
  EXPECT_EQ(b_ev->downs(), 0u);
  finish({a, b, server});
  // Probes travel with code 0, so this shows that none of them was delivered as a message.
  EXPECT_EQ(server_ev->count(0), 0u);
}

TEST_F(IpcLink, ALinkClosedFromItsOwnCallbackStopsDelivering) {
  auto server = link(server_ev, true, 0);
  auto client = link(client_ev, false, server->ipc_link_port());
  client_ev->answer = [](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    // The close runs inside the link's own receive callback, so it cannot wait for the thread it
    // is running on.
    if (p.ipc_recv_para_cmd() == 4097) p.ipc_recv_para_link()->ipc_link_close();
    return nullptr;
  };
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 1; }));
  server->ipc_link_send_all(4097, nullptr, 0);
  // Sent right behind the first, so it may have reached the client already when the callback
  // closes the link. It must be dropped even then.
  server->ipc_link_send_all(4098, "late", 4);
  ASSERT_TRUE(eventually([&] { return client_ev->downs() == 1 && server_ev->downs() == 1; }));
  EXPECT_EQ(client_ev->count(4097), 1u);
  EXPECT_EQ(client_ev->count(4098), 0u);
  finish({client, server});
}

TEST_F(IpcLink, RawLinksCarryBareBytes) {
  auto server = link(server_ev, true, 0, true);
  auto client = link(client_ev, false, server->ipc_link_port(), true);
  EXPECT_TRUE(client->ipc_link_is_raw());
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 1 && client_ev->ups() == 1; }));
  const std::string bytes(200000, 'r');
  client->ipc_link_send(kIpcRawDataCode, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Bare bytes leave no place for a code, so any other than kIpcRawDataCode is refused instead of
  // being lost on the way.
  EXPECT_THROW(client->ipc_link_send(4106, "x", 1), std::invalid_argument);
  std::string joined;
  // The bytes come in pieces of no fixed size, so each try joins everything received so far from
  // the start.
  ASSERT_TRUE(eventually([&] {
    joined.clear();
    for (auto& m : server_ev->all()) {
      EXPECT_EQ(m.code, kIpcRawDataCode);
      joined += m.payload;
    }
    return joined.size() >= bytes.size();
  }));
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(server->ipc_link_check_peers(), 0u);

  // What a plain socket sends reaches a raw listener unchanged.
  auto fd = dial(server->ipc_link_port());
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
  // that would end the test program.
  ASSERT_EQ(::send(fd.get(), "GET /", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(eventually([&] {
    for (auto& m : server_ev->all())
      if (m.payload == "GET /") return true;
    return false;
  }));
  finish({client, server});
}

TEST_F(IpcLink, ABrokenStreamEndsOnlyItsConnection) {
  auto server = link(server_ev, true, 0);
  auto client = link(client_ev, false, server->ipc_link_port());
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 1; }));
  // Both inputs are exactly 16 bytes, one header. The server has then read everything before it
  // closes; bytes left unread would make TCP reset the connection, and the recv below would fail
  // instead of returning 0.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
      {"a payload beyond the limit", encode_frame(FrameKind::message, 9, nullptr, 0)}};
  // Sets the highest byte of the big-endian length: 0 becomes 0xFF000000, or 4278190080.
  cases[1].bytes[12] = 0xFF;  // length field: about 4 GiB
  std::size_t downs = 0;
  for (auto& c : cases) {
    auto fd = dial(server->ipc_link_port());
    ASSERT_EQ(::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ++downs;
    EXPECT_TRUE(eventually([&] { return server_ev->downs() == downs; })) << c.what;
    char byte;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0) << c.what << ": the server ended the connection";
  }
  EXPECT_TRUE(server_ev->reported("bad frame magic"));
  EXPECT_TRUE(server_ev->reported("exceeds the limit"));
  EXPECT_EQ(server_ev->count(9), 0u);
  // The client was connected throughout, so its message shows that the two broken streams cost it
  // nothing.
  client->ipc_link_send(3, "still", 5);
  EXPECT_TRUE(eventually([&] { return server_ev->count(3) == 1; }));
  finish({client, server});
}

TEST_F(IpcLink, AWrappedPayloadCrossesTheLinkExactly) {
  auto server = link(server_ev, true, 0);
  auto client = link(client_ev, false, server->ipc_link_port());
  ASSERT_TRUE(eventually([&] { return client_ev->ups() == 1 && server_ev->ups() == 1; }));
  CBufPtr wrapped, back;
  // The length of 10 counts the three zero bytes and the \6 in front of the six letters; as a C
  // string the text would end at its first byte.
  server->ipc_link_make_payload(wrapped, "\0\0\0\6notice", 10);
  server->ipc_link_send_all(4099, wrapped->cbuf_data(), static_cast<std::uint32_t>(wrapped->cbuf_size()));
  ASSERT_TRUE(eventually([&] { return client_ev->count(4099) == 1; }));
  client->ipc_link_read_payload(back, buf(client_ev->all()[0].payload));
  EXPECT_EQ(text(back), std::string("\0\0\0\6notice", 10));
  client->ipc_link_read_payload(back, buf("\0\0\0\6notice"));
  EXPECT_EQ(back, nullptr);
  finish({client, server});
}

TEST_F(IpcLink, TheKernelNamesTheConnectingUserAndProcess) {
  auto server = link(server_ev, true, 0);
  auto client = link(client_ev, false, server->ipc_link_port());
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 1; }));
  auto peer = server_ev->first_peer();
  // A value no call has set yet, so a true result without a uid written would show.
  std::uint32_t uid = 12345;
  ASSERT_TRUE(peer->ipc_peer_uid(uid));
  EXPECT_EQ(uid, ::getuid());
  EXPECT_TRUE(peer->ipc_peer_held_by(static_cast<std::uint64_t>(::getpid())));
  EXPECT_FALSE(peer->ipc_peer_held_by(1));
  std::string address;
  std::uint16_t port = 0;
  peer->ipc_peer_local_endpoint(address, port);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, server->ipc_link_port());

  // GTEST_SKIP returns from the test, so the links have to be finished first. The checks above
  // have run by then.
  if (::geteuid() != 0) {
    finish({client, server});
    GTEST_SKIP() << "a connection of another user needs root to make";
  }
  // A child that drops to uid 65534 before it connects.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first: once the uid is dropped, the process no longer has the right to change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto fd = dial(server->ipc_link_port());
    const char go = 1;
    // Tells the parent that the connection is made. The child then holds its socket open, which
    // the lookup by process needs, until the server ends it.
    if (::write(ready[1], &go, 1) != 1) ::_exit(3);
    char byte;
    while (::read(fd.get(), &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char go = 0;
  // The parent closed its own write end, so a child that exits early makes this read return 0 and
  // fail instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(eventually([&] { return server_ev->ups() == 2; }));
  CIpcPeerPtr other;
  {
    // Reads the list directly, so it takes the lock itself. The child connected last, which makes
    // its entry the one at the back.
    std::lock_guard<std::mutex> lock(server_ev->mutex);
    other = server_ev->changes.back().first;
  }
  ASSERT_TRUE(other->ipc_peer_uid(uid));
  EXPECT_EQ(uid, 65534u);
  EXPECT_TRUE(other->ipc_peer_held_by(static_cast<std::uint64_t>(child)));
  EXPECT_FALSE(other->ipc_peer_held_by(static_cast<std::uint64_t>(::getpid())));
  // Ends the child's read loop; without it the waitpid below would never return.
  other->ipc_peer_shutdown();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A status of 2 means the child could not drop its ids, 3 that it could not write to the pipe.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  finish({client, server});
}

TEST_F(IpcLink, EncryptedLinksTalkOnlyToCertificatesOfTheirCa) {
  vorn::testing::TestPki pki;
  auto ca = pki.make_ca("ipc-ca");
  auto stranger_ca = pki.make_ca("other-ca");
  // Settings that trust `ca` whoever issued the side's own certificate. The stranger therefore
  // accepts the server's certificate, and what fails is the server's check of the stranger's.
  auto side = [&](const vorn::testing::TestCert& issuer, const std::string& name,
                  const std::string& pass = "") {
    auto cert = pki.make_cert(issuer, name, pass);
    CIpcSettings s = quick();
    s.tls_ca_file = ca.cert;
    s.tls_cert_file = cert.cert;
    s.tls_key_file = cert.key;
    s.tls_key_pass = pass;
    return s;
  };
  server_ev->answer = [](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    return buf("re:" + std::to_string(p.ipc_recv_para_payload()->cbuf_size()));
  };
  auto server = link(server_ev, true, 0, false, true, side(ca, "relay-server"));
  auto client =
      link(client_ev, false, server->ipc_link_port(), false, true, side(ca, "relay-client", "secret"));
  ASSERT_TRUE(eventually([&] { return client_ev->ups() == 1 && server_ev->ups() == 1; }));
  const std::string big(2u << 20, 'e');
  // 2 MiB does not fit in one TLS record, which holds at most 16 KiB, so the payload is put
  // together from many.
  client->ipc_link_send(4106, big.data(), static_cast<std::uint32_t>(big.size()));
  ASSERT_TRUE(eventually([&] { return client_ev->count(kIpcReplyCode) == 1; }));
  EXPECT_EQ(server_ev->all()[0].payload, big);
  EXPECT_EQ(client_ev->all()[0].payload, "re:" + std::to_string(big.size()));

  // A client whose certificate another CA signed never gets a connection.
  auto stranger_ev = std::make_shared<Events>();
  auto stranger =
      link(stranger_ev, false, server->ipc_link_port(), false, true, side(stranger_ca, "intruder"));
  EXPECT_TRUE(eventually([&] { return server_ev->reported("TLS handshake failed"); }));
  // The stranger may try again and again and cause several reports; what counts is that no try
  // became a connection.
  EXPECT_EQ(server_ev->ups(), 1u);
  EXPECT_EQ(stranger_ev->ups(), 0u);

  // Without its files an encrypted link is refused at once, naming no secret.
  CIpcSettings none = quick();
  none.tls_key_pass = "do-not-show";
  // Caught by hand and not with EXPECT_THROW, because the text of the error has to be looked at as
  // well.
  try {
    link(std::make_shared<Events>(), true, 0, false, true, none);
    ADD_FAILURE() << "an encrypted link without TLS files was made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("do-not-show"), std::string::npos);
  }
  finish({stranger, client, server});
}

TEST_F(IpcLink, KeyedLinksTalkOnlyToEndsWithTheSamePassPhrase) {
  auto key = keyed_context("correct horse battery staple");
  // One derivation per phrase: a second link with it shares the context.
  EXPECT_EQ(keyed_context("correct horse battery staple"), key);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "framed");
    auto server_events = std::make_shared<Events>();
    auto client_events = std::make_shared<Events>();
    server_events->answer = [](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
      return buf("re:" + text(p.ipc_recv_para_payload()));
    };
    auto server = link(server_events, true, 0, raw, false, quick(), key);
    auto client = link(client_events, false, server->ipc_link_port(), raw, false, quick(),
                       keyed_context("correct horse battery staple"));
    ASSERT_TRUE(eventually([&] { return client_events->ups() == 1 && server_events->ups() == 1; }));
    client->ipc_link_send(raw ? kIpcRawDataCode : 4106, "ping", 4);
    // Waits for whatever comes first and not for a certain code, so the same check serves the raw
    // and the framed round.
    ASSERT_TRUE(eventually([&] { return !client_events->all().empty(); }));
    EXPECT_EQ(client_events->all()[0].payload, "re:ping");

    // Another phrase, or no TLS at all, never gets a connection.
    auto wrong_events = std::make_shared<Events>();
    // The phrase differs in one letter, enough to give another key and so a failed handshake.
    auto wrong = link(wrong_events, false, server->ipc_link_port(), raw, false, quick(),
                      keyed_context("correct horse battery stable"));
    auto plain = dial(server->ipc_link_port());
    const char hello[] = "VIPC plain bytes";
    ASSERT_EQ(::send(plain.get(), hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    auto failures = [&] {
      std::lock_guard<std::mutex> lock(server_events->mutex);
      return std::count_if(server_events->reports.begin(), server_events->reports.end(),
                           [](const std::string& r) { return r.find("TLS handshake failed") != std::string::npos; });
    };
    // One failure for the wrong phrase and one for the plain bytes. The count may go beyond two,
    // as a refused client tries again.
    EXPECT_TRUE(eventually([&] { return failures() >= 2; }));
    EXPECT_EQ(server_events->ups(), 1u);
    EXPECT_EQ(wrong_events->ups(), 0u);
    finish({wrong, client, server});
  }
  EXPECT_THROW(keyed_context(""), std::runtime_error);
}

namespace {

// A guarded server whose refusals are kept; code 1 is the only message it admits.
struct Guarded {
  std::shared_ptr<Events> ev = std::make_shared<Events>();
  // Guards the refusals only; the messages are under the mutex of `ev`.
  std::mutex mutex;
  std::vector<std::string> refusals;
  std::shared_ptr<CIpcLinkImpl> server;

  // Takes the limits and admit_peer from the caller's guard but sets admit_message and refused
  // itself. The refusal callback keeps `this`, so a test must call finish() on the server before
  // the object goes.
  explicit Guarded(CIpcGuard g) {
    g.admit_message = [](CIpcPeer&, std::uint32_t code, std::uint32_t) { return code == 1; };
    g.refused = [this](std::optional<std::uint32_t> uid, const std::string& why) {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored as the reason and the uid, such as "no hello in time 1000", or with a question mark
      // when the uid is not known.
      refusals.push_back(why + (uid ? " " + std::to_string(*uid) : std::string(" ?")));
    };
    LinkOptions o;
    o.listen = true;
    o.address = "127.0.0.1";
    o.settings = quick();
    o.guard = std::move(g);
    std::weak_ptr<Events> weak = ev;
    o.on_receive = [weak](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
      if (auto e = weak.lock()) {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->messages.push_back({p.ipc_recv_para_cmd(), text(p.ipc_recv_para_payload()), p.ipc_recv_para_peer(),
                               false});
      }
      return nullptr;
    };
    server = make_link(std::move(o));
  }
  // Compares whole entries and not fragments, because "too many connections" is also how the
  // reason for the limit per user begins.
  std::size_t refused(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (auto& r : refusals) n += r == why;
    return n;
  }
};

// The server ended the connection (it reads as the end of the stream).
bool ended(int fd) {
  pollfd p{fd, POLLIN, 5000};
  // Nothing to read within 5 seconds means that the connection is still open.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  // A reset counts as an end too: a server that closes with bytes unread causes one instead of an
  // orderly end.
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Sends one whole message frame over a bare socket. It returns void because ASSERT_EQ requires
// that; a failure ends this function but not the calling test.
void send_frame(int fd, std::uint32_t code, const std::string& payload) {
  auto f = encode_frame(FrameKind::message, code, payload.data(), payload.size());
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

}  // namespace

TEST_F(IpcLink, AGuardedServerCapsConnectionsInAllAndPerUser) {
  const std::string me = " " + std::to_string(::getuid());
  struct Case {
    std::uint32_t total, per_uid;
    const char* why;
  };
  // Each round sets one limit to 2 and leaves the other at 0, which stands for no limit: the first
  // two connections must get in although the other value is 0.
  for (const Case& c : {Case{2, 0, "too many connections"}, Case{0, 2, "too many connections of this user"}}) {
    SCOPED_TRACE(c.why);
    CIpcGuard g;
    g.max_connections = c.total;
    g.max_per_uid = c.per_uid;
    // A minute, far longer than the test takes, so the silent connections are not closed for
    // saying nothing while the limits are tested.
    g.hello_timeout_ms = 60000;
    Guarded s(g);
    auto a = dial(s.server->ipc_link_port());
    auto b = dial(s.server->ipc_link_port());
    auto third = dial(s.server->ipc_link_port());
    EXPECT_TRUE(ended(third.get())) << "a connection beyond the cap stayed";
    EXPECT_TRUE(eventually([&] { return s.refused(c.why + me) == 1; }));
    // One of the two goes: a new one takes its place.
    a = vorn::UniqueFd(-1);
    // The listener's own thread and that of b. Without this wait the next connection could arrive
    // while a still counts and be refused.
    ASSERT_TRUE(eventually([&] { return s.server->core()->threads() == 2; }));
    auto again = dial(s.server->ipc_link_port());
    // Only a connection that was let in gets its message to the callback, so this shows that the
    // freed place was given away.
    send_frame(again.get(), 1, "in");
    EXPECT_TRUE(eventually([&] { return s.ev->count(1) == 1; }));
    EXPECT_EQ(s.refused(c.why + me), 1u);
    finish({s.server});
  }
}

TEST_F(IpcLink, AGuardedServerClosesWhoeverSaysNothingAndWhomItRefuses) {
  CIpcGuard g;
  g.hello_timeout_ms = 300;
  Guarded s(g);
  auto speaker = dial(s.server->ipc_link_port());
  // Code 1 is admitted, and that is what makes this connection known and frees it from the
  // deadline.
  send_frame(speaker.get(), 1, "hello");
  ASSERT_TRUE(eventually([&] { return s.ev->count(1) == 1; }));
  // Opened after the speaker's: its deadline is the later one.
  auto silent = dial(s.server->ipc_link_port());
  EXPECT_TRUE(ended(silent.get())) << "a connection that said nothing was kept";
  EXPECT_TRUE(eventually([&] { return s.refused("no hello in time " + std::to_string(::getuid())) == 1; }));
  // A refused message is read past (its payload never kept) and the
  // connection stays a stranger's: it too goes at its deadline.
  auto stranger = dial(s.server->ipc_link_port());
  // Code 2 is not admitted, so it does not count as a hello however much data comes with it.
  send_frame(stranger.get(), 2, std::string(100000, 'x'));
  EXPECT_TRUE(ended(stranger.get()));
  EXPECT_EQ(s.ev->count(2), 0u);
  // A probe says hello only where the guard lets it.
  for (bool probe_is_hello : {false, true}) {
    CIpcGuard pg;
    pg.hello_timeout_ms = 300;
    pg.probe_is_hello = probe_is_hello;
    Guarded p(pg);
    auto prober = dial(p.server->ipc_link_port());
    auto probe = encode_frame(FrameKind::probe, 0, nullptr, 0);
    ASSERT_EQ(::send(prober.get(), probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));
    if (!probe_is_hello) {
      EXPECT_TRUE(ended(prober.get()));
    } else {
      // A silent connection used as a clock: it was opened after the prober, so once it is closed
      // for its time-out, the prober's deadline has passed as well.
      auto later = dial(p.server->ipc_link_port());
      EXPECT_TRUE(ended(later.get()));
      send_frame(prober.get(), 1, "after the probe");
      EXPECT_TRUE(eventually([&] { return p.ev->count(1) == 1; }));
    }
    finish({p.server});
  }
  // The speaker is known: its time-out has passed, and it is still heard.
  send_frame(speaker.get(), 1, "still here");
  EXPECT_TRUE(eventually([&] { return s.ev->count(1) == 2; }));
  finish({s.server});

  CIpcGuard none;
  none.admit_peer = [](std::optional<std::uint32_t>) { return CIpcGuard::Admit::refuse; };
  Guarded closed(none);
  auto refused = dial(closed.server->ipc_link_port());
  EXPECT_TRUE(ended(refused.get()));
  EXPECT_TRUE(eventually([&] { return closed.refused("not allowed " + std::to_string(::getuid())) == 1; }));
  // The one thread is the listener's: the refusal happens before a thread is started for the
  // connection.
  EXPECT_EQ(closed.server->core()->threads(), 1) << "a refused connection got a thread";
  finish({closed.server});
}
