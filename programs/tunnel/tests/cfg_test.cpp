// tunnelrun.xml: items, IPC settings, numbers, the failures that cost one
// item or the whole file, and the item log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net_data_cfg.h"
#include "tunnel_testing.h"
#include "vorn/registry.h"

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::thrown_text;

namespace {

// Pins where the reader is stricter than std::stoul, which takes a sign and, where unsigned long
// has 64 bits, values above 32 bits. Leading blanks are skipped and reading ends at the first
// character that is no digit, so "12abc" gives 12. 4294967295 is the largest value taken; one more
// is out of range.
TEST(CfgNumbers, UnsignedDecimalsOfTheFile) {
  struct Case {
    const char* text;
    std::uint32_t value;
    const char* error;
  } cases[] = {
      {"44313", 44313, nullptr},    {"  7 ", 7, nullptr},
      {"12abc", 12, nullptr},       {"4294967295", 0xFFFFFFFFu, nullptr},
      {"abc", 0, "invalid stoul argument"},
      {"", 0, "invalid stoul argument"},
      {"-1", 0, "invalid stoul argument"},
      {"+1", 0, "invalid stoul argument"},
      {"4294967296", 0, "stoul argument out of range"},
      {"99999999999999999999999", 0, "stoul argument out of range"},
  };
  for (const auto& c : cases) {
    // A null error marks a text that must be read; otherwise the exact failure text is compared,
    // since it ends up in the log lines checked further down.
    if (c.error)
      EXPECT_EQ(thrown_text([&] { read_cfg_number(c.text); }), c.error) << c.text;
    else
      EXPECT_EQ(read_cfg_number(c.text), c.value) << c.text;
  }
}

// Gives each test its own directory and log file. Every load replaces the XML file and the
// configuration object, while the log keeps growing, so a search in it also finds lines of earlier
// loads in the same test.
class CfgFile : public ::testing::Test {
 protected:
  void SetUp() override { log_ = tunnel_testing::use_native_log(dir_.path()); }

  // Loads a file of the given sections; the load's failure text, or empty.
  std::string load(const std::string& sections) {
    // The stream is a temporary: it is closed at the end of this statement, so the text is on disk
    // before the load opens the file.
    std::ofstream(dir_ / "tunnelrun.xml") << "<?xml version=\"1.0\"?>\n<product><net_data_redirect>" << sections
                                          << "</net_data_redirect></product>\n";
    // A fresh object for each load keeps items and limits of an earlier file out of the checks. It
    // stays in cfg_ after a failed load too.
    cfg_ = std::make_shared<CNetDataCfg>(tunnel_testing::registry(),
                                         vorn::from_fs_path(dir_ / "tunnelrun.xml"));
    return thrown_text([&] { cfg_->load(); });
  }
  // Wraps the items in a section that is switched on and has the cfg_group node an active section
  // must have.
  static std::string server(const std::string& items) {
    return "<server><active>1</active><cfg_group>" + items + "</cfg_group></server>";
  }
  static std::string client(const std::string& items) {
    return "<client><active>1</active><cfg_group>" + items + "</cfg_group></client>";
  }
  std::string log() { return read_file(log_->path()); }

  // Declared first and so destroyed last, after the log and configuration pointers below have let
  // go of their objects.
  vorn::testing::TempDir dir_;
  std::shared_ptr<CNativeLog> log_;
  std::shared_ptr<CNetDataCfg> cfg_;
};

// Covers in one file which items survive, what a missing setting becomes, and which keys are
// reported. Three server items leave two because the last one is off; three client items leave two
// because the one named web is refused as already existing.
TEST_F(CfgFile, ItemsWithTheirSettingsAndDefaults) {
  ASSERT_EQ(load(server("<item><name>web</name><front_bind_ip>127.0.0.1</front_bind_ip>"
                        "<front_bind_port>70000</front_bind_port><back_bind_port> 8080 </back_bind_port>"
                        "<front_ipc><active>1</active><magic_words>p1</magic_words></front_ipc>"
                        "<front_ip>ignored</front_ip><Name>ignored</Name></item>"
                        "<item kind=\"attributes only\"/>"
                        "<item><!-- a comment --><name>off</name><active>0</active><front_bind_port>x</front_bind_port></item>") +
                 client("<item><name> spaced </name><front_ip>10.0.0.1</front_ip><back_port>9000</back_port>"
                        "<front_ipc><active>1</active><magic_words>p2</magic_words>"
                        "<encrypt_comm>0</encrypt_comm></front_ipc></item>"
                        "<item><name>Web</name><front_ip>h</front_ip></item>"
                        "<item><name>web</name><front_ip>h2</front_ip></item>")),
            "");
  const auto& servers = *cfg_->server_items();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers[0]->is_server());
  EXPECT_EQ(servers[0]->name(), "web");
  EXPECT_EQ(servers[0]->front_bind_ip(), "127.0.0.1");
  EXPECT_EQ(servers[0]->front_bind_port(), 4464);  // the low 16 bits of 70000
  EXPECT_EQ(servers[0]->back_bind_ip(), "0.0.0.0");
  // Blanks around a number do no harm, whereas the blanks around a name are part of it, as the
  // client item " spaced " shows below.
  EXPECT_EQ(servers[0]->back_bind_port(), 8080);
  EXPECT_TRUE(servers[0]->server_front_ipc()->active());
  EXPECT_TRUE(servers[0]->server_front_ipc()->encrypt_comm());  // framed ends are encrypted by default
  EXPECT_EQ(servers[0]->server_front_ipc()->magic_words(), "p1");
  // This end has no element in the file: it is raw by default, which is why it needs no pass
  // phrase.
  EXPECT_FALSE(servers[0]->server_back_ipc()->active());
  // An item of attributes only is an item of defaults.
  EXPECT_EQ(servers[1]->name(), "");
  EXPECT_EQ(servers[1]->front_bind_port(), 44313);
  EXPECT_EQ(servers[1]->back_bind_port(), 44314);

  const auto& clients = *cfg_->client_items();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_TRUE(clients[0]->is_client());
  EXPECT_EQ(clients[0]->name(), " spaced ");
  EXPECT_EQ(clients[0]->front_ip(), "10.0.0.1");
  // Not set in the file: the default equals the server's default front_bind_port.
  EXPECT_EQ(clients[0]->front_port(), 44313);
  EXPECT_EQ(clients[0]->back_ip(), "127.0.0.1");
  EXPECT_EQ(clients[0]->back_port(), 9000);
  EXPECT_FALSE(clients[0]->client_front_ipc()->encrypt_comm());
  EXPECT_EQ(clients[1]->name(), "Web");
  EXPECT_NE(log().find("Redirector item already exist! plc_name=web"), std::string::npos);
  // Keys nothing reads are named once for the file; the other side's keys are not this side's.
  EXPECT_NE(log().find(
                "tunnelrun.xml: unknown setting(s) product.net_data_redirect.server.cfg_group.item.front_ip, "
                "product.net_data_redirect.server.cfg_group.item.Name ignored"),
            std::string::npos)
      << log();
}

// Each misspelled key is reported by its full path, with the item's element name as written, here
// c1. Correct neighbours such as login_timeout stay out of the list, and the load still succeeds.
TEST_F(CfgFile, MisspelledKeysAreNamedAndAFileOfKnownKeysNamesNone) {
  ASSERT_EQ(load("<limits><max_user>3</max_user><login_timeout>5</login_timeout></limits>" +
                 client("<c1><name>c</name><front_ip>h</front_ip><back_prot>1</back_prot>"
                        "<back_ipc><active>0</active><magic_word>x</magic_word></back_ipc></c1>")),
            "");
  EXPECT_NE(log().find("unknown setting(s) product.net_data_redirect.limits.max_user, "
                       "product.net_data_redirect.client.cfg_group.c1.back_prot, "
                       "product.net_data_redirect.client.cfg_group.c1.back_ipc.magic_word ignored"),
            std::string::npos)
      << log();
  // The first load's line is still in the log, so the search for a second one must start behind
  // it.
  const auto before = log().size();
  ASSERT_EQ(
      load("<limits><max_users>3</max_users><max_handshakes>2</max_handshakes></limits>" +
           server("<s><name>s</name><active>1</active><front_bind_ip>0.0.0.0</front_bind_ip>"
                  "<front_bind_port>1</front_bind_port><back_bind_ip>0.0.0.0</back_bind_ip>"
                  "<back_bind_port>2</back_bind_port><front_ipc><active>0</active><encrypt_comm>1"
                  "</encrypt_comm></front_ipc></s>") +
           client("<c><name>c</name><front_ip>h</front_ip><front_port>1</front_port><back_ip>b</back_ip>"
                  "<back_port>2</back_port></c>")),
      "");
  EXPECT_EQ(log().find("unknown setting(s)", before), std::string::npos) << log();
}

// An item that fails is logged with its reason and name and left out, and the load itself reports
// success. A bad value inside an IPC element is milder: the item stays, with what was read up to
// that point.
TEST_F(CfgFile, ABadItemCostsOnlyItselfAndABadIpcValueOnlyTheRestOfItsElement) {
  struct Case {
    std::string item;
    std::string line;  // what the log says
  } cases[] = {
      {"<name>web1</name><front_bind_port>abc</front_bind_port>",
       "[ndc,aci,STDE]info=invalid stoul argument [policy]=web1"},
      {"<name>web2</name><back_bind_port>99999999999</back_bind_port>",
       "[ndc,aci,STDE]info=stoul argument out of range [policy]=web2"},
      {"<name></name>", "[ndc,aci,STDE]info=name can NOT be empty! [policy]="},
      {"<name>web3</name><active>no</active>", "[ndc,aci,STDE]info=invalid stoul argument [policy]=web3"},
      // No pass phrase ships with the program: a framed end without one is refused.
      {"<name>web4</name><front_ipc><active>1</active></front_ipc>",
       "[ndc,aci,STDE]info=front_ipc is framed (active) but has no magic_words: set a pass phrase for it! "
       "[policy]=web4"},
      {"<name>web5</name><back_ipc><active>1</active><magic_words></magic_words></back_ipc>",
       "[ndc,aci,STDE]info=back_ipc is framed (active) but has no magic_words"},
      {"<name>web6</name><front_ipc><active>1</active><magic_words>" + std::string(128, 'm') +
           "</magic_words></front_ipc>",
       "[ndc,aci,STDE]info=front_ipc has magic_words of 128 bytes: at most 127 fit the login! [policy]=web6"},
  };
  // The bad items go into one file ahead of the good one, so the test also shows that a failure
  // does not keep later items from loading.
  std::string items;
  for (const auto& c : cases) items += "<item>" + c.item + "</item>";
  // The order of the elements matters here: magic_words comes before the bad active value and
  // encrypt_comm after it, so the first is kept and the 0 of the second is never applied.
  items +=
      "<item><name>good</name><front_ipc><magic_words>kept</magic_words><active>yes</active>"
      "<encrypt_comm>0</encrypt_comm></front_ipc></item>";
  ASSERT_EQ(load(server(items)), "");
  const std::string text = log();
  for (const auto& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  // Of the eight items in the file just the last remains.
  ASSERT_EQ(cfg_->server_items()->size(), 1u);
  const auto good = cfg_->server_items()->front();
  EXPECT_EQ(good->name(), "good");
  // The bad active value ends the element: the phrase before it stays, the
  // end stays raw and the encryption keeps its default.
  EXPECT_NE(text.find("[ndc,gici,STDE]info=invalid stoul argument"), std::string::npos);
  EXPECT_EQ(good->server_front_ipc()->magic_words(), "kept");
  EXPECT_FALSE(good->server_front_ipc()->active());
  EXPECT_TRUE(good->server_front_ipc()->encrypt_comm());
}

// Contrasts failures that make load throw with those that merely leave a section or an item out.
TEST_F(CfgFile, FileLevelFailuresEndTheLoad) {
  EXPECT_EQ(thrown_text([&] {
              CNetDataCfg(tunnel_testing::registry(), vorn::from_fs_path(dir_ / "absent.xml")).load();
            }),
            "[ndc,i,STDE] info=Config file NOT found: " + (dir_ / "absent.xml").string());
  // The item is never closed, so the XML is malformed. Searching backwards from position 0 can
  // match at the start alone, which makes this a prefix test and leaves the rest of the message
  // open.
  EXPECT_EQ(load(server("<item>")).rfind("[ndc,i,STDE] info=", 0), 0u);
  // A section that is on must have its cfg_group; the switched-off section in the next load has
  // none and passes.
  EXPECT_EQ(load("<server><active>1</active></server>"),
            "[ndc,i,STDE] info=No such node (product.net_data_redirect.server.cfg_group)");
  // Sections that are off, or whose active is no whole number, load nothing.
  EXPECT_EQ(load("<server><active>0</active></server><client><active>on</active></client>"), "");
  EXPECT_TRUE(cfg_->server_items()->empty());
  EXPECT_TRUE(cfg_->client_items()->empty());
  // An empty front_ip costs the client item, not the file: the load succeeds and the reason is in
  // the log.
  EXPECT_EQ(load(client("<item><name>c</name><front_ip></front_ip></item>")), "");
  EXPECT_NE(log().find("[ndc,aci,STDE]info=front_ip can NOT be empty! [policy]=c"), std::string::npos);
  // Elements nested deeper than any setting are refused before the parser,
  // which would recurse once per level until the stack ran out.
  std::string deep;
  // The tags are balanced, so the text is well formed and its depth is the sole reason to refuse
  // it.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  const std::string refused = load(deep);
  EXPECT_EQ(refused.rfind("[ndc,i,STDE] info=" + (dir_ / "tunnelrun.xml").string() + ", line ", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("the XML text nests deeper than 64 elements"), std::string::npos) << refused;
}

// Limits left out keep their defaults even when others are set. Without a value of its own, the
// cap per address follows max_users.
TEST_F(CfgFile, LimitsTakeTheirDefaultsAndRefuseNone) {
  ASSERT_EQ(load(""), "");
  EXPECT_EQ(cfg_->limits().max_users, 256u);
  EXPECT_EQ(cfg_->limits().max_handshakes, 64u);
  EXPECT_EQ(cfg_->limits().login_timeout_s, 5u);
  // Three quarters of max_users: 256 gives 192 here, and 8 gives 6 in the next load.
  EXPECT_EQ(cfg_->limits().users_per_address(), 192u);
  EXPECT_EQ(cfg_->limits().idle_timeout_s, 600u);
  ASSERT_EQ(load("<limits><max_users>8</max_users><login_timeout>2</login_timeout></limits>"), "");
  EXPECT_EQ(cfg_->limits().max_users, 8u);
  EXPECT_EQ(cfg_->limits().max_handshakes, 64u);
  EXPECT_EQ(cfg_->limits().login_timeout_s, 2u);
  EXPECT_EQ(cfg_->limits().users_per_address(), 6u);
  ASSERT_EQ(load("<limits><max_users>2</max_users><max_users_per_address>2</max_users_per_address>"
                 "<idle_timeout>30</idle_timeout></limits>"),
            "");
  // An explicit value replaces the derived one and may be as large as max_users itself.
  EXPECT_EQ(cfg_->limits().users_per_address(), 2u);
  EXPECT_EQ(cfg_->limits().idle_timeout_s, 30u);
  // A cap of 0 would be none at all: the file is refused.
  for (const char* key : {"max_handshakes", "max_users_per_address", "idle_timeout"})
    EXPECT_EQ(load(std::string("<limits><") + key + ">0</" + key + "></limits>"),
              std::string("[ndc,i,STDE] info=limits.") + key + " must be at least 1!");
  // A bad number in the limits fails the whole file, unlike one in an item, which costs that item,
  // or in a section's active, which leaves the section unloaded.
  EXPECT_EQ(load("<limits><max_users>many</max_users></limits>"), "[ndc,i,STDE] info=invalid stoul argument");
}

// The last argument of log_item chooses between the full line with the settings and a short one
// with name and info. The encryption field appears just for a framed end: the server line has it
// for the front and not for the raw back.
TEST_F(CfgFile, ItemLinesShowTheSettingsButNeverThePassPhrase) {
  ASSERT_EQ(load(server("<item><name>s1</name><front_bind_port>5001</front_bind_port>"
                        "<front_ipc><active>1</active><magic_words>secret-one</magic_words></front_ipc></item>") +
                 client("<item><name>c1</name><front_ip>127.0.0.1</front_ip>"
                        "<back_ipc><active>1</active><magic_words>secret-two</magic_words>"
                        "<encrypt_comm>0</encrypt_comm></back_ipc></item>")),
            "");
  cfg_->log_item(cfg_->server_items()->front(), "verbose", true);
  cfg_->log_item(cfg_->client_items()->front(), "short", false);
  // A null item is accepted and writes no line; the last check of the test looks for its text.
  cfg_->log_item(nullptr, "nothing", true);
  const std::string text = log();
  EXPECT_NE(text.find("[Server-TUNNELRUN]: [name]=s1 [front_use_ipc]=1 [front_ipc_comm_use_encrypt]=1 "
                      "[front_bind_ip]=0.0.0.0 [front_bind_port]=5001 [back_use_ipc]=0 [back_bind_ip]=0.0.0.0 "
                      "[back_bind_port]=44314 [info]=verbose"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Client-TUNNELRUN]: [name]=c1 [info]=short"), std::string::npos);
  cfg_->log_item(cfg_->client_items()->front(), "verbose", true);
  EXPECT_NE(read_file(log_->path())
                .find("[front_use_ipc]=0 [front_ip]=127.0.0.1 [front_port]=44313 [back_use_ipc]=1 "
                      "[back_ipc_comm_use_encrypt]=0 [back_ip]=127.0.0.1 [back_port]=44300 [info]=verbose"),
            std::string::npos);
  // Both pass phrases begin with this word, so one search over the whole log covers the server and
  // the client item.
  EXPECT_EQ(read_file(log_->path()).find("secret"), std::string::npos);
  EXPECT_EQ(read_file(log_->path()).find("nothing"), std::string::npos);
}

// The constructor checks the registry, then its log, then its utility. Each step supplies what the
// one before lacked, so the next message is reached.
TEST(CfgBase, AnObjectNeedsTheRegistryItsLogAndUtility) {
  // With parentheses instead of braces this would declare a function and construct nothing.
  EXPECT_EQ(thrown_text([] { CNetDataBase base{CGlobalClsPtr()}; }), "Bad global init!");
  // A registry of its own, whose holders are all empty.
  auto registry = std::make_shared<CGlobalClsImp>();
  EXPECT_EQ(thrown_text([&] { CNetDataBase base{registry}; }), "Bad ntv log init!");
  vorn::testing::TempDir dir;
  // Only the log is filled in; the utility holder stays empty, which the next check relies on.
  registry->set_native_log(std::make_shared<CNativeLog>(vorn::from_fs_path(dir / "tunnelrun"), "x.log"));
  EXPECT_EQ(thrown_text([&] { CNetDataBase base{registry}; }), "Bad util init!");
}

}  // namespace
