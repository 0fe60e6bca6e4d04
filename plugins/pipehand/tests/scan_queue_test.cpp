// The master's queue for the web-shell scanner over a real loopback link to a
// stand-in scanner: what is queued, what reaches the scanner every 5 seconds
// in which bytes, and the log lines of its findings.
#include "scan_queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/stub_arp.h"
#include "ipc_link.h"
#include "scan_messages.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"

using namespace std::chrono_literals;
using namespace vorn::testing;
using vorn::pipehand::ScannerLink;
using vorn::pipehand::ScanQueue;

namespace {

CARPPtr record(const std::string& path, const std::string& path_new = {}, std::uint32_t pid = 0) {
  auto r = std::make_shared<StubArp>();
  r->set_obj_path(vorn::from_utf8(path));
  if (!path_new.empty()) r->set_obj_path_new(vorn::from_utf8(path_new));
  auto context = std::make_shared<FakeContext>();
  context->pid = pid;
  r->get_context() = context;
  return r;
}

// The master's server link, a stand-in scanner connected to it that keeps
// the requests it gets, and the queue between them.
struct ScanFixture {
  static constexpr std::uint64_t kScannerPid = 4242;
  std::shared_ptr<WaitableUtility> utility = std::make_shared<WaitableUtility>();
  CGlobalClsPtr registry;
  std::mutex mutex;
  CIpcPeerPtr scanner_peer;
  std::vector<std::vector<std::uint8_t>> requests;
  std::shared_ptr<vorn::ipc::CIpcLinkImpl> server, scanner;
  std::unique_ptr<ScanQueue> queue;

  explicit ScanFixture(bool scanner_on = true) {
    registry = create_global_object();
    registry->set_utility(utility);
    registry->set_cfg(std::make_shared<FakeCfg>());
    registry->set_locale(std::make_shared<FakeLocale>());
    vorn::ipc::LinkOptions s;
    s.listen = true;
    s.address = "127.0.0.1";
    s.on_connect = [this](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
      std::lock_guard<std::mutex> lock(mutex);
      scanner_peer = p.ipc_conn_para_is_disconnect() ? nullptr : p.ipc_conn_para_peer();
    };
    server = vorn::ipc::make_link(s);
    vorn::ipc::LinkOptions c;
    c.address = "127.0.0.1";
    c.port = server->ipc_link_port();
    c.on_receive = [this](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
      std::lock_guard<std::mutex> lock(mutex);
      if (p.ipc_recv_para_cmd() == 4118) {
        const auto& b = p.ipc_recv_para_payload();
        requests.emplace_back(b->cbuf_data(), b->cbuf_data() + b->cbuf_size());
      }
      return nullptr;
    };
    scanner = vorn::ipc::make_link(c);
    queue = std::make_unique<ScanQueue>(
        registry, scanner_on,
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          return ScannerLink{scanner_peer, kScannerPid};
        },
        [this]() -> CIpcLinkPtr { return server; });
  }
  ~ScanFixture() {
    queue->stop();
    // The links' threads run the callbacks into this fixture: gone before it is.
    for (auto& l : {scanner, server}) l->ipc_link_close();
    for (auto& l : {scanner, server})
      EXPECT_TRUE(eventually([&] { return l->core()->threads() == 0; })) << "link threads left";
  }
  bool connected() {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return scanner_peer != nullptr;
    });
  }
  std::size_t request_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : requests) {
      EXPECT_EQ(r, vorn::shellsift::encode_scan_request(*vorn::shellsift::decode_scan_request(r.data(), r.size())))
          << "length, path, one zero byte";
      out.push_back(*vorn::shellsift::decode_scan_request(r.data(), r.size()));
    }
    return out;
  }
};

TEST(ScanQueue, EachPathOnceInByteOrderEveryFiveSecondsNotTheScannersOwn) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  ScanFixture f;
  ASSERT_TRUE(f.connected());
  f.queue->start_sender();
  f.utility->clock->await_waiters(1);
  f.queue->queue_scan(record("/www/first.php"));
  ASSERT_TRUE(advance_through(*f.utility->clock, 5s, [&] { return f.request_count(); }));
  EXPECT_EQ(f.paths(), std::vector<std::string>{"/www/first.php"});
  EXPECT_EQ(f.requests[0].size(), std::string("/www/first.php").size() + 5);

  f.queue->queue_scan(record("/www/b.php"));
  f.queue->queue_scan(record("/www/b.php"));
  f.queue->queue_scan(record("/www/old.php", "/www/a.php"));  // a rename: both paths
  f.queue->queue_scan(record("/www/own.php", {}, ScanFixture::kScannerPid));
  EXPECT_EQ(f.queue->queued(), 3u);
  f.utility->clock->await_waiters(1);
  f.utility->clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return f.request_count() == 4; }));
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/www/first.php", "/www/a.php", "/www/b.php", "/www/old.php"}));
  EXPECT_EQ(f.queue->queued(), 0u);
}

TEST(ScanQueue, NothingQueuedWhenTheScannerIsOffOrNotConnectedAndAFullQueueStartsAgain) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  {
    ScanFixture off(false);
    ASSERT_TRUE(off.connected());
    off.queue->start_sender();
    off.queue->queue_scan(record("/www/x.php"));
    EXPECT_EQ(off.queue->queued(), 0u);
    EXPECT_EQ(off.utility->clock->waiters(), 0) << "no sender when the scanner is off";
  }
  ScanFixture f;
  ScanQueue before_hello(
      f.registry, true, [] { return ScannerLink{}; }, [&]() -> CIpcLinkPtr { return f.server; });
  before_hello.queue_scan(record("/www/before_the_hello.php"));
  EXPECT_EQ(before_hello.queued(), 0u) << "not connected";
  ASSERT_TRUE(f.connected());
  for (std::size_t i = 0; i < ScanQueue::kMaxPaths; ++i) f.queue->queue_scan(record("/www/" + std::to_string(i)));
  EXPECT_EQ(f.queue->queued(), ScanQueue::kMaxPaths);
  f.queue->queue_scan(record("/www/next.php"));
  EXPECT_EQ(f.queue->queued(), 1u);
  f.queue->send_pass();
  ASSERT_TRUE(eventually([&] { return f.request_count() == 1; }));
  EXPECT_EQ(f.paths(), std::vector<std::string>{"/www/next.php"});
}

TEST(ScanQueue, APassToAScannerThatWentAwayIsOneLineAndLosesItsPaths) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  ScanFixture f;
  ASSERT_TRUE(f.connected());
  f.queue->queue_scan(record("/www/x.php"));
  CIpcPeerPtr gone;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    gone = f.scanner_peer;
  }
  f.scanner->ipc_link_close();
  ASSERT_TRUE(eventually([&] { return !gone->ipc_peer_is_connected(); }));
  // The record still names the old connection, as when the hello's record
  // has not been cleared yet.
  auto stale = std::make_unique<ScanQueue>(
      f.registry, true, [&] { return ScannerLink{gone, 1}; }, [&]() -> CIpcLinkPtr { return f.server; });
  stale->queue_scan(record("/www/y.php"));
  stale->send_pass();
  const auto lines = f.utility->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, ScanQueue::kScannerLogId);
  EXPECT_EQ(lines[0].level, 2u);
  EXPECT_EQ(lines[0].text.rfind("[pipehandi,tsoptsa,", 0), 0u) << lines[0].text;
  EXPECT_EQ(stale->queued(), 0u);
}

TEST(ScanQueue, FindingsAreLoggedAtTheirKindsIdAndShortOnesAreDropped) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  ScanFixture f;
  struct Case {
    std::uint32_t kind, percent, id;
  };
  for (auto c : {Case{3, 85, 62}, Case{2, 70, 61}, Case{10, 100, 69}, Case{1, 90, 23}, Case{11, 90, 23}}) {
    vorn::shellsift::ScanFinding finding;
    finding.kind = c.kind;
    finding.percent = c.percent;
    finding.database = "starter.avd";
    finding.trigger_line = "ZXZhbCgkX1BPU1RbJ3gnXSk7";
    finding.trigger_keyword = "eval";
    finding.path = "/www/shell.php";
    const auto bytes = vorn::shellsift::encode_scan_finding(finding);
    f.queue->on_finding(std::make_shared<vorn::CVectorBuf>(std::string(bytes.begin(), bytes.end())));
    const auto line = f.utility->lines().back();
    EXPECT_EQ(line.id, c.id) << "kind " << c.kind;
    EXPECT_EQ(line.level, 1u);
    EXPECT_EQ(line.text, "T:[Anti-Virus][Result]=kind-" + std::to_string(c.kind) + "(" + std::to_string(c.percent) +
                             "%)T: [trigger_line]=ZXZhbCgkX1BPU1RbJ3gnXSk7T: [trigger_kw]=evalT: [obj_path]=/www/shell.php");
  }
  vorn::shellsift::ScanFinding whole;
  whole.path = "/www/shell.php";
  auto bytes = vorn::shellsift::encode_scan_finding(whole);
  bytes.resize(bytes.size() - 2);  // the path runs past the payload
  const std::size_t before = f.utility->lines().size();
  f.queue->on_finding(std::make_shared<vorn::CVectorBuf>(std::string(bytes.begin(), bytes.end())));
  f.queue->on_finding(std::make_shared<vorn::CVectorBuf>(std::string()));  // empty: nothing at all
  const auto lines = f.utility->lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().level, 2u);
  EXPECT_NE(lines.back().text.find("[code]=4119 [size]=" + std::to_string(bytes.size())), std::string::npos);
}

// Every rescan of an upload directory finds an unchanged web shell again: it
// is told once for its content, and again once the file has changed.
TEST(ScanQueue, AFindingIsToldOnceForTheSameContent) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  ScanFixture f;
  vorn::testing::TempDir dir;
  const std::filesystem::path shell = dir.path() / "shell.php";
  std::ofstream(shell) << "<?php eval($_POST['x']); ?>";
  vorn::shellsift::ScanFinding finding;
  finding.kind = 3;
  finding.percent = 85;
  finding.database = "starter.avd";
  finding.trigger_line = "ZXZhbCgkX1BPU1RbJ3gnXSk7";
  finding.trigger_keyword = "eval";
  finding.path = shell.string();
  const auto bytes = vorn::shellsift::encode_scan_finding(finding);
  const auto report = [&] {
    f.queue->on_finding(std::make_shared<vorn::CVectorBuf>(std::string(bytes.begin(), bytes.end())));
  };
  const auto told = [&] {
    std::size_t n = 0;
    for (const auto& l : f.utility->lines())
      n += l.text.find("[obj_path]=" + shell.string()) != std::string::npos;
    return n;
  };
  for (int pass = 0; pass < 11; ++pass) report();
  EXPECT_EQ(told(), 1u);
  std::ofstream(shell, std::ios::trunc) << "<?php system($_GET['y']); ?>";
  report();
  report();
  EXPECT_EQ(told(), 2u) << "a changed file is told again";
}

}  // namespace
