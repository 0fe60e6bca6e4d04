// The host command handler on the real utility, cfg and crypto, with real
// monitor-policy engines and HDBs: the interface checks, the access rules,
// the dispatcher's failures, and both ends of the restore exchange.
#include "twinhand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/manual_clock.h"
#include "file_obj_info_impl.h"
#include "tests/hdb_fixture.h"
#include "twinhand_test_util.h"
#include "vorn/byte_order.h"
#include "vorn/crypto.h"
#include "vorn/vector_buf.h"
#include "vorn/wrrf.h"
#include "wrrf_impl.h"

using namespace vorn::testing;
using vorn::twinhand::Accepted;
namespace fs = std::filesystem;

namespace {

// Fixture that runs one command handler against a registry shared with the other tests. It swaps
// in recorders for transfers and repairs and a real HDB vault, and puts the saved services back
// afterwards. Tests drive the handler through on_ask_data or on_file_transfer with a PeerLink
// standing for the peer, then read what the link, the recorders and the log collected.
class TwinhandTest : public HdbTest {
 protected:
  // The console's client manager keeps its users in a database.
  static void SetUpTestSuite() {
    HdbTest::SetUpTestSuite();
    // The function-local static makes the plugin load once per process, even when the suite is set
    // up again in the same run.
    static bool loaded = [] {
      support_registry().registry->load_plugin("sql");
      return true;
    }();
    (void)loaded;
  }
  // The order matters: the recorders and the vault go into the registry before the handler is
  // built, because its constructor refuses a registry with an interface missing. The configuration
  // is written first too, so the handler starts out as host B. Each replaced service is kept for
  // TearDown.
  void SetUp() override {
    HdbTest::SetUp();
    reg.locale->prefix = "";
    tunables()->wrrf = vorn::tunables::make_wrrf(reg.registry);
    tunables()->policies->clear();
    old_transfers = reg.registry->get_bytebarge();
    reg.registry->set_bytebarge(transfers);
    old_vault = reg.registry->get_printvault();
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    reg.registry->set_printvault(vault);
    old_deedhand = reg.registry->get_deedhand();
    reg.registry->set_deedhand(deedhand);
    settings("B");
    handler = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
  }
  // Policies go first, so that none is left in the shared list when the old services return. The
  // role is set back to A before the base fixture tears down, whatever role the test ended with.
  void TearDown() override {
    tunables()->policies->clear();
    reg.registry->set_bytebarge(old_transfers);
    reg.registry->set_printvault(old_vault);
    reg.registry->set_deedhand(old_deedhand);
    settings("A");
    HdbTest::TearDown();
  }

  // Writes the whole configuration and has it read again, so each call starts from the defaults: a
  // switch passed in more_peers is gone after the next plain call. That text lands inside the
  // peers element and must hold peers settings. A handler built earlier follows the new values, as
  // the peer kind test relies on; it changes the A hosts after SetUp built the handler.
  void settings(const std::string& role, bool cs = false, const std::string& a_hosts = "vorn-a",
                const std::string& b_hosts = "vorn-b", const std::string& l_hosts = "console-1",
                const std::string& more_peers = "") {
    reg.dir.write_cfg("<host_role>" + role + "</host_role><cs_enabled>" + (cs ? "1" : "0") +
                      "</cs_enabled><peers><a_hosts>" + a_hosts + "</a_hosts><b_hosts>" + b_hosts +
                      "</b_hosts><l_hosts>" + l_hosts + "</l_hosts><cloud_hosts>cloud-1</cloud_hosts>" +
                      more_peers + "</peers>");
    reg.registry->get_cfg()->cfg_refresh();
  }

  // Looks in reg.log alone, so lines written while another log is set in the registry are not
  // found here. An empty fragment matches each line, which is how tests ask whether anything was
  // logged.
  std::vector<std::string> texts(const std::string& fragment) {
    std::vector<std::string> out;
    for (auto& l : reg.log->find(fragment)) out.push_back(l.text);
    return out;
  }

  // Builds the body of a restore request or of its answer with the real codec, both having the
  // same layout. An empty hash stands for no hash asked for. Algorithm 4 is SHA256 and 3 is SHA1,
  // as the handler's own refusal line prints them.
  CBufPtr request(const std::string& hash, const std::string& rel, std::uint32_t alg = 4) {
    CBufPtr out;
    tunables()->wrrf->to_buffer(out, alg, hash, rel);
    return out;
  }
  // Hashes the file as it is on disk at the moment of the call, so the place of this call among
  // the writes decides which content it stands for.
  std::string hash_of(const std::string& rel) {
    return reg.registry->get_crypto()->crypto_hash_file(full(rel), 4);
  }

  // Host B's policy "site-b" serving host A's policy "web", its HDB made of the tree as it stands.
  std::shared_ptr<CMonitorPLCImpl> b_policy() {
    // The HDB takes the hashes of the two files at this point. A test that rewrites a file
    // afterwards gets a tree that differs from its HDB, and the refusal test does so with
    // about.html.
    auto b = policy("site-b", root);
    b->settings().ab_flag = 2;
    // Requests name host A's policy, so host B finds its own through this list, keyed by the id of
    // the peer's name: a link carrying "web" leads to "site-b", while "shop" leads nowhere.
    b->settings().match_a = std::make_shared<CMonitorPLC::MatchAList>(
        CMonitorPLC::MatchAList{{reg.registry->get_crypto()->crypto_name_id("web"), "web"}});
    auto hdb = make_hdb("site-b");
    for (auto& rel : {"index.html", "about.html"}) insert(*hdb, rel);
    b->set_hash_db(hdb);
    tunables()->policies->push_back(b);
    return b;
  }
  // Watches the same directory tree as the host B policy, so a test can play both hosts over one
  // set of files. It comes without an HDB; a test that needs one sets it itself.
  std::shared_ptr<CMonitorPLCImpl> a_policy() {
    auto a = policy("web", root);
    a->settings().ab_flag = 1;
    tunables()->policies->push_back(a);
    return a;
  }

  std::shared_ptr<RecordingTransfers> transfers = std::make_shared<RecordingTransfers>();
  std::shared_ptr<CBytebargeTransferMgmt> old_transfers;
  std::shared_ptr<CPrintvault> old_vault;
  std::shared_ptr<CPrintvaultImpl> vault;
  std::shared_ptr<FakeDeedhand> deedhand = std::make_shared<FakeDeedhand>();
  std::shared_ptr<CDeedhand> old_deedhand;
  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler;
};

// Builds the handler with ever more services missing and checks which one the exception names.
// Both the set of required interfaces and the order of the checks are pinned by this.
TEST_F(TwinhandTest, ConstructionChecksEveryInterfaceInItsOrder) {
  struct Holder {
    const char* message;
    // Called with true it empties the registry's slot, with false it puts back the service saved
    // when the holder was made.
    std::function<void(bool)> clear_or_restore;
  };
  auto r = reg.registry;
  std::vector<Holder> holders;
// Makes one holder from a bare interface name: the name is pasted into the getter and setter and
// also turned into the expected message, so HOLDER(net) expects "bad net init!". The service is
// saved here, while the registry is still whole.
#define HOLDER(name)                                                                                  \
  {                                                                                                   \
    auto saved = r->get_##name();                                                                     \
    holders.push_back(                                                                                \
        {"bad " #name " init!", [r, saved](bool clear) { r->set_##name(clear ? nullptr : saved); }}); \
  }
  // This list must stand in the constructor's order of checks. If two neighbours were swapped,
  // both would be empty at some turn and the constructor would name the other one.
  HOLDER(crypto)
  HOLDER(locale)
  HOLDER(log)
  HOLDER(cfg)
  HOLDER(net)
  HOLDER(bytebarge)
  HOLDER(update)
  HOLDER(exit)
  HOLDER(deedbook)
  HOLDER(loadgauge)
  HOLDER(kernbridge)
  HOLDER(xlever)
  HOLDER(printvault)
  HOLDER(policy)
  HOLDER(tunables)
  HOLDER(pipehand)
  HOLDER(deedhand)
#undef HOLDER
  // With every later holder empty as well, the first missing one is named.
  for (std::size_t i = holders.size(); i-- > 0;) {
    // Nothing is restored between turns, so the empty slots grow from the end. The first turn
    // lacks deedhand alone; the second lacks pipehand and deedhand and must name pipehand, which
    // proves that pipehand is checked earlier.
    holders[i].clear_or_restore(true);
    try {
      CNetProactorActionOnAskDataImpl h(r);
      // ADD_FAILURE records the failure and goes on, unlike a fatal check, so the loop still ends
      // and the services are put back below.
      ADD_FAILURE() << "no refusal without " << holders[i].message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), holders[i].message);
    }
  }
  // The services have to return before the last check, which shows that the refusals came from the
  // empty slots alone, and before other tests use the same registry.
  for (auto& h : holders) h.clear_or_restore(false);
  EXPECT_NO_THROW(CNetProactorActionOnAskDataImpl h(r));
}

// Which peers get a command, by host role, the peer's certificate, the
// console switch and the login.
TEST_F(TwinhandTest, AccessRuleTable) {
  // Only console-1 counts as logged in. Both consoles are listed as L hosts in the cases below, so
  // console-2 differs from it by the login alone.
  struct Logins : vorn::twinhand::CClientMgmt {
    bool is_logged_in(const CNetLinkPtr& link) override { return link->net_link_peer_name() == "console-1"; }
  };
  // The values index the names below, so both lists must keep one order: L_IN is 1 and gives
  // console-1, CLOUD is 5 and gives cloud-1.
  enum Peer { A, L_IN, L_OUT, NONE, B, CLOUD };
  const char* names[] = {"vorn-a", "console-1", "console-2", "stranger", "vorn-b", "cloud-1"};
  struct Case {
    const char* role;
    bool cs;
    Peer peer;
    std::uint32_t cmd;
    const char* refusal;   // nullptr: served
    bool incoming = true;  // false: on a link this host opened
    CNetLinkPurpose purpose = CNetLinkPurpose::b_host;  // of a link this host opened
  };
  using P = CNetLinkPurpose;
  // Commands of each acceptance class: on the command server only, on any link, on own links only.
  constexpr std::uint32_t kPlain = 5000, kAny = 5001, kOwn = 5002, kLogin = 71;
  // The reasons also show the order of the checks. On host B with the console switch off, even a
  // login gets the switch's refusal. An own-link command from an A host is refused for the peer,
  // but from a logged-in console it gets past that and fails as Unknown Command-1, for the way it
  // arrived. With the switch on, console-2 is refused a plain command and still served command 71,
  // since it has to be able to log in.
  const Case cases[] = {
      {"B", false, A, UADC_REQ_RESTORE_FILE, nullptr},
      {"B", false, A, kPlain, "Host B serves an A host only the A/B exchange commands!"},
      {"B", false, NONE, kPlain, "Host B server only accept commands send from A/L host!"},
      {"B", false, L_IN, kPlain, "[npaoadi,msec] CS has NOT enabled!"},
      {"B", false, L_IN, kLogin, "[npaoadi,msec] CS has NOT enabled!"},
      {"B", true, L_IN, kPlain, nullptr},
      {"B", true, L_OUT, kPlain, "Peer MUST login first!"},
      {"B", true, L_OUT, kLogin, nullptr},
      {"A", false, A, kPlain, "Host A server only accept the command send from L host!"},
      {"A", false, A, UADC_REQ_RESTORE_FILE, "Host A server only accept the command send from L host!"},
      {"A", true, L_IN, kPlain, nullptr},
      {"A", true, L_OUT, kPlain, "Peer MUST login first!"},
      {"A", true, NONE, kPlain, "Host A server only accept the command send from L host!"},
      {"none", true, L_IN, kPlain, "Unknown server type!"},
      {"none", false, A, kPlain, "Unknown server type!"},
      // On a link this host opened: what it was opened for, from the peer named for it.
      {"A", false, B, kOwn, nullptr, false, P::b_host},
      {"A", false, B, kAny, "Unknown Command-2.[cmd_id]=5001", false, P::b_host},
      {"A", false, NONE, kOwn,
       "The peer of this link is no B host of this host! [peers.b_hosts]=vorn-b [peer's "
       "certificate]=stranger",
       false, P::b_host},
      {"A", false, CLOUD, kAny, nullptr, false, P::cloud},
      {"A", false, CLOUD, kOwn, "Unknown Command-2.[cmd_id]=5002", false, P::cloud},
      {"A", false, NONE, kAny, "The peer of this link is not the cloud named in the settings!", false,
       P::cloud},
      {"A", false, B, kAny, "The peer of this link is not the cloud named in the settings!", false, P::cloud},
      {"A", false, CLOUD, kAny, "This link was opened for no commands!", false, P::none},
      {"none", false, B, kOwn, "This link was opened for no commands!", false, P::none},
      {"A", true, L_IN, kAny, nullptr},
      {"B", false, A, kOwn, "Host B serves an A host only the A/B exchange commands!"},
      {"B", false, L_IN, kOwn, "[npaoadi,msec] CS has NOT enabled!"},
      {"B", true, L_IN, kOwn, "Unknown Command-1.[cmd_id]=5002"},
      {"B", false, B, kPlain, "Unknown Command-2.[cmd_id]=5000", false},
      // An A host gets the A/B exchange on host B, and nothing more by default.
      {"B", false, A, kAny, "Host B serves an A host only the A/B exchange commands!"},
      {"B", false, A, 25, "Host B serves an A host only the A/B exchange commands!"},
      {"B", true, L_IN, kAny, nullptr},
      {"B", false, A, UADC_QUERY_AB_SAME_HOST, nullptr},
  };
  auto logins = std::make_shared<Logins>();
  int served = 0;
  for (const auto& c : cases) {
    settings(c.role, c.cs, "vorn-a", "vorn-b", "console-1,console-2");
    // A new handler for each case keeps the once-a-minute limit on a peer's refusals from reaching
    // into the next one: vorn-a is refused several times in a row here, and each refusal must be
    // logged.
    auto h = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    h->set_client_mgmt(logins);
    auto count = [&served](CNetProactorActionOnAskDataImpl&, std::uint32_t, std::uint32_t, const CBufPtr&,
                           const CNetLinkPtr&) { ++served; };
    // Two of these ids have real work behind them. Registering the counter in its place leaves the
    // dispatcher's decision as the one thing measured: served is 1 when the command got through
    // and 0 when it was refused.
    for (std::uint32_t id : {kPlain, kLogin, UADC_REQ_RESTORE_FILE, UADC_QUERY_AB_SAME_HOST, 25u})
      h->register_command(id, Accepted::server, count);
    h->register_command(kAny, Accepted::any, count);
    h->register_command(kOwn, Accepted::own_link, count);
    reg.log->clear();
    served = 0;
    auto peer = std::make_shared<PeerLink>(names[c.peer]);
    // The purpose is set for each case but matters on links opened by this host. There a b_host
    // link takes own-link commands and a cloud link takes those for any link, each refusing the
    // other class.
    peer->purpose = c.purpose;
    h->on_ask_data(c.incoming, c.cmd, 1, nullptr, peer);
    const std::string what = std::string(c.role) + " cs=" + (c.cs ? "1" : "0") + " peer=" + names[c.peer] +
                             " cmd=" + std::to_string(c.cmd) + (c.incoming ? " in" : " own");
    if (!c.refusal) {
      // A served command must also leave no dispatcher line behind, so a case cannot pass by being
      // both run and refused.
      EXPECT_EQ(served, 1) << what;
      EXPECT_TRUE(texts("[cpaoadi").empty()) << what;
    } else {
      EXPECT_EQ(served, 0) << what;
      // The whole line is matched, reason and command id together, and it must appear once. A
      // refusal for another reason would therefore fail the case even though nothing was served.
      EXPECT_EQ(texts(std::string("[cpaoadi,aoad,STDE] info=") + c.refusal + "[cmd]=" + std::to_string(c.cmd))
                    .size(),
                1u)
          << what;
    }
  }
  // A setting of host B lets its A hosts send everything.
  settings("B", false, "vorn-a", "vorn-b", "console-1", "<a_hosts_all_commands>1</a_hosts_all_commands>");
  {
    // The same command from the same A host was refused in the table above; the one setting added
    // inside the peers element turns that answer round.
    auto h = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    served = 0;
    h->register_command(kAny, Accepted::any, [&served](CNetProactorActionOnAskDataImpl&, std::uint32_t, std::uint32_t,
                                                       const CBufPtr&, const CNetLinkPtr&) { ++served; });
    h->on_ask_data(true, kAny, 1, nullptr, std::make_shared<PeerLink>("vorn-a"));
    EXPECT_EQ(served, 1);
  }
  // No A hosts configured: a B host takes nothing from an A peer.
  settings("B", false, "");
  // An empty list matches no peer rather than any peer. vorn-a then falls under the general
  // refusal for hosts that are neither A nor L, even for the restore request, whose id is 65537.
  auto h = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
  h->on_ask_data(true, UADC_REQ_RESTORE_FILE, 0, request("", "index.html"),
                 std::make_shared<PeerLink>("vorn-a", "web"));
  EXPECT_EQ(texts("Host B server only accept commands send from A/L host![cmd]=65537").size(), 1u);
}

// Transfer commands take the access rules of host commands when they come in
// on the command server; on a link this host opened they pass as answers do.
TEST_F(TwinhandTest, TransferCommandsFollowTheAccessRules) {
  struct Case {
    const char* role;
    const char* peer;
    bool incoming;
    std::uint32_t cmd;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"B", "vorn-a", true, NFT_CMD_REQUEST, nullptr},
      {"B", "stranger", true, NFT_CMD_DATA, "Host B server only accept commands send from A/L host!"},
      {"B", "vorn-b", true, NFT_CMD_CONTROL, "Host B server only accept commands send from A/L host!"},
      {"A", "vorn-b", true, NFT_CMD_REQUEST, "Host A server only accept the command send from L host!"},
      {"A", "vorn-b", false, NFT_CMD_DATA, nullptr},
      {"A", "stranger", false, NFT_CMD_REQUEST,
       "The peer of this link is no B host of this host! [peers.b_hosts]=vorn-b [peer's "
       "certificate]=stranger"},
  };
  // Role and direction decide together. Host A refuses vorn-b on its own command server but admits
  // it on a link host A opened, and on such a link a stranger is still refused by the B host list.
  for (const auto& c : cases) {
    settings(c.role);
    auto h = std::make_shared<CNetProactorActionOnAskDataImpl>(reg.registry);
    reg.log->clear();
    // No transfer runs here: the method returns its decision and logs a refusal under the atc tag,
    // where commands use aoad. The caller has to act on the returned value.
    const bool admitted = h->admit_transfer_command(c.incoming, c.cmd, std::make_shared<PeerLink>(c.peer));
    EXPECT_EQ(admitted, c.refusal == nullptr) << c.role << " " << c.peer << " " << c.cmd;
    if (c.refusal)
      EXPECT_EQ(texts(std::string("[cpaoadi,atc,STDE] info=") + c.refusal + "[cmd]=" + std::to_string(c.cmd))
                    .size(),
                1u)
          << c.refusal;
  }
}

TEST_F(TwinhandTest, PeerKindComesFromTheCertificateNameOrFingerprint) {
  // A whole SHA-256 fingerprint, as the setting names one.
  const std::string print = "3f6a0c1b8e2d47a59c0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e";
  // The setting gets the digits in upper case while the link presents them in lower case, so the
  // match below holds only if case is ignored.
  std::string upper = print;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One setting mixes a comma with a blank, a semicolon, plain names and a fingerprint entry, so
  // splitting, trimming and both ways of naming a peer are tried at once.
  settings("B", false, "other, vorn-a;sha256:" + upper);
  auto named = std::make_shared<PeerLink>("vorn-a");
  auto printed = std::make_shared<PeerLink>("who-knows");
  printed->fingerprint = print;
  // Names are compared whole: vorn-a2 begins with a listed name and is still nobody. A link
  // without any name must match no entry either.
  auto near_miss = std::make_shared<PeerLink>("vorn-a2");
  auto nameless = std::make_shared<PeerLink>("");
  EXPECT_EQ(handler->peer_kind(named), PEER_KIND_A_HOST);
  EXPECT_EQ(handler->peer_kind(printed), PEER_KIND_A_HOST);
  EXPECT_EQ(handler->peer_kind(near_miss), PEER_KIND_NONE);
  EXPECT_EQ(handler->peer_kind(nameless), PEER_KIND_NONE);
  // Every digit counts: a certificate that differs in its last digit, or a
  // fingerprint that is only the start of the one named, is not the peer.
  std::string last_differs = print;
  // The fingerprint ends in e, so this changes its last digit and keeps the length of 64.
  last_differs.back() = 'f';
  // The other three vary the length: 8 digits, 63 digits and 66. A comparison that stopped at the
  // shorter of the two strings would take these for the listed peer.
  for (const std::string& other : {last_differs, print.substr(0, 8), print.substr(0, 63), print + "00"}) {
    auto stranger = std::make_shared<PeerLink>("who-knows");
    stranger->fingerprint = other;
    EXPECT_EQ(handler->peer_kind(stranger), PEER_KIND_NONE) << other;
  }
  EXPECT_EQ(handler->peer_kind(std::make_shared<PeerLink>("console-1")), PEER_KIND_L_HOST);
}

TEST_F(TwinhandTest, DispatcherRefusesIdsByHowTheyArrivedAndLogsHandlerFailures) {
  // A peer's refusals are told once a minute: each below comes a minute apart.
  auto clock = std::make_shared<ManualClock>();
  // The clock must be in place before the first refusal, because the test moves past the
  // one-minute limit by hand instead of waiting.
  utility()->util_set_clock(clock);
  // A console's command, sent here by an A host that is let send everything.
  settings("B", false, "vorn-a", "vorn-b", "console-1", "<a_hosts_all_commands>1</a_hosts_all_commands>");
  auto link = std::make_shared<PeerLink>("vorn-a");
  // This id is an answer to host A and belongs on a link host A opened. Arriving on the command
  // server it counts as unknown, although the sender may send all commands. The messages tell the
  // direction apart: Command-1 for the server, Command-2 for an own link.
  handler->on_ask_data(true, UADC_RESTORE_REPLY_NO_FILE, 0, nullptr, link);
  auto b = std::make_shared<PeerLink>("vorn-b");
  handler->on_ask_data(false, UADC_LOGIN, 0, nullptr, b);
  // vorn-a has already had a refusal logged, so its next one would be held back without this
  // minute. The refusal just before belonged to vorn-b, which has a limit of its own.
  clock->advance(std::chrono::minutes(1));
  handler->on_ask_data(true, 424242, 0, nullptr, link);
  EXPECT_EQ(texts("[link vorn-a] [info]=[cpaoadi,aoad,STDE] info=Unknown Command-1.[cmd_id]=65544[cmd]=65544")
                .size(),
            1u);
  EXPECT_EQ(texts("[cpaoadi,aoad,STDE] info=Unknown Command-2.[cmd_id]=71[cmd]=71").size(), 1u);
  EXPECT_EQ(texts("Unknown Command-1.[cmd_id]=424242[cmd]=424242").size(), 1u);

  int calls = 0;
  // Throws on its first call and answers on the second. That shows that an exception ends one
  // command only: it is logged with the command id, nothing is sent to the peer, and the next
  // command on the same link is served.
  handler->register_command(9000, Accepted::any,
                            [&calls](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no,
                                     const CBufPtr&, const CNetLinkPtr& l) {
                              if (++calls == 1) throw std::runtime_error("boom");
                              self.reply_u32(no, 0x01020304, l);
                            });
  handler->on_ask_data(true, 9000, 5, nullptr, link);
  handler->on_ask_data(true, 9000, 6, nullptr, link);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(texts("[cpaoadi,aoad,STDE] info=boom[cmd]=9000").size(), 1u);
  ASSERT_EQ(link->replies.size(), 1u);
  // A reply carries the number of the request as its command, so the one reply is for request 6;
  // request 5 threw before it could answer.
  EXPECT_EQ(link->replies[0].cmd, 6u);
  ASSERT_EQ(link->replies[0].body->cbuf_size(), 4u);
  // Numbers travel with the high byte first: 0x01020304 goes out as the bytes 01 02 03 04.
  EXPECT_EQ(vorn::read_be(link->replies[0].body->cbuf_data(), 4), 0x01020304u);
  // A link to host B carries its answers alone: a command for any link is not one.
  clock->advance(std::chrono::minutes(1));
  // The command is registered for any link and still refused here, so calls stays at 2. A link
  // opened to a B host takes commands of the own-link class alone.
  handler->on_ask_data(false, 9000, 7, nullptr, b);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(texts("Unknown Command-2.[cmd_id]=9000[cmd]=9000").size(), 1u);
}

// Any certificate of the installation's CA reaches the command server: what
// such a peer is refused is logged once a minute for it and each kind, with
// the count left out, and never hides another peer's refusals.
TEST_F(TwinhandTest, RefusalsOfOnePeerCannotFillTheLog) {
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  settings("B");
  auto stranger = std::make_shared<PeerLink>("stranger");
  auto a_host = std::make_shared<PeerLink>("vorn-a");
  // Seven ids, 5000 to 5006, take turns, so a limit kept for each command id would write seven
  // lines. The single line expected below means that the id is not part of what the limit goes by.
  for (std::uint32_t i = 0; i < 20000; ++i) handler->on_ask_data(true, 5000 + i % 7, i, nullptr, stranger);
  for (std::uint32_t i = 0; i < 100; ++i)
    EXPECT_FALSE(handler->admit_transfer_command(true, NFT_CMD_DATA, stranger));
  for (std::uint32_t i = 0; i < 100; ++i) handler->on_ask_data(true, 424242, i, nullptr, a_host);
  EXPECT_EQ(texts("[link stranger] [info]=[cpaoadi,aoad,STDE] info=Host B server only accept").size(), 1u);
  EXPECT_EQ(texts("[link stranger] [info]=[cpaoadi,atc,STDE]").size(), 1u)
      << "the transfers are a kind apart";
  EXPECT_EQ(texts("[link vorn-a] [info]=[cpaoadi,aoad,STDE]").size(), 1u)
      << "the stranger's flood silenced another peer";
  // The first line of a peer has nothing behind it, so it carries no count. The count comes with
  // the next line that is written.
  EXPECT_TRUE(texts("lines left out").empty());
  // A new connection for each command, named as the command server names the
  // links it takes (with the peer's port): still one peer.
  for (int port = 40000; port < 40100; ++port) {
    auto connection = std::make_shared<PeerLink>("stranger-2");
    connection->ip = "10.0.0.9";
    // The description changes with each port while the name and address stay the same. Were the
    // limit to go by the description, this loop would write a hundred lines.
    connection->described = "[net,in 10.0.0.9:" + std::to_string(port) + " stranger-2]";
    handler->on_ask_data(true, 5000, 0, nullptr, connection);
  }
  EXPECT_LE(texts(" stranger-2] [info]=[cpaoadi,aoad,STDE] info=Host B server only accept").size(), 2u);

  // One second short of the minute: the refusal that follows is still held back, and it joins the
  // count.
  clock->advance(std::chrono::seconds(59));
  handler->on_ask_data(true, 5000, 0, nullptr, stranger);
  EXPECT_EQ(texts("[link stranger] [info]=[cpaoadi,aoad").size(), 1u);
  clock->advance(std::chrono::seconds(1));
  handler->on_ask_data(true, 5000, 0, nullptr, stranger);
  const auto second = texts("[link stranger] [info]=[cpaoadi,aoad");
  ASSERT_EQ(second.size(), 2u);
  // Of the first 20000 commands one was written and 19999 were held back; the one at 59 seconds
  // makes 20000. The refused transfers are a separate kind and are not in this number.
  EXPECT_NE(second[1].find("[cmd]=5000 [lines left out since the last one]=20000"), std::string::npos)
      << second[1];
}

// One certificate from many source addresses: each address is a peer of its
// own, yet the refusals of a kind write a bounded number of lines a minute,
// and the next one counts those left out.
TEST_F(TwinhandTest, RefusalsFromManyAddressesStayBoundedPerKind) {
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  settings("B");
  // Three rounds over 100 addresses make 300 refused commands. Ten lines are written, one each for
  // ten addresses; the two later refusals of those ten make 20 held back under their own address,
  // and the other 90 addresses times three make 270 held back by the bound.
  for (int round = 0; round < 3; ++round) {
    for (int host = 1; host <= 100; ++host) {
      auto connection = std::make_shared<PeerLink>("stranger");
      connection->ip = "10.0.1." + std::to_string(host);
      connection->described = "[net,in " + connection->ip + ":40000 stranger]";
      handler->on_ask_data(true, 5000, 0, nullptr, connection);
      EXPECT_FALSE(handler->admit_transfer_command(true, NFT_CMD_DATA, connection));
    }
  }
  const auto commands = texts(" stranger] [info]=[cpaoadi,aoad,STDE]");
  EXPECT_EQ(commands.size(), 10u);
  EXPECT_LE(texts(" stranger] [info]=[cpaoadi,atc,STDE]").size(), 10u);
  clock->advance(std::chrono::minutes(1));
  auto late = std::make_shared<PeerLink>("stranger");
  // This address lies outside the 1 to 100 used above, so it has no refusals of its own, and the
  // count on its line can only be the shared one.
  late->ip = "10.0.1.200";
  late->described = "[net,in 10.0.1.200:40000 stranger]";
  handler->on_ask_data(true, 5000, 0, nullptr, late);
  const auto after = texts("[net,in 10.0.1.200:40000 stranger] [info]=[cpaoadi,aoad,STDE]");
  ASSERT_EQ(after.size(), 1u);
  // The 270 of the addresses the bound left out; the 20 of those written
  // come with their own next lines.
  EXPECT_NE(after[0].find("[lines left out since the last one]=270"), std::string::npos) << after[0];
}

// The inner block gives the first guard its end. The guard made after it shows that the operation
// is free again once the holder is destroyed, and that the refused second guard left nothing
// locked.
TEST_F(TwinhandTest, SingleOpGuardRefusesASecondOperationAtOnce) {
  {
    CSingleOpGuard first(handler);
    try {
      CSingleOpGuard second(handler);
      ADD_FAILURE() << "a second single operation ran";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "[ab,ssoh] There is a single op already!");
    }
  }
  EXPECT_NO_THROW(CSingleOpGuard again(handler));
}

// ---- host B

TEST_F(TwinhandTest, HostBAnswersEachRefusalAndSendsNothing) {
  write("index.html", "good page\n");
  write("about.html", "about\n");
  auto b = b_policy();
  // Written after the HDB was made, so the file and its HDB entry differ. A request without a hash
  // is checked against the HDB, and this is what makes the last case fail.
  write("about.html", "changed on B after the HDB\n");
  // This file really exists one level above the policy directory. Its refusal therefore comes from
  // the path and not from a missing file.
  write("../outside.txt", "secret\n");
  // The target is a file that may be sent under its own name, so the refusal of link.html is about
  // the link itself.
  fs::create_symlink(root / "index.html", root / "link.html");
  const std::string good = hash_of("index.html");
  // Taken after the rewrite, so it is the hash of the file as it now stands, which is what the
  // answer has to report.
  const std::string about = hash_of("about.html");
  struct Case {
    std::string policy, hash, rel;
    std::uint32_t alg;
    std::uint32_t answer;
    std::string answer_hash;
    std::string line;
  };
  // The hash in the answer depends on how far the request got. Refusals over the policy, algorithm
  // or path send back the hash that was asked for. Once the file has been hashed, the answer
  // carries the local file's hash: a request for 64 zeros gets the real hash of index.html.
  const Case cases[] = {
      {"shop", good, "index.html", 4, UADC_RESTORE_REPLY_NO_POLICY, good,
       "[npaoadi,rf]No local policy match peer policy-2! [Peer Policy Name]=shop"},
      {"web", good, "index.html", 3, UADC_RESTORE_REPLY_HASH_ALG, good,
       "Local hash alg is NOT the same with peer wanted.Peer wanted hash alg=3(SHA1) [Local Hash "
       "Alg]=4(SHA256)"},
      {"web", good, "gone.html", 4, UADC_RESTORE_REPLY_NO_FILE, good,
       "Host A request restore file but local NOT exist. Policy name=web,file="},
      {"web", good, "link.html", 4, UADC_RESTORE_REPLY_NO_FILE, good, "is a symbol link"},
      {"web", good, "../../etc/shadow", 4, UADC_RESTORE_REPLY_NO_FILE, good,
       "Host A request restore file outside the policy directory. Policy name=web,file=../../etc/shadow"},
      {"web", good, "/etc/shadow", 4, UADC_RESTORE_REPLY_NO_FILE, good, "outside the policy directory"},
      {"web", good, "../outside.txt", 4, UADC_RESTORE_REPLY_NO_FILE, good, "outside the policy directory"},
      {"web", std::string(64, '0'), "index.html", 4, UADC_RESTORE_REPLY_HASH_DIFF, good,
       "Local file's hash is NOT same with peer wanted file hash."},
      // No hash asked for, and B's file is not what B's HDB holds.
      {"web", "", "about.html", 4, UADC_RESTORE_REPLY_HASH_DIFF, about,
       "Local file's hash is NOT same with the hash in local HashDB."},
  };
  for (const auto& c : cases) {
    reg.log->clear();
    auto link = std::make_shared<PeerLink>("vorn-a", c.policy);
    // Offered first on the link's reading thread, a refusal is left whole to the worker.
    bool later = false;
    // The attempt on the reading thread must leave no trace when it declines: no answer, no log
    // line, no task. The worker then handles the request from the beginning, and a trace left here
    // would appear twice.
    EXPECT_FALSE(handler->serve_at_once(true, UADC_REQ_RESTORE_FILE, 0, request(c.hash, c.rel, c.alg), link,
                                        [&](std::function<void()>) { later = true; }))
        << c.rel;
    EXPECT_FALSE(later) << c.rel;
    EXPECT_TRUE(link->sent_cmds().empty()) << c.rel;
    EXPECT_TRUE(reg.log->find("").empty()) << c.rel;
    EXPECT_TRUE(transfers->submitted_at_once.empty()) << c.rel;
    handler->on_ask_data(true, UADC_REQ_RESTORE_FILE, 0, request(c.hash, c.rel, c.alg), link);
    auto sent = link->sent_cmds();
    ASSERT_EQ(sent.size(), 1u) << c.rel;
    EXPECT_EQ(sent[0].cmd, c.answer) << c.rel;
    EXPECT_EQ(sent[0].policy, c.policy);
    std::string hash, rel_back;
    EXPECT_EQ(tunables()->wrrf->get_wanted_hash(hash, sent[0].body), c.answer_hash) << c.rel;
    // The answer names host B's algorithm, SHA256, even in the case that asked for SHA1.
    EXPECT_EQ(tunables()->wrrf->get_hash_algorithm(sent[0].body), 4u);
    EXPECT_EQ(texts(c.line).size(), 1u) << c.line;
    EXPECT_TRUE(transfers->submitted.empty()) << c.rel;
  }
  // An algorithm id the codec refuses: no answer at all, the failure logged.
  reg.log->clear();
  auto link = std::make_shared<PeerLink>("vorn-a", "web");
  handler->on_ask_data(true, UADC_REQ_RESTORE_FILE, 0, request(good, "index.html", 9), link);
  EXPECT_TRUE(link->sent_cmds().empty());
  // The failure is logged as an exception of command 65537, the restore request. As no answer goes
  // out, host A is told nothing by this exchange.
  EXPECT_EQ(texts("[cmd]=65537").size(), 1u);
  (void)b;
}

TEST_F(TwinhandTest, HostBPostsTheFileWithTheCheckedHash) {
  write("index.html", "good page\n");
  write("about.html", "about\n");
  auto b = b_policy();
  const std::string good = hash_of("index.html");
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The two ways to a good check. An upper-case hash must match whatever its case, and an empty
  // one is replaced by a comparison with the HDB. In both the task carries the lower-case hash
  // that host B computed itself.
  for (const std::string& asked : {upper, std::string()}) {
    transfers->submitted.clear();
    reg.log->clear();
    auto link = std::make_shared<PeerLink>("vorn-a", "web");
    handler->on_ask_data(true, UADC_REQ_RESTORE_FILE, 0, request(asked, "index.html"), link);
    EXPECT_TRUE(link->sent_cmds().empty());
    ASSERT_EQ(transfers->submitted.size(), 1u);
    auto task = transfers->submitted[0];
    EXPECT_EQ(task->op, NFT_OP_ADD_FILE);
    EXPECT_EQ(task->hash, good) << "asked: " << asked;
    EXPECT_TRUE(task->check_hash);
    // The task names host A's policy and not site-b, because the receiving host looks the name up
    // among its own policies.
    EXPECT_EQ(task->plc_name, "web");
    EXPECT_EQ(task->rel_path, "index.html");
    EXPECT_EQ(task->obj_path, full("index.html"));
    EXPECT_EQ(task->link, link);
    // The bytes hashed go with the task: the file is not read again to be sent.
    ASSERT_TRUE(task->content);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(task->content->cbuf_data()), task->content->cbuf_size()),
              "good page\n");
    EXPECT_EQ(
        texts(
            "[transfer id]=77 [info]=Host A request restore file,File Transfer Posted.[Peer Policy Name]=web")
            .size(),
        1u);
    ASSERT_TRUE(task->done);
    // Emptied so that the Send-Restore line counted below can only come from the done callback and
    // not from posting the task.
    reg.log->clear();
    (*task->done)(task);
    EXPECT_EQ(texts("[Send-Restore][").size(), 1u);
  }
  (void)b;
}

// A log that writes no step lines, as a running host's.
class QuietLog : public FakeLog {
 public:
  // Levels grow with the amount of detail: those below DEBUG are wanted, DEBUG and beyond are not.
  // The handler asks this before it serves a request on the reading thread.
  bool log_wants(std::uint32_t level) override { return level < vorn::log_level::DEBUG; }
};

// On the link's reading thread: a small file asked for by its hash goes at
// once; what would wait or read much, or whose step lines are wanted, is
// left whole to a worker.
TEST_F(TwinhandTest, HostBSendsASmallFileFromTheReadingThreadOnly) {
  auto quiet = std::make_shared<QuietLog>();
  reg.registry->set_log(quiet);
  // A failed ASSERT returns from the test at once. The destructor still puts the usual log back,
  // so later tests that count lines in reg.log are not left with the quiet one.
  struct PutBack {
    SupportRegistry& reg;
    ~PutBack() { reg.registry->set_log(reg.log); }
  } put_back{reg};
  write("index.html", "good page\n");
  write("about.html", "about\n");
  auto b = b_policy();
  // One byte over 64 KiB, which the case below expects to be too large for the reading thread. It
  // is asked for by its own hash, so its absence from the HDB plays no part.
  write("big.html", std::string(64 * 1024 + 1, 'x'));
  const std::string good = hash_of("index.html");
  struct Case {
    std::string name, hash, rel;
    bool room, refuse;
    bool served;
    std::size_t at_once, later;
  };
  // Served means that the request was taken over, not that the task is already queued. With no
  // room in the queue the call still returns true, but hands one follow-up to the worker; with
  // false the worker gets the whole request.
  const Case cases[] = {
      {"small file", good, "index.html", true, false, true, 1, 0},
      {"transfer queue full: waits on a worker", good, "index.html", false, false, true, 0, 1},
      {"no hash asked: the HDB is asked on a worker", "", "index.html", true, false, false, 0, 0},
      {"a large file is hashed on a worker", hash_of("big.html"), "big.html", true, false, false, 0, 0},
      {"from another peer", good, "index.html", true, false, false, 0, 0},
      {"step lines wanted", good, "index.html", true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    transfers->submitted.clear();
    transfers->submitted_at_once.clear();
    transfers->room_at_once = c.room;
    reg.registry->set_log(c.name == "step lines wanted" ? reg.log : quiet);
    reg.log->clear();
    quiet->clear();
    auto link = std::make_shared<PeerLink>(c.name == "from another peer" ? "stranger" : "vorn-a", "web");
    std::vector<std::function<void()>> later;
    EXPECT_EQ(handler->serve_at_once(true, UADC_REQ_RESTORE_FILE, 0, request(c.hash, c.rel), link,
                                     [&](std::function<void()> f) { later.push_back(std::move(f)); }),
              c.served)
        << c.name;
    EXPECT_TRUE(link->sent_cmds().empty()) << c.name;
    EXPECT_TRUE(reg.log->find("").empty()) << c.name;
    EXPECT_TRUE(quiet->find("").empty()) << c.name;
    ASSERT_EQ(transfers->submitted_at_once.size(), c.at_once) << c.name;
    ASSERT_EQ(later.size(), c.later) << c.name;
    // Checked before the follow-ups run: the reading thread must not use the ordinary submission,
    // which is left to the worker.
    EXPECT_TRUE(transfers->submitted.empty()) << c.name;
    for (auto& f : later) f();
    // The task is in one of two lists: submitted_at_once when the reading thread queued it,
    // submitted when a follow-up did. Its contents must be alike either way.
    const auto& went = c.at_once ? transfers->submitted_at_once : transfers->submitted;
    if (!c.served) continue;
    ASSERT_EQ(went.size(), 1u) << c.name;
    const auto& task = went[0];
    EXPECT_EQ(task->hash, good);
    EXPECT_TRUE(task->check_hash);
    EXPECT_EQ(task->rel_path, "index.html");
    EXPECT_EQ(task->obj_path, full("index.html"));
    EXPECT_EQ(task->link, link);
    ASSERT_TRUE(task->content);
    EXPECT_EQ(task->content->cbuf_size(), 10u);
    ASSERT_TRUE(task->done);
  }
  // A submission left to a worker that fails there is answered and logged
  // as one the worker took from the start.
  reg.registry->set_log(quiet);
  // With no room the submission moves to the follow-up, and refuse makes it fail there. The
  // request had already been taken over with true, so the follow-up itself has to send the error
  // answer and write the log line.
  transfers->room_at_once = false;
  transfers->refuse = true;
  quiet->clear();
  auto link = std::make_shared<PeerLink>("vorn-a", "web");
  std::vector<std::function<void()>> later;
  EXPECT_TRUE(handler->serve_at_once(true, UADC_REQ_RESTORE_FILE, 0, request(good, "index.html"), link,
                                     [&](std::function<void()> f) { later.push_back(std::move(f)); }));
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  auto sent = link->sent_cmds();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, UADC_RESTORE_REPLY_ERROR);
  EXPECT_EQ(quiet->find("the transfer queue is full[cmd]=65537").size(), 1u);
  transfers->refuse = false;
  transfers->room_at_once = true;
  (void)b;
}

// ---- host A

TEST_F(TwinhandTest, HostAEndsTheWaitOnARefusalFromItsBHostOnly) {
  settings("A");
  auto a = a_policy();
  write("index.html", "tampered\n");
  const std::wstring path = full("index.html");
  std::uint8_t busy = 0;
  // This call opens the wait that the answers below act on. It leaves busy at 0, as no restore of
  // this path was under way.
  a->is_obj_restoring(path, &busy);
  ASSERT_EQ(busy, 0);

  // A peer that is not this host's B host ends nothing.
  handler->on_ask_data(false, UADC_RESTORE_REPLY_NO_FILE, 0, request("abc", "index.html"),
                       std::make_shared<PeerLink>("vorn-a", "web"));
  EXPECT_EQ(texts("The peer of this link is no B host of this host! [peers.b_hosts]=vorn-b [peer's "
                  "certificate]=vorn-a[cmd]=65544")
                .size(),
            1u)
      << "the line names the name expected and the one presented";
  // The dispatcher stopped the answer before the restore code saw it, so that code's own error
  // line is missing and the wait stays open.
  EXPECT_TRUE(texts("[error info]=").empty());

  handler->on_ask_data(false, UADC_RESTORE_REPLY_HASH_DIFF, 0, request("b0b0", "index.html"),
                       std::make_shared<PeerLink>("vorn-b", "web"));
  EXPECT_EQ(
      texts(
          "[Policy Name]=web [error info]=Peer file's hash is NOT the same with our request.[Peer Hash]=b0b0 "
          "[obj path]=" +
          vorn::to_utf8(path))
          .size(),
      1u);
  std::uint8_t abort = 0;
  // The answer came before anyone waited, and its result was kept, so this call has it at hand.
  // Abort is 1 because host B refused; a transfer that is refused on this side leaves it at 0.
  EXPECT_FALSE(a->wait_file_restore(path, &abort));
  EXPECT_EQ(abort, 1);

  // An answer for a policy this host lacks, or for a path outside the
  // directory, is logged with the bare path and ends no wait.
  a->is_obj_restoring(path, &busy);
  for (auto [policy, rel] : {std::pair{"shop", "index.html"}, std::pair{"web", "../index.html"}}) {
    handler->on_ask_data(false, UADC_RESTORE_REPLY_NO_POLICY, 0, request("", rel),
                         std::make_shared<PeerLink>("vorn-b", policy));
    EXPECT_EQ(texts(std::string("[Policy Name]=") + policy +
                    " [error info]=Peer do NOT have request policy. [obj path]=" + rel)
                  .size(),
              1u);
  }
  // Setting the result succeeds only if the wait is still there, which shows that neither answer
  // removed it; the call after it then gets this result.
  EXPECT_TRUE(a->set_restore_result(path, true, 0));
  EXPECT_TRUE(a->wait_file_restore(path, &abort));
  a->cancel_restore_wait(path);
}

TEST_F(TwinhandTest, HostADecidesAnnouncedTransfers) {
  settings("A");
  auto a = a_policy();
  write("index.html", "x");
  const std::string h(64, 'a');
  // The restores this host asked host B for, with the hashes they named
  // (asked afresh for each case: a refused transfer ends its restore's wait).
  auto ask = [&] {
    // Opens a restore for two files and notes the hash each was asked with. The empty one stands
    // for an empty file, for which a transfer without a hash is accepted at size 0; index.html
    // with no hash and size 5 is refused.
    for (auto [rel, hash] : {std::pair{"index.html", h}, std::pair{"new/empty.html", std::string()}}) {
      a->cancel_restore_wait(full(rel));
      std::uint8_t busy = 0;
      a->is_obj_restoring(full(rel), &busy);
      a->note_restore_wanted_hash(full(rel), hash);
    }
  };
  struct Case {
    std::string peer, policy, rel, hash;
    std::uint64_t size;
    std::uint32_t alg;
    std::uint32_t kind;  // 0: no tag
    std::uint32_t result;
    std::string line;
    bool opened_here = true;
    std::uint32_t op = NFT_OP_ADD_FILE;
    std::string new_rel = "";
  };
  // Each refusal differs from an accepted case in one respect where it can, so the line tells
  // which check spoke. A hash in upper case matches the one asked for. The rename is refused for
  // its new path although its old path is fine. about.html is refused because no restore of it was
  // opened. The last case shows that a transfer of kind 2 needs a hash as well.
  const Case cases[] = {
      {"vorn-b", "web", "index.html", h, 5, 4, 0, AOFT_ACCEPTED, ""},
      {"vorn-b", "web", "index.html", std::string(64, 'A'), 5, 4, 1, AOFT_ACCEPTED, ""},
      {"vorn-b", "web", "new/empty.html", "", 0, 4, 0, AOFT_ACCEPTED, ""},
      {"vorn-a", "web", "index.html", h, 5, 4, 0, AOFT_DENIED, "not a configured B host"},
      {"vorn-b", "web", "index.html", h, 5, 4, 0, AOFT_DENIED, "on a link this host did not open", false},
      {"vorn-b", "", "index.html", h, 5, 4, 0, AOFT_NO_POLICY_NAME, "Peer didn't support it's policy name!"},
      {"vorn-b", "shop", "index.html", h, 5, 4, 0, AOFT_NO_POLICY, "No local policy match peer policy-1!"},
      {"vorn-b", "web", "../escape.html", h, 5, 4, 0, AOFT_NO_POLICY, "outside the policy directory"},
      {"vorn-b", "web", "/etc/passwd", h, 5, 4, 0, AOFT_NO_POLICY, "outside the policy directory"},
      {"vorn-b", "web", "index.html", h, 5, 4, 0, AOFT_NO_POLICY, "Peer new file path is outside", true,
       NFT_OP_FILE_RENAME, "../escape.html"},
      {"vorn-b", "web", "about.html", h, 5, 4, 0, AOFT_DENIED, "No restore of this file was asked for!"},
      {"vorn-b", "web", "index.html", "", 5, 4, 0, AOFT_NO_HASH, "Peer MUST supply file hash: "},
      {"vorn-b", "web", "index.html", std::string(64, 'b'), 5, 4, 0, AOFT_NO_HASH,
       "Peer file hash is NOT the hash asked for! [Asked Hash]=" + h},
      {"vorn-b", "web", "index.html", h, 5, 3, 0, AOFT_HASH_ALG,
       "Local HashDB hash algorithm NOT match peer file hash algorithm! Peer file hash algorithm=SHA1"},
      {"vorn-b", "web", "web.hdb.candidate", "", 5, 4, 2, AOFT_NO_HASH, "Peer MUST supply file hash: "},
  };
  for (const auto& c : cases) {
    reg.log->clear();
    ask();
    auto task = std::make_shared<RecordingTask>();
    auto link = std::make_shared<PeerLink>(c.peer);
    link->opened_here = c.opened_here;
    task->link = link;
    task->plc_name = c.policy;
    task->rel_path = c.rel;
    task->new_rel_path = c.new_rel;
    task->op = c.op;
    task->hash = c.hash;
    task->size = c.size;
    task->alg = c.alg;
    if (c.kind) {
      task->tag = reg.registry->get_utility()->util_make_buf(8);
      // The kind of a transfer is the first four bytes of the tag, high byte first. A task without
      // a tag is treated like kind 1, an ordinary file.
      vorn::write_be(task->tag->cbuf_data(), c.kind, 4);
    }
    EXPECT_EQ(handler->on_file_transfer(false, task), c.result) << c.rel << " " << c.peer << " " << c.line;
    if (c.result == AOFT_ACCEPTED) {
      // Accepting fills in the task: the directory to write to, the order to check the hash, and
      // the callbacks that the transfer calls later.
      EXPECT_EQ(task->local_dir, a->get_dir());
      EXPECT_TRUE(task->check_hash);
      EXPECT_TRUE(task->accept && task->finder && task->done);
      EXPECT_TRUE((*task->accept)(task));
    } else {
      EXPECT_EQ(texts("[cpaoadi,aoft,STDE] info=").size(), 1u) << c.line;
      EXPECT_EQ(texts(c.line).size(), 1u) << c.line;
      // A refused task gets no done callback, so nothing would report its end later. The handler
      // therefore has to end the restore's wait itself when it refuses.
      EXPECT_FALSE(task->done);
    }
  }
  // The first argument must be false for an incoming file. With true the call is denied before the
  // task is looked at, so an empty task will do.
  EXPECT_EQ(handler->on_file_transfer(true, std::make_shared<RecordingTask>()), AOFT_DENIED);
  EXPECT_EQ(texts("[cpaoadi,aoft] bad logic.").size(), 1u);
  a->cancel_restore_wait(full("index.html"));
  a->cancel_restore_wait(full("new/empty.html"));
}

TEST_F(TwinhandTest, RefusedTransferEndsTheWaitWithoutTheAbortMark) {
  settings("A");
  auto a = a_policy();
  const std::wstring path = full("index.html");
  std::uint8_t busy = 0;
  a->is_obj_restoring(path, &busy);
  auto task = std::make_shared<RecordingTask>();
  auto link = std::make_shared<PeerLink>("vorn-b");
  link->opened_here = true;
  task->link = link;
  task->plc_name = "web";
  task->rel_path = "index.html";
  task->size = 10;  // and no hash
  EXPECT_EQ(handler->on_file_transfer(false, task), AOFT_NO_HASH);
  // Starts at 7 so that the 0 expected below must have been written by the call and cannot be a
  // value left over.
  std::uint8_t abort = 7;
  EXPECT_FALSE(a->wait_file_restore(path, &abort));
  EXPECT_EQ(abort, 0) << "the task tries again";
  a->cancel_restore_wait(path);
}

TEST_F(TwinhandTest, FinishedTransferEndsItsWaitOrIsLoggedAsUnexpected) {
  settings("A");
  auto a = a_policy();
  write("index.html", "good\n");
  const std::wstring path = full("index.html");
  // Announces a transfer and returns the accepted task with its callbacks set. No transfer engine
  // runs here, so the path and result that the done callback reads are filled in by hand.
  auto announce = [&](bool ok) {
    auto task = std::make_shared<RecordingTask>();
    auto link = std::make_shared<PeerLink>("vorn-b");
    link->opened_here = true;
    task->link = link;
    task->plc_name = "web";
    task->rel_path = "index.html";
    task->hash = hash_of("index.html");
    task->size = 5;
    task->obj_path = path;
    task->result = ok;
    EXPECT_EQ(handler->on_file_transfer(false, task), AOFT_ACCEPTED);
    return task;
  };
  // Has to run before a transfer is announced, as a file whose restore was not asked for is denied
  // and would get no callbacks.
  auto asked = [&] {
    std::uint8_t busy = 0;
    a->is_obj_restoring(path, &busy);
    a->note_restore_wanted_hash(path, hash_of("index.html"));
  };
  std::uint8_t abort = 9;
  asked();
  auto task = announce(true);
  // The same-hash lookup asks the loaded HDBs; an empty hash looks nowhere.
  EXPECT_EQ((*task->finder)(""), L"");
  (*task->done)(task);
  // The done callback stored the result before this call, so it returns without waiting, and abort
  // goes from 9 to 0.
  EXPECT_TRUE(a->wait_file_restore(path, &abort));
  EXPECT_EQ(abort, 0);
  a->cancel_restore_wait(path);

  // Transfers whose restore ended before they did.
  reg.log->clear();
  asked();
  task = announce(true);
  auto failed = announce(false);
  // Both transfers were accepted while the wait was open. Cancelling it now, before either done
  // callback runs, makes them late: they find nothing to end and log what happened instead.
  a->cancel_restore_wait(path);
  // Marks a file that was already here with the same content. This changes the log line: it says
  // so and names the file as a request, while the failed transfer is logged as a received file.
  task->done_locally = true;
  (*task->done)(task);
  EXPECT_EQ(texts("Got one unexpected file.(Already the same) [Append info]=[req index.html]").size(), 1u);
  (*failed->done)(failed);
  EXPECT_EQ(texts("One unexpected file receive failed![Append info]=[file index.html]").size(), 1u);
}

// The HDB directory holds the files in force: an HDB transfer may bring the
// policy's candidate file alone, whatever else a B host names.
TEST_F(TwinhandTest, AnHdbTransferMayBringOnlyThePolicysCandidate) {
  // An HDB transfer passes two decisions. The announcement is accepted, and the accept callback
  // then looks at the file name and the operation. The last case has the right name and fails on
  // the operation.
  settings("A");
  auto a = a_policy();
  a->set_hash_db(make_hdb("web"));
  struct Case {
    std::string rel;
    std::uint32_t op;
  } cases[] = {{"web.hdb", NFT_OP_ADD_FILE},
               {"web.hdb.p7s", NFT_OP_ADD_FILE},
               {"other.hdb.candidate", NFT_OP_ADD_FILE},
               {"web.hdb.candidate", NFT_OP_REMOVE_FILE}};
  for (const auto& c : cases) {
    reg.log->clear();
    auto task = std::make_shared<RecordingTask>();
    auto link = std::make_shared<PeerLink>("vorn-b");
    link->opened_here = true;
    task->link = link;
    task->plc_name = "web";
    task->rel_path = c.rel;
    task->op = c.op;
    task->hash = std::string(64, 'c');
    task->size = 100;
    task->tag = reg.registry->get_utility()->util_make_buf(8);
    vorn::write_be(task->tag->cbuf_data(), TRANSFER_KIND_HDB, 4);
    vorn::write_be(task->tag->cbuf_data() + 4, 0x30820101, 4);
    // Fatal on purpose: the accept callback called next is set only on an accepted task.
    ASSERT_EQ(handler->on_file_transfer(false, task), AOFT_ACCEPTED) << c.rel;
    EXPECT_FALSE((*task->accept)(task)) << c.rel;
    EXPECT_EQ(texts("HDB transfer refused: only the policy's candidate file may be sent.").size(), 1u) << c.rel;
    // The refusal has to come before anything is written, so no signature file may be left in the
    // HDB directory.
    EXPECT_FALSE(fs::exists(tmp / "hdb" / "web.hdb.candidate.p7s")) << c.rel;
  }
}

TEST_F(TwinhandTest, RegisteredTransferKindDecidesItsOwnFiles) {
  settings("A");
  auto a = a_policy();
  int finished = 0;
  // Replaces the handling of the HDB kind with three functions: one names the directory, one
  // decides on the file, one runs at the end. The checks below meet each in turn, down to finished
  // becoming 1.
  handler->register_transfer_kind(
      TRANSFER_KIND_HDB,
      {[&](const std::shared_ptr<CMonitorPLC>&) { return vorn::from_fs_path(tmp / "hdb"); },
       [](const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&) { return false; },
       [&](const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&) { ++finished; }});
  auto task = std::make_shared<RecordingTask>();
  auto link = std::make_shared<PeerLink>("vorn-b");
  link->opened_here = true;
  task->link = link;
  task->plc_name = "web";
  task->rel_path = "web.hdb";
  task->hash = std::string(64, 'c');
  task->size = 100;
  task->tag = reg.registry->get_utility()->util_make_buf(4);
  vorn::write_be(task->tag->cbuf_data(), TRANSFER_KIND_HDB, 4);
  // No restore was opened for this file and it is still accepted. The rule that a file must have
  // been asked for applies to ordinary files and not to this kind.
  EXPECT_EQ(handler->on_file_transfer(false, task), AOFT_ACCEPTED);
  EXPECT_EQ(task->local_dir, vorn::from_fs_path(tmp / "hdb"));
  EXPECT_FALSE(task->finder) << "no same-hash copy for an HDB";
  // The second function returns false, and its answer comes through unchanged, so the registered
  // kind and not the handler has the last word.
  EXPECT_FALSE((*task->accept)(task));
  (*task->done)(task);
  EXPECT_EQ(finished, 1);
  (void)a;
}

}  // namespace

namespace {

TEST_F(TwinhandTest, HostBAnswersHdbQuestionsOnlyForItsAHostsAndPolicies) {
  auto b = b_policy();
  const std::uint64_t rdm = b->get_hash_db()->get_rdm();
  struct Case {
    std::string peer, policy;
    // The value doubles as a switch: 0 expects silence. All ones is a real answer and tells an A
    // host that its policy has no match here.
    std::uint64_t answer;  // 0: no answer at all
    std::string line;
  };
  const Case cases[] = {
      {"vorn-a", "web", rdm, "[Local Policy Name]=site-b"},
      {"vorn-a", "shop", ~0ull, "No local policy match peer policy-4!"},
      {"console-1", "web", 0, "CS has NOT enabled!"},
      {"stranger", "web", 0, "Host B server only accept commands send from A/L host!"},
  };
  for (const auto& c : cases) {
    reg.log->clear();
    auto link = std::make_shared<PeerLink>(c.peer, c.policy);
    handler->on_ask_data(true, UADC_REQ_HDB_RDM, 7, nullptr, link);
    // A served peer with an unknown policy still gets a reply, while a peer refused by the access
    // rules gets none.
    if (c.answer) {
      ASSERT_EQ(link->replies.size(), 1u) << c.peer << " " << c.policy;
      EXPECT_EQ(link->replies[0].cmd, 7u);
      ASSERT_EQ(link->replies[0].body->cbuf_size(), 8u);
      // The RDM travels as eight bytes with the high byte first, in a reply whose command is the
      // number of the request.
      EXPECT_EQ(vorn::read_be(link->replies[0].body->cbuf_data(), 8), c.answer);
    } else {
      EXPECT_TRUE(link->replies.empty()) << c.peer;
    }
    EXPECT_EQ(texts(c.line).size(), 1u) << c.line;
  }
  // No HDB object yet: all ones.
  b->set_hash_db(nullptr);
  auto link = std::make_shared<PeerLink>("vorn-a", "web");
  handler->on_ask_data(true, UADC_REQ_HDB_RDM, 8, nullptr, link);
  ASSERT_EQ(link->replies.size(), 1u);
  EXPECT_EQ(vorn::read_be(link->replies[0].body->cbuf_data(), 8), ~0ull);
  EXPECT_EQ(texts("Hash db NOT init!").size(), 1u);

  // An HDB request for a policy no B policy serves sends nothing.
  reg.log->clear();
  link = std::make_shared<PeerLink>("vorn-a", "shop");
  handler->on_ask_data(true, UADC_REQ_HDB, 0, nullptr, link);
  EXPECT_EQ(texts("No local policy match peer policy-3! [Peer Policy Name]=shop").size(), 1u);
  EXPECT_TRUE(transfers->submitted.empty());
}

}  // namespace

namespace {

// ---- smart-sync exchange, role queries, HDB reset and the skip-all switch

TEST_F(TwinhandTest, FileObjectQueriesStayInsideThePolicyDirectory) {
  // The queries build their records through this maker, which the fixture does not set. It
  // captures the registry by value, so it does not depend on this test's scope.
  tunables()->file_obj_maker = [r = reg.registry](const std::wstring& dir) {
    return vorn::tunables::make_file_obj_info(r, dir);
  };
  write("index.html", "good page\n");
  write("../outside.txt", "secret\n");
  b_policy();
  // The body is the bare path, without the codec that restore requests use. The policy name comes
  // from the link.
  auto query = [&](std::uint32_t cmd, const std::string& path, const std::string& peer = "vorn-a") {
    auto link = std::make_shared<PeerLink>(peer, "web");
    handler->on_ask_data(true, cmd, 0, std::make_shared<vorn::CVectorBuf>(path), link);
    return link->sent_cmds();
  };
  // The three queries answer alike, with the record on the same link.
  std::vector<std::string> answers;
  for (std::uint32_t cmd : {UADC_QUERY_FOI, UADC_QUERY_FOI_2, UADC_QUERY_FOI_3}) {
    auto sent = query(cmd, "index.html");
    ASSERT_EQ(sent.size(), 1u) << cmd;
    EXPECT_EQ(sent[0].cmd, UADC_FOI);
    EXPECT_EQ(sent[0].policy, "web");
    answers.emplace_back(reinterpret_cast<const char*>(sent[0].body->cbuf_data()), sent[0].body->cbuf_size());
  }
  // Compared byte by byte: the three commands must give the same record, whichever of them a peer
  // sends.
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
  // Paths that could lead out are refused and logged before anything is looked at.
  for (const std::string& path :
       std::vector<std::string>{"../../etc/shadow", "/etc/shadow", "../outside.txt", std::string("a\0b", 3), ""}) {
    // The list also holds an empty path and one with a zero byte inside. That one is made with an
    // explicit length of 3, or it would end at the zero byte and arrive as plain "a".
    reg.log->clear();
    EXPECT_TRUE(query(UADC_QUERY_FOI, path).empty()) << path;
    EXPECT_EQ(texts("[Smart-Sync] Refused file object query outside the policy directory!").size(), 1u) << path;
  }
  // Only the A hosts this host serves ask.
  EXPECT_TRUE(query(UADC_QUERY_FOI_3, "index.html", "stranger").empty());
}

// Host A's side of the exchange (0x1000A): a record of host B's object,
// taken from a listed host B on the link host A opened to it, is checked
// against the object here and a difference posted for repair; a stranger's,
// an A host's, or one that arrives on this host's server changes nothing.
TEST_F(TwinhandTest, HostATakesFileObjectRecordsFromItsListedBHostAlone) {
  tunables()->file_obj_maker = [r = reg.registry](const std::wstring& dir) {
    return vorn::tunables::make_file_obj_info(r, dir);
  };
  // Host B's record of index.html as it should be, as host B sends it.
  write("index.html", "good page\n");
  b_policy();
  auto answer = std::make_shared<PeerLink>("vorn-a", "web");
  handler->on_ask_data(true, UADC_QUERY_FOI, 0, std::make_shared<vorn::CVectorBuf>(std::string("index.html")),
                       answer);
  ASSERT_EQ(answer->sent_cmds().size(), 1u);
  // Kept beyond the link it was sent on, as the same bytes are played back to host A below.
  const CBufPtr record = answer->sent_cmds()[0].body;

  // The same process now turns into host A: the host B policy leaves the list, the role changes,
  // and the file is altered so that it no longer matches the record.
  tunables()->policies->clear();
  settings("A");
  a_policy();
  write("index.html", "tampered\n");
  struct Case {
    const char* what;
    std::string peer;
    bool on_own_link;
    CBufPtr body;
    std::string line;  // what is logged; empty: the record is checked
  } cases[] = {
      {"a stranger", "stranger", true, record,
       "The peer of this link is no B host of this host! [peers.b_hosts]=vorn-b [peer's "
       "certificate]=stranger[cmd]=65546"},
      {"an A host", "vorn-a", true, record,
       "The peer of this link is no B host of this host! [peers.b_hosts]=vorn-b [peer's "
       "certificate]=vorn-a[cmd]=65546"},
      {"host B on this host's server", "vorn-b", false, record,
       "Host A server only accept the command send from L host![cmd]=65546"},
      {"the listed host B", "vorn-b", true, record, ""},
  };
  for (const auto& c : cases) {
    reg.log->clear();
    // Tasks pile up over the cases, so each case compares with the number before it.
    const std::size_t before = deedhand->tasks().size();
    // On_ask_data takes whether the link came in, the opposite of what the case holds. For the
    // third case this means that the listed host B comes in on the command server, and is refused
    // by host A's rule for that.
    handler->on_ask_data(!c.on_own_link, UADC_FOI, 0, c.body, std::make_shared<PeerLink>(c.peer, "web"));
    if (c.line.empty()) {
      ASSERT_EQ(deedhand->tasks().size(), before + 1) << c.what;
      const auto task = deedhand->tasks().back();
      EXPECT_EQ(task.record->get_obj_path_w(), full("index.html")) << c.what;
      // The file exists here with other content, so the repair posted is an update of that file.
      EXPECT_EQ(task.kind, FONCR_SYNC_UPDATE_FILE) << c.what;
    } else {
      EXPECT_EQ(deedhand->tasks().size(), before) << c.what;
      EXPECT_EQ(texts(c.line).size(), 1u) << c.what << ": " << c.line;
    }
  }
  // The handler's own look at the peer, behind the dispatcher's.
  EXPECT_THROW(handler->on_foi(record, std::make_shared<PeerLink>("stranger", "web")), std::runtime_error);
  // Still the one task of the listed host B: the direct call threw before it posted anything.
  EXPECT_EQ(deedhand->tasks().size(), 1u);
}

TEST_F(TwinhandTest, QueueRequestAndRoleQueries) {
  b_policy();
  auto ask = [&](std::uint32_t cmd, const std::string& peer = "vorn-a") {
    auto link = std::make_shared<PeerLink>(peer, "web");
    handler->on_ask_data(true, cmd, 5, std::make_shared<vorn::CVectorBuf>(std::string(16, '\0')), link);
    return link->replies;
  };
  // A B policy without smart sync answers an empty queue.
  auto queue = ask(UADC_REQ_SYNC_QUEUE);
  ASSERT_EQ(queue.size(), 1u);
  // The reply is still sent, with nothing in it, so the asking host learns that the queue is empty
  // and is not left without an answer.
  EXPECT_TRUE(!queue[0].body || queue[0].body->cbuf_size() == 0);
  EXPECT_TRUE(ask(UADC_REQ_SYNC_QUEUE, "console-1").empty());

  auto u32_of = [](const std::vector<PeerLink::Sent>& r) {
    // With no reply or more than one it returns all 64 bits set. A four-byte answer cannot reach
    // that value, so the comparison fails without touching a reply that is not there.
    return r.size() == 1 ? vorn::read_be(r[0].body->cbuf_data(), 4) : ~0ull;
  };
  EXPECT_EQ(u32_of(ask(UADC_QUERY_IS_A_HOST)), 0u);
  EXPECT_EQ(u32_of(ask(UADC_QUERY_AB_SAME_HOST)), 0u);
  // Written directly because settings() has no place for a tag outside the peers element. The
  // handler is the one from SetUp, so the changed answer shows that it reads the value anew.
  reg.dir.write_cfg("<host_role>B</host_role><ab_same_host>1</ab_same_host><peers><a_hosts>vorn-a</a_hosts></peers>");
  reg.registry->get_cfg()->cfg_refresh();
  EXPECT_EQ(u32_of(ask(UADC_QUERY_AB_SAME_HOST)), 1u);
}

TEST_F(TwinhandTest, HdbResetRemovesOnlyAPolicysHdbAndRetriesOnTheClock) {
  // A console's command, sent here by an A host that is let send everything.
  settings("B", false, "vorn-a", "vorn-b", "console-1", "<a_hosts_all_commands>1</a_hosts_all_commands>");
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  b_policy();
  std::wstring hdb;
  vault->get_hdb_file_path(hdb, "site-b");
  const fs::path file = vorn::to_fs_path(hdb);
  fs::create_directories(file.parent_path());
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // before the reset is sent.
  std::ofstream(file) << "hdb";
  auto reset = [&](const std::string& name) {
    handler->on_ask_data(true, UADC_RESET_HDB, 0, nullptr, std::make_shared<PeerLink>("vorn-a", name));
  };
  reset("site-b");
  // The reset goes on after on_ask_data has returned, so the test waits for its end line before it
  // looks at the file.
  ASSERT_TRUE(eventually([&] { return texts("Reset HDB file finished.[Policy Name]=site-b").size() == 1; }));
  EXPECT_FALSE(fs::exists(file));

  // An unknown name, a name with a path in it and an empty name all fail before the removal
  // starts, which is why they are logged under another tag and have no end line.
  for (const std::string name : {"nope", "../site-b", ""}) {
    reg.log->clear();
    reset(name);
    ASSERT_TRUE(eventually([&] { return !texts("[npaoadki,aorrhbpn-1,STDE] info=").empty(); })) << name;
    EXPECT_TRUE(texts("Reset HDB file finished.").empty());
  }

  // A file that cannot be removed: ten tries a second apart on the clock, then the end line.
  reg.log->clear();
  // The first reset removed the file, so its path is free for a directory of that name. With an
  // entry inside it, a plain remove fails each time.
  fs::create_directories(file / "busy");
  reset("site-b");
  for (int sleeps = 1; sleeps <= 9; ++sleeps) {
    // The clock may move only after the reset has begun its wait. If it moved earlier, the wait
    // would start from the later time and nothing would end it.
    ASSERT_TRUE(eventually([&] { return clock->waits_started() == sleeps; })) << sleeps;
    EXPECT_EQ(texts("[npaoadki,aorrhbpn,STDE] info=Can NOT remove HDB file!").size(), static_cast<std::size_t>(sleeps));
    EXPECT_TRUE(texts("Reset HDB file finished.").empty());
    clock->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(eventually([&] { return texts("Reset HDB file finished.").size() == 1; }));
  // Ten tries have nine pauses between them: after the ninth pause the tenth try fails and the
  // work ends without another wait. The end line appears even though the directory is still there.
  EXPECT_EQ(texts("[npaoadki,aorrhbpn,STDE] info=Can NOT remove HDB file!").size(), 10u);
  EXPECT_EQ(clock->waits_started(), 9);
}

TEST_F(TwinhandTest, SkipAllSwitchExemptsTheObjectsOfAPolicies) {
  // A console's command, sent here by an A host that is let send everything.
  settings("B", false, "vorn-a", "vorn-b", "console-1", "<a_hosts_all_commands>1</a_hosts_all_commands>");
  write("a.txt", "a");
  auto a = a_policy();
  auto cfg = reg.registry->get_cfg();
  const std::wstring path = full("a.txt");
  // The starting point: with the switch off the object is not exempt. The same call is repeated
  // after each command, so the switch is the one thing that changes.
  EXPECT_FALSE(a->check_obj_by_path(path, false, true));
  handler->on_ask_data(true, UADC_SET_OPTION_ON, 0, nullptr, std::make_shared<PeerLink>("vorn-a"));
  // Looks at the stored switch itself, apart from its effect on the policy's check that follows.
  EXPECT_TRUE(cfg->cfg_check_switch(false, false));
  EXPECT_TRUE(a->check_obj_by_path(path, false, true));
  handler->on_ask_data(true, UADC_SET_OPTION_OFF, 0, nullptr, std::make_shared<PeerLink>("vorn-a"));
  // The same policy object gives the first answer again, so it goes by the switch at each check
  // and keeps nothing from the time it was on.
  EXPECT_FALSE(a->check_obj_by_path(path, false, true));
}

}  // namespace
