// The HDB exchange between a host-B engine and a host-A engine over real TLS
// links and the real transfer: host A compares generation ids, asks for the
// file, takes the transfer, verifies and installs the HDB. Both engines share
// this process's HDB directory, so host B's policy has a name of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "fakes/engine_fixture.h"
#include "fakes/faulty_file_system.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"
#include "hdb_exchange_peers.h"
#include "fakes/loopback_hosts.h"
#include "manager.h"
#include "task.h"
#include "vorn/aoad.h"
#include "vorn/byte_order.h"
#include "vorn/log_ids.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t UADC_REQ_HDB_RDM = 0x10002;
constexpr std::uint32_t UADC_REQ_HDB = 0x10003;

Bytes bytes_of(const CBufPtr& b) {
  return b ? Bytes(b->cbuf_data(), b->cbuf_data() + b->cbuf_size()) : Bytes{};
}

// Host A's command handler, as far as the HDB goes: an offered transfer that
// carries an HDB signature goes to the policy, into the HDB directory.
class HostAHandler : public CNetProactorActionOnAskData {
 public:
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr&) override {}
  std::uint32_t on_file_transfer(bool, const CBytebargeTransferPolicyPtr& task) override {
    auto data = task->get_attached_data();
    if (!data || data->cbuf_size() < 4 || vorn::read_be(data->cbuf_data(), 4) != NFT_ATTACHED_HDB_SIGNATURE)
      return 2;
    task->set_local_dir(hdb_dir);
    std::weak_ptr<CMonitorPLCImpl> weak = policy;
    task->set_done_handler(std::make_shared<NftDoneHandler>([weak](const CBytebargeTransferPolicyPtr& t) {
      if (auto p = weak.lock()) p->answer_new_hdb_request(t);
    }));
    return policy->request_new_hdb(task) ? 1 : 2;
  }
  std::shared_ptr<CMonitorPLCImpl> policy;
  std::wstring hdb_dir;
};

// Host A's side of the wire for transfers: keeps each transfer message as it
// arrived and can flip one byte of the file data on its way in.
class WireTap : public CBytebargeTransferMgmt {
 public:
  explicit WireTap(std::shared_ptr<CBytebargeTransferMgmt> inner) : inner(std::move(inner)) {}
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& h) override {
    inner->set_ask_data_handler(h);
  }
  CBytebargeTransferPolicyPtr create_transfer_policy() override { return inner->create_transfer_policy(); }
  void submit_transfer(const CBytebargeTransferPolicyPtr& t) override { inner->submit_transfer(t); }
  CBytebargeTransferPolicyPtr find_transfer(const std::wstring& p) override {
    return inner->find_transfer(p);
  }
  void cancel_transfer(const CBytebargeTransferPolicyPtr& t) override { inner->cancel_transfer(t); }
  void on_transfer_result_msg(const CBufPtr& msg, const CNetLinkPtr& link) override {
    inner->on_transfer_result_msg(msg, link);
  }
  void on_transfer_request_msg(std::uint8_t flag, std::uint32_t id, const CBufPtr& msg,
                               const CNetLinkPtr& link) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(bytes_of(msg));
    }
    // A small file may travel whole inside its request, as the request's
    // last bytes, laid out as a data block.
    Bytes copy = bytes_of(msg);
    if (flip_at && copy.size() >= 128 &&
        Bytes(copy.begin() + 120, copy.begin() + 124) == Bytes({'I', 'N', 'L', 'B'})) {
      const std::size_t block = vorn::read_be(copy.data() + 124, 4);
      if (block <= copy.size() && block > 32 + *flip_at) {
        copy[copy.size() - block + 32 + *flip_at] ^= 0x01;
        inner->on_transfer_request_msg(flag, id, std::make_shared<vorn::CVectorBuf>(copy), link);
        return;
      }
    }
    inner->on_transfer_request_msg(flag, id, msg, link);
  }
  void on_append_data_msg(const CBufPtr& msg, const CNetLinkPtr& link) override {
    if (flip_at && msg->cbuf_size() > 32 + *flip_at) {
      Bytes copy = bytes_of(msg);
      copy[32 + *flip_at] ^= 0x01;
      inner->on_append_data_msg(std::make_shared<vorn::CVectorBuf>(copy), link);
      return;
    }
    inner->on_append_data_msg(msg, link);
  }
  std::uint64_t count_receiving_tasks() override { return inner->count_receiving_tasks(); }
  std::uint64_t count_sending_tasks() override { return inner->count_sending_tasks(); }
  std::uint64_t count_tasks(bool s) override { return inner->count_tasks(s); }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::shared_ptr<CBytebargeTransferMgmt> inner;
  std::mutex mutex;
  std::vector<Bytes> requests;
  std::optional<std::size_t> flip_at;
};

class HdbExchangeTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    EngineTest::SetUpTestSuite();
    static bool loaded = [] {
      support_registry().registry->load_plugin("compress");
      return true;
    }();
    (void)loaded;
  }

  void SetUp() override {
    EngineTest::SetUp();
    write_cfg("");
    manager_a = std::make_shared<vorn::bytebarge::CBytebargeTransferMgmtImpl>(reg.registry);
    manager_a->start();
    manager_b = std::make_shared<vorn::bytebarge::CBytebargeTransferMgmtImpl>(reg.registry);
    manager_b->start();
    tap = std::make_shared<WireTap>(manager_a);
    tap->set_ask_data_handler(host_a);
    manager_b->set_ask_data_handler(host_b);
    hosts = std::make_unique<LoopbackHosts>(reg.registry, utility()->util_clock(), host_a, tap, host_b,
                                            manager_b);
    old_bytebarge = reg.registry->get_bytebarge();
    reg.registry->set_bytebarge(manager_b);
  }

  // File blocks travel as they are and without a file hash, so that a byte
  // flipped in transit reaches host A's signature check.
  void write_cfg(const std::string& more) {
    reg.dir.write_cfg(
        "<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key +
        "</key><key_pass>sign pass</key_pass><ca>" + ca.cert +
        "</ca></hdb_sign><transfer><compress_mode>1</compress_mode><use_file_hash>0</use_file_hash>"
        "<flush_interval_ms>0</flush_interval_ms><result_wait_s>30</result_wait_s></transfer>" +
        more);
    reg.registry->get_cfg()->cfg_refresh();
  }

  void TearDown() override {
    host_b->join();
    for (auto& e : engines) e->stop();
    hosts->stop();
    reg.registry->set_bytebarge(old_bytebarge);
    EngineTest::TearDown();
  }

  // Host B: "srcweb" over the tree, scanned whole into a signed HDB.
  std::shared_ptr<CMonitorPLCImpl> scanned_b(bool entire = true) {
    auto b = engine(2, "srcweb");
    CHashDBPtr fresh;
    vault->create_hash_db(fresh, b);
    b->set_hash_db(fresh);
    std::atomic<bool> stop{false};
    EXPECT_TRUE(b->scan_or_load_hdb(b->settings().dir, stop));
    if (entire) vault->save_sed_file("srcweb");
    host_b->policy = b;
    return b;
  }

  // Host A: "web1" with an HDB of its own (an older generation of the same
  // tree), linked to host B.
  std::shared_ptr<CMonitorPLCImpl> linked_a(std::uint16_t b_port = 0, const std::string& name = "web1") {
    build_signed_hdb(name);
    auto a = loaded_a(name);
    EXPECT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded());
    a->settings().b_addr = "127.0.0.1";
    a->settings().b_port = b_port ? b_port : hosts->port;
    a->start_sync_services();
    host_a->policy = a;
    host_a->hdb_dir = vorn::from_fs_path(tmp / "hdb");
    EXPECT_TRUE(eventually([&] { return hosts->link->net_link_is_ready(); }))
        << "the link to host B never came up";
    return a;
  }

  std::size_t lines_with(const std::string& fragment) { return reg.log->find(fragment).size(); }

  // Host A asks for host B's newer HDB and installs it; host B's generation id.
  std::uint64_t install_b_hdb_on(const std::shared_ptr<CMonitorPLCImpl>& a,
                                 const std::shared_ptr<CMonitorPLCImpl>& b) {
    const std::uint64_t b_rdm = b->get_hash_db()->get_rdm();
    EXPECT_NE(a->get_hash_db()->get_rdm(), b_rdm);
    a->smart_request_hdb_file();
    EXPECT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b_rdm; }))
        << "host A never installed host B's HDB";
    return b_rdm;
  }

  std::shared_ptr<HostBHandler> host_b = std::make_shared<HostBHandler>();
  std::shared_ptr<HostAHandler> host_a = std::make_shared<HostAHandler>();
  std::shared_ptr<vorn::bytebarge::CBytebargeTransferMgmtImpl> manager_a, manager_b;
  std::shared_ptr<WireTap> tap;
  std::unique_ptr<LoopbackHosts> hosts;
  std::shared_ptr<CBytebargeTransferMgmt> old_bytebarge;
};

TEST_F(HdbExchangeTest, HostBsHdbReachesHostAVerifiedAndInstalled) {
  write("index.html", "<html>home</html>");
  write("img/logo.png", std::string(5000, 'p'));
  auto a = linked_a();
  auto b = scanned_b();
  const std::uint64_t b_rdm = install_b_hdb_on(a, b);
  ASSERT_FALSE(HasFailure());
  // The first load, then host B's (logged just after it is installed).
  ASSERT_TRUE(eventually([&] { return lines_with("New HDB loaded.") == 2; }));
  EXPECT_EQ(lines_with("Need request remote HDB file.[Remote HDB RDM]=" + std::to_string(b_rdm)), 1u);
  EXPECT_EQ(lines_with("Request remote HDB file sent."), 1u);
  // Host A's own load, then the received file before it is installed.
  EXPECT_EQ(lines_with("HDB file PKCS#7 digital signature verify passed."), 2u);
  EXPECT_EQ(file_text(hdb_file("web1")), file_text(hdb_file("srcweb")));
  EXPECT_EQ(file_text(sig_file("web1")), file_text(sig_file("srcweb")));
  // The candidate signature was moved into place; the candidate file stays.
  EXPECT_FALSE(fs::exists(tmp / "hdb" / "web1.hdb.candidate.p7s"));
  EXPECT_EQ(file_text(tmp / "hdb" / "web1.hdb.candidate"), file_text(hdb_file("srcweb")));
  ASSERT_TRUE(eventually([&] { return host_b->sends_ended() == 1; }));
  EXPECT_EQ(host_b->errors[0], "");
  EXPECT_EQ(host_b->bodies[0], Bytes({'w', 'e', 'b', '1'}));
  EXPECT_EQ(lines_with("HDB transfered successfully.[HDB RDM]=" + std::to_string(b_rdm)), 1u);

  // On the wire: an Add File of host B's HDB file, its signature attached
  // behind the kind 2, into host A's candidate file.
  ASSERT_EQ(tap->count(), 1u);
  const Bytes& m = tap->requests[0];
  const std::string sig = file_text(sig_file("srcweb"));
  ASSERT_GE(m.size(), 132 + sig.size());
  EXPECT_EQ(vorn::read_be(m.data(), 4), NFT_OP_ADD_FILE);
  EXPECT_EQ(vorn::read_be(m.data() + 32, 8), fs::file_size(hdb_file("srcweb")));
  EXPECT_EQ(vorn::read_be(m.data() + 52, 4), 4 + sig.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 56), "web1");
  EXPECT_EQ(Bytes(m.begin() + 128, m.begin() + 132), Bytes({0, 0, 0, 2}));
  EXPECT_EQ(std::string(m.begin() + 132, m.begin() + 132 + sig.size()), sig);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 132 + sig.size()), "web1.hdb.candidate");

  // The same generation again: compared, nothing requested.
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return lines_with("NO need to request remote HDB file.") == 1; }));
  EXPECT_EQ(lines_with("Request remote HDB file sent."), 1u);
}

// Both hosts name host A's candidate file alike, also when the policy's name
// has a dot in it.
TEST_F(HdbExchangeTest, APolicyNameWithADotGetsHostBsHdb) {
  write("index.html", "<html>home</html>");
  auto a = linked_a(0, "shop.v2");
  auto b = scanned_b();
  install_b_hdb_on(a, b);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(file_text(hdb_file("shop.v2")), file_text(hdb_file("srcweb")));
  EXPECT_TRUE(fs::exists(tmp / "hdb" / "shop.v2.hdb.candidate"));
  EXPECT_FALSE(fs::exists(tmp / "hdb" / "shop.hdb.candidate"));
}

// Host B in a process of its own, with the same policy over its own copy of
// the site and its own HDB directory.
TEST_F(HdbExchangeTest, HostBInItsOwnProcessDeliversItsHdb) {
  write("index.html", "<html>home</html>");
  const fs::path site_b = tmp / "site-b", hdb_b = tmp / "hdb-b", out = tmp / "host-b.out";
  fs::create_directories(site_b);
  fs::create_directories(hdb_b);
  std::ofstream(site_b / "index.html") << "<html>home</html>";
  const int pid =
      spawn_program(HDB_HOST_B,
                    {reg.dir.path().string(), site_b.string(), hdb_b.string(), LoopbackTls::get().ca.cert,
                     LoopbackTls::get().host_b.cert, LoopbackTls::get().host_b.key},
                    tmp.path(), out);
  struct Reap {
    int pid;
    ~Reap() {
      vorn::testing::signal_process(pid, SIGTERM);
      wait_program(pid);
    }
  } reap{pid};
  ASSERT_TRUE(wait_for_text(out, "port ")) << read_file(out);
  auto number_after = [&](const std::string& label) {
    std::string text = read_file(out);
    text = text.substr(text.find(label) + label.size());
    return std::stoull(text.substr(0, text.find('\n')));
  };
  const std::uint64_t b_rdm = number_after("rdm ");
  const auto b_port = static_cast<std::uint16_t>(number_after("port "));

  hosts->link_to(b_port);
  auto a = linked_a(b_port);
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b_rdm; }))
      << "host A never installed host B's HDB\n"
      << read_file(out);
  ASSERT_TRUE(eventually([&] { return lines_with("New HDB loaded.") == 2; }));
  EXPECT_EQ(file_text(hdb_file("web1")), file_text(hdb_b / "web1.hdb"));
  EXPECT_EQ(file_text(sig_file("web1")), file_text(hdb_b / "web1.hdb.p7s"));
  ASSERT_TRUE(wait_for_text(out, "sent: \n")) << read_file(out);
  EXPECT_NE(read_file(out).find("HDB transfered successfully.[HDB RDM]=" + std::to_string(b_rdm)),
            std::string::npos);

  ASSERT_EQ(tap->count(), 1u);
  const Bytes& m = tap->requests[0];
  const std::string sig = file_text(hdb_b / "web1.hdb.p7s");
  ASSERT_GE(m.size(), 132 + sig.size());
  EXPECT_EQ(vorn::read_be(m.data(), 4), NFT_OP_ADD_FILE);
  EXPECT_EQ(vorn::read_be(m.data() + 32, 8), fs::file_size(hdb_b / "web1.hdb"));
  EXPECT_EQ(vorn::read_be(m.data() + 52, 4), 4 + sig.size());
  EXPECT_EQ(Bytes(m.begin() + 128, m.begin() + 132), Bytes({0, 0, 0, 2}));
  EXPECT_EQ(std::string(m.begin() + 132, m.begin() + 132 + sig.size()), sig);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 132 + sig.size()), "web1.hdb.candidate");
}

TEST_F(HdbExchangeTest, SignatureSizesAndAnUnfinishedScanDecideWhatIsSent) {
  write("index.html", "<html>home</html>");
  auto a = linked_a();
  const std::uint64_t a_rdm = a->get_hash_db()->get_rdm();
  const std::string a_hdb = file_text(hdb_file("web1"));
  a->settings().check_counter_before_req_new_hdb = false;

  // No entire scan on host B: nothing is sent.
  auto b = scanned_b(false);
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return host_b->sends_ended() == 1; }));
  EXPECT_EQ(host_b->errors[0], "");
  EXPECT_EQ(
      lines_with("The monitor directory has not been entirely scanned, we should abort sending HDB file "
                 "now.)"),
      1u);

  // 16,385 signature bytes are refused before anything is sent; 16,384 go.
  vault->save_sed_file("srcweb");
  std::ofstream(sig_file("srcweb"), std::ios::binary | std::ios::trunc) << std::string(16385, 'S');
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return host_b->sends_ended() == 2; }));
  EXPECT_EQ(host_b->errors[1], "T:Signature file is too big! [sig]=" + sig_file("srcweb").string());
  EXPECT_EQ(tap->count(), 0u);

  std::string signature(16384, 'S');
  signature[0] = 0x30;
  std::ofstream(sig_file("srcweb"), std::ios::binary | std::ios::trunc) << signature;
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return host_b->sends_ended() == 3; }));
  ASSERT_EQ(tap->count(), 1u);
  const Bytes& m = tap->requests[0];
  ASSERT_GE(m.size(), 128u + 0x4004);
  EXPECT_EQ(vorn::read_be(m.data() + 52, 4), 0x4004u);
  EXPECT_EQ(Bytes(m.begin() + 128, m.begin() + 132), Bytes({0, 0, 0, 2}));
  EXPECT_EQ(std::string(m.begin() + 132, m.begin() + 132 + 16384), signature);
  // That signature is no signature of the file: host A keeps what it has.
  ASSERT_TRUE(
      eventually([&] { return lines_with("HDB file PKCS#7 digital signature verify failure!") == 1; }));
  EXPECT_EQ(a->get_hash_db()->get_rdm(), a_rdm);
  EXPECT_EQ(file_text(hdb_file("web1")), a_hdb);
}

TEST_F(HdbExchangeTest, AFileTamperedInTransitIsRefusedAndTheOldHdbStays) {
  write("index.html", "<html>home</html>");
  auto a = linked_a();
  const std::uint64_t a_rdm = a->get_hash_db()->get_rdm();
  const std::string a_hdb = file_text(hdb_file("web1"));
  const std::string a_sig = file_text(sig_file("web1"));
  auto b = scanned_b();
  tap->flip_at = fs::file_size(hdb_file("srcweb")) - 1;

  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return host_b->sends_ended() == 1; }));
  ASSERT_TRUE(
      eventually([&] { return lines_with("HDB file PKCS#7 digital signature verify failure!") == 1; }));
  EXPECT_EQ(lines_with("New HDB file arrived."), 1u);
  EXPECT_EQ(a->get_hash_db()->get_rdm(), a_rdm);
  EXPECT_EQ(file_text(hdb_file("web1")), a_hdb);
  EXPECT_EQ(file_text(sig_file("web1")), a_sig);
  EXPECT_EQ(lines_with("New HDB loaded."), 1u);

  // The next offer is taken: the reception let go of its lock.
  tap->flip_at.reset();
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b->get_hash_db()->get_rdm(); }));
}

// Host A compares with host B every interval: host B away is told at
// critical level each time, its return once with how long it lasted.
TEST_F(HdbExchangeTest, HostBAwayIsToldEachTimeAndItsReturnOnce) {
  write("index.html", "<html>home</html>");
  auto a = linked_a();
  scanned_b();
  const std::string away = "NOT connected! Remote=127.0.0.1:" + std::to_string(hosts->port);
  auto critical = [&](const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& l : reg.log->find(fragment)) n += l.level == vorn::log_level::CRITICAL;
    return n;
  };
  for (int lapse = 1; lapse <= 2; ++lapse) {
    SCOPED_TRACE("lapse " + std::to_string(lapse));
    hosts->stop_server();
    ASSERT_TRUE(eventually([&] { return !hosts->link->net_link_is_ready(); }));
    for (int i = 0; i < 5; ++i) a->compare_remote_hdb_rdm();
    a->request_remote_hdb_file();
    EXPECT_EQ(critical(away), 6u * lapse);
    EXPECT_EQ(lines_with("Host B answers again."), static_cast<std::size_t>(lapse - 1));

    hosts->start_server(hosts->port);
    ASSERT_TRUE(eventually([&] { return hosts->link->net_link_is_ready(); })) << "the link never came back";
    for (int i = 0; i < 3; ++i) a->compare_remote_hdb_rdm();
    const auto back = reg.log->find("Host B answers again. Remote=127.0.0.1:" + std::to_string(hosts->port));
    ASSERT_EQ(back.size(), static_cast<std::size_t>(lapse)) << "told once, when host B first answers";
    EXPECT_EQ(back.back().level, vorn::log_level::NOTICE);
  }
  EXPECT_EQ(critical(away), 12u);
}

TEST_F(HdbExchangeTest, AComparisonAfterALostLinkOrAShortAnswerStillRuns) {
  write("index.html", "<html>home</html>");
  auto a = linked_a();
  auto b = scanned_b();

  // Host B gone: the comparison says so and lets go of its lock.
  hosts->stop_server();
  ASSERT_TRUE(eventually([&] { return !hosts->link->net_link_is_ready(); }));
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with("[mpi,tsrhbshdf]NOT connected! Remote=127.0.0.1:" + std::to_string(hosts->port)), 1u);

  // Host B back on its port: an answer shorter than an RDM is a failed request.
  hosts->start_server(hosts->port);
  ASSERT_TRUE(eventually([&] { return hosts->link->net_link_is_ready(); })) << "the link never came back";
  host_b->answer_rdm_with(Bytes{0, 0, 0, 0, 0, 0, 1});
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with("Request remote HDB RDM failed! Remote=127.0.0.1:" + std::to_string(hosts->port)), 1u);
  EXPECT_EQ(lines_with("Request remote HDB file sent."), 0u);

  // All ones: host B has nothing to offer.
  host_b->answer_rdm_with(Bytes(8, 0xFF));
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with("NO need to request remote HDB file.[Remote HDB RDM]=18446744073709551615"), 1u);
  // A policy host B does not pair is a warning, once until host B answers otherwise.
  const std::string unpaired = "Host B has no HDB for this policy: its policy of this directory does not name "
                               "this one in match_a, or it has not scanned it yet. Remote=127.0.0.1:" +
                               std::to_string(hosts->port);
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with(unpaired), 1u);
  EXPECT_EQ(reg.log->find(unpaired).at(0).level, vorn::log_level::WARNING);

  host_b->answer_rdm_with(std::nullopt);
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with("Request remote HDB file sent."), 1u);
  ASSERT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b->get_hash_db()->get_rdm(); }));
  host_b->answer_rdm_with(Bytes(8, 0xFF));
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with(unpaired), 2u) << "a real answer in between: the next all-ones is said again";
  host_b->answer_rdm_with(std::nullopt);

  // Without an installed HDB the answer cannot be compared: one line, no request.
  ASSERT_TRUE(eventually([&] { return lines_with("New HDB loaded.") == 2; }));
  a->set_hash_db(nullptr);
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(lines_with("[mpi,srhbshdfk,STDE] info=[mpi,tsrhbshdf]HDB NOT init! [plc]=web1"), 1u);
  EXPECT_EQ(lines_with("Request remote HDB file sent."), 1u);
}

// A policy protects only while host B answers for it with an HDB, and only
// once the HDB in force is the one host B serves: one kept from before the
// start (here an older generation) does not count, nor does host B's link
// alone while it serves nothing for the policy (no match_a names it).
TEST_F(HdbExchangeTest, APolicyProtectsOnlyOnceItHoldsTheHdbHostBServes) {
  write_cfg("<peers><b_hosts>host-b</b_hosts></peers>");
  write("index.html", "<html>home</html>");
  auto a = linked_a();
  auto b = scanned_b();
  const std::string remote = "host B 127.0.0.1:" + std::to_string(hosts->port);
  auto state = [&] {
    std::lock_guard<std::mutex> lock(tunables()->states_mutex);
    return tunables()->policy_states["web1"];
  };
  const auto kept_rdm = a->get_hash_db()->get_rdm();
  a->load_hdb_from_files();
  EXPECT_EQ(state(), std::make_pair(false, "starting: " + remote + " has not answered for this policy yet"));

  host_b->answer_rdm_with(Bytes(8, 0xFF));
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(state(), std::make_pair(false, remote + " serves no HDB for this policy: no B policy there names it "
                                                    "in match_a (vorn_svc --match-a web1 prints the entry), host "
                                                    "B's peers.a_hosts does not name this host, or host B has not "
                                                    "scanned its directory yet"));
  EXPECT_EQ(a->get_hash_db()->get_rdm(), kept_rdm);

  // Host B names a generation host A does not hold: host A fetches what host
  // B has, but holds that generation only once host B answers with it.
  Bytes other(8);
  vorn::write_be(other.data(), b->get_hash_db()->get_rdm() ^ 1, 8);
  host_b->answer_rdm_with(other);
  a->compare_remote_hdb_rdm();
  ASSERT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b->get_hash_db()->get_rdm(); }));
  EXPECT_EQ(state(),
            std::make_pair(false, std::string("host B's HDB is not loaded yet: the one kept from before is in force "
                                              "until it is")));
  host_b->answer_rdm_with(std::nullopt);
  a->compare_remote_hdb_rdm();
  EXPECT_EQ(state(), std::make_pair(true, std::string()));
  {
    // Nor while the driver stand-in leaves pages without their fanotify
    // marks: what a running vornshield writes beside the log says so; one
    // that is gone says nothing.
    const fs::path program = tmp / "vornshield";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    const int pid = spawn_program(program.string(), {"60"}, tmp.path(), tmp / "vornshield.out");
    struct Reap {
      int pid;
      ~Reap() {
        vorn::testing::signal_process(pid, SIGTERM);
        wait_program(pid);
      }
    } reap{pid};
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    })) << "the stand-in did not start";
    const fs::path log_dir = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_log_dir());
    fs::create_directories(log_dir);
    const std::string why =
        "12 protected file(s) and 0 directory(ies) have no fanotify mark (No space left on device)";
    std::ofstream(log_dir / "marks.status") << "pid\t" << pid << "\nunmarked\t0\t12\t" << why << "\n";
    a->compare_remote_hdb_rdm();
    EXPECT_EQ(state(), std::make_pair(false, "vornshield: " + why));
    std::ofstream(log_dir / "marks.status") << "pid\t" << pid << "\nunmarked\t0\t0\t\n";
    a->compare_remote_hdb_rdm();
    EXPECT_EQ(state(), std::make_pair(true, std::string()));
    std::ofstream(log_dir / "marks.status") << "pid\t" << ::getpid() << "\nunmarked\t0\t12\t" << why << "\n";
    a->compare_remote_hdb_rdm();
    EXPECT_EQ(state(), std::make_pair(true, std::string()))
        << "another program's pid was taken for vornshield";
    fs::remove(log_dir / "marks.status");
  }
  // Host B later serving nothing for it again: not protecting again.
  host_b->answer_rdm_with(Bytes(8, 0xFF));
  a->compare_remote_hdb_rdm();
  EXPECT_FALSE(state().first);
  host_b->answer_rdm_with(std::nullopt);
}

TEST(HdbCandidateName, TheRemotePolicysWholeNameTakesTheHdbExtensionAndCandidate) {
  const std::wstring hdb = L"/var/lib/vorn/hdb/srcweb.hdb";
  EXPECT_EQ(CMonitorPLCImpl::candidate_rel_path("web1", hdb), "web1.hdb.candidate");
  EXPECT_EQ(CMonitorPLCImpl::candidate_rel_path("web1.old", hdb), "web1.old.hdb.candidate");
  EXPECT_EQ(CMonitorPLCImpl::candidate_rel_path("site.d/web1", hdb), "site.d/web1.hdb.candidate");
  EXPECT_EQ(CMonitorPLCImpl::candidate_rel_path("web1", L"/h.d/srcweb"), "web1.candidate");
}

// Offers of an HDB transfer made straight to host A's policy: one reception
// at a time, the signature data checked, and only the awaited transfer's end
// (and only a good one) counts as an arrival.
TEST_F(HdbExchangeTest, OneReceptionAtATimeAndOnlyItsOwnGoodEndCounts) {
  write("index.html", "<html>home</html>");
  build_signed_hdb("web1");
  auto a = loaded_a("web1");
  auto offer = [&](const Bytes& attached) {
    auto task = std::dynamic_pointer_cast<vorn::bytebarge::CBytebargeTransferPolicyImpl>(
        manager_a->create_transfer_policy());
    if (!attached.empty()) task->set_attached_data(std::make_shared<vorn::CVectorBuf>(attached));
    return task;
  };
  auto idle = [&] {
    return eventually([&] {
      auto lock = a->hdb_state().receive_gate().try_enter();
      return lock.owns_lock();
    });
  };
  const fs::path candidate_sig = tmp / "hdb" / "web1.hdb.candidate.p7s";

  // Signature data: none, a head alone, and a one-byte signature.
  EXPECT_FALSE(a->request_new_hdb(offer({})));
  EXPECT_EQ(lines_with("Lost HDB PKCS#7 digital signature data!"), 1u);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(a->request_new_hdb(offer({0, 0, 0, 2})));
  EXPECT_EQ(lines_with("HDB PKCS#7 digital signature data is corrupted!"), 1u);
  ASSERT_TRUE(idle());
  auto first = offer({0, 0, 0, 2, 'x'});
  ASSERT_TRUE(a->request_new_hdb(first));
  EXPECT_EQ(file_text(candidate_sig), "x");

  // A second offer while the first waits is refused at once; its end wakes nothing.
  auto second = offer({0, 0, 0, 2, 'y'});
  EXPECT_FALSE(a->request_new_hdb(second));
  EXPECT_EQ(lines_with("There is another thread transferring new HDB file, we should abort..."), 1u);
  a->answer_new_hdb_request(second);
  {
    const auto [awaited, arrived] = a->hdb_state().new_hdb().awaited();
    EXPECT_EQ(awaited, first);
    EXPECT_FALSE(arrived);
  }
  EXPECT_EQ(file_text(candidate_sig), "x");

  // The awaited transfer failed: nothing is verified, nothing installed.
  const std::uint64_t rdm = a->get_hash_db()->get_rdm();
  first->signal_result(false);
  a->answer_new_hdb_request(first);
  ASSERT_TRUE(
      eventually([&] { return lines_with("New HDB file transfer failed! The current HDB stays.") == 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines_with("New HDB file arrived."), 0u);
  EXPECT_EQ(lines_with("verify failure"), 0u);
  EXPECT_EQ(a->get_hash_db()->get_rdm(), rdm);

  // A good end with a signature that does not fit: arrived, refused, the HDB stays.
  auto third = offer({0, 0, 0, 2, 'z'});
  ASSERT_TRUE(a->request_new_hdb(third));
  third->signal_result(true);
  a->answer_new_hdb_request(third);
  ASSERT_TRUE(eventually([&] { return lines_with("verify failure") == 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines_with("New HDB file arrived."), 1u);
  EXPECT_EQ(a->get_hash_db()->get_rdm(), rdm);

  // The very file, signed under another CA: refused too.
  TestPki other;
  TestCert other_signer = other.make_cert(other.make_ca("other CA"), "other signer");
  fs::copy_file(hdb_file("web1"), tmp / "foreign.hdb");
  reg.registry->get_crypto()
      ->crypto_make_signer(vorn::from_utf8(other_signer.cert), vorn::from_utf8(other_signer.key), "")
      ->signer_sign_file(vorn::from_fs_path(tmp / "foreign.hdb"), L"", 4, 0);
  const std::string foreign = file_text(tmp / "foreign.hdb.p7s");
  ASSERT_FALSE(foreign.empty());
  Bytes attached = {0, 0, 0, 2};
  attached.insert(attached.end(), foreign.begin(), foreign.end());
  auto fourth = offer(attached);
  ASSERT_TRUE(a->request_new_hdb(fourth));
  fourth->signal_result(true);
  a->answer_new_hdb_request(fourth);
  ASSERT_TRUE(eventually([&] { return lines_with("verify failure") == 2; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines_with("New HDB loaded."), 1u);
  EXPECT_EQ(lines_with("HDB no need to reload"), 0u);

  // Host B's operations on host A's policy, and host A's on host B's.
  EXPECT_EQ(thrown_text([&] { a->send_hdb_file_to_host_a("web1", nullptr); }),
            "Bad ab_flag! Only accept B policy.");
  auto b = engine(2, "srcweb");
  EXPECT_EQ(thrown_text([&] { b->request_new_hdb(third); }), "Bad ab_flag! Only accept A policy.");
  EXPECT_EQ(thrown_text([&] { b->smart_request_hdb_file(); }), "Bad ab_flag! Only accept A policy.");
}

#ifndef FAULTY_FS
#define FAULTY_FS ""
#endif

// Host A's HDB directory on a disk whose writes fail (EIO): each offer of
// host B's HDB is refused meanwhile, the failure told once at its start, not
// at each offer, and once more, with how many failed, only when the
// directory takes the signature again.
TEST_F(HdbExchangeTest, AnHdbDirectoryThatFailsIsToldOnceAndWhenItTakesFilesAgain) {
  write("index.html", "<html>home</html>");
  build_signed_hdb("web1");
  vorn::testing::FaultyFileSystem disk(FAULTY_FS, tmp / "hdb");
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  auto a = loaded_a("web1");
  auto offer = [&](char signature) {
    auto task = std::dynamic_pointer_cast<vorn::bytebarge::CBytebargeTransferPolicyImpl>(
        manager_a->create_transfer_policy());
    task->set_attached_data(
        std::make_shared<vorn::CVectorBuf>(Bytes{0, 0, 0, 2, static_cast<std::uint8_t>(signature)}));
    return task;
  };
  auto idle = [&] {
    return eventually([&] {
      auto lock = a->hdb_state().receive_gate().try_enter();
      return lock.owns_lock();
    });
  };
  const std::string failed = "web1.hdb.candidate.p7s";
  const std::string back = "The HDB directory takes the new HDB file's signature again after ";

  disk.fail(true);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(a->request_new_hdb(offer('x'))) << "offer " << i + 1;
    ASSERT_TRUE(idle());
  }
  const auto told = reg.log->find(failed);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].text.find("Input/output error"), std::string::npos) << told[0].text;
  EXPECT_EQ(lines_with(back), 0u);

  disk.fail(false);
  auto good = offer('y');
  ASSERT_TRUE(a->request_new_hdb(good));
  EXPECT_EQ(file_text(tmp / "hdb" / "web1.hdb.candidate.p7s"), "y");
  const auto ended = reg.log->find(back);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].text.find("; 6 offer(s) failed meanwhile."), std::string::npos) << ended[0].text;
  EXPECT_EQ(reg.log->find(failed).size(), 1u);
  good->signal_result(false);
  a->answer_new_hdb_request(good);
  ASSERT_TRUE(idle());
}

// The interval task on the driven clock: host B writes its HDB file only
// after a change, host A asks host B; a wake brings a pass forward.
class IntervalTaskTest : public EngineTest {
 protected:
  void TearDown() override {
    for (auto& e : engines) e->stop();
    // The loops leave at their next look at the stop flag.
    EXPECT_TRUE(
        eventually([&] { return infos("[Thread Interval Task] policy need exit.").size() == started; }));
    EngineTest::TearDown();
  }
  void start_loop(const std::shared_ptr<CMonitorPLCImpl>& e) {
    const int waiting = clock->waiters();
    e->control_interval_task(false);
    ++started;
    ASSERT_TRUE(eventually([&] { return clock->waiters() > waiting; })) << "the interval task never waited";
  }
  std::size_t lines_with(const std::string& fragment) { return reg.log->find(fragment).size(); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::size_t started = 0;
};

TEST_F(IntervalTaskTest, HostBWritesAfterAChangeAndHostAAsksHostB) {
  write("index.html", "<html>home</html>");
  auto b = engine(2, "srcweb");
  CHashDBPtr fresh;
  vault->create_hash_db(fresh, b);
  b->set_hash_db(fresh);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(b->scan_or_load_hdb(b->settings().dir, stop));
  const std::size_t saves = lines_with("HDB saved.Total nodes=");
  utility()->util_set_clock(clock);
  ASSERT_NO_FATAL_FAILURE(start_loop(b));

  auto unchanged = [&] { return lines_with(".No update detected and no need to write HDB file."); };
  EXPECT_TRUE(advance_through(*clock, 30000ms, unchanged));
  EXPECT_EQ(lines_with("HDB saved.Total nodes="), saves);

  write("new.html", "new");
  auto hdb = std::dynamic_pointer_cast<CHashDBImpl>(b->get_hash_db());
  ASSERT_TRUE(insert(*hdb, "new.html"));
  EXPECT_TRUE(advance_through(*clock, 30000ms, [&] { return lines_with("HDB saved.Total nodes="); }));
  EXPECT_EQ(unchanged(), 1u);

  // A wake is a pass now, without the clock.
  ASSERT_TRUE(eventually([&] { return clock->waiters() > 0; }));
  b->control_interval_task(true);
  ASSERT_TRUE(eventually([&] { return unchanged() == 2; }));

  // Host A's pass is the request to host B (no link here).
  build_signed_hdb("web1");
  auto a = loaded_a("web1");
  a->settings().check_counter_before_req_new_hdb = false;
  ASSERT_NO_FATAL_FAILURE(start_loop(a));
  a->control_interval_task(true);
  ASSERT_TRUE(eventually([&] { return lines_with("[mpi,rhbshdf]NOT connected! Remote=:44300") == 1; }));
  auto smart = reg.log->find(".Smart request HDB file...");
  ASSERT_EQ(smart.size(), 1u);
  EXPECT_EQ(smart[0].text, "[Policy Name]=web1T:.Smart request HDB file...");
  EXPECT_EQ(smart[0].id, vorn::log_id::PRINTVAULT);
  EXPECT_EQ(smart[0].level, vorn::log_level::DEBUG);
}

}  // namespace
