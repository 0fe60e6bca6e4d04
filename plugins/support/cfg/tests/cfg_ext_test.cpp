// Path rules, the extended configuration's file and the monitor-item parsers
// of the loaded cfg plug-in.
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/support_registry.h"
#include "vorn/crypto.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Checks the loaded cfg plug-in through its public calls: path rules, file loading, settings
// getters and the parsers that take a property tree. Registry, cfg object and program directory
// come from support_registry() and outlive a single test, so each fixture test starts from an
// empty configuration and a fresh scratch directory. A test writes settings with main_cfg, which
// has the same cfg object read the file again, and then compares the getters with what was
// written. Two plain tests ask the registry's crypto object and need no configuration.
class CfgOpsTest : public ::testing::Test {
 protected:
  // The cfg object keeps what the last test had it read, so the empty configuration brings back
  // the defaults that several tests expect. remove_all accepts a directory that is not there yet,
  // as on the first run.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    main_cfg("");
  }
  // Takes the XML that goes inside the program element. The file is replaced as a whole, so a
  // setting left out is back at its default after the refresh. The write must come first, since
  // cfg_refresh reads the file.
  void main_cfg(const std::string& program) {
    support_registry().dir.write_cfg(program);
    c.cfg_refresh();
  }
  // read_xml hangs the root element below a nameless tree, so the first child's contents are what
  // a parser gets, without the root's name. The text must begin with the root, as a comment before
  // it would be the first child. No flags are given: blanks and comments reach the parsers, which
  // have to cope with both.
  static pt::ptree tree_of(const std::string& xml) {
    std::istringstream in(xml);
    pt::ptree t;
    pt::read_xml(in, t);
    return t.begin()->second;
  }
  std::wstring w(const fs::path& p) { return vorn::from_utf8(p.string()); }

  // A reference to the registry's own object, so a refresh made in a test shows in every later
  // call through c.
  CCfg& c = *support_registry().registry->get_cfg();
  fs::path dir = support_registry().dir / "paths";
};

// Paths are cleaned and then compared by whole components: /process begins with the letters of
// /proc but is not under it, and /var/./log/../log/y counts as /var/log/y. A directory is under
// itself. An empty parent holds relative paths but no absolute one.
TEST_F(CfgOpsTest, PathUnderAParent) {
  struct Case {
    std::wstring parent, path;
    bool under;
  } cases[] = {
      {L"/proc", L"/proc", true},
      {L"/proc", L"/proc/1/fd", true},
      {L"/proc", L"/process", false},
      {L"/var/log/", L"/var/log/x", true},
      {L"/var/log", L"/var/./log/../log/y", true},
      {L"/var/log", L"/var", false},
      {L"/", L"/anything", true},
      {L"/", L"/", true},
      {L"", L"a/b", true},
      {L"", L"/a", false},
      {L"a", L"a/b", true},
      {L"a", L"/a/b", false},
      {L"a", L"ab", false},
  };
  // All cases share one source line, so the message names the pair that failed.
  for (auto& k : cases)
    EXPECT_EQ(c.cfg_is_path_under(k.parent, k.path), k.under) << vorn::to_utf8(k.parent + L" " + k.path);
}

TEST_F(CfgOpsTest, SamePathAndRelativePath) {
  // Two names for one directory, which a comparison of the texts alone would call different.
  fs::create_symlink(dir / "real", dir / "alias");
  EXPECT_TRUE(c.cfg_is_same_path(w(dir / "real"), w(dir / "alias")));
  // The directory x is never made, so the system could not follow x/.. here; the name has to be
  // cleaned as text before the file is looked up.
  EXPECT_TRUE(c.cfg_is_same_path(w(dir / "real"), w(dir / "x" / ".." / "real") + L"/"));
  // Neither name exists, so there is no file to compare and the cleaned texts decide.
  EXPECT_TRUE(c.cfg_is_same_path(L"/no/such/a/", L"/no/such/./a"));
  EXPECT_FALSE(c.cfg_is_same_path(L"/no/such/a", L"/no/such/b"));
  // Files that stand are compared as files: one file under two names is one,
  // two files are two, and a name that stands is not one that does not.
  std::ofstream(dir / "one") << "1";
  // The same single byte as in the first file: equal contents must not make two files one.
  std::ofstream(dir / "two") << "1";
  fs::create_hard_link(dir / "one", dir / "also-one");
  EXPECT_TRUE(c.cfg_is_same_path(w(dir / "one"), w(dir / "also-one")));
  EXPECT_FALSE(c.cfg_is_same_path(w(dir / "one"), w(dir / "two")));
  EXPECT_FALSE(c.cfg_is_same_path(w(dir / "one"), w(dir / "gone")));
  std::wstring rel;
  c.cfg_make_relative_path(rel, L"/srv/site/", L"/srv/site/a/b");
  EXPECT_EQ(rel, L"a/b");
  // The root itself gives an empty text, which also has to replace the a/b left in rel by the call
  // before.
  c.cfg_make_relative_path(rel, L"/srv/site", L"/srv/site");
  EXPECT_EQ(rel, L"");
  struct Case {
    std::wstring root, path, rel;
  };
  // The path need not lie below the root: /srv/siteX is a sibling of /srv/site, so the result
  // climbs one level and gives ../siteX/a. Dots, doubled slashes and a closing slash are gone from
  // the result.
  for (const Case& k :
       {Case{L"/srv/site", L"/srv/site/a/b", L"a/b"}, Case{L"/srv/site", L"/srv/site/a/../b", L"b"},
        Case{L"/srv/site", L"/srv/site//a/", L"a"}, Case{L"/srv/site", L"/srv/siteX/a", L"../siteX/a"},
        Case{L"/", L"/etc/x", L"etc/x"}, Case{L"/srv/./site", L"/srv/site/a", L"a"}}) {
    c.cfg_make_relative_path(rel, k.root, k.path);
    EXPECT_EQ(rel, k.rel) << vorn::to_utf8(k.root + L" " + k.path);
  }
}

TEST_F(CfgOpsTest, DirectoryTextsAndTheTunablesFile) {
  // The text is changed in place: a relative one is joined to the program directory, an absolute
  // one stays as it is.
  std::string text = "demo/www";
  c.cfg_absolute_dir_text(text, 0);
  EXPECT_EQ(text, (support_registry().dir / "demo" / "www").string());
  text = "/srv/www";
  c.cfg_absolute_dir_text(text, 0);
  EXPECT_EQ(text, "/srv/www");

  const fs::path file = dir / "t.xml";
  std::ofstream(file) << "<product/>";
  CBufPtr content;
  auto trust = support_registry().registry->get_crypto()->crypto_get_trusted_cert();
  ASSERT_TRUE(c.cfg_load_xml_file(w(file), trust, content));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->cbuf_data()), content->cbuf_size()),
            "<product/>");
  // content still holds the ten bytes of the load before, so the next check shows that a failed
  // load clears the buffer instead of leaving old data with the caller.
  EXPECT_FALSE(c.cfg_load_xml_file(w(dir / "none.xml"), trust, content));
  EXPECT_FALSE(content);
}

TEST_F(CfgOpsTest, InstallationSettings) {
  EXPECT_EQ(c.cfg_local_hash_alg(), 4u);
  EXPECT_FLOAT_EQ(c.cfg_get_arp_queue_factor(), 1.0f);
  EXPECT_GE(c.cfg_get_ao_kr_dt_thread_count(), 1u);
  auto sp = c.cfg_self_protect();
  ASSERT_TRUE(sp);
  EXPECT_TRUE(sp->selfprot_dir_enabled() && sp->selfprot_drv_dir_enabled() && sp->selfprot_zrp_scp_enabled());
  // 9 is not accepted as an algorithm and gives the default 4, while zrp_scp from the same file
  // takes effect: one bad value does not hold back the others.
  main_cfg("<hash_algorithm>9</hash_algorithm><self_protect><zrp_scp>0</zrp_scp></self_protect>");
  EXPECT_EQ(c.cfg_local_hash_alg(), 4u);
  EXPECT_FALSE(c.cfg_self_protect()->selfprot_zrp_scp_enabled());
  main_cfg("<hash_algorithm>7</hash_algorithm>");
  EXPECT_EQ(c.cfg_local_hash_alg(), 7u);
}

// A port out of range is refused with its name, value and range, and the
// settings read before stay: never wrapped, never the default instead.
TEST_F(CfgOpsTest, PortsOutOfRangeAreRefused) {
  // A value set on purpose, so that a kept setting can be told from a default or a wrapped number:
  // 70000 cut to 16 bits would be 4464, and -1 would be 65535.
  main_cfg("<net><server_port>44399</server_port></net>");
  for (const std::string bad : {"70000", "-1", "44300x", "99999999999"}) {
    // Written outside the try block, so the error caught below can come from the refresh alone.
    support_registry().dir.write_cfg("<net><server_port>" + bad + "</server_port></net>");
    try {
      c.cfg_refresh();
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("a_cfg.xml: program.net.server_port is " + bad +
                                           ", which is not a whole number from 0 to 65535"),
                std::string::npos)
          << e.what();
    }
    // The refused file is still on disk at this point; the answer comes from the last read that
    // succeeded.
    EXPECT_EQ(c.cfg_get_net_server_port(), 44399) << bad;
  }
}

// The role and the master's addresses follow each read of the file.
TEST_F(CfgOpsTest, RoleAndMasterAddressFollowARefresh) {
  // The flag picks whose address is asked for, false for a and true for b, whichever role this
  // host has.
  auto master = [&](bool b) {
    std::string address;
    std::uint16_t port = 0;
    c.cfg_get_master_ipc_addr(address, port, 0, b);
    return address + ":" + std::to_string(port);
  };
  main_cfg("<host_role>b</host_role><ipc><a_addr>10.0.0.1</a_addr><b_port>45000</b_port></ipc>");
  EXPECT_TRUE(c.cfg_is_host_b());
  EXPECT_FALSE(c.cfg_is_host_a());
  EXPECT_EQ(master(false), "10.0.0.1:44311");
  EXPECT_EQ(master(true), "127.0.0.1:45000");
  // Without host_role the host is a again, and a_addr and b_port of the earlier file must not
  // linger.
  main_cfg("<ipc><b_addr>10.0.0.2</b_addr></ipc>");
  EXPECT_TRUE(c.cfg_is_host_a());
  EXPECT_FALSE(c.cfg_is_host_b());
  EXPECT_EQ(master(false), "127.0.0.1:44311");
  EXPECT_EQ(master(true), "10.0.0.2:44312");
}

// The peer lists, asked for with every command of a peer, follow each read
// of the file: a list changed, one taken out (the default then), one empty.
TEST_F(CfgOpsTest, PeerListsFollowARefresh) {
  // The default "none" separates an absent list from an empty one: the empty cloud_hosts element
  // gives "", the absent l_hosts gives "none".
  auto peers = [&](const std::string& name, const std::string& def = "none") {
    return c.cfg_get_text("product.program.peers." + name, def);
  };
  main_cfg("<peers><a_hosts>web1, web2</a_hosts><b_hosts>b1</b_hosts><cloud_hosts/>"
           "<a_hosts_all_commands>1</a_hosts_all_commands></peers>");
  EXPECT_EQ(peers("a_hosts"), "web1, web2");
  EXPECT_EQ(peers("b_hosts"), "b1");
  EXPECT_EQ(peers("cloud_hosts"), "");
  EXPECT_EQ(peers("l_hosts"), "none");
  EXPECT_EQ(peers("a_hosts_all_commands", "0"), "1");
  main_cfg("<peers><a_hosts>web3</a_hosts><l_hosts>console</l_hosts><other>x</other></peers>");
  EXPECT_EQ(peers("a_hosts"), "web3");
  EXPECT_EQ(peers("b_hosts"), "none");
  // The same absent key with another default: the fallback belongs to the call and is not
  // remembered from the one before.
  EXPECT_EQ(peers("b_hosts", ""), "");
  EXPECT_EQ(peers("cloud_hosts"), "none");
  EXPECT_EQ(peers("l_hosts"), "console");
  EXPECT_EQ(peers("a_hosts_all_commands", "0"), "0");
  EXPECT_EQ(peers("other"), "x");
}

// The transfer settings and the hash algorithm, asked for with every file
// sent, follow each read of the file; a value that does not read gives the
// default.
TEST_F(CfgOpsTest, TransferSettingsFollowARefresh) {
  main_cfg("<hash_algorithm>5</hash_algorithm><transfer><block_size>8192</block_size>"
           "<cache_suffix>.part</cache_suffix><resume_mode>0</resume_mode></transfer>");
  CTransferCfg t = c.cfg_get_transfer_cfg();
  EXPECT_EQ(t.block_size, 8192u);
  EXPECT_EQ(t.cache_suffix, ".part");
  EXPECT_FALSE(t.resume_mode);
  EXPECT_EQ(c.cfg_local_hash_alg(), 5u);
  main_cfg("<hash_algorithm>99</hash_algorithm><transfer><result_wait_s>7</result_wait_s></transfer>");
  // t is a copy taken before the refresh, so it must be fetched again to show the new settings.
  t = c.cfg_get_transfer_cfg();
  // Expected values come from the struct's own initial state, so the test need not repeat them.
  // The 8192 and .part of the first file must be gone.
  const CTransferCfg defaults;
  EXPECT_EQ(t.block_size, defaults.block_size);
  EXPECT_EQ(t.cache_suffix, defaults.cache_suffix);
  EXPECT_EQ(t.result_wait_s, 7u);
  EXPECT_EQ(c.cfg_local_hash_alg(), 4u);
  // Unlike a port, text that is no number raises no error here. The peer list after the two bad
  // values shows that the rest of the file is still read.
  main_cfg("<hash_algorithm>sha</hash_algorithm><transfer><block_size>big</block_size></transfer>"
           "<peers><a_hosts>web1</a_hosts></peers>");
  EXPECT_EQ(c.cfg_get_transfer_cfg().block_size, defaults.block_size);
  EXPECT_EQ(c.cfg_local_hash_alg(), 4u);
  EXPECT_EQ(c.cfg_get_text("product.program.peers.a_hosts", ""), "web1");
}

TEST_F(CfgOpsTest, ConditionItemsAndSchedules) {
  // The path cache loses its blanks and is put below the base /srv/w, while /abs/p is kept. The
  // comment makes no item, and b, having no name element, is called web/b from the prefix and its
  // own element name.
  auto items = c.cfg_parse_condition_items(
      tree_of("<x><a><name>tmp</name><path> cache </path><path>/abs/p</path></a><!-- c --><b/></x>"),
      L"/srv/w", "web");
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(items->at(0)->get_name(), "tmp");
  EXPECT_EQ(items->at(0)->get_paths(), (std::vector<std::wstring>{L"/srv/w/cache", L"/abs/p"}));
  EXPECT_EQ(items->at(1)->get_name(), "web/b");
  EXPECT_TRUE(items->at(1)->get_paths().empty());

  auto schedules =
      c.cfg_parse_rdd_cfg(tree_of("<r><s><name>nightly</name><time_point_s>3600</time_point_s></s></r>"));
  // Stops the test on a wrong count, since front() on an empty list is undefined.
  ASSERT_EQ(schedules->size(), 1u);
  auto& s = *schedules->front();
  EXPECT_EQ(s.rdd_cfg_sub_policy_name(), "nightly");
  EXPECT_EQ(s.rdd_cfg_log_prefix(), "[nightly]");
  // -1 stands for an interval that was not given.
  EXPECT_EQ(s.rdd_cfg_interval_s(), -1);
  EXPECT_EQ(s.rdd_cfg_time_point_s(), 3600);
}

TEST_F(CfgOpsTest, UpdateSettingsAndTheirDefaults) {
  const fs::path program_dir = support_registry().dir.path();
  EXPECT_EQ(c.cfg_get_update_program_path(), w(program_dir / "update" / "patchrunner"));
  EXPECT_EQ(c.cfg_get_update_server_base(), "https://update.vorn.example/");
  EXPECT_FALSE(c.cfg_is_update_at_start());
  EXPECT_FALSE(c.cfg_is_update_use_http());
  EXPECT_EQ(c.cfg_get_update_port(), 0);
  EXPECT_EQ(c.cfg_get_update_host(), "");
  EXPECT_EQ(c.cfg_update_self_dir(), L"");
  // With no schedules element the answer is a null pointer, not an empty list, so a caller has to
  // test it before use. The same holds for the next getter.
  EXPECT_FALSE(c.cfg_get_update_schedules());
  EXPECT_FALSE(c.cfg_get_av_cfg());
  EXPECT_EQ(c.cfg_get_update_sign_ca_file(), w(program_dir / "cfg" / "update_ca.pem"));

  // The server is given without its closing slash and comes back with one. The relative program
  // path is joined to the program directory, and a dead_loop_max of 0 stays 0 instead of counting
  // as unset.
  main_cfg(
      "<update><server>https://updates.example/vorn</server><use_http>1</use_http><port>8443</port>"
      "<program>bin/pr</program><direct_dir>/opt/direct</direct_dir><dead_loop_max>0</dead_loop_max>"
      "<schedules><s><name>nightly</name><time_point_s>7200</time_point_s></s></schedules></update>"
      "<anti_virus><enabled>1</enabled></anti_virus>");
  EXPECT_EQ(c.cfg_get_update_server_base(), "https://updates.example/vorn/");
  EXPECT_TRUE(c.cfg_is_update_use_http());
  EXPECT_EQ(c.cfg_get_update_port(), 8443);
  EXPECT_EQ(c.cfg_get_update_program_path(), w(program_dir / "bin" / "pr"));
  EXPECT_EQ(c.cfg_update_self_dir(), L"/opt/direct");
  EXPECT_EQ(c.cfg_get_update_dead_loop_max(), 0u);
  auto schedules = c.cfg_get_update_schedules();
  ASSERT_TRUE(schedules);
  ASSERT_EQ(schedules->size(), 1u);
  EXPECT_EQ(schedules->front()->rdd_cfg_time_point_s(), 7200);
  auto av = c.cfg_get_av_cfg();
  ASSERT_TRUE(av);
  EXPECT_TRUE(av->av_cfg_is_enabled());
}

TEST(CryptoNameIdTest, IsTheSha256PrefixOfTheName) {
  auto crypto = support_registry().registry->get_crypto();
  // 16 hex digits are 64 bits, which fit the unsigned long long that stoull returns. Letter case
  // changes the hash, so web and Web get different numbers.
  const std::string hex = crypto->crypto_hash_text("web", 4).substr(0, 16);
  EXPECT_EQ(crypto->crypto_name_id("web"), std::stoull(hex, nullptr, 16));
  EXPECT_NE(crypto->crypto_name_id("web"), crypto->crypto_name_id("Web"));
}

// --- port-defender groups and the deny page
TEST_F(CfgOpsTest, GroupTextsOfPortDefenderPolicies) {
  std::shared_ptr<std::vector<std::string>> texts;
  // Child elements are entries whatever their names. Blanks around them are cut, and the empty
  // element and the comment add nothing.
  c.cfg_group_texts(texts, tree_of("<g><i> 80 </i><i></i><!-- c --><x>8000-8080</x></g>"), 0, 0);
  EXPECT_EQ(*texts, (std::vector<std::string>{"80", "8000-8080"}));
  // Without child elements the text itself is split at commas and semicolons; the empty piece
  // between the two semicolons is dropped.
  c.cfg_group_texts(texts, tree_of("<g> 80, 443 ;; 8080 </g>"), 0, 0);
  EXPECT_EQ(*texts, (std::vector<std::string>{"80", "443", "8080"}));
  // No entries give an empty list, not a null pointer, and nothing of the previous result stays in
  // it.
  c.cfg_group_texts(texts, tree_of("<g/>"), 0, 0);
  EXPECT_TRUE(texts->empty());

  std::shared_ptr<std::vector<std::string>> plain, regexes;
  c.cfg_group_process_paths(tree_of("<g><p>/usr/sbin/nginx</p><regex>.*/php</regex><p>/opt/*</p></g>"), 0, 1, plain,
                  regexes);
  EXPECT_EQ(*plain, (std::vector<std::string>{"/usr/sbin/nginx", "/opt/*"}));
  EXPECT_EQ(*regexes, std::vector<std::string>{".*/php"});

  EXPECT_TRUE(c.cfg_is_path_case_sensitive());
  main_cfg("<path_case_sensitive>0</path_case_sensitive>");
  EXPECT_FALSE(c.cfg_is_path_case_sensitive());
}

TEST(CryptoConvertTextTest, DenyPagesAreKeptBase64Encoded) {
  auto crypto = support_registry().registry->get_crypto();
  std::string out;
  EXPECT_EQ(crypto->crypto_convert_text(out, "PGI+Q2xvc2VkPC9iPg=="), "<b>Closed</b>");
  // Blanks and line breaks, as an XML file may put around or inside a long value, are skipped.
  EXPECT_EQ(crypto->crypto_convert_text(out, " PGI+\nQ2xvc2VkPC9iPg== "), "<b>Closed</b>");
  EXPECT_EQ(crypto->crypto_convert_text(out, "YQ=="), "a");
  EXPECT_EQ(crypto->crypto_convert_text(out, ""), "");
  // In turn: a group one character short, a single character that carries only 6 bits, data after
  // the padding, a page that was not encoded, and a foreign character in a text of the right
  // length.
  for (const char* bad : {"YQ=", "Y===", "YQ==YQ==", "<html>", "a*bc"})
    EXPECT_THROW(crypto->crypto_convert_text(out, bad), std::invalid_argument) << bad;
}

}  // namespace

namespace {

TEST_F(CfgOpsTest, LockDirGatesGovernByWindowAndDirectory) {
  auto record = [](const std::wstring& p) {
    auto r = std::make_shared<FakeArp>();
    r->set_obj_path(p);
    return r;
  };
  auto gate = [&](const std::string& windows) {
    return c.cfg_parse_time_gate(tree_of("<time_gate>" + windows + "</time_gate>"));
  };
  // The window spans the whole day, so the result does not depend on when the test runs. The three
  // gates after it govern at no hour: equal ends make an empty window, an unreadable time voids
  // its window, and no window means no hours.
  EXPECT_TRUE(gate("<window><from>00:00</from><to>24:00</to></window>")->gate_governs(record(L"/w/a")));
  EXPECT_FALSE(gate("<window><from>10:00</from><to>10:00</to></window>")->gate_governs(record(L"/w/a")));
  EXPECT_FALSE(gate("<window><from>bad</from><to>24:00</to></window>")->gate_governs(record(L"/w/a")));
  EXPECT_FALSE(gate("")->gate_governs(record(L"/w/a")));

  auto sha256 = [](const std::string& text) {
    return support_registry().registry->get_crypto()->crypto_hash_text(text, 4);
  };
  // A wicket lets its directory pass once opened: by its password, here an empty one.
  auto wicket = c.cfg_parse_wicket(tree_of("<wicket><password>x</password></wicket>"), L"/w/site");
  EXPECT_FALSE(wicket->gate_governs(record(L"/w/site/a/b.txt")));
  EXPECT_EQ(c.cfg_get_wicket()->wicket_trigger("/w/site", "x"), vorn::wicket_result::REFUSED);
  EXPECT_EQ(c.cfg_get_wicket()->wicket_trigger("/w/site/", ""), vorn::wicket_result::OPENED);
  // The same gate and path as before the opening: the trigger goes through cfg_get_wicket(), yet
  // it changes the answer of a gate parsed earlier.
  EXPECT_TRUE(wicket->gate_governs(record(L"/w/site/a/b.txt")));
  EXPECT_TRUE(wicket->gate_governs(record(L"/w/site")));
  // Whole components count again, so site2 is not site, and /w/site/../other is cleaned to
  // /w/other, which lies outside.
  EXPECT_FALSE(wicket->gate_governs(record(L"/w/site2/a")));
  EXPECT_FALSE(wicket->gate_governs(record(L"/w/site/../other")));
  // Names outside ASCII, whatever the process locale.
  auto wide =
      c.cfg_parse_wicket(tree_of("<wicket><password_sha256>" + sha256("pw") + "</password_sha256></wicket>"),
                         L"/w/\u7AD9\u70B9-st\u00E4ge");
  // The directory was parsed from wide characters and is asked for here in UTF-8 bytes; both must
  // lead to the same wicket, as U+7AD9 is the bytes E7 AB 99.
  EXPECT_EQ(c.cfg_get_wicket()->wicket_trigger("/w/\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge", ""),
            vorn::wicket_result::REFUSED);
  EXPECT_EQ(c.cfg_get_wicket()->wicket_trigger("/w/\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge", "pw"),
            vorn::wicket_result::OPENED);
  EXPECT_TRUE(wide->gate_governs(record(L"/w/\u7AD9\u70B9-st\u00E4ge/\u041A\u0438\u0440/a.txt")));
  EXPECT_FALSE(wide->gate_governs(record(L"/w/\u7AD9\u70B9-st\u00E4ge2/a")));
  // A disabled wicket still yields a gate object that can be asked, but it governs nothing and a
  // trigger finds no wicket for the directory.
  auto off = c.cfg_parse_wicket(tree_of("<wicket><enabled>0</enabled></wicket>"), L"/w/off");
  EXPECT_EQ(c.cfg_get_wicket()->wicket_trigger("/w/off", ""), vorn::wicket_result::NO_WICKET);
  EXPECT_FALSE(off->gate_governs(record(L"/w/off/a")));
}

}  // namespace
