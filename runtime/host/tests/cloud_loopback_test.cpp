// The configuration keeper and the statistics uploader over real TLS links on
// loopback, against a fake cloud side: a command server that records what
// arrives.
#include <gtest/gtest.h>

#include <thread>

#include "config_keeper.h"
#include "core.h"
#include "fakes/fakes.h"
#include "fakes/test_pki.h"
#include "host_context.h"
#include "link.h"
#include "server.h"
#include "statistics_uploader.h"
#include "vorn/real_clock.h"
#include "vorn/registry.h"

using namespace std::chrono_literals;
using namespace vorn::net;
using namespace vorn::testing;
using Poco::Net::Context;

namespace {

std::string text(const CBufPtr& b) {
  // A missing buffer becomes an empty string, so a command without a body can be recorded too.
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : std::string();
}

struct Received {
  std::uint32_t cmd;
  std::string body;
};

// Commands arrive on a thread of the server while the test polls from its own, so both sides lock,
// and received() returns a copy that stays stable while more come in.
class Recorder : public CNetProactorActionOnAskData {
 public:
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t, const CBufPtr& body, const CNetLinkPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({cmd, text(body)});
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
};

// The cloud service: a command server of its own on loopback. One worker
// hands the commands to its handler in the order they arrived.
Settings one_worker() {
  Settings s;
  s.workers = 1;
  return s;
}

// Member order matters: the clock and the recorder are built before the core that uses them, and
// the thread comes last because it runs the server at once.
class CloudSide {
 public:
  // Port 0 lets the system pick a free port, which port() then reports; a fixed number brings the
  // service back where a link already looks for it.
  CloudSide(Context::Ptr ctx, std::uint16_t port = 0)
      : core_(std::make_shared<Core>([c = clock_] { return c; }, std::make_shared<FakeLog>(), one_worker())),
        server_(std::make_shared<CNetServerImpl>(core_, "127.0.0.1", port, [ctx] { return ctx; })),
        thread_([s = server_] { s->net_server_run(); }) {
    core_->set_handler(recorder_);
  }
  ~CloudSide() {
    // The stop has to come first: join() waits for net_server_run() to return, and destroying a
    // thread that was not joined would end the process.
    server_->net_server_stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->net_server_port(); }
  std::vector<Received> received() { return recorder_->received(); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Core> core_;
  std::shared_ptr<CNetServerImpl> server_;
  std::thread thread_;
};

class CloudLoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // One authority signs both certificates, so each end can check the other against the same
    // root. The contexts are made once and shared by all tests of the suite.
    TestCert ca = pki_->make_ca("ca");
    TestCert host = pki_->make_cert(ca, "host-a");
    TestCert cloud = pki_->make_cert(ca, "cloud");
    host_ctx_ = vorn::ssl::make_host_context(false, {ca.cert, host.cert, host.key, ""});
    cloud_ctx_ = vorn::ssl::make_host_context(true, {ca.cert, cloud.cert, cloud.key, ""});
  }
  static void TearDownTestSuite() {
    host_ctx_ = cloud_ctx_ = nullptr;
    delete pki_;
  }

  void SetUp() override {
    if (const std::string why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    publish_all(registry_);
    registry_->set_deedhand(std::make_shared<FakeDeedhand>());
    registry_->set_loadgauge(std::make_shared<FakeLoadgauge>());
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    // Has to be in place before an uploader is constructed, since its constructor asks the
    // configuration for the maker.
    cfg_->tally_maker = maker_;
    // The link keeps real time (its reconnects, handshakes and time-outs race
    // a real TLS peer); the product's own cycles run on the test's clock.
    Settings s;
    s.reconnect = 100ms;
    core_ = std::make_shared<Core>([c = link_clock_] { return c; }, std::make_shared<FakeLog>(), s);
  }
  void TearDown() override {
    // A skipped SetUp() still leads here, with no link opened yet.
    if (link_) link_->net_link_stop();
  }

  void open_link(std::uint16_t port) {
    link_ = std::make_shared<CNetLinkImpl>(core_, "127.0.0.1", port, [] { return host_ctx_; });
    link_->net_link_start();
  }
  // Moves the product clock on in steps until pred holds (the uploader's cycles).
  bool advance_until(const std::function<bool()>& pred, std::chrono::milliseconds step = 1000ms) {
    // Each round moves the clock one step and then sleeps 2 ms of real time so that the woken
    // threads can run. Small repeated steps are needed because a thread sets its next sleep only
    // after finishing the previous one.
    return eventually([&] {
      if (pred()) return true;
      utility_->clock->advance(step);
      std::this_thread::sleep_for(2ms);
      return pred();
    });
  }
  static std::vector<std::uint32_t> commands(const std::vector<Received>& r) {
    std::vector<std::uint32_t> out;
    for (auto& x : r) out.push_back(x.cmd);
    return out;
  }

  static TestPki* pki_;
  static Context::Ptr host_ctx_, cloud_ctx_;
  CGlobalClsPtr registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
  std::shared_ptr<FakeTallyRecordMaker> maker_ = std::make_shared<FakeTallyRecordMaker>();
  CClockPtr link_clock_ = std::make_shared<CRealClock>();
  std::shared_ptr<Core> core_;
  std::shared_ptr<CNetLinkImpl> link_;
};
TestPki* CloudLoopbackTest::pki_;
Context::Ptr CloudLoopbackTest::host_ctx_, CloudLoopbackTest::cloud_ctx_;

TEST_F(CloudLoopbackTest, KeeperAsksAtStartAndAgainEachTimeTheLinkComesBack) {
  auto cloud = std::make_unique<CloudSide>(cloud_ctx_);
  const std::uint16_t port = cloud->port();
  open_link(port);
  ASSERT_TRUE(eventually([&] { return link_->net_link_is_ready(); }));
  auto keeper = std::make_shared<CKeepAllConfigLatest>(registry_, link_);
  keeper->start();
  ASSERT_TRUE(eventually([&] { return cloud->received().size() == 2; }));
  // The exact order can be compared because the cloud side has a single worker.
  EXPECT_EQ(commands(cloud->received()), (std::vector<std::uint32_t>{107, 35}));

  // The cloud service restarts: the link reconnects and calls the keeper back.
  cloud.reset();
  // The same port lets the existing link find the new service. Its recorder starts empty, so the
  // two commands expected next can only have come after the restart.
  cloud = std::make_unique<CloudSide>(cloud_ctx_, port);
  ASSERT_TRUE(eventually([&] { return cloud->received().size() == 2; }));
  EXPECT_EQ(commands(cloud->received()), (std::vector<std::uint32_t>{107, 35}));
}

TEST_F(CloudLoopbackTest, UploaderSendsWhatItQueuedWhileTheCloudWasAwayOldestFirst) {
  std::uint16_t port;
  {
    // Lives just long enough to obtain a port number; at the end of the block the server is
    // stopped, and the link opened next finds nobody listening.
    CloudSide gone(cloud_ctx_);
    port = gone.port();
  }
  open_link(port);
  auto uploader = std::make_shared<CUploadAllStatistics>(registry_, link_);
  uploader->start();
  // Two finished records are enough to show an order later on.
  ASSERT_TRUE(advance_until([&] { return maker_->made == 2; }, 10s));
  EXPECT_FALSE(link_->net_link_is_ready());

  CloudSide cloud(cloud_ctx_, port);
  // The steps also carry the sender through its five-second retry pauses. More than two records
  // may arrive, because the gatherer goes on producing while the clock moves.
  ASSERT_TRUE(advance_until([&] { return cloud.received().size() >= 2; }));
  auto got = cloud.received();
  std::uint64_t last_t0 = 0;
  for (auto& r : got) {
    EXPECT_EQ(r.cmd, 15u);
    auto at = r.body.find(" op30=");
    ASSERT_NE(at, std::string::npos) << r.body;
    // The marker is six characters long, so the number begins at offset 6, and stoull stops at the
    // first character that is not a digit.
    std::uint64_t t0 = std::stoull(r.body.substr(at + 6));
    // The comparison is strict, so a record sent twice would fail here just as one out of order
    // would.
    EXPECT_GT(t0, last_t0) << "oldest first";
    last_t0 = t0;
  }
}

}  // namespace
