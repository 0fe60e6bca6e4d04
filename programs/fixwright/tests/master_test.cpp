// The commands to the master, from the dispatch to a fake master: a
// listening link of the test on loopback, spoken to through the real ipc
// plug-in. The tool's waits before each attempt are released by the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/callback_gate.h"
#include "fakes/fakes.h"
#include "in_process.h"
#include "tool_env.h"
#include "vorn/ipc.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Sleeps wait until the test lets them go; timed waits (the link's own
// reconnects) run in real time.
class SleepGate : public CClock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  steady_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock<std::mutex> lock(mutex_);
    asked_.push_back(d);
    const std::size_t mine = asked_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine; });
  }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d,
                const std::function<bool()>& pred) override {
    return cv.wait_for(lk, d, pred);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lk, tp, pred);
  }
  std::chrono::milliseconds timer_slice(std::chrono::milliseconds r) override { return r; }

  std::size_t begun() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_.size();
  }
  // Lets the first n sleeps end.
  void release(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = n;
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> asked_;
  std::size_t released_ = 0;
};

struct Received {
  std::uint32_t code;
  std::string payload;
};

// The master's side: records every message and every connection.
class FakeMaster {
 public:
  FakeMaster() {
    auto ipc = tool_registry().registry->get_ipc();
    ipc->ipc_create_link(
        link_, false, true, false, "127.0.0.1", 0, 0,
        gate_.wrap([this](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
          const CBufPtr& b = p.ipc_recv_para_payload();
          std::lock_guard<std::mutex> lock(mutex_);
          received_.push_back({p.ipc_recv_para_cmd(), std::string(reinterpret_cast<const char*>(b->cbuf_data()),
                                                                  b->cbuf_size())});
          return nullptr;
        }),
        nullptr);
  }
  ~FakeMaster() {
    link_->ipc_link_close();
    gate_.shut();
  }
  std::uint16_t port() { return link_->ipc_link_port(); }
  std::uint32_t connections() { return link_->ipc_link_peer_count(); }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  CallbackGate gate_;
  CIpcLinkPtr link_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

class MasterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the commands to the master run as root only";
    utility_ = tool_registry().registry->get_utility();
    real_clock_ = utility_->util_clock();
    utility_->util_set_clock(gate_);
  }
  void TearDown() override {
    if (utility_) utility_->util_set_clock(real_clock_);
  }

  // Runs the command on a thread of its own and lets each of its waits end
  // as it begins; with a master, only once the master holds the tool's
  // connection. The tool may still find its side of the link not ready at
  // the first attempt and try again after the next wait, as it would after 3 s.
  std::string run(const std::vector<std::string>& args, FakeMaster* master) {
    // The last command's connection must be gone first: the master would
    // still count it, and the waits would end before this tool's link is made.
    if (master) {
      EXPECT_TRUE(eventually([&] { return master->connections() == 0; }))
          << "the master still holds the last command's connection";
    }
    std::string out;
    std::atomic<bool> done{false};
    std::thread tool([&] {
      out = dispatch(args);
      done = true;
    });
    for (std::size_t i = 1; i <= 3; ++i) {
      if (!eventually([&] { return done || gate_->begun() >= i; })) break;
      if (done) break;
      if (master) {
        EXPECT_TRUE(eventually([&] { return master->connections() == 1; }));
      }
      gate_->release(i);
    }
    await_or_exit([&] { return done.load(); }, "the command did not end");
    tool.join();
    for (auto d : gate_->asked()) EXPECT_EQ(d, 3000ms);
    return out;
  }

  // What a command sent to a listening master prints: its lines, then one
  // failed attempt for each wait before the last, then the success.
  std::string sent(const std::string& lines, const std::string& port) {
    std::string out = lines;
    const std::size_t attempts = gate_->asked().size();
    for (std::size_t i = 1; i <= attempts; ++i) {
      out += "Try times: " + std::to_string(i) + "\n";
      out += i < attempts ? "[nc,s,STDE] info=[ipc] not connected to 127.0.0.1:" + port + "\n" : "Command send OK.\n";
    }
    return out;
  }

  std::shared_ptr<SleepGate> gate_ = std::make_shared<SleepGate>();
  std::shared_ptr<CUtility> utility_;
  CClockPtr real_clock_;
};

std::string be(std::uint64_t v, int bytes) {
  std::string s(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

TEST_F(MasterCommands, SignedStopCarriesTheNumberOfTheFilesNameAndItsBytes) {
  FakeMaster master;
  TempDir tmp;
  const std::string p7(1000, '\x30');
  std::size_t sent_so_far = 0;
  for (const auto& [content, name] :
       std::vector<std::pair<std::string, std::string>>{{p7, "0x1234567812345678.p7"}, {"", "0x00000000000000ff.p7"}}) {
    write_bytes(tmp / name, content);
    const std::string port = std::to_string(master.port());
    const std::string out =
        run({"--stop_prdt", "--stop_prdt_p7_file=" + (tmp / name).string(), "--stop_prdt_rmp=" + port, "--update"},
            &master);
    EXPECT_EQ(out, sent("Request stopping product...\nP7 file=\"" + (tmp / name).string() +
                            "\"\nUse default remote address: 127.0.0.1\nRemote port: " + port + "\n",
                        port));
    // Each message arrives on a connection thread of its own: the next
    // command waits until this one is in, so they are kept in order.
    ASSERT_TRUE(eventually([&, n = ++sent_so_far] { return master.received().size() == n; }))
        << "the master did not receive " << name;
    gate_ = std::make_shared<SleepGate>();
    utility_->util_set_clock(gate_);
  }
  const auto got = master.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 4102u);
  EXPECT_EQ(got[0].payload, be(0x1234567812345678ull, 8) + be(1000, 4) + p7);
  EXPECT_EQ(got[1].code, 4102u);
  EXPECT_EQ(got[1].payload, be(0xff, 8) + be(0, 4));
}

TEST_F(MasterCommands, NetControlAndThePlainCommands) {
  FakeMaster master;
  const std::string port = std::to_string(master.port());
  const std::uint64_t instance = utility_->util_instance_u64();
  struct Case {
    std::vector<std::string> args;
    std::string announced;
    std::uint32_t code;
    std::string payload;
  } cases[] = {
      {{"--nc_cancel", "--nc_rma=127.0.0.1", "--nc_rmp=" + port}, "Try net control...", 4115, be(instance, 8) + be(1, 4)},
      {{"--nc_da", "--nc_some", "--nc_rma=127.0.0.1", "--nc_rmp=" + port}, "Try net control...", 4115,
       be(instance, 8) + be(2, 4)},
      {{"--nc_da", "--nc_rma=127.0.0.1", "--nc_rmp=" + port}, "Try net control...", 4115, be(instance, 8) + be(3, 4)},
      {{"--fwall", "--cfwall", "--fwall_rma=127.0.0.1", "--fwall_rmp=" + port}, "Force write all level logs...",
       4122, ""},
      {{"--cfwall", "--fwall_rma=127.0.0.1", "--fwall_rmp=" + port}, "Cancel force write all level logs...", 4123,
       ""},
      {{"--update", "--update_rma=127.0.0.1", "--update_rmp=" + port}, "Do update product...", 4124, ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string out = run(c.args, &master);
    EXPECT_EQ(out, sent(c.announced + "\nRemote address: 127.0.0.1\nRemote port: " + port + "\n", port));
    ASSERT_TRUE(eventually([&] { return master.received().size() == n + 1; })) << c.args[0];
    EXPECT_EQ(master.received()[n].code, c.code) << c.args[0];
    EXPECT_EQ(master.received()[n].payload, c.payload) << c.args[0];
    ++n;
    gate_ = std::make_shared<SleepGate>();
    utility_->util_set_clock(gate_);
  }
}

TEST_F(MasterCommands, ThreeAttemptsWhenNothingListens) {
  // A port held by a socket that does not listen: every connect is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t port = ntohs(at.sin_port);
  const std::string out = run({"--fwall", "--fwall_rmp=" + std::to_string(port)}, nullptr);
  ::close(held);
  const std::string failed = "[nc,s,STDE] info=[ipc] not connected to 127.0.0.1:" + std::to_string(port) + "\n";
  EXPECT_EQ(out, "Force write all level logs...\nUse default remote address: 127.0.0.1\nRemote port: " +
                     std::to_string(port) + "\nTry times: 1\n" + failed + "Try times: 2\n" + failed +
                     "Try times: 3\n" + failed + "[fxw,STDE] info=After several attempts still failed!\n");
  EXPECT_EQ(gate_->asked().size(), 3u);
}

TEST_F(MasterCommands, AMissingSignedFileSendsNothing) {
  FakeMaster master;
  EXPECT_EQ(dispatch({"--stop_prdt"}), "Request stopping product...\n[fxw,STDE] info=Lost para: --stop_prdt_p7_file\n");
  EXPECT_EQ(dispatch({"--stop_prdt", "--stop_prdt_p7_file=/none/0x1.p7"}),
            "Request stopping product...\n[fxw,STDE] info=p7 file NOT exist! [p7 file path]=\"/none/0x1.p7\"\n");
  EXPECT_TRUE(gate_->asked().empty());
  EXPECT_EQ(master.connections(), 0u);
}

}  // namespace
