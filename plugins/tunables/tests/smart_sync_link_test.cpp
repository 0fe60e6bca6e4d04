// Host A's smart sync against a stand-in host B on a real TLS link: the queue
// requests it sends on the driven clock, and what it makes of the answers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/engine_fixture.h"
#include "fakes/loopback_hosts.h"
#include "restore_tasks.h"
#include "smart_sync.h"
#include "tunables_impl.h"
#include "vorn/aoad.h"
#include "vorn/byte_order.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Host B's command handler: records each queue request and answers it with
// the next prepared answer (an empty queue once they run out).
class QueueAnswerer : public CNetProactorActionOnAskData {
 public:
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t no, const CBufPtr& body,
                   const CNetLinkPtr& link) override {
    if (cmd != UADC_REQ_SYNC_QUEUE || !no) return;
    Bytes answer = {0x90, 0x00, 0xD9, 0x48, 0x01, 0x33, 0xF0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0};
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.emplace_back(body->cbuf_data(), body->cbuf_data() + body->cbuf_size());
      policies.push_back(link->net_link_msg_policy_name());
      if (!answers.empty()) {
        answer = answers.front();
        answers.erase(answers.begin());
      }
    }
    link->net_link_reply(no, std::make_shared<vorn::CVectorBuf>(answer), false);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::mutex mutex;
  std::vector<Bytes> requests;
  std::vector<std::string> policies;
  std::vector<Bytes> answers;
};

// The actions plug-in's task side as the plug-in wires it: every posted task
// runs on the real restore tasks and is counted against its policy.
class TaskRunningDeedhand : public FakeDeedhand {
 public:
  void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t kind,
                 const std::shared_ptr<fix_progress>& progress,
                 const std::shared_ptr<CFileObjInfo>& peer) override {
    FakeDeedhand::post_task(policy, record, kind, progress, peer);
    if (tasks) tasks->post_task(policy, record, kind, progress, peer);
  }
  std::shared_ptr<CRestoreTasks> tasks;
};

struct ActiveCfg : CSmartSyncCfg {
  std::uint64_t get_piriod_for_submit_to_b() override { return 10000; }
  std::uint64_t get_timeout_for_old_pages() override { return 180000; }
  bool get_active_transmission() override { return true; }
  std::uint64_t get_max_queue_size() override { return 100000; }
  std::uint64_t get_clean_old_in_queue_freq() override { return 30000; }
  std::uint64_t get_time_scope_in_queue() override { return 180000; }
  std::uint64_t get_host_a_req_freq() override { return 1000; }
};

Bytes answer_of(std::uint32_t version, std::uint8_t n, const Bytes& records) {
  Bytes a = {0x90, 0x00, 0xD9, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n};
  vorn::write_be(a.data() + 4, version, 4);
  a.insert(a.end(), records.begin(), records.end());
  return a;
}
const Bytes kRemoveAB = {0x0B, 0x81, 0x83, 0x69, 0,   0,   0,   3,   0, 0, 0,
                         9,    'a',  '/',  'b',  '.', 't', 'x', 't', 0, 0};
const Bytes kRemoveEscape = {0x0B, 0x81, 0x83, 0x69, 0, 0, 0, 3, 0, 0, 0, 6, '.', '.', '/', 'x', 0, 0};

class SmartSyncLinkTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    real = utility()->util_clock();
    utility()->util_set_clock(clock);
    hosts = std::make_unique<LoopbackHosts>(reg.registry, real, answerer, nullptr, answerer, nullptr);
  }
  void TearDown() override {
    for (auto& e : engines) e->stop();
    // The threads leave at the top of their next cycle.
    for (int i = 0; i < 3 && a; ++i) clock->advance(std::chrono::milliseconds(60000));
    if (a) {
      EXPECT_TRUE(eventually([&] { return !infos("The thread of submit item to host B exit.").empty(); }));
    }
    hosts->stop();
    EngineTest::TearDown();
  }
  // Host A: "web1" in Smart-Sync mode with smart sync on, linked to host B.
  void start_host_a() {
    a = engine(1, "web1", 3);
    a->settings().smart_sync_cfg = std::make_shared<ActiveCfg>();
    a->settings().b_addr = "127.0.0.1";
    a->settings().b_port = hosts->port;
    a->start_sync_services();
  }
  // Waits until both threads sleep, then lets one request period pass.
  void next_period() {
    ASSERT_TRUE(eventually([&] { return clock->waiters() >= 2; })) << "the smart-sync threads never slept";
    clock->advance(1000ms);
  }
  // Periods pass until host B has seen n requests.
  void until_requests(std::size_t n) {
    // The link comes up in real time: periods pass until it carried them.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answerer->count() < n && std::chrono::steady_clock::now() < deadline) {
      next_period();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(answerer->count(), n) << "host B never got the queue requests";
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CClockPtr real;
  std::shared_ptr<QueueAnswerer> answerer = std::make_shared<QueueAnswerer>();
  std::unique_ptr<LoopbackHosts> hosts;
  std::shared_ptr<CMonitorPLCImpl> a;
};

TEST_F(SmartSyncLinkTest, HostAPollsTheQueueEachPeriodAndAppliesWhatComesBack) {
  write("a/b.txt", "x");
  answerer->answers = {answer_of(20181025, 1, kRemoveAB), answer_of(20181024, 1, kRemoveAB),
                       answer_of(20181025, 1, kRemoveEscape)};
  start_host_a();
  ASSERT_TRUE(a->get_smart_sync());

  until_requests(1);
  ASSERT_TRUE(eventually([&] { return deedhand->tasks().size() == 1; })) << "no remove task";
  auto task = deedhand->tasks()[0];
  EXPECT_EQ(task.kind, FONCR_SYNC_REMOVE_FILE);
  EXPECT_EQ(task.record->get_obj_path_w(), full("a/b.txt"));
  EXPECT_EQ(infos("Number of items which need to be sync"),
            std::vector<std::string>{
                "T:[Smart-Sync] T:[Active Transmission] Number of items which need to be sync: 1"});
  {
    std::lock_guard<std::mutex> lock(answerer->mutex);
    Bytes expected = {0x90, 0x00, 0xD9, 0x48, 0x01, 0x33, 0xF0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0};
    vorn::write_be(expected.data() + 8, a->get_smart_sync()->get_requester_key(), 8);
    EXPECT_EQ(answerer->requests[0], expected);
    EXPECT_EQ(answerer->policies[0], "web1");
  }

  // The next periods bring the other two answers.
  until_requests(answerer->count() + 2);
  EXPECT_TRUE(eventually([&] { return !infos("escapes the policy directory").empty(); }));
  EXPECT_EQ(deedhand->tasks().size(), 1u);  // the older version brought nothing, "../x" was refused
  EXPECT_TRUE(infos("[ss,teharbq").empty());
}

// Host A with the product's own net plug-in, as it runs: its smart sync opens
// a link of its own to host B, starts it and keeps it, and host B gets its
// queue requests over it.
TEST_F(SmartSyncLinkTest, HostAReachesHostBThroughTheNetPlugIn) {
  auto& tls = LoopbackTls::get();
  const std::string saved = reg.dir.read("cfg/a_cfg.xml");
  reg.dir.write_cfg("<net><ca_file>" + tls.ca.cert + "</ca_file><cert_file>" + tls.host_a.cert +
                    "</cert_file><key_file>" + tls.host_a.key + "</key_file><reconnect_ms>100</reconnect_ms></net>");
  reg.registry->get_cfg()->cfg_refresh();
  static std::shared_ptr<CNet> plugin_net = [&] {
    auto before = reg.registry->get_net();
    reg.registry->load_plugin("ssl");
    reg.registry->load_plugin("net");
    auto loaded = reg.registry->get_net();
    reg.registry->set_net(before);
    return loaded;
  }();
  ASSERT_TRUE(plugin_net);
  reg.registry->set_net(plugin_net);
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    std::ofstream(reg.dir / "cfg" / "a_cfg.xml") << saved;
    reg.registry->get_cfg()->cfg_refresh();
  }};

  start_host_a();
  ASSERT_TRUE(a->get_smart_sync());
  until_requests(1);
  std::lock_guard<std::mutex> lock(answerer->mutex);
  EXPECT_EQ(answerer->policies[0], "web1");
}

TEST_F(SmartSyncLinkTest, ARemoveFromHostBRemovesTheFileThroughTheRestoreTasks) {
  write("a/b.txt", "x");
  write("a/keep.txt", "k");
  // Lines as the log shows them, with the reason texts of the extended configuration.
  const std::string prefix = reg.locale->prefix;
  reg.locale->prefix = "";
  auto texts = std::make_shared<CTunablesImpl>(reg.registry);
  tunables()->reason_texts = [texts](std::uint32_t r) {
    return texts->get_obj_not_correct_reason_text(r, nullptr);
  };
  auto runner = std::make_shared<TaskRunningDeedhand>();
  runner->tasks = std::make_shared<CRestoreTasks>(
      reg.registry, [](const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind) -> std::uint64_t {
        return policy ? policy->inc_change_counter(kind) : 0;
      });
  runner->tasks->start();
  reg.registry->set_deedhand(runner);
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    runner->tasks->stop();
    reg.locale->prefix = prefix;
    tunables()->reason_texts = nullptr;
  }};

  answerer->answers = {answer_of(20181025, 1, kRemoveAB)};
  start_host_a();
  ASSERT_TRUE(a->get_smart_sync());
  until_requests(1);

  auto ok_lines = [&] { return reg.log->find("[Sync Remove File]OK!"); };
  ASSERT_TRUE(eventually([&] { return !ok_lines().empty(); })) << "the remove task never reported";
  EXPECT_FALSE(std::filesystem::exists(root / "a/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "a/keep.txt"));
  EXPECT_EQ(infos("[Active Transmission] Number of items which need to be sync: "),
            std::vector<std::string>{
                "[Smart-Sync] [Active Transmission] Number of items which need to be sync: 1"});
  auto lines = ok_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, vorn::log_id::TASK_A);
  EXPECT_EQ(lines[0].level, 4u);
  EXPECT_EQ(lines[0].text.rfind("[Update][", 0), 0u) << lines[0].text;
  const auto seq_end = lines[0].text.find("][Sync Remove File]OK!");
  ASSERT_NE(seq_end, std::string::npos) << lines[0].text;
  const std::string seq = lines[0].text.substr(9, seq_end - 9);
  EXPECT_FALSE(seq.empty());
  EXPECT_EQ(seq.find_first_not_of("0123456789"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(s("a/b.txt")), std::string::npos) << lines[0].text;
  // The removal is counted against the policy (kind 12: files removed by sync).
  EXPECT_EQ(a->get_change_counter(12), 1u);
}

}  // namespace
