// The HDB exchange through the real command handler on both ends: host A's
// engine asks host B over a real TLS link, host B's handler has its engine
// send the signed HDB through the real transfer, and host A's handler admits
// it into the HDB directory, where A's engine verifies and installs it.
#include <gtest/gtest.h>


#include "fakes/engine_fixture.h"
#include "fakes/loopback_hosts.h"
#include "manager.h"
#include "twinhand.h"
#include "vorn/crypto.h"
#include "wrrf_impl.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class HdbLinkTest : public EngineTest {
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
    // One configuration serves both hosts here: host B's role, its A host,
    // and host A's B host.
    reg.dir.write_cfg(
        "<host_role>B</host_role><peers><a_hosts>host-a</a_hosts><b_hosts>host-b</b_hosts>"
        "</peers><hdb_sign><cert>" +
        signer.cert + "</cert><key>" + signer.key + "</key><key_pass>sign pass</key_pass><ca>" + ca.cert +
        "</ca></hdb_sign><transfer><flush_interval_ms>0</flush_interval_ms>"
        "<result_wait_s>30</result_wait_s></transfer>");
    reg.registry->get_cfg()->cfg_refresh();
    tunables()->wrrf = vorn::tunables::make_wrrf(reg.registry);
    tunables()->policies->clear();
    manager_a = std::make_shared<vorn::bytebarge::CBytebargeTransferMgmtImpl>(reg.registry);
    manager_a->start();
    manager_b = std::make_shared<vorn::bytebarge::CBytebargeTransferMgmtImpl>(reg.registry);
    manager_b->start();
    old_bytebarge = reg.registry->get_bytebarge();
    reg.registry->set_bytebarge(manager_b);
    handler_b = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    handler_a = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    manager_a->set_ask_data_handler(handler_a);
    manager_b->set_ask_data_handler(handler_b);
    hosts = std::make_unique<LoopbackHosts>(reg.registry, utility()->util_clock(), handler_a, manager_a,
                                            handler_b, manager_b);
  }

  void TearDown() override {
    for (auto& e : engines) e->stop();
    hosts->stop();
    tunables()->policies->clear();
    reg.registry->set_bytebarge(old_bytebarge);
    EngineTest::TearDown();
  }

  std::size_t lines_with(const std::string& fragment) { return reg.log->find(fragment).size(); }

  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler_a, handler_b;
  std::shared_ptr<vorn::bytebarge::CBytebargeTransferMgmtImpl> manager_a, manager_b;
  std::unique_ptr<LoopbackHosts> hosts;
  std::shared_ptr<CBytebargeTransferMgmt> old_bytebarge;
};

TEST_F(HdbLinkTest, HostAReceivesHostBsHdbThroughTheHandlers) {
  write("index.html", "<html>home</html>");
  write("img/logo.png", std::string(5000, 'p'));
  // Host A's policy "web1" with an older HDB of its own.
  build_signed_hdb("web1");
  auto a = loaded_a("web1");
  ASSERT_TRUE(a->get_hash_db() && a->get_hash_db()->is_loaded());
  a->settings().b_addr = "127.0.0.1";
  a->settings().b_port = hosts->port;
  tunables()->policies->push_back(a);
  // Host B's policy "srcweb" serves host A's "web1"; its HDB is scanned whole and signed.
  write("about.html", "<html>about</html>");
  auto b = engine(2, "srcweb");
  b->settings().match_a = std::make_shared<CMonitorPLC::MatchAList>(
      CMonitorPLC::MatchAList{{reg.registry->get_crypto()->crypto_name_id("web1"), "web1"}});
  CHashDBPtr fresh;
  vault->create_hash_db(fresh, b);
  b->set_hash_db(fresh);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(b->scan_or_load_hdb(b->settings().dir, stop));
  vault->save_sed_file("srcweb");
  tunables()->policies->push_back(b);
  const std::uint64_t b_rdm = b->get_hash_db()->get_rdm();
  ASSERT_NE(a->get_hash_db()->get_rdm(), b_rdm);

  a->start_sync_services();
  ASSERT_TRUE(eventually([&] { return hosts->link->net_link_is_ready(); }))
      << "the link to host B never came up";
  a->smart_request_hdb_file();
  ASSERT_TRUE(eventually([&] { return a->get_hash_db()->get_rdm() == b_rdm; }))
      << "host A never installed host B's HDB";
  // Host A's first load, then host B's.
  ASSERT_TRUE(eventually([&] { return lines_with("New HDB loaded.") == 2; }));
  ASSERT_TRUE(eventually([&] { return lines_with("HDB transfered successfully.[HDB RDM]=") == 1; }))
      << "host B's engine did not see its send end";
  EXPECT_EQ(lines_with("Send HDB RDM to peer.[HDB RDM]=" + std::to_string(b_rdm) +
                       " [Peer Policy Name]=web1 [Local Policy Name]=srcweb"),
            1u);
  EXPECT_EQ(file_text(hdb_file("web1")), file_text(hdb_file("srcweb")));
  EXPECT_EQ(file_text(sig_file("web1")), file_text(sig_file("srcweb")));
  EXPECT_EQ(lines_with("Can NOT accept new HDB file currently."), 0u);
  EXPECT_EQ(lines_with("[cpaoadi,aoad"), 0u);
}

}  // namespace
