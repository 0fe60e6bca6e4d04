// The driver's port on its socket: a raw client sees the statuses and bytes of
// the protocol; the winchore port client talks to it; a non-root peer is
// refused; the program starts and stops on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client_admission.h"
#include "client_events.h"
#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fltport/port_frame.h"
#include "port.h"
#include "port_server.h"
#include "shield_host.h"
#include "trace_watch.h"
#include "vorn/real_clock.h"
#include "vorn/unique_fd.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

using namespace std::chrono_literals;
using namespace vorn::drv;
using fltport::FrameHeader;
using vorn::testing::ManualClock;
using vorn::testing::TempDir;

namespace {

// A client speaking the socket's frames directly.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // every read has a deadline
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // The connect result's status; 0xFFFFFFFF when no result came.
  std::uint32_t connect(const Bytes& context) {
    FrameHeader h;
    h.kind = fltport::FRAME_CONNECT;
    fltport::write_frame(fd_, h, context.data(), context.size());
    Bytes body;
    if (!fltport::read_frame(fd_, h, body) || h.kind != fltport::FRAME_CONNECT_RESULT) return 0xFFFFFFFF;
    return h.status;
  }
  std::uint32_t connect(std::uint32_t type, std::uint32_t version = 200) {
    ConnectContext c;
    c.client_type = type;
    c.version = version;
    return connect(encode_connect_context(c));
  }
  // Sends a command; returns the status and the reply bytes.
  std::pair<std::uint32_t, Bytes> command(const Bytes& m) {
    FrameHeader h;
    h.kind = fltport::FRAME_COMMAND;
    h.message_id = ++id_;
    h.reply_length = static_cast<std::uint32_t>(m.size());
    fltport::write_frame(fd_, h, m.data(), m.size());
    for (;;) {
      Bytes body;
      if (!fltport::read_frame(fd_, h, body)) return {0xFFFFFFFF, {}};
      if (h.kind == fltport::FRAME_COMMAND_RESULT && h.message_id == id_) return {h.status, body};
    }
  }
  // The next event frame (header and body); false on a deadline or a close.
  bool next_event(FrameHeader& h, Bytes& body) {
    while (fltport::read_frame(fd_, h, body))
      if (h.kind == fltport::FRAME_EVENT) return true;
    return false;
  }
  void reply(std::uint64_t id, const Bytes& r) {
    FrameHeader h;
    h.kind = fltport::FRAME_EVENT_REPLY;
    h.message_id = id;
    fltport::write_frame(fd_, h, r.data(), r.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::uint64_t id_ = 0;
};

class PortSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(dir_.path(), kPortName);
    o.log_file = dir_ / "log" / "vornshield.log";
    o.clock = clock_;
    o.process_events = false;
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
  }
  void TearDown() override { host_->stop(); }
  const std::filesystem::path& socket() { return host_->server().path(); }
  std::string log() { return vorn::testing::read_file(dir_ / "log" / "vornshield.log"); }
  // Waits until the driver has the client of that type.
  void await_client(int type, bool present = true) {
    ASSERT_TRUE(vorn::testing::eventually(
        [&] { return host_->driver().core().client_present(type) == present; }, std::chrono::seconds(5)))
        << "client " << type << (present ? " not there" : " still there") << " within 5 s";
  }
  // Connects the port of a client 2 with handler threads besides its first
  // reader, starts it and waits until the driver has it.
  void start_client2(CPortPtr& port, CPortCallback callback, std::uint32_t threads) {
    ConnectContext ctx;
    ctx.client_type = 2;
    winsys::set_state_dir(dir_.path());
    port = vorn::winchore::connect_port(kPortName,
                                        std::make_shared<vorn::CVectorBuf>(encode_connect_context(ctx)),
                                        kReceiveBufferSize, std::move(callback), threads);
    winsys::set_state_dir({});
    port->port_start();
    ASSERT_NO_FATAL_FAILURE(await_client(2));
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<vorn::shield::CShieldHost> host_;
};

TEST_F(PortSocketTest, SocketIsPrivate) {
  struct stat st;
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PortSocketTest, ConnectStatuses) {
  ConnectContext good;
  Bytes fifteen = encode_connect_context(good);
  fifteen.pop_back();
  Bytes bad_magic = encode_connect_context(good);
  bad_magic[0] ^= 0xFF;
  ConnectContext v199 = good, type3 = good, type0 = good;
  v199.version = 199;
  type3.client_type = 3;
  type0.client_type = 0;
  for (const Bytes& ctx : {fifteen, bad_magic, encode_connect_context(v199), encode_connect_context(type3),
                           encode_connect_context(type0)}) {
    RawClient c(socket());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.connect(ctx), STATUS_INVALID_PARAMETER);
  }
  RawClient first(socket());
  ASSERT_EQ(first.connect(1), STATUS_SUCCESS);
  {
    RawClient second(socket());
    EXPECT_EQ(second.connect(1), STATUS_UNSUCCESSFUL);
  }
  RawClient other(socket());
  EXPECT_EQ(other.connect(2, 201), STATUS_SUCCESS);
  // Both slots taken: a third connection is refused before its context.
  RawClient third(socket());
  EXPECT_NE(third.connect(1), STATUS_SUCCESS);
  EXPECT_NE(log().find("Status Code= -1073741811(DEC),0xc000000d h(HEX)\r\n"), std::string::npos);
}

TEST_F(PortSocketTest, FailureReportInTheLog) {
  RawClient c(socket());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  EXPECT_EQ(c.command(make_command(17)).first, STATUS_INVALID_PARAMETER);
  const std::string text = log();
  const std::string report = std::string(62, '-') + "\r\nGMT: ";
  auto at = text.find(report);
  ASSERT_NE(at, std::string::npos) << text;
  // The report's lines, in order, each ended by CR LF, then an empty line.
  std::size_t p = at;
  for (const std::string& line :
       {std::string("LTZ: "),
        std::string("Error occoured at: ") + std::to_string(PLACE_COMMAND_UNKNOWN) + "\r\n",
        std::string("Status Code= -1073741811(DEC),0xc000000d h(HEX)\r\n"),
        std::string("AppendData: (null)\r\n\r\n")}) {
    p = text.find(line, p);
    ASSERT_NE(p, std::string::npos) << line;
  }
}

// The start line reports the Linux kernel as it is, no Windows version.
TEST_F(PortSocketTest, TheStartLineNamesTheKernelAsItIs) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string text = log();
  EXPECT_NE(text.find(std::string("vornshield starting on Linux ") + u.release), std::string::npos) << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
}

TEST_F(PortSocketTest, CommandStatusesAndReplies) {
  RawClient c(socket());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  Bytes short_message = make_command(PORT_CMD_GET_VERSION);
  short_message.pop_back();
  EXPECT_EQ(c.command(short_message).first, STATUS_INVALID_PARAMETER);

  auto [status, reply] = c.command(make_command(PORT_CMD_GET_VERSION));
  EXPECT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(reply.size(), kCommandMessageSize);
  EXPECT_EQ(rd32(reply.data() + 12), kDriverVersionLinux);

  // 513 redirect entries are refused and the table in place stays.
  Bytes table = make_command(PORT_CMD_SET_PORT_REDIRECTS, 1);
  PortRedirectEntry e;
  e.public_port = 443;
  e.private_port = 8443;
  encode_port_redirect(e, table.data() + 20);
  EXPECT_EQ(c.command(table).first, STATUS_SUCCESS);
  EXPECT_EQ(c.command(make_command(PORT_CMD_SET_PORT_REDIRECTS, 513)).first, STATUS_INVALID_PARAMETER);
  auto kept = host_->driver().core().port_redirects();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_TRUE((*kept)[0] == e);

  // Nested rules as the staging gives them, then a commit and the free 5 s later.
  EXPECT_EQ(c.command(make_add_path_rule(1, true, u"", u"/srv/www")).first, STATUS_SUCCESS);
  EXPECT_EQ(c.command(make_add_path_rule(1, true, u"", u"/srv/www/img")).first, STATUS_CANCELLED);
  EXPECT_EQ(c.command(make_add_path_rule(1, false, u"", u"/srv/wwwx")).first, STATUS_SUCCESS);
  EXPECT_EQ(c.command(make_command(PORT_CMD_COMMIT_PATH_RULES, 1)).first, STATUS_SUCCESS);
  auto& core = host_->driver().core();
  ASSERT_TRUE(core.active_rules(u"", 1));
  EXPECT_EQ(core.active_rules(u"", 1)->size(), 2u);
  EXPECT_EQ(c.command(make_command(PORT_CMD_COMMIT_PATH_RULES, 1)).first, STATUS_SUCCESS);
  EXPECT_FALSE(core.active_rules(u"", 1));
  EXPECT_EQ(core.delayed_free().pending(), 1);
  clock_->await_waiters(1);
  clock_->advance(5s);
  EXPECT_TRUE(vorn::testing::eventually([&] { return core.delayed_free().pending() == 0; }))
      << "the old rules were not freed";
}

// Frames written back to back, one larger than what the server reads at
// once, and one trickled a few bytes at a time: each is served whole, in order.
TEST_F(PortSocketTest, FramesAreServedWholeAndInOrderHoweverTheyArrive) {
  RawClient c(socket());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  const Bytes version = make_command(PORT_CMD_GET_VERSION);
  Bytes large = make_command(PORT_CMD_GET_VERSION);
  large.resize(200 * 1024, 0x5a);
  auto frame = [](std::uint64_t id, const Bytes& m) {
    FrameHeader h;
    h.kind = fltport::FRAME_COMMAND;
    h.message_id = id;
    h.reply_length = static_cast<std::uint32_t>(kCommandMessageSize);
    h.body_length = static_cast<std::uint32_t>(m.size());
    Bytes out(fltport::kFrameHeaderSize);
    fltport::encode_frame_header(h, out.data());
    out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  struct Sent {
    std::uint64_t id;
    bool large;
  };
  std::vector<Sent> sent;
  Bytes together;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    const bool is_large = id == 20;
    const Bytes f = frame(id, is_large ? large : version);
    together.insert(together.end(), f.begin(), f.end());
    sent.push_back({id, is_large});
  }
  // Written from another thread: the results come back meanwhile. A write
  // the server does not take fails after 10 s, and the thread ends.
  timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  std::jthread writer([&] {
    std::size_t at = 0;
    while (at < together.size()) {
      const ssize_t n = ::write(c.fd(), together.data() + at, together.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    // Its header and the start of its body a few bytes at a time, the rest at once.
    const Bytes trickled = frame(41, version);
    std::size_t i = 0;
    for (; i < 64; i += 5) {
      if (::write(c.fd(), trickled.data() + i, 5) != 5) return;
      std::this_thread::sleep_for(1ms);
    }
    (void)!::write(c.fd(), trickled.data() + i, trickled.size() - i);
  });
  sent.push_back({41, false});
  for (const Sent& s : sent) {
    FrameHeader h;
    Bytes body;
    ASSERT_TRUE(fltport::read_frame(c.fd(), h, body)) << "no result for command " << s.id;
    ASSERT_EQ(h.kind, fltport::FRAME_COMMAND_RESULT);
    EXPECT_EQ(h.message_id, s.id);
    EXPECT_EQ(h.status, STATUS_SUCCESS) << "command " << s.id << (s.large ? " (200 KB)" : "");
    ASSERT_EQ(body.size(), kCommandMessageSize) << "command " << s.id;
    EXPECT_EQ(rd32(body.data() + 12), kDriverVersionLinux) << "command " << s.id;
  }
  // The connection still serves.
  EXPECT_EQ(c.command(version).first, STATUS_SUCCESS);
}

TEST_F(PortSocketTest, EventsAndRepliesRoundTrip) {
  RawClient c(socket());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(await_client(1));
  EventMessage m;
  m.header.event_code = DRV_EVT_PRE_CREATE;
  m.header.process_id = 4321;
  m.header.write_access = 1;
  m.header.desired_access = 0x40000000;
  m.name1 = u"/srv/www/index.html";
  auto verdict = std::async(std::launch::async, [&] { return host_->driver().core().ask_user_mode(1, m); });
  FrameHeader h;
  Bytes body;
  ASSERT_TRUE(c.next_event(h, body));
  EXPECT_EQ(body, encode_event(m));
  EXPECT_EQ(h.reply_length, kCreateEventBufferSize);
  EventReply r;
  r.verdict = PORT_VERDICT_REDIRECT;
  r.redirect_name = u"/srv/www/index.safe";
  c.reply(h.message_id, encode_reply(r));
  vorn::testing::await_ready(verdict, "the event's verdict never came back");
  AskResult got = verdict.get();
  EXPECT_EQ(got.verdict, PORT_VERDICT_REDIRECT);
  EXPECT_EQ(got.redirect_name, u"/srv/www/index.safe");

  // A reply that never comes: after the reply time-out on the driver's clock
  // the client-1 decision falls to the no-client verdict (here: deny).
  Bytes deny = make_command(PORT_CMD_SET_NO_CLIENT_VERDICT, 1);
  deny[16] = 1;
  ASSERT_EQ(c.command(deny).first, STATUS_SUCCESS);
  auto late = std::async(std::launch::async, [&] { return host_->driver().core().client1_decision(m); });
  ASSERT_TRUE(c.next_event(h, body));
  clock_->await_waiters(1);
  clock_->advance(29999ms);
  // The wait has looked at the time and still waits: no decision yet.
  clock_->await_settled();
  EXPECT_EQ(clock_->waiters(), 1);
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);
  clock_->advance(1ms);
  vorn::testing::await_ready(late, "the driver never timed out");
  EXPECT_EQ(late.get(), PORT_VERDICT_DENY);
  // The reply that comes too late is dropped.
  c.reply(h.message_id, encode_reply(EventReply{}));
  EXPECT_NE(log().find("Status Code= 258(DEC),0x00000102 h(HEX)"), std::string::npos);
}

TEST_F(PortSocketTest, WinchorePortOperations) {
  winsys::set_state_dir(dir_.path());
  std::atomic<int> events{0};
  auto callback = [&](const std::uint8_t* m, std::size_t n) -> CBufPtr {
    ++events;
    auto ev = decode_event(m, n);
    EventReply r;
    r.verdict = ev && ev->header.event_code == DRV_EVT_PROCESS_HANDLE
                    ? std::uint32_t{PORT_VERDICT_PASS_CLIENT2}
                    : std::uint32_t{PORT_VERDICT_UNDECIDED};
    return std::make_shared<vorn::CVectorBuf>(encode_reply(r));
  };
  ConnectContext ctx;
  ctx.client_type = 2;
  auto ctx_buf = std::make_shared<vorn::CVectorBuf>(encode_connect_context(ctx));
  CPortPtr p = vorn::winchore::connect_port(kPortName, ctx_buf, kReceiveBufferSize, callback, 2);
  winsys::set_state_dir({});
  p->port_prepare();
  p->port_start();
  ASSERT_NO_FATAL_FAILURE(await_client(2));

  CBufPtr reply;
  p->port_send(std::make_shared<vorn::CVectorBuf>(make_command(PORT_CMD_GET_VERSION)), reply, true);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->cbuf_size(), kCommandMessageSize);
  EXPECT_EQ(rd32(reply->cbuf_data() + 12), kDriverVersionLinux);
  EXPECT_THROW(p->port_send(std::make_shared<vorn::CVectorBuf>(make_command(5)), reply, true),
               std::runtime_error);

  EventMessage m;
  m.header.event_code = DRV_EVT_PROCESS_HANDLE;
  EXPECT_EQ(host_->driver().core().ask_user_mode(2, m).verdict, PORT_VERDICT_PASS_CLIENT2);
  EXPECT_EQ(events.load(), 1);

  // port_wait returns on port_stop; a daemon that goes away makes it throw.
  auto waited = std::async(std::launch::async, [&] { p->port_wait(); });
  p->port_stop();
  vorn::testing::await_ready(waited, "port_wait did not return on port_stop");
  waited.get();
  // The daemon frees the slot when it reads the end of the connection, after
  // port_stop has returned: a new client 2 is taken only then.
  ASSERT_NO_FATAL_FAILURE(await_client(2, false));

  winsys::set_state_dir(dir_.path());
  CPortPtr q = vorn::winchore::connect_port(kPortName, ctx_buf, kReceiveBufferSize, callback, 1);
  winsys::set_state_dir({});
  q->port_start();
  auto lost = std::async(std::launch::async, [&] { q->port_wait(); });
  host_->stop();
  vorn::testing::await_ready(lost, "port_wait did not return when the daemon went");
  EXPECT_THROW(lost.get(), std::runtime_error);
  winsys::set_state_dir(dir_.path());
  EXPECT_THROW(vorn::winchore::connect_port(kPortName, ctx_buf, kReceiveBufferSize, callback, 1),
               std::runtime_error);
  winsys::set_state_dir({});
}

// The port's threads take turns reading and handle what they read; one of
// them always stays out of the handlers, so a handler that sends a command
// gets its result even while every other thread handles an event.
TEST_F(PortSocketTest, HandlersThatSendCommandsGetTheirResultsWhileEveryThreadIsBusy) {
  auto holder = std::make_shared<CPortPtr>();
  std::atomic<int> handled{0};
  auto callback = [holder, &handled](const std::uint8_t*, std::size_t) -> CBufPtr {
    CBufPtr version;
    (*holder)->port_send(std::make_shared<vorn::CVectorBuf>(make_command(PORT_CMD_GET_VERSION)), version,
                         true);
    ++handled;
    EventReply r;
    r.verdict = version && rd32(version->cbuf_data() + 12) == kDriverVersionLinux
                    ? std::uint32_t{PORT_VERDICT_PASS_CLIENT2}
                    : std::uint32_t{PORT_VERDICT_UNDECIDED};
    return std::make_shared<vorn::CVectorBuf>(encode_reply(r));
  };
  start_client2(*holder, callback, 1);
  EventMessage m;
  m.header.event_code = DRV_EVT_PROCESS_HANDLE;
  std::vector<std::future<AskResult>> asked;
  for (int i = 0; i < 3; ++i)
    asked.push_back(
        std::async(std::launch::async, [&] { return host_->driver().core().ask_user_mode(2, m); }));
  for (auto& a : asked) {
    vorn::testing::await_ready(a, "an event whose handler sent a command was never answered");
    EXPECT_EQ(a.get().verdict, PORT_VERDICT_PASS_CLIENT2);
  }
  EXPECT_EQ(handled.load(), 3);
  (*holder)->port_stop();
  holder->reset();
}

// The link's handler may drop the last holder of its port (the product lets
// go of the driver link while an event is being answered): the port then ends
// on its own worker thread, which it must not join.
TEST_F(PortSocketTest, APortDroppedInItsOwnHandlerEndsOnThatThread) {
  auto holder = std::make_shared<CPortPtr>();
  std::atomic<bool> dropped{false};
  auto callback = [holder, &dropped](const std::uint8_t*, std::size_t) -> CBufPtr {
    holder->reset();
    dropped = true;
    EventReply r;
    r.verdict = PORT_VERDICT_PASS_CLIENT2;
    return std::make_shared<vorn::CVectorBuf>(encode_reply(r));
  };
  start_client2(*holder, callback, 2);
  EventMessage m;
  m.header.event_code = DRV_EVT_PROCESS_HANDLE;
  auto asked = std::async(std::launch::async, [&] { return host_->driver().core().ask_user_mode(2, m); });
  ASSERT_TRUE(vorn::testing::eventually([&] { return dropped.load(); }))
      << "the event never reached the client";
  // The port is gone: its connection closes and the driver frees the slot.
  ASSERT_NO_FATAL_FAILURE(await_client(2, false));
  clock_->advance(30001ms);
  vorn::testing::await_ready(asked, "the driver's question never ended");
}

// The daemon's port alone, on the real clock, in a directory of the test's.
vorn::shield::ShieldOptions port_only_options(const std::filesystem::path& dir) {
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir, kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<CRealClock>();
  o.process_events = false;
  return o;
}

// A client that stops reading its events holds none of them (nor the
// driver's other events) longer than the reply time-out: the event fails as
// a time-out does, and the driver goes on.
TEST(PortServer, AClientThatStopsReadingHoldsEventsNoLongerThanTheReplyTimeOut) {
  TempDir dir;
  vorn::shield::CShieldHost host(port_only_options(dir.path()));
  host.start();
  RawClient c(host.server().path());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  ASSERT_EQ(c.command(make_command(PORT_CMD_SET_REPLY_TIMEOUT, 200)).first, STATUS_SUCCESS);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host.driver().core().client_present(1); }));
  EventMessage m;
  m.header.event_code = DRV_EVT_PRE_CREATE;
  m.name1 = u"/srv/www/" + std::u16string(16000, u'a');
  // The client reads nothing: its socket fills after a few events.
  auto asks = std::async(std::launch::async, [&] {
    for (int i = 0; i < 30; ++i) host.driver().core().ask_user_mode(1, m);
  });
  vorn::testing::await_ready(asks, "an event to a client that reads nothing held the driver");
  host.stop();
}

// An event asked without a waiting thread: the connection's reader hands
// over the answer, runs out its time-out with no frame coming, and ends it
// when the client goes.
TEST(PortServer, AnEventNobodyWaitsForIsAnsweredTimedOutAndEndedByTheReader) {
  TempDir dir;
  vorn::shield::CShieldHost host(port_only_options(dir.path()));
  host.start();
  auto c = std::make_unique<RawClient>(host.server().path());
  ASSERT_EQ(c->connect(1), STATUS_SUCCESS);
  ASSERT_EQ(c->command(make_command(PORT_CMD_SET_REPLY_TIMEOUT, 300)).first, STATUS_SUCCESS);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host.driver().core().client_present(1); }));
  EventMessage m;
  m.header.event_code = DRV_EVT_POST_CREATE;
  m.name1 = u"/srv/www/index.html";
  struct Answer {
    std::promise<std::pair<AskResult, std::thread::id>> promise;
    std::future<std::pair<AskResult, std::thread::id>> future = promise.get_future();
  };
  auto ask = [&](Answer& a) {
    host.driver().core().ask_user_mode_async(1, m, [&a](AskResult r) {
      a.promise.set_value({std::move(r), std::this_thread::get_id()});
    });
  };
  Answer answered, timed_out, ended;
  ask(answered);
  FrameHeader h;
  Bytes body;
  ASSERT_TRUE(c->next_event(h, body));
  EXPECT_EQ(answered.future.wait_for(0ms), std::future_status::timeout)
      << "answered before the client replied";
  EventReply r;
  r.verdict = PORT_VERDICT_DENY;
  c->reply(h.message_id, encode_reply(r));
  vorn::testing::await_ready(answered.future, "the reply never reached the asker");
  const auto [verdict, on] = answered.future.get();
  EXPECT_EQ(verdict.verdict, PORT_VERDICT_DENY);
  EXPECT_NE(on, std::this_thread::get_id());

  // No reply and no other frame: the reader's own clock ends the wait.
  const auto asked = std::chrono::steady_clock::now();
  ask(timed_out);
  ASSERT_TRUE(c->next_event(h, body));
  vorn::testing::await_ready(timed_out.future, "the unanswered event never timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(timed_out.future.get().first.verdict, PORT_VERDICT_UNDECIDED);
  // A reply after the time-out is dropped.
  c->reply(h.message_id, encode_reply(r));

  ask(ended);
  ASSERT_TRUE(c->next_event(h, body));
  c.reset();
  vorn::testing::await_ready(ended.future, "the event of a client gone was never ended");
  EXPECT_EQ(ended.future.get().first.verdict, PORT_VERDICT_UNDECIDED);
  host.stop();
}

// Events nobody waits for, answered out of the order they were asked: each
// answered one gets its own verdict once, and the one left unanswered times
// out, wherever it stands among them.
TEST(PortServer, EventsNobodyWaitsForEndEachByItsOwnReplyOrTimeOut) {
  TempDir dir;
  vorn::shield::CShieldHost host(port_only_options(dir.path()));
  host.start();
  RawClient c(host.server().path());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  ASSERT_EQ(c.command(make_command(PORT_CMD_SET_REPLY_TIMEOUT, 2000)).first, STATUS_SUCCESS);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host.driver().core().client_present(1); }));
  EventMessage m;
  m.header.event_code = DRV_EVT_POST_CREATE;
  m.name1 = u"/srv/www/index.html";
  constexpr int kAsked = 3;
  const std::uint32_t verdicts[kAsked] = {PORT_VERDICT_DENY, PORT_VERDICT_PASS_CLIENT2, PORT_VERDICT_DENY};
  for (const int unanswered : {0, 1, 2}) {
    SCOPED_TRACE("unanswered: event " + std::to_string(unanswered));
    std::promise<AskResult> answers[kAsked];
    std::atomic<int> calls[kAsked] = {};
    std::uint64_t ids[kAsked] = {};
    for (int i = 0; i < kAsked; ++i) {
      host.driver().core().ask_user_mode_async(1, m, [&answers, &calls, i](AskResult r) {
        if (calls[i]++ == 0) answers[i].set_value(std::move(r));
      });
      FrameHeader h;
      Bytes body;
      ASSERT_TRUE(c.next_event(h, body));
      ids[i] = h.message_id;
    }
    // The last asked answered first.
    for (int i = kAsked - 1; i >= 0; --i) {
      if (i == unanswered) continue;
      EventReply r;
      r.verdict = verdicts[i];
      c.reply(ids[i], encode_reply(r));
    }
    for (int i = 0; i < kAsked; ++i) {
      auto answer = answers[i].get_future();
      vorn::testing::await_ready(answer, "an event nobody waits for never ended");
      EXPECT_EQ(answer.get().verdict, i == unanswered ? std::uint32_t{PORT_VERDICT_UNDECIDED} : verdicts[i])
          << "event " << i;
    }
    // A late reply to the one timed out ends nothing twice.
    EventReply late;
    late.verdict = PORT_VERDICT_DENY;
    c.reply(ids[unanswered], encode_reply(late));
    ASSERT_EQ(c.command(make_command(PORT_CMD_GET_VERSION)).first, STATUS_SUCCESS);
    for (int i = 0; i < kAsked; ++i) EXPECT_EQ(calls[i].load(), 1) << "event " << i;
  }
  host.stop();
}

// A client that stops reading: its connection says so before a message to
// it would have to wait, so that the fanotify reader never writes one.
TEST(PortServer, AClientThatStopsReadingIsSeenBeforeAWriteWouldWait) {
  TempDir dir;
  vorn::shield::CShieldHost host(port_only_options(dir.path()));
  host.start();
  RawClient c(host.server().path());
  ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host.driver().core().client_present(1); }));
  EXPECT_TRUE(host.driver().core().client_takes_at_once(1));
  EventMessage m;
  m.header.event_code = DRV_EVT_PRE_CREATE;
  m.name1 = u"/srv/www/" + std::u16string(2000, u'a');
  // The client reads nothing: events go out while they can without a wait.
  int sent = 0;
  for (; sent < 1000 && host.driver().core().client_takes_at_once(1); ++sent)
    host.driver().core().ask_user_mode_async(1, m, [](AskResult) {});
  EXPECT_GT(sent, 1);
  EXPECT_LT(sent, 1000) << "a client that reads nothing still takes every event at once";
  host.stop();
}

TEST_F(PortSocketTest, NonRootPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  // Open the file modes, so that only the peer-credential check stands in the way.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(socket().parent_path().c_str(), 0755);
  ::chmod(socket().c_str(), 0666);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint32_t status = 0xFFFFFFFE;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      RawClient c(socket());
      status = c.connected() ? c.connect(1) : 0xFFFFFFFD;
    }
    (void)!::write(pipefd[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::uint32_t status = 0;
  pollfd pfd{pipefd[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the child did not answer within 10 s";
  ASSERT_EQ(::read(pipefd[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(pipefd[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  EXPECT_FALSE(host_->driver().core().any_client_present());
}

// Of root's processes only the installation's programs connect: the file
// the kernel names as the peer's executable must be one of them (a link to
// it is the same file); a stranger's refusals are logged once a minute.
TEST(PortServer, OnlyTheInstallationsProgramsConnect) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  TempDir dir;
  std::filesystem::create_symlink(self, dir / "deskhand");
  struct Case {
    std::vector<std::filesystem::path> programs;
    std::uint32_t status;
  } cases[] = {{{"/usr/bin/cp", dir / "none-such"}, STATUS_ACCESS_DENIED},
               {{"/usr/bin/cp", self}, STATUS_SUCCESS},
               {{dir / "deskhand"}, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programs.back().string());
    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(dir / "state", kPortName);
    o.log_file = dir / "log" / "vornshield.log";
    o.clock = std::make_shared<ManualClock>();
    o.process_events = false;
    o.client_programs = c.programs;
    std::filesystem::remove(o.log_file);
    vorn::shield::CShieldHost host(o);
    host.start();
    // A stranger knocks again and again; one admitted holds its slot once.
    for (int i = 0; i < (c.status == STATUS_SUCCESS ? 1 : 20); ++i) {
      RawClient client(host.server().path());
      ASSERT_EQ(client.connect(2), c.status) << i;
    }
    host.stop();
    const std::string log = vorn::testing::read_file(o.log_file);
    const std::string refused = "Port client refused (pid " + std::to_string(::getpid()) + "): its program " +
                                self.string() + " is none of the installation's.";
    std::size_t lines = 0;
    for (auto at = log.find("Port client refused"); at != std::string::npos;
         at = log.find("Port client refused", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.status == STATUS_SUCCESS ? 0u : 1u) << log;
    if (c.status != STATUS_SUCCESS) {
      EXPECT_NE(log.find(refused), std::string::npos) << log;
    }
  }
}

// An admitted client's connection is its own: a command written on it by
// another process (one that took the descriptor with pidfd_getfd) never
// runs, and the connection ends with a line naming both processes.
TEST(PortServer, ACommandOnABorrowedConnectionNeverRunsAndEndsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the port admits root alone; another's descriptor is taken as root";
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir / "state", kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<ManualClock>();
  o.process_events = false;
  o.client_programs = std::vector<std::filesystem::path>{std::filesystem::read_symlink("/proc/self/exe")};
  vorn::shield::CShieldHost host(o);
  host.start();
  RawClient c(host.server().path());
  ASSERT_EQ(c.connect(2), STATUS_SUCCESS) << vorn::testing::read_file(o.log_file);
  ASSERT_EQ(c.command(make_command(PORT_CMD_GET_VERSION)).first, STATUS_SUCCESS);
  // The borrowed command: a redirect table (made before the fork: the child only writes).
  Bytes table = make_command(PORT_CMD_SET_PORT_REDIRECTS, 1);
  PortRedirectEntry e;
  e.public_port = 443;
  e.private_port = 8443;
  encode_port_redirect(e, table.data() + 20);
  FrameHeader h;
  h.kind = fltport::FRAME_COMMAND;
  h.message_id = 99;
  h.reply_length = static_cast<std::uint32_t>(table.size());
  h.body_length = static_cast<std::uint32_t>(table.size());
  Bytes frame(fltport::kFrameHeaderSize);
  fltport::encode_frame_header(h, frame.data());
  frame.insert(frame.end(), table.begin(), table.end());
  const pid_t owner = ::getpid();
  const int fd = c.fd();
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(fd);  // not the inherited one: taken from the owner
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
    const int taken = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (taken < 0) ::_exit(3);
    ::_exit(::write(taken, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "pidfd_getfd is not had here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the borrowed command was not sent";
  // The connection ends: no result comes, to this command or the next.
  FrameHeader next;
  Bytes body;
  EXPECT_FALSE(fltport::read_frame(c.fd(), next, body)) << "a frame came: kind " << next.kind;
  EXPECT_TRUE(vorn::testing::eventually([&] { return !host.driver().core().client_present(2); }));
  host.stop();
  const auto kept = host.driver().core().port_redirects();
  EXPECT_TRUE(!kept || kept->empty()) << "the borrowed command ran";
  const std::string log = vorn::testing::read_file(o.log_file);
  EXPECT_NE(log.find("Port client dropped (pid " + std::to_string(owner) +
                     "): its connection was written to by pid " + std::to_string(other) + " ("),
            std::string::npos)
      << log;
}

// A library of the system's this process has loaded (libc).
std::string system_library() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find("/libc.so");
    if (at != std::string::npos) return line.substr(line.find('/'));
  }
  return {};
}

// What root can do to a running process: its environment block rewritten
// in place (LD_... becomes XX_...), as /proc/<pid>/environ then shows it.
bool rename_loader_variables(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream env_in(proc + "/environ", std::ios::binary);
  const std::string environ((std::istreambuf_iterator<char>(env_in)), {});
  std::ifstream stat_in(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_in)), {});
  // Fields after the command's closing parenthesis; env_start is field 50.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 50 && fields >> field;) ++i;
  unsigned long long env_start = 0;
  if (!(fields >> env_start) || !env_start) return false;
  vorn::UniqueFd mem(::open((proc + "/mem").c_str(), O_RDWR | O_CLOEXEC));
  bool renamed = false;
  for (auto at = environ.find("LD_"); at != std::string::npos; at = environ.find("LD_", at + 3)) {
    if (at != 0 && environ[at - 1] != '\0') continue;
    renamed = ::pwrite(mem.get(), "XX_", 3, static_cast<off_t>(env_start + at)) == 3;
  }
  std::ifstream again(proc + "/environ", std::ios::binary);
  return renamed && std::string((std::istreambuf_iterator<char>(again)), {}).find("LD_") == std::string::npos;
}

// A process of an admitted program is judged by more than its file: what
// the loader was told to add, a tracer, what it has mapped.
TEST(PortServer, AClientIsJudgedByWhatItRunsNotOnlyByItsFile) {
  const std::string libc = system_library();
  ASSERT_FALSE(libc.empty());
  // A system library the program does not name: preloaded, it is loaded first.
  const std::string libm = std::filesystem::path(libc).parent_path() / "libm.so.6";
  ASSERT_TRUE(std::filesystem::exists(libm)) << libm;
  const std::vector<std::filesystem::path> trusted = {"/usr/lib", "/lib", "/usr/bin", "/bin"};
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool traced;
    std::vector<std::filesystem::path> trusted;
    std::string why;     // a part of the refusal, or empty
    bool wiped = false;  // the environment's loader variables renamed once it runs
  } cases[] = {
      {"plain", {}, false, trusted, ""},
      {"preloaded, the variable wiped",
       {"LD_PRELOAD=" + libm},
       false,
       trusted,
       "its loader preloaded " + libm,
       true},
      {"preloaded", {"LD_PRELOAD=" + libc}, false, trusted, "it runs with LD_PRELOAD set"},
      {"audited", {"LD_AUDIT=" + libc}, false, trusted, "it runs with LD_AUDIT set"},
      {"another library path", {"LD_LIBRARY_PATH=/tmp"}, false, trusted, "it runs with LD_LIBRARY_PATH set"},
      {"traced", {}, true, trusted, "it is traced (by pid " + std::to_string(::getpid()) + ")"},
      {"code from elsewhere", {}, false, {"/usr/bin", "/bin"}, "it has loaded /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char*> env;
    for (const auto& e : c.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loader has run once exec has closed the pipe.
      char* args[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
      ::execve("/bin/sleep", args, env.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    if (c.traced) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << std::strerror(errno);
    }
    // The loader lists a library only after mapping it: judged once the
    // program itself runs, asleep in its own call.
    ASSERT_TRUE(vorn::testing::eventually([&] {
      std::ifstream in("/proc/" + std::to_string(child) + "/syscall");
      long nr = -1;
      return static_cast<bool>(in >> nr) && (nr == SYS_clock_nanosleep || nr == SYS_nanosleep);
    })) << "sleep never reached its sleep";
    if (c.wiped) {
      ASSERT_TRUE(rename_loader_variables(child));
    }
    const std::string why = vorn::shield::process_taint(child, c.trusted);
    vorn::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (c.why.empty())
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// A client that loads and unloads a library in another thread all the
// while is judged as it is, whenever it is looked at: its loader's list and
// mappings change under the judgment (an entry freed in the middle of a
// walk, a mapping gone between two reads), and no moment of that refuses it.
TEST(PortServer, AClientLoadingLibrariesMeanwhileIsNotTakenForOneThatHidesThem) {
  const std::filesystem::path knock = VORN_PORT_KNOCK;
  const std::string library = (std::filesystem::path(system_library()).parent_path() / "libanl.so.1").string();
  if (!std::filesystem::exists(library)) GTEST_SKIP() << "no " << library << " to load and unload";
  const std::filesystem::path build = knock.parent_path().parent_path().parent_path().parent_path();
  const std::vector<std::filesystem::path> trusted = {"/usr/lib", "/lib", build};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string knock_path = knock.string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    char* args[] = {const_cast<char*>(knock_path.c_str()), const_cast<char*>("--churn"),
                    const_cast<char*>(library.c_str()), nullptr};
    char* env[] = {nullptr};
    ::execve(args[0], args, env);
    ::_exit(127);
  }
  ::close(out[1]);
  char line[16] = {};
  const ssize_t n = ::read(out[0], line, sizeof line - 1);
  ::close(out[0]);
  ASSERT_GT(n, 0) << "port_knock --churn never started";
  int refused = 0, with = 0, without = 0;
  std::string first;
  for (int i = 0; i < 200; ++i) {
    const std::string why = vorn::shield::process_taint(child, trusted);
    if (!why.empty() && refused++ == 0) first = why;
    // The library comes and goes while it is judged, or the test shows nothing.
    const std::string maps = vorn::testing::read_file("/proc/" + std::to_string(child) + "/maps");
    (maps.find("/libanl.so") != std::string::npos ? with : without)++;
  }
  vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(refused, 0) << "first: " << first;
  EXPECT_GT(with, 0);
  EXPECT_GT(without, 0);
}

// A directory under /usr/lib that the port_knock program maps nothing from.
std::filesystem::path spare_system_dir() {
  const std::filesystem::path libc_dir = std::filesystem::path(system_library()).parent_path();
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/usr/lib", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec) && it->path().filename() != "locale" &&
        libc_dir.string().rfind(it->path().string() + "/", 0) != 0 && libc_dir != it->path())
      dirs.push_back(it->path());
  std::sort(dirs.begin(), dirs.end());
  return dirs.empty() ? std::filesystem::path() : dirs.front();
}

// Copies a file (in a child after fork: nothing allocated).
bool copy_bytes(const char* from, const char* to) {
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char chunk[4096];
  for (ssize_t n; ok && (n = ::read(in, chunk, sizeof chunk)) > 0;) ok = ::write(out, chunk, n) == n;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Root's ways of running an installation's program with code the port does
// not see: a preload that takes itself out of the loader's list and wipes
// the loader variables as it starts, from a tmpfs the client's own mount
// namespace lays over a directory under /usr/lib; and the program alone in a
// mount namespace of its own. Neither is admitted; the program as it is, is.
TEST(PortServer, AHiddenPreloadOrAnotherMountNamespaceIsNotAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a client of root, mounts in a mount namespace)";
  const std::filesystem::path knock = VORN_PORT_KNOCK, preload = VORN_HIDDEN_PRELOAD;
  const std::filesystem::path spare = spare_system_dir();
  ASSERT_FALSE(spare.empty()) << "no directory under /usr/lib to lay a tmpfs over";
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir / "state", kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<ManualClock>();
  o.process_events = false;
  o.client_programs = std::vector<std::filesystem::path>{knock};
  vorn::shield::CShieldHost host(o);
  host.start();
  struct Case {
    const char* what;
    bool own_namespace;
    std::filesystem::path preload;  // empty: none
    std::string why;                // a part of the refusal, or empty when admitted
  };
  const std::filesystem::path laid = spare / "hidden_preload.so";
  const Case cases[] = {
      {"as it is", false, {}, ""},
      {"hidden preload under /usr/lib, from a tmpfs of its own mount namespace", true, laid,
       "it has mapped " + laid.string() + ", which is not the file of that name"},
      {"alone in a mount namespace of its own", true, {}, "it runs in another mount namespace than"},
  };
  const std::string socket = host.server().path().string(), knock_path = knock.string(),
                    preload_path = preload.string(), spare_path = spare.string(), laid_path = laid.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string variable = "LD_PRELOAD=" + c.preload.string();
    char* args[] = {const_cast<char*>(knock_path.c_str()), const_cast<char*>(socket.c_str()), nullptr};
    char* env[] = {const_cast<char*>(variable.c_str()), nullptr};
    const bool tmpfs = c.preload == laid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.own_namespace &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        ::_exit(3);
      if (tmpfs && (::mount("tmpfs", spare_path.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
                    !copy_bytes(preload_path.c_str(), laid_path.c_str())))
        ::_exit(4);
      ::execve(args[0], args, c.preload.empty() ? env + 1 : env);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = vorn::testing::read_file(o.log_file);
    if (c.why.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "not admitted:\n" << log;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1) << "admitted, or not asked (3 to 5: the attack could not be set up)";
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
  }
  host.stop();
}

// A preload laid over an existing library's name in the daemon's own view:
// loaded from a trusted directory of the installation's, which a file
// system then covers with another file of that name. The client is in this
// mount namespace, hides its preload from the loader's list and wipes the
// variable; its mapping names a file that exists and is trusted, and only
// its device and inode tell it from that file.
TEST(PortServer, APreloadCoveredByAnotherFileOfItsNameIsNotAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a client of root, a mount)";
  const std::filesystem::path knock = VORN_PORT_KNOCK, preload = VORN_HIDDEN_PRELOAD;
  // Under the program's own directory (trusted), this test's alone.
  const std::filesystem::path laid_dir = knock.parent_path() / ("overlaid." + std::to_string(::getpid()));
  const std::filesystem::path laid = laid_dir / "libknock-extra.so";
  std::filesystem::remove_all(laid_dir);
  std::filesystem::create_directory(laid_dir);
  std::filesystem::copy_file(preload, laid);
  struct Cleanup {
    const std::filesystem::path& dir;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{laid_dir};
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir / "state", kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<ManualClock>();
  o.process_events = false;
  o.client_programs = std::vector<std::filesystem::path>{knock};
  vorn::shield::CShieldHost host(o);
  host.start();
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string socket = host.server().path().string(), knock_path = knock.string(),
                    variable = "LD_PRELOAD=" + laid.string();
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::dup2(go[0], 0);
    char* args[] = {const_cast<char*>(knock_path.c_str()), const_cast<char*>(socket.c_str()),
                    const_cast<char*>("--wait"), nullptr};
    char* env[] = {const_cast<char*>(variable.c_str()), nullptr};
    ::execve(args[0], args, env);
    ::_exit(5);
  }
  ::close(go[0]);
  // Loaded (its program waits for the go), then covered.
  const bool waiting = vorn::testing::eventually([&] {
    std::ifstream in("/proc/" + std::to_string(client) + "/syscall");
    long nr = -1;
    return static_cast<bool>(in >> nr) && nr == SYS_read;
  });
  const std::string maps = vorn::testing::read_file("/proc/" + std::to_string(client) + "/maps");
  cleanup.mounted = ::mount("tmpfs", laid_dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
  const bool covered = cleanup.mounted && copy_bytes(preload.c_str(), laid.c_str());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  host.stop();
  ASSERT_TRUE(waiting) << "the client never waited for its go";
  ASSERT_NE(maps.find(laid.string()), std::string::npos) << "the preload was not loaded:\n" << maps;
  ASSERT_TRUE(covered) << "no file system laid over " << laid_dir << ": " << std::strerror(errno);
  const std::string log = vorn::testing::read_file(o.log_file);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "admitted, or not asked:\n" << log;
  EXPECT_NE(log.find("it has mapped " + laid.string() + ", which is not the file of that name"),
            std::string::npos)
      << log;
}

// The perf events this process holds: the port's watches of its clients' threads.
int perf_events_held() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) == "anon_inode:[perf_event]") ++n;
  }
  return n;
}

// A line of fd's, within 20 s; empty when none came.
std::string line_of(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (char c; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// What a watched process's threads do is told when it may change what the
// process runs: a thread started (it is watched next), code mapped; a
// watched thread's end and a thread's new name are not (a busy client that
// starts and ends threads is not judged again for each end).
TEST(ClientEvents, OnlyWhatMayChangeWhatAProcessRunsIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (events of another process's threads)";
  vorn::shield::CClientEvents events;
  std::string why;
  if (!events.open(why)) GTEST_SKIP() << why;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A thread that ends at 'e', and the steps of the cases, each answered
    // with a byte once done.
    int end[2];
    if (::pipe2(end, O_CLOEXEC) != 0) ::_exit(3);
    std::thread ending([r = end[0]] {
      char c;
      (void)!::read(r, &c, 1);
    });
    std::thread later;
    (void)!::write(out[1], "r", 1);
    for (char c; ::read(in[0], &c, 1) == 1;) {
      if (c == 'n') ::prctl(PR_SET_NAME, "renamed");
      if (c == 'e') {
        (void)!::write(end[1], "e", 1);
        ending.join();
      }
      if (c == 't') later = std::thread([] { ::pause(); });
      if (c == 'm') {
        const int fd = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(4);
      }
      (void)!::write(out[1], "d", 1);
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  vorn::UniqueFd to(in[1]), from(out[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  const auto answered = [&] {
    pollfd p{from.get(), POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 20000) == 1 && ::read(from.get(), &c, 1) == 1;
  };
  ASSERT_TRUE(answered()) << "the child did not start";
  if (!events.watch(child, why)) GTEST_SKIP() << why;
  ASSERT_EQ(perf_events_held(), 2);
  struct Case {
    char step;
    const char* what;
    bool told;
  } cases[] = {
      {'n', "a thread renamed", false},
      {'e', "a watched thread ended", false},
      {'t', "a thread started", true},
      {'m', "code mapped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::write(to.get(), &c.step, 1), 1);
    ASSERT_TRUE(answered());
    std::set<pid_t> told;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    if (c.step == 'e') {
      // Its end is read with its watch closed.
      while (perf_events_held() != 1 && std::chrono::steady_clock::now() < deadline) told.merge(events.wait(100));
      ASSERT_EQ(perf_events_held(), 1) << "the ended thread's watch stayed";
    } else if (c.told) {
      while (!told.count(child) && std::chrono::steady_clock::now() < deadline) told.merge(events.wait(100));
    } else {
      // Its record is in the ring before the answer: one wait takes it with the wake.
      events.wake();
      told = events.wait(20000);
    }
    EXPECT_EQ(told.count(child) != 0, c.told);
  }
}

// An admitted client that goes on to change what it runs is judged again
// when the kernel tells of the change, on no timer: code it maps (from any
// of its threads, one started after its admission too, or mapped readable
// and made executable later), a mount namespace of its own, another program
// run in its place with the connection kept, a tracer. Each change ends its
// connection with a line saying why.
TEST(PortServer, AnAdmittedClientThatChangesWhatItRunsIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a client of root, its namespaces, its tracer)";
  const std::filesystem::path knock = VORN_PORT_KNOCK;
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir / "state", kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<ManualClock>();
  o.process_events = false;
  o.client_programs = std::vector<std::filesystem::path>{knock};
  vorn::shield::CShieldHost host(o);
  host.start();
  // Copies of a system library outside the system's and the program's
  // directories, one a case: each drop is logged.
  const auto loaded = [&](const std::string& name) {
    std::filesystem::copy_file(system_library(), dir / name);
    return "it has loaded " + (dir / name).string() + ", outside";
  };
  struct Case {
    const char* what;
    std::string steps;  // port_knock's; a 't' is followed once its thread is watched
    std::string why;
    std::string or_why = {};  // the same drop worded otherwise
  } cases[] = {
      {"code mapped", "m", loaded("code1.so")},
      {"code mapped readable, then made executable", "p", loaded("code2.so")},
      {"code mapped by a thread started before the admission", "o", loaded("code3.so")},
      {"code mapped by a thread started after the admission", "tn", loaded("code4.so")},
      {"a mount namespace of its own", "u", "it runs in another mount namespace than vornshield's"},
      {"another program run in its place", "x",
       "it has loaded " + std::filesystem::canonical("/bin/sleep").string() + ", outside"},
      // Judged while the attach is under way, the watcher has told of the
      // tracer before /proc shows it: the line then says it was traced.
      {"a tracer", "", "it is traced (by pid " + std::to_string(::getpid()) + ")",
       "it was traced (by pid " + std::to_string(::getpid()) + ") since it started"},
  };
  const std::string socket = host.server().path().string(), knock_path = knock.string();
  for (const Case& c : cases) {
    const auto named = c.why.find(dir.path().string());
    const std::string code_path =
        named == std::string::npos ? "/none" : c.why.substr(named, c.why.find(',', named) - named);
    SCOPED_TRACE(c.what);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char* args[] = {const_cast<char*>(knock_path.c_str()), const_cast<char*>(socket.c_str()),
                      const_cast<char*>("--hold"), const_cast<char*>(code_path.c_str()), nullptr};
      char* env[] = {nullptr};
      ::execve(args[0], args, env);
      ::_exit(5);
    }
    ::close(in[0]);
    ::close(out[1]);
    vorn::UniqueFd to(in[1]), from(out[0]);
    struct Reap {
      pid_t pid;
      ~Reap() {
        vorn::testing::signal_process(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{client};
    ASSERT_EQ(line_of(from.get()), "0x00000000") << vorn::testing::read_file(o.log_file);
    // Both its threads watched (those of the clients before, dropped, no longer).
    const std::string untold = "is judged again five times a second: the kernel does not tell";
    ASSERT_TRUE(vorn::testing::eventually(
        [&] {
          return perf_events_held() == 2 || vorn::testing::read_file(o.log_file).find(untold) != std::string::npos;
        },
        20s))
        << perf_events_held() << " perf events held";
    if (perf_events_held() != 2) GTEST_SKIP() << vorn::testing::read_file(o.log_file);
    for (const char step : c.steps) {
      ASSERT_EQ(::write(to.get(), &step, 1), 1);
      if (step == 't') {
        ASSERT_TRUE(vorn::testing::eventually([] { return perf_events_held() == 3; }, 20s))
            << "the thread started after the admission was not watched";
      } else if (step != 'x') {
        const std::string answer = line_of(from.get());
        if (answer.rfind("mmap: ", 0) == 0) GTEST_SKIP() << dir.path() << " allows no code: " << answer;
        ASSERT_EQ(answer, "ok");
      }
    }
    if (c.steps.empty()) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, client, nullptr, nullptr), 0) << std::strerror(errno);
    }
    // Its line is written once its connection is closed.
    const std::string dropped = "Port client dropped (pid " + std::to_string(client) + "): ";
    EXPECT_TRUE(vorn::testing::eventually(
        [&] {
          const std::string log = vorn::testing::read_file(o.log_file);
          return log.find(dropped + c.why) != std::string::npos ||
                 (!c.or_why.empty() && log.find(dropped + c.or_why) != std::string::npos);
        },
        20s))
        << vorn::testing::read_file(o.log_file);
    // The port's own thread sees the connection closed and lets the client go.
    EXPECT_TRUE(vorn::testing::eventually([&] { return !host.driver().core().client_present(2); }, 20s))
        << "still admitted";
  }
  host.stop();
}

// Processes of their own (sharing this one's memory, each on a small stack
// of it) that wait on a pipe, each traced by this process while it lives;
// they end when the crowd does.
class TracedCrowd {
 public:
  TracedCrowd() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  }
  ~TracedCrowd() {
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, __WALL);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    for (void* stack : stacks_) ::munmap(stack, kStacks * kStack);
  }
  // n more; false with why when the system gives no more processes.
  bool add(int n, std::string& why) {
    for (int i = 0; i < n; ++i) {
      if (pids_.size() % kStacks == 0) {
        void* stacks = ::mmap(nullptr, kStacks * kStack, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (stacks == MAP_FAILED) {
          why = std::string("mmap: ") + std::strerror(errno);
          return false;
        }
        stacks_.push_back(stacks);
      }
      char* top = static_cast<char*>(stacks_.back()) + (pids_.size() % kStacks + 1) * kStack;
      const pid_t pid = ::clone(&wait_for_end, top, CLONE_VM | SIGCHLD, pipe_);
      if (pid < 0) {
        why = "process " + std::to_string(pids_.size() + 1) + ": " + std::strerror(errno);
        return false;
      }
      pids_.push_back(pid);
      if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        why = std::string("PTRACE_SEIZE: ") + std::strerror(errno);
        return false;
      }
    }
    return true;
  }
  std::size_t size() const { return pids_.size(); }
  pid_t last() const { return pids_.empty() ? 0 : pids_.back(); }

 private:
  // Its own copy of the descriptors: the write end closed, the read ends at the crowd's end.
  static int wait_for_end(void* pipe) {
    const int* fds = static_cast<const int*>(pipe);
    char c;
    (void)!::syscall(SYS_close, fds[1]);
    (void)!::syscall(SYS_read, fds[0], &c, 1);
    return 0;
  }
  static constexpr std::size_t kStack = 32 * 1024, kStacks = 1024;
  int pipe_[2];
  std::vector<pid_t> pids_;
  std::vector<void*> stacks_;
};

// A process a tracer held once stays known as traced until it ends, however
// many other processes are traced meanwhile and still run: the installation's
// program traced and let go, then 10,000 others traced, is still refused.
TEST(PortServer, ATracedClientStaysRefusedHoweverManyOthersAreTracedAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a client of root, the process connector)";
  const std::filesystem::path knock = VORN_PORT_KNOCK;
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir / "state", kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  o.clock = std::make_shared<ManualClock>();
  o.process_events = false;
  o.client_programs = std::vector<std::filesystem::path>{knock};
  vorn::shield::CShieldHost host(o);
  host.start();
  // A watch of the test's own, read beside the daemon's: the crowd is traced
  // no faster than attaches are read.
  vorn::shield::CTraceWatch watch([](pid_t) {});
  std::string why;
  if (!watch.start(why)) GTEST_SKIP() << "no process connector: " << why;
  if (vorn::testing::read_file(o.log_file).find("Tracer attaches are not seen") != std::string::npos)
    GTEST_SKIP() << vorn::testing::read_file(o.log_file);

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string socket = host.server().path().string(), knock_path = knock.string();
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::dup2(go[0], 0);
    char* args[] = {const_cast<char*>(knock_path.c_str()), const_cast<char*>(socket.c_str()),
                    const_cast<char*>("--wait"), nullptr};
    char* env[] = {nullptr};
    ::execve(args[0], args, env);
    ::_exit(5);
  }
  ::close(go[0]);
  // Traced and let go (stopped first, as a seized tracee must be).
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, client, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, client, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, __WALL), client);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, client, nullptr, nullptr), 0) << std::strerror(errno);
  const auto start = vorn::shield::process_start_time(client);
  ASSERT_TRUE(start);
  ASSERT_TRUE(vorn::testing::eventually([&] { return watch.traced_by(client, *start) != 0; }))
      << "the attach was never read";

  constexpr int kOthers = 10000, kBatch = 500;
  {
    TracedCrowd crowd;
    while (crowd.size() < kOthers) {
      if (!crowd.add(kBatch, why)) GTEST_SKIP() << "no more processes: " << why;
      // Read in order: the last one's attach read, the batch's are.
      const auto last = vorn::shield::process_start_time(crowd.last());
      ASSERT_TRUE(last);
      ASSERT_TRUE(vorn::testing::eventually([&] { return watch.traced_by(crowd.last(), *last) != 0; }))
          << "the attaches of " << crowd.size() << " were not read";
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    ASSERT_EQ(::waitpid(client, &status, 0), client);
  }
  host.stop();
  const std::string log = vorn::testing::read_file(o.log_file);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "admitted, or not asked:\n" << log;
  const std::string refused = "Port client refused (pid " + std::to_string(client) + "): its program ";
  const auto line = log.find(refused);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line)
                .find("but it was traced (by pid " + std::to_string(::getpid()) + ") since it started"),
            std::string::npos)
      << log;
}

TEST(VornshieldProgram, StartsServesAndStopsOnSignal) {
  vorn::testing::TempProgramDir program;
  TempDir state;
  const auto log = program / "log" / "vornshield.log";
  const auto start = [&](const std::vector<std::string>& args) {
    setenv("VORN_STATE_DIR", state.path().c_str(), 1);
    const int pid =
        vorn::testing::spawn_program(program / "vornshield", args, program.path(), state / "out.txt");
    unsetenv("VORN_STATE_DIR");
    return pid;
  };
  // Its port admits the product's programs beside it: this test's is none of them.
  int pid = start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vorn::testing::wait_for_text(log, std::string("Port ") + kPortName))
      << vorn::testing::read_file(state / "out.txt");
  {
    RawClient c(fltport::socket_path(state.path(), kPortName));
    EXPECT_EQ(c.connect(1), STATUS_ACCESS_DENIED);
  }
  EXPECT_TRUE(vorn::testing::wait_for_text(log, "Port client refused")) << vorn::testing::read_file(log);
  EXPECT_NE(vorn::testing::read_file(log).find("Port clients: processes of root running " +
                                               (program / "deskhand").string() + ", "),
            std::string::npos);
  vorn::testing::signal_process(pid, SIGTERM);
  EXPECT_EQ(vorn::testing::wait_program(pid), 0);

  // A further program named on its command line is admitted too.
  std::filesystem::remove(log);
  pid = start({"--client=" + std::filesystem::read_symlink("/proc/self/exe").string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vorn::testing::wait_for_text(log, std::string("Port ") + kPortName))
      << vorn::testing::read_file(state / "out.txt");
  {
    RawClient c(fltport::socket_path(state.path(), kPortName));
    ASSERT_EQ(c.connect(1), STATUS_SUCCESS);
    auto [status, reply] = c.command(make_command(PORT_CMD_GET_VERSION));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(rd32(reply.data() + 12), kDriverVersionLinux);
  }
  vorn::testing::signal_process(pid, SIGTERM);
  EXPECT_EQ(vorn::testing::wait_program(pid), 0);
  const std::string text = vorn::testing::read_file(log);
  EXPECT_NE(text.find("Stop on SIGTERM."), std::string::npos) << text;
  EXPECT_NE(text.find("vornshield stopped."), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(fltport::socket_path(state.path(), kPortName)));
}

}  // namespace

namespace {

// Process starts and exits from the kernel reach client 2 with the names read
// from /proc, a start before its exit; a thread's end is no report.
TEST(ProcessEvents, ExecAndExitReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process events connector needs root";
  TempDir dir;
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(dir.path(), kPortName);
  o.log_file = dir / "log" / "vornshield.log";
  // Reports go in batches, each due a short while after its first report.
  o.clock = std::make_shared<CRealClock>();
  vorn::shield::CShieldHost host(o);
  host.start();
  const std::string log = vorn::testing::read_file(o.log_file);
  if (log.find("Process events unavailable") != std::string::npos)
    GTEST_SKIP() << "the kernel's process events connector is unavailable here: " << log;
  RawClient c(host.server().path());
  ASSERT_EQ(c.connect(2), STATUS_SUCCESS);

  // A thread ends before the child starts: the child's exit, reported, proves
  // the thread's end was read by then.
  std::atomic<pid_t> thread_id{0};
  std::thread([&] { thread_id = ::gettid(); }).join();
  // The child runs until its start is seen: its names are read from /proc
  // while it runs, which a loaded machine may not get to for a while.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Other processes of the machine report too: answer all, keep ours.
  std::optional<EventMessage> start, exit;
  bool exit_before_start = false, thread_reported = false, ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((!start || !exit) && std::chrono::steady_clock::now() < deadline) {
    FrameHeader h;
    Bytes body;
    if (!c.next_event(h, body)) break;
    EventReply pass;
    pass.verdict = PORT_VERDICT_PASS_CLIENT2;
    if (h.reply_length) c.reply(h.message_id, encode_reply(pass));
    auto batch = decode_notice_batch(body.data(), body.size());
    if (!batch) continue;
    for (const auto& e : batch->events) {
      auto m = decode_event(e.data(), e.size());
      if (!m) continue;
      if (get_process_area(m->header).pid == static_cast<std::uint64_t>(thread_id.load()))
        thread_reported = true;
      if (get_process_area(m->header).pid != static_cast<std::uint64_t>(child)) continue;
      if (m->header.event_code != DRV_EVT_PROCESS_CREATE && !start) exit_before_start = true;
      (m->header.event_code == DRV_EVT_PROCESS_CREATE ? start : exit) = m;
    }
    if (start && !ended) ended = vorn::testing::signal_process(child, SIGTERM) == 0;
  }
  if (!ended) vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(start) << "no start of " << child << " within 60 s";
  ASSERT_TRUE(exit) << "no exit of " << child << " within 60 s";
  EXPECT_FALSE(exit_before_start);
  EXPECT_FALSE(thread_reported) << "the end of thread " << thread_id << " was reported";
  EXPECT_EQ(start->header.process_id, static_cast<std::uint64_t>(::getpid()));  // the parent made it
  EXPECT_EQ(get_process_area(start->header).ppid, static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(start->name1);
  EXPECT_NE(start->name1->find(u"sleep"), std::u16string::npos);
  EXPECT_EQ(start->name2, u"sleep 600");
  EXPECT_EQ(exit->header.process_id, static_cast<std::uint64_t>(child));
  EXPECT_EQ(get_process_area(exit->header).exit, 1);
  host.stop();
}

// The service manager knows vornshield as the driver service that start_svc starts.
TEST(VornshieldProgram, InstalledAsTheDriverService) {
  vorn::testing::TempProgramDir program;
  TempDir state;
  setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  auto run = vorn::testing::run_program(program / "vornshield", {"install"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  winsys::set_state_dir(state.path());
  winsys::ServiceRecord r;
  ASSERT_TRUE(winsys::read_service_record(L"vornshield", r));
  EXPECT_EQ(r.type, winsys::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(std::filesystem::path(r.executable), program / "vornshield");
  // start_svc starts it first; the port comes up.
  auto svc = vorn::testing::run_program(program / "vorn_svc", {"start_svc"});
  EXPECT_EQ(svc.exit_code, 0);
  const auto sock = fltport::socket_path(state.path(), kPortName);
  EXPECT_TRUE(vorn::testing::eventually([&] { return std::filesystem::exists(sock); })) << "no port socket";
  ASSERT_TRUE(winsys::read_service_record(L"vornshield", r));
  if (r.pid) {
    vorn::testing::signal_process(static_cast<pid_t>(r.pid), SIGTERM);
    EXPECT_TRUE(vorn::testing::eventually([&] {
      return vorn::testing::process_ended(static_cast<int>(r.pid));
    })) << "vornshield did not end on SIGTERM";
  }
  winsys::set_state_dir({});
  unsetenv("VORN_STATE_DIR");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The daemon's log is kept at the product log's size: a line that reaches it
// rotates the file, and only the files asked for are kept.
TEST(ShieldLog, RotatesAtTheSizeKeepingTheFilesAsked) {
  vorn::testing::TempDir dir;
  const fs::path file = dir.path() / "log" / "vornshield.log";
  vorn::shield::CShieldLog log(file, vorn::LogRotation{100, 2});
  const std::string line = std::string(40, 'x') + "\n";
  for (int i = 0; i < 10; ++i) log.raw(line);
  EXPECT_TRUE(fs::exists(file.string() + ".1"));
  EXPECT_TRUE(fs::exists(file.string() + ".2"));
  EXPECT_FALSE(fs::exists(file.string() + ".3"));
  EXPECT_EQ(fs::file_size(file.string() + ".1"), 3 * line.size());
  EXPECT_EQ(fs::file_size(file), line.size());
  log.line("still written");
  EXPECT_NE(vorn::testing::read_file(file).find("still written"), std::string::npos);
}

}  // namespace
