// The supervisor in this process, over the staged utility, cfg, crypto and
// ipc plug-ins: its clients are real IPC links on 127.0.0.1 at free ports.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/fake_monitor_plc.h"
#include "fakes/free_port.h"
#include "fakes/stub_arp.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "ipc_link.h"
#include "pipehand_impl.h"
#include "pipehand_messages.h"
#include "scan_messages.h"
#include "vorn/byte_order.h"
#include "vorn/exit.h"
#include "vorn/net.h"
#include "vorn/text.h"
#include "vorn/update.h"
#include "vorn/vector_buf.h"

namespace fs = std::filesystem;
using namespace vorn::pipehand;
using vorn::testing::eventually;
using vorn::testing::FakeMonitorPLC;
using vorn::testing::FakePolicy;

namespace {

struct RecordingExit : CExit {
  std::mutex mutex;
  std::vector<std::uint32_t> reasons;
  void wait_exit() override {}
  void request_exit(std::uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    reasons.push_back(reason);
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return reasons;
  }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
};

// Tells the asynchronous run, which asks the product to exit after a
// hand-over, from the synchronous one, whose caller must.
struct RecordingUpdate : CUpdate {
  std::atomic<int> runs{0};
  std::atomic<int> sync_runs{0};
  std::atomic<bool> forced{false};
  void start() override {}
  bool update(bool, bool, bool) override {
    ++sync_runs;
    return true;
  }
  const std::string& get_cached_string() override { return empty; }
  void update_async(bool f, bool, bool) override {
    forced = f;
    ++runs;
  }
  bool download(const std::string&, const std::wstring&, bool) override { return false; }
  bool verify_signature(const std::wstring&, const std::wstring&) override { return false; }
  std::string empty;
};

// The cloud log centre: a link that is up and answers host command 53.
struct LogCentreLink : CNetLink {
  std::atomic<int> requests{0};
  void net_link_start() override {}
  void net_link_stop() override {}
  bool net_link_is_ready() override { return true; }
  std::string net_link_describe() override { return "[log centre]"; }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>&) override {}
  void net_link_send(std::uint32_t, const CBufPtr&, bool) override {}
  bool net_link_send_cmd(std::uint32_t, const std::string&, const CBufPtr&, bool) override { return false; }
  void net_link_request(CBufPtr& answer, std::uint32_t cmd, const CBufPtr&, std::uint32_t) override {
    ++requests;
    if (cmd == 53) answer = std::make_shared<vorn::CVectorBuf>(std::string("start positions"));
  }
  void net_link_request_for_policy(CBufPtr&, std::uint32_t, const std::string&, const CBufPtr&,
                                   std::uint32_t) override {}
  void net_link_reply(std::uint32_t, const CBufPtr&, bool) override {}
  std::string net_link_msg_policy_name() override { return {}; }
};
struct LogCentreNet : CNet {
  std::shared_ptr<LogCentreLink> link = std::make_shared<LogCentreLink>();
  std::mutex mutex;
  std::vector<std::string> opened;
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>&) override {}
  CNetServerPtr net_make_server() override { return nullptr; }
  CNetLinkPtr net_open_link(const std::string& host, std::uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(host + ":" + std::to_string(port));
    return link;
  }
  CNetLinkPtr net_open_cloud_link(const std::string& host, std::uint16_t port) override {
    return net_open_link(host, port);
  }
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return hook; }
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 0; }
  std::shared_ptr<CNetConsoleHook> hook;
};

std::string text(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A client of the master: what it received, in order.
struct Client {
  struct Msg {
    std::uint32_t code;
    std::string payload;
  };
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Msg>> got = std::make_shared<std::vector<Msg>>();
  CIpcLinkPtr link;

  Client(CIpc& ipc, std::uint16_t port, bool listen = false) {
    auto m = mutex;
    auto g = got;
    ipc.ipc_create_link(
        link, false, listen, false, "127.0.0.1", port, 0,
        [m, g](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
          std::lock_guard<std::mutex> lock(*m);
          const auto& b = p.ipc_recv_para_payload();
          g->push_back({p.ipc_recv_para_cmd(), text(b->cbuf_data(), b->cbuf_size())});
          return nullptr;
        },
        nullptr);
    if (!listen) {
      EXPECT_TRUE(eventually([&] { return link->ipc_link_peer_count() == 1; })) << "not connected";
    }
  }
  // Waits until the master has taken the connection: it answers a query.
  void known_to_master() {
    const std::size_t before = count(kIpcReplyCode);
    send(4101, encode_access_query(0, "/"));
    EXPECT_TRUE(eventually([&] { return count(kIpcReplyCode) == before + 1; }))
        << "the master never answered";
  }
  ~Client() { link->ipc_link_close(); }
  void send(std::uint32_t code, const Bytes& b) {
    link->ipc_link_send(code, b.data(), static_cast<std::uint32_t>(b.size()));
  }
  std::vector<Msg> all() {
    std::lock_guard<std::mutex> lock(*mutex);
    return *got;
  }
  std::size_t count(std::uint32_t code) {
    std::size_t n = 0;
    for (auto& m : all()) n += m.code == code;
    return n;
  }
};

Bytes be32(std::uint32_t a, std::uint32_t b) {
  Bytes out(8);
  vorn::write_be(out.data(), a, 4);
  vorn::write_be(out.data() + 4, b, 4);
  return out;
}

class Pipehand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = vorn::testing::support_registry();
    s.registry->load_plugin("ipc");
    auto settings = s.registry->get_ipc()->ipc_get_settings();
    settings.reconnect_ms = 20;
    s.registry->get_ipc()->ipc_set_settings(settings);
  }

  void SetUp() override {
    const std::string problem = vorn::testing::loopback_problem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    s.registry->set_exit(exit);
    s.registry->set_update(update);
    s.registry->set_loadgauge(loadgauge);
    s.registry->set_deedhand(deedhand);
    s.registry->set_xlever(xlever);
    configure("A", "");
    s.log->clear();
  }

  void TearDown() override {
    for (auto& m : masters) m->stop_helpers(5);  // ends their threads' waits
  }

  // The main configuration: a role, helpers off, the server on a free port,
  // and further <program> settings.
  void configure(const std::string& role, const std::string& more,
                 const std::string& ipc = "<b_port>0</b_port>", std::uint16_t a_port = 0) {
    std::ofstream(s.dir / "cfg/a_cfg.xml")
        << "<?xml version=\"1.0\"?>\n<product><program><host_role>" << role << "</host_role>"
        << "<ipc><a_port>" << a_port << "</a_port>" << ipc
        << "</ipc><self_protect><zrp_scp>0</zrp_scp></self_protect>"
        << "<event_monitor><enabled>0</enabled></event_monitor>" << more
        << "</program><loadgauge><enabled>0</enabled><cpu_interval>7</cpu_interval></loadgauge></product>\n";
    s.registry->get_cfg()->cfg_refresh();
  }

  std::shared_ptr<CActionsOnIPCImpl> master() {
    auto m = std::make_shared<CActionsOnIPCImpl>(s.registry);
    m->start();
    masters.push_back(m);
    return m;
  }

  std::size_t lines(const std::string& fragment) { return s.log->find(fragment).size(); }

  vorn::testing::SupportRegistry& s = vorn::testing::support_registry();
  std::shared_ptr<RecordingExit> exit = std::make_shared<RecordingExit>();
  std::shared_ptr<RecordingUpdate> update = std::make_shared<RecordingUpdate>();
  std::shared_ptr<vorn::testing::FakeLoadgauge> loadgauge = std::make_shared<vorn::testing::FakeLoadgauge>();
  std::shared_ptr<vorn::testing::FakeDeedhand> deedhand = std::make_shared<vorn::testing::FakeDeedhand>();
  std::shared_ptr<vorn::testing::FakeXlever> xlever = std::make_shared<vorn::testing::FakeXlever>();
  std::vector<std::shared_ptr<CActionsOnIPCImpl>> masters;
};

}  // namespace

TEST(PipehandPrefix, IsTheStartOfTheDigestOfAddressAndPort) {
  auto& s = vorn::testing::support_registry();
  EXPECT_EQ(helper_prefix_of(*s.registry->get_crypto(), "127.0.0.1", 44311), "573f");
  EXPECT_EQ(helper_prefix_of(*s.registry->get_crypto(), "127.0.0.1", 44312), "6b64");
}

TEST(PipehandNotice, CountsWhenLessThanThreeSecondsApart) {
  EXPECT_TRUE(notice_in_time(98, 100));
  EXPECT_TRUE(notice_in_time(102, 100));
  EXPECT_FALSE(notice_in_time(97, 100));
  EXPECT_FALSE(notice_in_time(103, 100));
  EXPECT_FALSE(notice_in_time(0, ~0ull));
}

TEST_F(Pipehand, AHostOfNoRoleOpensNothing) {
  configure("L", "");
  auto m = master();
  EXPECT_EQ(lines("This is for A and B only!"), 1u);
  EXPECT_EQ(m->server_port(), 0);
  EXPECT_EQ(lines("PIPEHAND is ready."), 0u);
}

// A master started again at once finds its port still held a moment (the
// last instance not quite gone): it tries again a bounded time, and a port
// it cannot have fails its start instead of leaving it without its server.
TEST_F(Pipehand, AServerThatCannotListenTriesAgainThenFailsTheStart) {
  auto& ipc = *s.registry->get_ipc();
  const auto saved = ipc.ipc_get_settings();
  struct Restore {
    CIpc& ipc;
    CIpcSettings saved;
    ~Restore() { ipc.ipc_set_settings(saved); }
  } restore{ipc, saved};
  const std::uint16_t port = vorn::testing::free_loopback_port();
  configure("A", "", "<b_port>0</b_port>", port);
  auto squat = [&] {
    auto fd = vorn::testing::free_port_detail::bound_loopback(port);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
  };

  // Held for good: after the retries the start fails, naming the address.
  auto settings = saved;
  settings.listen_retry_ms = 300;
  ipc.ipc_set_settings(settings);
  {
    auto held = squat();
    auto m = std::make_shared<CActionsOnIPCImpl>(s.registry);
    try {
      m->start();
      ADD_FAILURE() << "the master started without its server";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port)),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(lines("PIPEHAND is ready."), 0u);
    EXPECT_EQ(s.log->find("[pipehandi,s,").size(), 1u);
  }

  // Let go within the retries: the master starts on its port.
  settings.listen_retry_ms = 10000;
  ipc.ipc_set_settings(settings);
  auto held = std::make_shared<vorn::UniqueFd>(squat());
  // Let go once the master has found the port held and waits for it.
  std::thread release([this, held] {
    EXPECT_TRUE(vorn::testing::eventually([&] { return lines(" is in use; trying again for up to 10000 ms") == 1; }))
        << "the master never found its port held";
    held->reset();
  });
  std::shared_ptr<CActionsOnIPCImpl> m;
  EXPECT_NO_THROW(m = master());
  release.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->server_port(), port);
  EXPECT_EQ(lines("PIPEHAND is ready."), 1u);
  EXPECT_EQ(lines(" is in use; trying again for up to 10000 ms"), 1u);
}

TEST_F(Pipehand, MessagesOfTheWrongSizeAreDroppedWithOneLineEach) {
  auto m = master();
  ASSERT_NE(m->server_port(), 0);
  EXPECT_EQ(lines("PIPEHAND is ready."), 1u);
  Client c(*s.registry->get_ipc(), m->server_port());
  Bytes report = encode_os_info_report({1, 2, 3, 4, 5, 6, {{"/", 1, 2}, {"/srv", 3, 4}}});
  Bytes many = report;
  vorn::write_be(many.data() + 2, 1000, 4);
  Bytes no_nul = encode_os_event({46, 0, 42, "abc"});
  no_nul.back() = 'x';
  const struct {
    std::uint32_t code;
    Bytes payload;
    const char* line;
  } cases[] = {
      {4120, Bytes(7), "Message dropped for its size: [code]=4120 [size]=7"},
      {4109, Bytes(9), "Message dropped for its size: [code]=4109 [size]=9"},
      {4112, Bytes(19), "Message dropped for its size: [code]=4112 [size]=19"},
      {4111, Bytes(16), "Message dropped for its size: [code]=4111 [size]=16"},
      {4111, no_nul, "Message dropped for its size: [code]=4111 [size]=20"},
      {4114, Bytes(report.begin(), report.end() - 1), "Message dropped for its size: [code]=4114 [size]=142"},
      {4114, many, "Message dropped for its size: [code]=4114 [size]=143"},
      {4101, Bytes(7), "Message dropped for its size: [code]=4101 [size]=7"},
      {4100, Bytes(65537, 'a'), "Message dropped for its size: [code]=4100 [size]=65537"},
      {4102, encode_signed_stop(1, {}), "[pipehandi,ao3paep] bad size-1!"},
      {4102, Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 9}, "[pipehandi,ao3paep] bad size-2!"},
      {4115, Bytes(11), "[net control] Append data is incorrect!"},
      {4115, Bytes(13), "[net control] Append data is incorrect!"},
      {4115, Bytes(), "[net control] Lost append data!"},
  };
  for (const auto& k : cases) c.send(k.code, k.payload);
  c.send(4101, encode_access_query(9, "/x"));  // answered: the master still serves
  ASSERT_TRUE(eventually([&] { return c.count(kIpcReplyCode) == 1; }));
  for (const auto& k : cases) EXPECT_GE(lines(k.line), 1u) << k.line;
  for (const auto& line : s.log->lines()) {
    if (line.text.find("dropped") != std::string::npos || line.text.find("bad size") != std::string::npos ||
        line.text.find("net control") != std::string::npos) {
      EXPECT_EQ(line.level, 2u) << line.text;
    }
  }
  EXPECT_EQ(lines("Message dropped for its size"), 9u);
  EXPECT_EQ(c.all()[0].payload, text(be32(9, 1).data(), 8));
  EXPECT_TRUE(loadgauge->drives == nullptr);
  EXPECT_TRUE(s.log->os_events().empty());
}

TEST_F(Pipehand, HellosKeepTheHelperAndGetItsSetUp) {
  const fs::path nic = s.dir / "cfg/monitored_nic";
  std::ofstream(nic) << "0a:1b:2c:3d:4e:5f";
  auto m = master();
  Client watchdog(*s.registry->get_ipc(), m->server_port());
  Client reporter(*s.registry->get_ipc(), m->server_port());
  const auto pid = static_cast<std::uint64_t>(::getpid());

  watchdog.send(4120, encode_hello(1));  // a pid that does not hold the connection
  watchdog.send(4120, encode_hello(pid));
  ASSERT_TRUE(eventually([&] { return watchdog.count(4121) == 1; }));
  EXPECT_EQ(lines("Hello refused: the process named does not hold the connection: [code]=4120 [pid]=1"), 1u);
  EXPECT_EQ(lines("VORN process monitor program PID=" + std::to_string(pid)), 1u);
  const auto info = watchdog.all()[0].payload;
  ASSERT_EQ(info.size(), 260u);
  EXPECT_EQ(info.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(info.substr(4, info.find('\0', 4) - 4),
            vorn::to_utf8(s.registry->get_cfg()->cfg_get_main_exe_path()));

  reporter.send(4112, encode_os_info_hello({pid, 16ull << 30, 8}));
  ASSERT_TRUE(eventually([&] { return reporter.count(4113) == 1; }));
  auto got = reporter.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 4116u);  // the card first, then the sampling set-up
  EXPECT_EQ(got[0].payload, std::string("0a:1b:2c:3d:4e:5f") + std::string(15, '\0'));
  ASSERT_EQ(got[1].payload.size(), 32u);
  const auto* setup = reinterpret_cast<const std::uint8_t*>(got[1].payload.data());
  EXPECT_EQ(vorn::read_be(setup, 8), pid);
  EXPECT_EQ(vorn::read_be(setup + 8, 4), 7u);
  EXPECT_EQ(vorn::read_be(setup + 20, 4), 1u);
  EXPECT_EQ(vorn::read_be(setup + 28, 4), 5u);
  EXPECT_EQ(loadgauge->cpu_count.load(), 8u);
  EXPECT_EQ(loadgauge->mem_total.load(), 16ull << 30);

  m->send_monitored_nic("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(eventually([&] { return reporter.count(4116) == 2; }));
  EXPECT_EQ(reporter.all()[2].payload.substr(0, 17), "aa:bb:cc:dd:ee:ff");

  // A broadcast reaches both; the exit message goes to every client.
  m->send_to_all_helpers(4097, nullptr);
  m->stop_helpers(4);
  ASSERT_TRUE(eventually([&] { return watchdog.count(4102) == 1 && reporter.count(4102) == 1; }));
  EXPECT_EQ(watchdog.count(4097), 1u);
  EXPECT_EQ(watchdog.count(4099), 0u);
  fs::remove(nic);
}

TEST_F(Pipehand, TheEventMonitorGetsItsStartPositionsFromTheCloudLogCentre) {
  auto net = std::make_shared<LogCentreNet>();
  auto inert = s.registry->get_net();
  s.registry->set_net(net);
  configure("A",
            "<cloud><log><disabled>0</disabled><host>logs.example</host><port>4433</port></log></cloud>");
  auto m = master();
  Client monitor(*s.registry->get_ipc(), m->server_port());
  monitor.send(4109, encode_hello(static_cast<std::uint64_t>(::getpid())));
  ASSERT_TRUE(eventually([&] { return monitor.count(4110) == 1; }));
  EXPECT_EQ(monitor.all()[0].payload, "start positions");
  EXPECT_EQ(net->link->requests.load(), 1);
  std::lock_guard<std::mutex> lock(net->mutex);
  EXPECT_EQ(net->opened, std::vector<std::string>{"logs.example:4433"});
  s.registry->set_net(inert);
}

TEST_F(Pipehand, ReportsEventsAndToolRequestsReachTheirComponents) {
  auto m = master();
  Client c(*s.registry->get_ipc(), m->server_port());
  c.send(4111, encode_os_event({46, 0, 42, "abc"}));
  c.send(4114, encode_os_info_report({11, 22, 1, 2, 3, 4, {}}));
  c.send(4114, encode_os_info_report({33, 44, 5, 6, 7, 8, {{"/", 10, 20}, {"/boot", 30, 40}}}));
  const std::uint64_t instance = s.registry->get_utility()->util_instance_u64();
  const struct {
    std::uint64_t check;
    std::uint32_t mode;
    const char* line;
  } modes[] = {{instance + 1, 1, "[net control] User should retry."},
               {instance, 0, "[net control] Bad command-1!"},
               {instance, 2, "[net control] NOT support currently-1!"},
               {instance, 3, "[net control] NOT support currently-3!"},
               {instance, 9, "[net control] Bad command-2!"},
               {instance, 1, nullptr}};
  for (const auto& k : modes) c.send(4115, encode_net_control({k.check, k.mode}));
  c.send(4122, {});
  c.send(4123, {});
  c.send(4124, {});
  ASSERT_TRUE(eventually([&] { return update->runs == 1 && loadgauge->drives != nullptr; }));
  ASSERT_TRUE(eventually([&] { return !xlever->statuses.empty(); }));

  auto events = s.log->os_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 46u);
  EXPECT_EQ(events[0].text, "~42~abc");
  EXPECT_FALSE(events[0].flag);
  EXPECT_EQ(loadgauge->cpu_percent.load(), 33);
  EXPECT_EQ(loadgauge->nic_rate_b.load(), 8u);
  ASSERT_EQ(loadgauge->drives->size(), 2u);
  EXPECT_EQ((*loadgauge->drives)[1]->get_name(), "/boot");
  EXPECT_EQ((*loadgauge->drives)[1]->get_total_mib(), 40u);
  EXPECT_EQ(loadgauge->drive_lists.load(), 1);  // a report without drives keeps the list
  for (const auto& k : modes) {
    if (k.line) {
      EXPECT_EQ(s.log->find(k.line).size(), 1u) << k.line;
    }
  }
  ASSERT_EQ(xlever->statuses.size(), 1u);
  EXPECT_EQ(xlever->statuses[0], std::make_pair(1u, 1u));
  EXPECT_EQ(s.log->forced_changes(), (std::vector<bool>{true, false}));
  EXPECT_EQ(lines("Do update product..."), 1u);
  EXPECT_TRUE(update->forced);
  EXPECT_EQ(update->sync_runs.load(), 0) << "the hand-over's exit must be asked for by the run";
}

TEST_F(Pipehand, AccessQueriesAreAnsweredAndFailuresServe) {
  auto m = master();
  Client c(*s.registry->get_ipc(), m->server_port());
  std::mutex seen_mutex;
  std::vector<std::shared_ptr<vorn::testing::FakeArp>> seen;
  deedhand->on_handle = [&](const CARPPtr& r) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(std::dynamic_pointer_cast<vorn::testing::FakeArp>(r));
  };
  deedhand->handle_result = 3;
  c.send(4101, encode_access_query(7, "/var/www/index.php"));
  Bytes long_field = encode_access_query(7, "/var/www/a");
  vorn::write_be(long_field.data() + 4, 11, 4);
  c.send(4101, long_field);
  c.send(4101, Bytes(7));
  c.send(4101, encode_access_query(8, std::string("/var/www/b\0tail", 15)));
  ASSERT_TRUE(eventually([&] { return c.count(kIpcReplyCode) == 3; }));
  auto replies = c.all();
  EXPECT_EQ(replies[0].payload, text(be32(7, 0).data(), 8));  // refused by the policy
  EXPECT_EQ(replies[1].payload, text(be32(7, 1).data(), 8));  // length beyond the data: served
  EXPECT_EQ(replies[2].payload, text(be32(8, 0).data(), 8));  // the 7-byte query got none
  auto bad = s.log->find("[aoii,aoaiwcr]bad append data size!");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].id, log_ids::ACCESS_QUERY);
  EXPECT_NE(bad[0].text.find("[aoii,aoaiwcr,STDE] info="), std::string::npos);
  std::lock_guard<std::mutex> lock(seen_mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]->source, ARP_SRC_ZRP_IN_WEB);
  EXPECT_EQ(seen[0]->pos, 3u);
  EXPECT_EQ(seen[0]->sfop, ARP_OP_TPL_READ);
  EXPECT_EQ(seen[0]->path, L"/var/www/index.php");
  EXPECT_EQ(seen[1]->path, L"/var/www/b");  // a NUL ends the path
  deedhand->on_handle = nullptr;
}

// A policy whose directory is another one now (a mount over it): nothing
// under it is served, even what the policy passes and its HDB does not know.
TEST_F(Pipehand, NothingUnderADisplacedDirectoryIsServed) {
  auto policy = std::make_shared<FakePolicy>();
  auto plc = std::make_shared<FakeMonitorPLC>("www", L"/var/www", false, 2);
  policy->policies.push_back(plc);
  s.registry->set_policy(policy);
  deedhand->handle_result = 2;
  auto m = master();
  Client c(*s.registry->get_ipc(), m->server_port());
  plc->displaced = true;
  c.send(4101, encode_access_query(1, "/var/www/x.php"));
  c.send(4101, encode_access_query(2, "/srv/other/a.html"));
  ASSERT_TRUE(eventually([&] { return c.count(kIpcReplyCode) == 2; }));
  plc->displaced = false;
  c.send(4101, encode_access_query(3, "/var/www/x.php"));
  ASSERT_TRUE(eventually([&] { return c.count(kIpcReplyCode) == 3; }));
  auto replies = c.all();
  s.registry->set_policy(nullptr);
  EXPECT_EQ(replies[0].payload, text(be32(1, 0).data(), 8));
  EXPECT_EQ(replies[1].payload, text(be32(2, 1).data(), 8)) << "outside the policy";
  EXPECT_EQ(replies[2].payload, text(be32(3, 1).data(), 8)) << "the directory is back";
}

TEST_F(Pipehand, OnlyRootAndTheWebServerAccountAreHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user need root to make";
  configure("A", "", "<web_user>nobody</web_user>");
  auto m = master();
  const std::uint16_t port = m->server_port();
  // As nobody (the web server's account here): one query and one hello.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    vorn::ipc::LinkOptions o;
    o.address = "127.0.0.1";
    o.port = port;
    o.on_receive = [answered](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
      if (p.ipc_recv_para_cmd() == kIpcReplyCode) *answered = true;
      return nullptr;
    };
    auto link = vorn::ipc::make_link(std::move(o));
    for (int i = 0; i < 2000 && link->ipc_link_peer_count() == 0; ++i) ::usleep(5000);
    Bytes hello = encode_hello(static_cast<std::uint64_t>(::getpid()));
    Bytes query = encode_access_query(3, "/var/www/x");
    link->ipc_link_send(4120, hello.data(), static_cast<std::uint32_t>(hello.size()));
    link->ipc_link_send(4101, query.data(), static_cast<std::uint32_t>(query.size()));
    for (int i = 0; i < 2000 && !*answered; ++i) ::usleep(5000);
    ::_exit(*answered ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the web server's account got no answer";
  EXPECT_EQ(lines("Message refused for its sender: [code]=4120 [uid]=65534"), 1u);
  EXPECT_EQ(lines("VORN process monitor program PID="), 0u);
}

TEST_F(Pipehand, AFloodFromTheWebServersAccountHoldsLittleAndWritesOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user need root to make";
  configure("A", "", "<web_user>nobody</web_user>");
  auto m = master();
  const std::uint16_t port = m->server_port();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto answered = std::make_shared<std::atomic<int>>(0);
    vorn::ipc::LinkOptions o;
    o.address = "127.0.0.1";
    o.port = port;
    o.on_receive = [answered](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
      if (p.ipc_recv_para_cmd() == kIpcReplyCode) ++*answered;
      return nullptr;
    };
    auto link = vorn::ipc::make_link(std::move(o));
    for (int i = 0; i < 2000 && link->ipc_link_peer_count() == 0; ++i) ::usleep(5000);
    const Bytes hello = encode_hello(static_cast<std::uint64_t>(::getpid()));
    for (int i = 0; i < 5000; ++i) link->ipc_link_send(4120, hello.data(), static_cast<std::uint32_t>(hello.size()));
    // A query far beyond any path is refused by its header, its bytes never kept.
    const Bytes huge(1u << 20, 'x');
    link->ipc_link_send(4101, huge.data(), static_cast<std::uint32_t>(huge.size()));
    // The connection is still heard, in order: every refusal came before this answer.
    const Bytes query = encode_access_query(3, "/var/www/x");
    link->ipc_link_send(4101, query.data(), static_cast<std::uint32_t>(query.size()));
    for (int i = 0; i < 2000 && *answered == 0; ++i) ::usleep(5000);
    ::_exit(*answered == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the web server's account got no answer";
  EXPECT_EQ(lines("Message refused for its sender: [code]=4120 [uid]=65534"), 1u);
  EXPECT_EQ(lines("Message refused for"), 1u) << "the oversized query made a line within the same minute";
  EXPECT_EQ(lines("Message dropped for its size"), 0u) << "the oversized query was read whole";
}

TEST_F(Pipehand, ASignedStopIsAcceptedOnceAndItsSignedTextIsNeverLogged) {
  vorn::testing::TestPki pki;
  auto ca = pki.make_ca("stop-ca");
  auto signer_cert = pki.make_cert(ca, "operator");
  const fs::path record = s.dir / "cfg/signed_stop.no";
  fs::remove(record);
  configure("A", "<hdb_sign><ca>" + ca.cert + "</ca></hdb_sign>",
            "<b_port>0</b_port><stop_signer_cert>" + signer_cert.cert + "</stop_signer_cert>");
  auto crypto = s.registry->get_crypto();
  auto signer =
      crypto->crypto_make_signer(vorn::from_utf8(signer_cert.cert), vorn::from_utf8(signer_cert.key), "");
  const std::uint64_t instance = s.registry->get_utility()->util_instance_u64();
  auto sign = [&](std::uint64_t no, std::uint64_t over_instance) {
    const fs::path file = pki.dir() / ("stop-" + std::to_string(no));
    std::ofstream(file) << std::to_string(no) << std::to_string(over_instance);
    signer->signer_sign_file(vorn::from_fs_path(file), L"", 4, 0);
    std::ifstream in(vorn::to_utf8(crypto->crypto_sig_file_path(vorn::from_fs_path(file))), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const Bytes good = encode_signed_stop(20, sign(20, instance));
  const Bytes other_instance = encode_signed_stop(21, sign(21, instance + 1));
  // Host B's HDB signing certificate comes from the same CA, and is not the one meant for stops.
  auto hdb_cert = pki.make_cert(ca, "host-b-hdb");
  signer = crypto->crypto_make_signer(vorn::from_utf8(hdb_cert.cert), vorn::from_utf8(hdb_cert.key), "");
  const Bytes other_signer = encode_signed_stop(22, sign(22, instance));
  signer = crypto->crypto_make_signer(vorn::from_utf8(signer_cert.cert), vorn::from_utf8(signer_cert.key), "");

  {
    auto m = master();
    Client tool(*s.registry->get_ipc(), m->server_port());
    tool.send(4102, other_instance);
    tool.send(4102, other_signer);
    tool.send(4102, good);
    ASSERT_TRUE(eventually([&] { return exit->seen().size() == 1; }));
    EXPECT_EQ(exit->seen()[0], kSignedStopReason);
    EXPECT_EQ(lines("PKCS#7 digital signature verify NOT passed(Bad sign/Sign is expired):  [request]=21"),
              1u);
    EXPECT_EQ(lines("PKCS#7 digital signature verify NOT passed(Bad sign/Sign is expired):  [request]=22"),
              1u);
    EXPECT_EQ(lines("PKCS#7 digital signature verify passed:  [request]=20"), 1u);
    EXPECT_EQ(lines("We should exit process because of "), 1u);
  }
  // The restarted master refuses the same bytes, and any number not above them.
  auto again = master();
  Client tool(*s.registry->get_ipc(), again->server_port());
  tool.send(4102, good);
  tool.send(4102, encode_signed_stop(19, sign(19, instance)));
  ASSERT_TRUE(eventually([&] { return lines("its number was used already") == 2; }));
  EXPECT_EQ(exit->seen().size(), 1u);
  EXPECT_EQ(vorn::testing::read_file(record), "20\n");
  for (const auto& line : s.log->lines())
    EXPECT_EQ(line.text.find(std::to_string(instance)), std::string::npos) << line.text;
}

TEST_F(Pipehand, WithoutItsCertificateSetNoSignedStopIsTaken) {
  vorn::testing::TestPki pki;
  auto ca = pki.make_ca("stop-ca");
  auto op = pki.make_cert(ca, "operator");
  fs::remove(s.dir / "cfg/signed_stop.no");
  configure("A", "<hdb_sign><ca>" + ca.cert + "</ca></hdb_sign>");
  auto crypto = s.registry->get_crypto();
  const fs::path file = pki.dir() / "stop-30";
  std::ofstream(file) << "30" << s.registry->get_utility()->util_instance_u64();
  crypto->crypto_make_signer(vorn::from_utf8(op.cert), vorn::from_utf8(op.key), "")
      ->signer_sign_file(vorn::from_fs_path(file), L"", 4, 0);
  const std::string sig =
      vorn::testing::read_file(vorn::to_fs_path(crypto->crypto_sig_file_path(vorn::from_fs_path(file))));
  auto m = master();
  Client tool(*s.registry->get_ipc(), m->server_port());
  tool.send(4102, encode_signed_stop(30, Bytes(sig.begin(), sig.end())));
  tool.known_to_master();
  EXPECT_EQ(lines("Signed stop request refused: no certificate is set to sign it. [request]=30"), 1u);
  EXPECT_TRUE(exit->seen().empty());
}

TEST_F(Pipehand, AWebAlertReachesTheLogWithItsControlCharactersEscaped) {
  auto m = master();
  Client c(*s.registry->get_ipc(), m->server_port());
  const std::string alert = "shell found\n2026-01-01 [CRITICAL] forged\x1b[31m red\r";
  c.send(4100, Bytes(alert.begin(), alert.end()));
  c.known_to_master();
  const auto found = s.log->find("shell found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "shell found\\x0A2026-01-01 [CRITICAL] forged\\x1B[31m red\\x0D");
}

TEST_F(Pipehand, TheBMastersExitNoticeStopsTheAMasterBesideIt) {
  // This test plays the B master: the A master connects to it.
  Client b_master(*s.registry->get_ipc(), 0, true);
  const std::uint16_t b_port = b_master.link->ipc_link_port();
  configure("A", "<forced_mode>1</forced_mode>", "<b_port>" + std::to_string(b_port) + "</b_port>");
  auto a = master();
  ASSERT_TRUE(eventually([&] { return b_master.link->ipc_link_peer_count() == 1; }));
  const std::uint64_t now = s.registry->get_utility()->util_now();
  auto notice = [&](std::uint32_t reason, std::uint64_t sent) {
    const Bytes plain = encode_peer_exit_notice(reason, sent);
    CBufPtr wrapped;
    b_master.link->ipc_link_make_payload(wrapped, plain.data(), static_cast<std::uint32_t>(plain.size()));
    b_master.link->ipc_link_send_all(4099, wrapped->cbuf_data(),
                                     static_cast<std::uint32_t>(wrapped->cbuf_size()));
  };
  // Well beyond and well within the limit, so that a second passing in between changes nothing.
  notice(6, now - 4);
  notice(6, now + 4);
  b_master.link->ipc_link_send_all(4099, "\0\0\0\6", 4);  // not a wrapped notice
  notice(6, now - 1);
  ASSERT_TRUE(eventually([&] { return exit->seen().size() == 1; }));
  EXPECT_EQ(exit->seen()[0], 6u);
  EXPECT_EQ(lines("Can NOT exit because of bad sending time!"), 2u);
  EXPECT_EQ(lines("[pipehandi,aobaaep] bad data!"), 1u);
  EXPECT_EQ(lines("Receive one notification: we should exit process because of "), 1u);
}

TEST_F(Pipehand, AStoppingBMasterTellsItsClientsForAnUpdateOrAShutdownOnly) {
  configure("B", "");
  for (std::uint32_t reason : {4u, 6u}) {
    auto b = master();
    Client a(*s.registry->get_ipc(), b->server_port());
    a.known_to_master();
    b->stop_helpers(reason);
    ASSERT_TRUE(eventually([&] { return a.count(4102) == 1; }));
    if (reason == 6) {
      ASSERT_TRUE(eventually([&] { return a.count(4099) == 1; }));
      auto got = a.all();
      ASSERT_EQ(got.size(), 3u);  // the answer to the query, then the two
      EXPECT_EQ(got[1].code, 4102u);
      EXPECT_EQ(got[1].payload, "");  // the exit message first, empty
      CBufPtr plain;
      a.link->ipc_link_read_payload(plain, std::make_shared<vorn::CVectorBuf>(got[2].payload));
      ASSERT_TRUE(plain);
      auto n = decode_peer_exit_notice(plain->cbuf_data(), plain->cbuf_size());
      ASSERT_TRUE(n);
      EXPECT_EQ(n->reason, 6u);
    } else {
      // The exit message and a broadcast after it arrive; no notice between them.
      b->send_to_all_helpers(4097, nullptr);
      ASSERT_TRUE(eventually([&] { return a.count(4097) == 1; }));
      EXPECT_EQ(a.count(4099), 0u);
    }
  }
  EXPECT_EQ(lines("Try ask all slaver to exit..."), 2u);
}

TEST_F(Pipehand, ChangedPathsReachTheConnectedScannerAndItsFindingsAreLogged) {
  configure("A", "<anti_virus><enabled>1</enabled></anti_virus><helpers><scanner>" + (s.dir / "absent").string() +
                     "</scanner></helpers>");
  auto m = master();
  auto changed = [](const std::string& path) {
    auto r = std::make_shared<vorn::testing::StubArp>();
    r->set_obj_path(vorn::from_utf8(path));
    r->get_context() = std::make_shared<vorn::testing::FakeContext>();
    return r;
  };
  m->update_entry(changed("/www/before.php"));
  EXPECT_EQ(m->scan_queue().queued(), 0u) << "no scanner connected yet";

  Client scanner(*s.registry->get_ipc(), m->server_port());
  scanner.send(4117, encode_hello(static_cast<std::uint64_t>(::getpid())));
  ASSERT_TRUE(eventually([&] { return lines("Anti-Virus program PID=") == 1; }));
  m->update_entry(changed("/www/x.php"));
  EXPECT_EQ(m->scan_queue().queued(), 1u);
  m->scan_queue().send_pass();
  ASSERT_TRUE(eventually([&] { return scanner.count(4118) == 1; }));
  const std::string request = scanner.all().back().payload;
  EXPECT_EQ(vorn::shellsift::decode_scan_request(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                 request.size()),
            "/www/x.php");

  vorn::shellsift::ScanFinding finding;
  finding.kind = 3;
  finding.percent = 85;
  finding.database = "starter.avd";
  finding.path = "/www/x.php";
  scanner.send(4119, vorn::shellsift::encode_scan_finding(finding));
  ASSERT_TRUE(eventually([&] { return lines("[obj_path]=/www/x.php") == 1; }));
  const auto line = s.log->find("[obj_path]=/www/x.php").front();
  EXPECT_EQ(line.id, 62u) << "a finding of kind 3 is logged at 59 + 3";
  EXPECT_NE(line.text.find("[Anti-Virus][Result]="), std::string::npos) << line.text;
}
