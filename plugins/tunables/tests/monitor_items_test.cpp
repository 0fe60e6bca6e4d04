/*
 * Checks how the items of the monitor node become policy engines: which settings arrive, which
 * items are refused, left out, dropped or reordered, and what is logged about them. A test builds
 * item text, writes it with role_file(), loads a fresh object and then looks at the engines, the
 * log lines and the object's lists of failures and notes. Log lines pile up in the shared
 * registry, so a test that loads several times clears the log before it counts lines for a case.
 * The last tests cover unknown keys, the status file and the shipped template.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"
#include "tunables_fixture.h"
#include "vorn/text.h"

using namespace vorn::testing;
using vorn::testing::read_file;
namespace fs = std::filesystem;

namespace {

class MonitorItemsTest : public TunablesTest {
 protected:
  // Creates the directory as well as naming it, because an item whose directory is absent is
  // refused before the check under test could be reached.
  std::string site(const std::string& name) {
    fs::create_directories(sites / name);
    return utf8(sites / name);
  }
  // An item that passes every check, with extra keys in front or behind.
  std::string item(const std::string& name, const std::string& dir, const std::string& before = "",
                   const std::string& after = "") {
    // Keys are read in the order they stand and a repeated key replaces the earlier value. A test
    // can therefore pass another dir_update_method in after to override the 2 given here, while
    // before holds keys that must be read ahead of the name.
    return "<item>" + before + "<plc_name>" + name + "</plc_name><dir>" + dir +
           "</dir><dir_update_method>2</dir_update_method>" + after + "</item>";
  }
  // Writes the file and loads it with a new object, so nothing carries over from an earlier call
  // in the same test except the log and the directories on disk.
  std::shared_ptr<CMonitorPLCList> policies(const std::string& monitor, const std::string& program = "") {
    role_file(monitor, program);
    return load()->get_monitor_plcs();
  }
  // The reference form of the cast throws std::bad_cast on another class, so a wrong type ends the
  // test instead of giving a null pointer to follow.
  static CMonitorPLCImpl& engine(const std::shared_ptr<CMonitorPLC>& p) {
    return dynamic_cast<CMonitorPLCImpl&>(*p);
  }
  std::vector<std::string> names(const CMonitorPLCList& list) {
    std::vector<std::string> out;
    for (auto& p : list) out.push_back(p->get_plc_name());
    return out;
  }
  // Critical lines: the failed items.
  std::vector<std::string> failures() { return critical_lines(); }
};

TEST_F(MonitorItemsTest, EmptyNodeGivesNoPoliciesAndAMissingNodeFailsTheLoad) {
  EXPECT_TRUE(policies("")->empty());
  // Replaces the role file with one that has a program node but no monitor node. That differs from
  // an empty monitor node, which is a valid configuration with no policies.
  write(cfg_dir / "a_tunables.xml",
        "<product><program><ring3_mon_check_obj/><enum_dir_helper_taskcrew/>"
        "<restore_taskcrew/></program></product>");
  // Making and loading are separate here because the load is expected to throw, and the object
  // must outlive the exception for the check of its list below.
  auto t = make();
  try {
    t->reload_tunables();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the message is left open and printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("[am,STDE-b]info=", 0), 0u) << e.what();
  }
  // After a failed load the list is empty but not null, so callers may go through it without a
  // check.
  EXPECT_TRUE(t->get_monitor_plcs()->empty());
}

TEST_F(MonitorItemsTest, SettingsOfAnItemReachItsEngine) {
  const std::string dir = site("www");
  auto list =
      policies("<!-- a comment is no item -->" +
               item("web", dir, "<ab_flag>1</ab_flag><active>1</active>",
                    "<rw_allow_read>0</rw_allow_read><optimize_check_seconds>12</optimize_check_seconds>"
                    "<rescan_when_start></rescan_when_start><b_port>44301</b_port><b_addr></b_addr>"
                    "<interval_task_frequence>0</interval_task_frequence>"
                    "<single_thread_restore_nodes_work_timeout_val_ms>5000000000</"
                    "single_thread_restore_nodes_work_timeout_val_ms>"
                    "<keep_linux_unix_file_obj_owner_and_group>1</keep_linux_unix_file_obj_owner_and_group>"
                    "<evidence><active>0</active><other>1</other></evidence>"
                    "<backup_task_save_dir>/b</backup_task_save_dir>"));
  ASSERT_EQ(list->size(), 1u);
  auto& e = engine(list->front());
  EXPECT_EQ(e.get_plc_name(), "web");
  // The id is derived from the policy name, so it must equal what the crypto component gives for
  // the same text.
  EXPECT_EQ(e.settings().name_id, reg.registry->get_crypto()->crypto_name_id("web"));
  EXPECT_EQ(e.get_dir(), vorn::from_fs_path(fs::path(dir)));
  EXPECT_EQ(e.settings().dir_update_method, 2u);
  EXPECT_FALSE(e.settings().rw_allow_read_);
  EXPECT_EQ(e.get_optimize_check_seconds(), 12u);
  // The key was present but empty, and that counts as switched on.
  EXPECT_TRUE(e.settings().rescan_when_start);
  EXPECT_EQ(e.settings().b_port, 44301u);
  // A frequency of 0 is not taken over; the engine gets 30000 instead.
  EXPECT_EQ(e.settings().interval_task_frequence, 30000u);
  // The value is above 4294967295, so it shows that this setting is kept in more than 32 bits.
  EXPECT_EQ(e.get_single_thread_restore_nodes_work_timeout_val_ms(), 5000000000u);
  EXPECT_TRUE(e.get_keep_linux_unix_file_obj_owner_and_group());
  // The evidence node has an active key of its own. Its 0 switches off evidence and leaves the
  // item's own active, set to 1 above, alone.
  EXPECT_FALSE(e.settings().evidence_active);
  EXPECT_EQ(e.settings().backup_task_save_dir, L"/b");
  EXPECT_EQ(e.local_hash_algorithm, 4u);
  EXPECT_TRUE(failures().empty());
}

TEST_F(MonitorItemsTest, RoleFlagAndNameInEitherOrder) {
  const std::string d = site("d");
  // The default name follows the role, and giving the name before or after ab_flag makes no
  // difference. In the last row the number is read as stoul does it: the leading space is skipped,
  // the sign accepted, and reading stops at the space after 2, so the flag is 2.
  struct Case {
    std::string keys;
    std::string name;
    std::uint32_t ab_flag;
    bool name_id;
  } cases[] = {
      {"", "Default-Name-For-A", 1, false},
      {"<ab_flag>2</ab_flag>", "Default-Name-For-B", 2, false},
      {"<ab_flag>2</ab_flag><plc_name>n</plc_name>", "n", 2, true},
      {"<plc_name>n</plc_name><ab_flag>2</ab_flag>", "n", 2, true},
      {"<ab_flag> +2 x</ab_flag>", "Default-Name-For-B", 2, false},
  };
  for (auto& c : cases) {
    auto list =
        policies("<item>" + c.keys + "<dir>" + d + "</dir><dir_update_method>3</dir_update_method></item>");
    ASSERT_EQ(list->size(), 1u) << c.keys;
    auto& e = engine(list->front());
    EXPECT_EQ(e.get_plc_name(), c.name) << c.keys;
    EXPECT_EQ(e.settings().ab_flag, c.ab_flag) << c.keys;
    // A policy that runs under a default name has a name_id of 0; a non-zero id means that the
    // file named it.
    EXPECT_EQ(e.settings().name_id != 0, c.name_id) << c.keys;
  }
}

// An item switched off, or of a role no host plays, is left out and said (a
// mistyped flag reads the same); the other platform's self-protection item is
// left out silently.
TEST_F(MonitorItemsTest, SwitchedOffAndForeignItemsAreLeftOut) {
  const std::string d = site("d");
  // The first two rows end with an empty plc_name, which would normally be a failure. No failure
  // is recorded, so reading an item stops at the key that rules it out. This is also why the first
  // note shows the default name: the flag was met before any name.
  struct Case {
    std::string keys;
    std::string note;
  } cases[] = {
      {"<ab_flag>3</ab_flag><plc_name></plc_name>",
       "Policy Default-Name-For-A (item 1 of <monitor>) is left out: ab_flag is \"3\", neither 1 (an A "
       "policy) "
       "nor 2 (a B policy)"},
      {"<plc_name>off</plc_name><active>0</active><plc_name></plc_name>",
       "Policy off (item 1 of <monitor>) is left out: it is switched off (active 0)"},
      {"<plc_name>{spt-drv-dir}</plc_name>", ""},
  };
  for (auto& c : cases) {
    reg.log->clear();
    role_file("<item>" + c.keys + "<dir>" + d + "</dir><dir_update_method>2</dir_update_method></item>");
    auto t = load();
    EXPECT_TRUE(t->get_monitor_plcs()->empty()) << c.keys;
    // An item left out on purpose is no failure, so it must not show up among the refused ones;
    // its reason goes to the notes instead.
    EXPECT_TRUE(t->get_policy_load_failures().empty()) << c.keys;
    std::vector<std::string> said;
    for (auto& line : reg.log->lines())  // beside the engines' live-object counts
      if (line.id != vorn::log_id::CLASS_COUNTER) said.push_back(line.text);
    // An empty note in the table stands for an item about which nothing may be logged, so the
    // expected list is then empty rather than a list with one empty string.
    EXPECT_EQ(said, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note}) << c.keys;
    EXPECT_EQ(t->get_policy_load_notes(), said) << c.keys;
  }
}

TEST_F(MonitorItemsTest, EachFailedItemIsLoggedAndTheOthersStay) {
  const std::string d = site("d"), file = utf8(sites / "f");
  write(sites / "f", "x");
  // The link leads to a directory that would be accepted under its own path, so the refusal below
  // is due to the link itself.
  fs::create_symlink(sites / "d", sites / "link");
  // Pairs a faulty item with its complete critical line. Where the fault comes before a name was
  // read, the line carries the default name. The number rows sit at the edge of the range:
  // 4294967296 is one more than the largest 32-bit value, and so is out of range rather than
  // invalid.
  struct Case {
    std::string item;
    std::string line;
  } cases[] = {
      {"<item><plc_name></plc_name></item>",
       "[am,STDE]info=Lost policy name!: plc_name is \"\" (allowed: a name without /, \\, NUL or ..)T: "
       "[policy]=Default-Name-For-A"},
      {"<item><ab_flag></ab_flag></item>",
       "[am,STDE]info=bad val-1: ab_flag is \"\" (allowed: 1 for an A policy, 2 for a B policy)T: "
       "[policy]=Default-Name-For-A"},
      {"<item><plc_name>p</plc_name><active></active></item>",
       "[am,STDE]info=bad val-3: active is \"\" (allowed: 0 to leave the policy out, 1 to load it)T: "
       "[policy]=p"},
      {"<item><plc_name>p</plc_name><match_a></match_a></item>",
       "[am,STDE]info=bad val-4: match_a is \"\" (allowed: id|name entries that vorn_svc --match-a "
       "prints)T: [policy]=p"},
      {"<item><plc_name>p</plc_name><dir></dir></item>",
       "[am,STDE]info=bad dir val: dir is \"\" (allowed: the directory to protect)T: [policy]=p"},
      {item("p", d, "", "<dir_update_method>4</dir_update_method>"),
       "[am,STDE]info=bad dir_update_method val: dir_update_method is \"4\" (allowed: 1 RW-Switch, 2 "
       "Timing-Sync, 3 Smart-Sync; empty for 2)T: [policy]=p"},
      {item("p", d, "", "<max_failed_retry>many</max_failed_retry>"),
       "[am,STDE]info=invalid stoul argument: max_failed_retry is \"many\" (allowed: a whole number from 0 "
       "to 4294967295)T: [policy]=p"},
      {item("p", d, "", "<max_failed_retry>4294967296</max_failed_retry>"),
       "[am,STDE]info=stoul argument out of range: max_failed_retry is \"4294967296\" (allowed: a whole "
       "number from 0 to 4294967295)T: [policy]=p"},
      {item("p", d, "", "<b_port>70000</b_port>"),
       "[am,STDE]info=bad port: b_port is \"70000\" (allowed: a port from 1 to 65535)T: [policy]=p"},
      {item("p", d, "",
            "<single_thread_restore_nodes_work_timeout_val_ms>x</"
            "single_thread_restore_nodes_work_timeout_val_ms>"),
       "[am,STDE]info=invalid stoull argument: single_thread_restore_nodes_work_timeout_val_ms is \"x\" "
       "(allowed: a whole number of milliseconds)T: [policy]=p"},
      {"<item><plc_name>p</plc_name><dir>" + d + "</dir></item>",
       "[am,STDE]info=T:Lost dir_update_method config node!T: [policy]=p"},
      {item("p", file),
       "[am,STDE]info=T:Object is NOT directory(Only accept monitor dir).[Object]=" + file + "T: [policy]=p"},
      {item("p", utf8(sites / "link")),
       "[am,STDE]info=T:Can NOT monitor a symlink object,you should set as symlink source object! [Object]=" +
           utf8(sites / "link") + "T: [Symlink Source Object]=" + d + "T: [policy]=p"},
      {item("p", d, "<ab_flag>2</ab_flag>", "<dir_update_method>1</dir_update_method>"),
       "[am,STDE]info=T:B policy MUST NOT use RW switch update method!T: [policy]=p"},
      {item("p", d, "",
            "<dir_update_method>1</dir_update_method><rw_allow_read>0</rw_allow_read><rw_allow_write>1</"
            "rw_allow_write>"),
       "[am,STDE]info=T:For security reason,RW switch update method MUST NOT use DenyRead + AllowWrite !T: "
       "[policy]=p"},
  };
  for (auto& c : cases) {
    reg.log->clear();
    // The good item stands after the faulty one, so its loading shows that a refusal ends that
    // item and not the whole file.
    role_file(c.item + item("good", site("good")));
    auto t = load();
    EXPECT_EQ(names(*t->get_monitor_plcs()), std::vector<std::string>{"good"}) << c.line;
    EXPECT_EQ(failures(), std::vector<std::string>{c.line});
    // The refused item is kept for the start's check, by name or by its place in the file.
    const auto failed = t->get_policy_load_failures();
    ASSERT_EQ(failed.size(), 1u) << c.line;
    // Cuts the name from the end of the expected line: the marker is 9 characters long, and the
    // last one is searched for because a message may hold earlier text in brackets. For a line
    // ending in [policy]=p this gives p.
    const std::string named = c.line.substr(c.line.rfind("[policy]=") + 9);
    // A default name would not tell the administrator which item is meant, so such an item is
    // recorded by its position, here 1 because it comes first.
    EXPECT_EQ(failed[0].first, named.rfind("Default-Name", 0) == 0 ? "item 1 of <monitor>" : named) << c.line;
  }
}

TEST_F(MonitorItemsTest, PolicyNamesThatWouldLeaveTheHdbDirectoryAreRefused) {
  const std::string d = site("d");
  // The name x..y is refused although its dots are not a path part of their own: two dots in a row
  // are enough, wherever they stand.
  for (const std::string name : {"a/b", "a\\b", "..", "x..y"}) {
    reg.log->clear();
    EXPECT_TRUE(policies(item(name, d))->empty()) << name;
    ASSERT_EQ(failures().size(), 1u) << name;
    EXPECT_NE(failures()[0].find("Policy name MUST NOT hold a path separator"), std::string::npos);
  }
}

TEST_F(MonitorItemsTest, SystemDirectoriesAreRefused) {
  // Each refused entry that exists on this machine, and a directory inside one.
  for (const std::string dir :
       {"/", "/boot", "/proc", "/selinux", "/sys", "/var/crash", "/var/log", "/sys/kernel"}) {
    // Not every machine has these directories, and an absent one would be refused with a different
    // message. The entry / matches itself alone, since the site directories of the other tests lie
    // below it and are accepted.
    if (!fs::is_directory(dir)) continue;
    reg.log->clear();
    EXPECT_TRUE(policies(item("p", dir))->empty()) << dir;
    EXPECT_EQ(failures(), std::vector<std::string>{
                              "[am,STDE]info=T:Object MUST NOT be system directory!(It may hang or BSOD your "
                              "computer).[Object]=" +
                              dir + "T: [policy]=p"});
  }
}

TEST_F(MonitorItemsTest, DuplicatesAreDroppedWithAnErrorLine) {
  const std::string a = site("a"), b = site("b");
  // Names are compared without regard to case, so web collides with Web although its directory is
  // new. The third item has a new name, but a/. is the same directory as a once the path is
  // normalised. In both clashes the earlier item wins.
  auto list = policies(item("Web", a) + item("web", b) + item("other", a + "/."));
  EXPECT_EQ(names(*list), std::vector<std::string>{"Web"});
  auto lines = reg.log->find("Monitor item already exist!");
  ASSERT_EQ(lines.size(), 2u);
  // A duplicate is logged as an error and not as critical, so failures() would not list it.
  EXPECT_EQ(lines[0].level, vorn::log_level::ERROR);
  EXPECT_EQ(lines[0].text, "T:Monitor item already exist! plc_name=webT: [monitor_dir]=\"" + b + "\"");
  EXPECT_EQ(lines[1].text, "T:Monitor item already exist! plc_name=otherT: [monitor_dir]=\"" + a + "\"");
}

TEST_F(MonitorItemsTest, BPoliciesMustNotServeTheSameAPolicy) {
  // One shared pair is enough for a clash. The 2B|SHOP of b2 equals the second pair of b1 because
  // neither the hex digits nor the name depend on case. In b3 the name is the same but the id 2c
  // differs, so it stays.
  auto list = policies(item("b1", site("b1"), "<ab_flag>2</ab_flag><match_a>1a|web; 2b|shop</match_a>") +
                       item("b2", site("b2"), "<ab_flag>2</ab_flag><match_a>2B|SHOP</match_a>") +
                       item("b3", site("b3"), "<ab_flag>2</ab_flag><match_a>2c|shop</match_a>"));
  EXPECT_EQ(names(*list), (std::vector<std::string>{"b1", "b3"}));
  EXPECT_EQ(failures(),
            std::vector<std::string>{
                "[am,STDE]info=T:The policies in host B MUST NOT match the same policy in host A! "
                "[Policy Which Already Exist]=b1T: [Current Policy]=b2T: [policy]=b2"});
}

TEST_F(MonitorItemsTest, MissingDirectoriesAreRememberedWhileRecheckIsOn) {
  const std::string missing = utf8(sites / "later");
  role_file(item("p", missing));
  auto t = load();
  EXPECT_TRUE(t->get_monitor_plcs()->empty());
  EXPECT_EQ(failures(),
            std::vector<std::string>{"[am,STDE]info=T:Monitor dir NOT exist=" + missing + "T: [policy]=p"});
  // The refused item is kept with its name and directory, so that the directory can be looked for
  // again later.
  auto remembered = t->missing_objects_snapshot();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered.front(), std::make_pair(std::string("p"), vorn::from_fs_path(fs::path(missing))));
  t->reload_tunables();
  // A reload builds the list anew: the same missing directory is still there once, not twice.
  EXPECT_EQ(t->missing_objects_snapshot().size(), 1u);

  role_file(item("p", missing),
            "<interval_milliseconds_for_recheck_obj_which_is_not_exist>0</"
            "interval_milliseconds_for_recheck_obj_which_is_not_exist>");
  // With an interval of 0 nothing would look for the directory again, so it is not remembered,
  // though the item is refused as before.
  EXPECT_TRUE(load()->missing_objects_snapshot().empty());
}

TEST_F(MonitorItemsTest, ReadAndWriteSwitchModeIsAcceptedWithAWarning) {
  // The item allows writing and says nothing about reading. The warning still speaks of AllowRead,
  // so reading is allowed by default.
  auto list = policies(item("rw", site("rw"), "",
                            "<dir_update_method>1</dir_update_method><rw_allow_write>1</rw_allow_write>"));
  EXPECT_EQ(list->size(), 1u);
  auto lines = reg.log->find("AllowRead + AllowWrite");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vorn::log_level::WARNING);
  EXPECT_EQ(lines[0].text,
            "T:This policy is AllowRead + AllowWrite ,all it's exception items will be ignored. [policy]=rw");
}

TEST_F(MonitorItemsTest, SelfProtectionItemsComeLastOrAreSkipped) {
  const std::string monitor = item("{SPT-DIR}", site("spt")) + item("web", site("web"));
  auto list = policies(monitor);
  // The self-protection item is written first in the file and comes out last, after the ordinary
  // policies.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"web", "{SPT-DIR}"}));
  // The loader sets this flag for the self-protection policy; the ordinary policy beside it keeps
  // it off.
  EXPECT_TRUE(engine(list->back()).settings().cache_file_skip_disabled);
  EXPECT_FALSE(engine(list->front()).settings().cache_file_skip_disabled);

  // The switch sits in the main configuration and not in the role file, so the same monitor text
  // now gives one policy, and the skipped one is reported as a warning.
  main_cfg("<self_protect><dir>0</dir></self_protect>");
  reg.log->clear();
  EXPECT_EQ(names(*policies(monitor)), std::vector<std::string>{"web"});
  auto lines = reg.log->find("[Skipped]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "T:[Skipped] Self protect policy={SPT-DIR}");
  EXPECT_EQ(lines[0].level, vorn::log_level::WARNING);
}

TEST_F(MonitorItemsTest, DirectoryTextsArePrepared) {
  fs::create_directories(reg.dir / "demo" / "www");
  fs::create_directories(sites / "env");
  // The environment variable lets the second item name its directory indirectly; the last argument
  // replaces a value left by an earlier run in this process.
  setenv("VORN_TEST_SITES", utf8(sites).c_str(), 1);
  // The first text shows that outer blanks are cut off and a relative path starts at the program
  // directory. In the second the variable is expanded and e/../env shrinks to env; this test
  // creates no directory e, so the path is resolved as text.
  auto list = policies(item("rel", " demo/www ") + item("env", "%VORN_TEST_SITES%/e/../env"));
  ASSERT_EQ(names(*list), (std::vector<std::string>{"rel", "env"}));
  EXPECT_EQ(list->at(0)->get_dir(), vorn::from_fs_path(reg.dir / "demo" / "www"));
  EXPECT_EQ(list->at(1)->get_dir(), vorn::from_fs_path(sites / "env"));
}

TEST_F(MonitorItemsTest, AWicketSeesTheDirectoryAsReadSoFar) {
  const std::string w = site("w"), v = site("v");
  auto list =
      policies("<item><wicket><k>1</k></wicket><plc_name>w</plc_name><dir>" + w +
               "</dir><dir_update_method>2</dir_update_method></item>" + item("v", v, "", "<wicket/>"));
  ASSERT_EQ(list->size(), 2u);
  // In the first item the wicket stands before dir, so no directory is known when it is read, and
  // the later dir does not reach it. In the second item dir comes first and the wicket receives
  // it. The order of keys matters here, unlike for name and role.
  EXPECT_EQ(engine(list->at(0)).settings().wicket->wicket_dir(), L"");
  EXPECT_EQ(engine(list->at(0)).settings().wicket->settings_tree().get<int>("k"), 1);
  EXPECT_EQ(engine(list->at(1)).settings().wicket->wicket_dir(), vorn::from_fs_path(fs::path(v)));
}

TEST_F(MonitorItemsTest, MatchAPairs) {
  role_file("");
  auto t = make();
  using Pairs = CMonitorPLC::MatchAList;
  EXPECT_EQ(*t->parse_match_a("1a2b|web"), (Pairs{{0x1A2B, "web"}}));
  // With three fields the last two count and the one in front is dropped.
  EXPECT_EQ(*t->parse_match_a("x|1a2b|web"), (Pairs{{0x1A2B, "web"}}));
  // Ids are hexadecimal with or without 0x, so 20 becomes 0x20, which is 32. The empty field
  // between the two bars is skipped, and a comma parts the pairs, as the semicolon does in the
  // test for B policies.
  EXPECT_EQ(*t->parse_match_a("0x10||shop, 20|blog"), (Pairs{{0x10, "shop"}, {0x20, "blog"}}));
  // An entry without a bar is logged and gives no pair, but it does not throw. The two cases at
  // the end do: zz holds no hex digit, and the last id needs more than 64 bits.
  EXPECT_TRUE(t->parse_match_a("web")->empty());
  auto lines = reg.log->find("Separator");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "T:Separator '|' not found. info=web(pelk.monitor.item.match_a)");
  EXPECT_THROW(t->parse_match_a("zz|web"), std::invalid_argument);
  EXPECT_THROW(t->parse_match_a("1ffffffffffffffff|web"), std::out_of_range);
}

TEST_F(MonitorItemsTest, ExceptionItemsAreFiledByPath) {
  const std::string d = site("d");
  auto list =
      policies(item("p", d, "",
                    "<exception_plc><one><path>a</path><path>/abs/b</path></one><all/></exception_plc>"
                    "<exception_plc_for_calc_file_hash></exception_plc_for_calc_file_hash>"));
  ASSERT_EQ(list->size(), 1u);
  auto& e = engine(list->front());
  ASSERT_TRUE(e.settings().exception_index);
  // The relative path a was joined to the monitored directory, while /abs/b is kept as it stands.
  // Both belong to the same item, which is therefore found under each of its paths.
  EXPECT_EQ(e.settings().exception_index->index_find(vorn::from_fs_path(fs::path(d) / "a")).size(), 1u);
  EXPECT_EQ(e.settings().exception_index->index_find(L"/abs/b").size(), 1u);
  // An item without a path applies everywhere and is filed under the star, so a search by path has
  // to look there as well.
  auto all = e.settings().exception_index->index_find(L"*");
  ASSERT_EQ(all.size(), 1u);
  // The index stores its entries as boost::any, and the cast must name the exact stored type,
  // shared_ptr included, or it throws.
  EXPECT_TRUE(boost::any_cast<std::shared_ptr<CConditionOrExceptionPLC>>(all[0])->get_paths().empty());
  // An empty node makes no index at all, so users of this setting must be ready for a null
  // pointer.
  EXPECT_FALSE(e.settings().hash_exception_index);
}

TEST_F(MonitorItemsTest, SmartSyncSettings) {
  const std::string d = site("d");
  // Loads a policy with the given extra keys and returns its sync settings. The log is not cleared
  // between calls, so the line count further down covers the loads made up to that point.
  auto sync_of = [&](const std::string& sub) {
    auto list = policies(item("p", d, "", sub));
    return engine(list->front()).get_smart_sync_cfg();
  };
  auto defaults = sync_of("");
  EXPECT_EQ(defaults->get_piriod_for_submit_to_b(), 10000u);
  EXPECT_EQ(defaults->get_timeout_for_old_pages(), 180000u);
  EXPECT_FALSE(defaults->get_active_transmission());
  EXPECT_EQ(defaults->get_max_queue_size(), 100000u);
  EXPECT_EQ(defaults->get_clean_old_in_queue_freq(), 30000u);
  EXPECT_EQ(defaults->get_time_scope_in_queue(), 180000u);
  EXPECT_EQ(defaults->get_host_a_req_freq(), 1000u);

  // Mixes usable values with ones that fall back. The outer period of 0 and the inner queue size
  // of 0 give the defaults, and so does the text many. Two keys stand in the wrong node, the outer
  // max_queue_size of 5 and the inner period of 3, and neither value reaches the settings.
  auto set = sync_of(
      "<smart_sync><piriod_for_submit_to_b>0</piriod_for_submit_to_b>"
      "<timeout_for_old_pages>many</timeout_for_old_pages><max_queue_size>5</max_queue_size>"
      "<active_transmission><active>2</active><host_a_req_freq>7</host_a_req_freq>"
      "<max_queue_size>0</max_queue_size><piriod_for_submit_to_b>3</piriod_for_submit_to_b>"
      "</active_transmission></smart_sync>");
  EXPECT_EQ(set->get_piriod_for_submit_to_b(), 10000u);
  EXPECT_EQ(set->get_timeout_for_old_pages(), 180000u);
  EXPECT_EQ(set->get_max_queue_size(), 100000u);
  // The value 2 switches transmission on just as 1 would; the last check shows that 0 leaves it
  // off.
  EXPECT_TRUE(set->get_active_transmission());
  EXPECT_EQ(set->get_host_a_req_freq(), 7u);
  auto lines = reg.log->find("[cei,amg");
  // One line for the whole load: the unreadable text is reported, while the zeros are replaced
  // without a word.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind("[cei,amg,STDE] info=", 0), 0u);

  EXPECT_FALSE(
      sync_of("<smart_sync><active_transmission><active>0</active></active_transmission></smart_sync>")
          ->get_active_transmission());
}

}  // namespace

// A key of the file outside the policies that nothing reads is named the
// same way, with its file, before the policies' notes; the entries of a rule
// list or of a group are data, not keys.
TEST_F(MonitorItemsTest, UnknownProgramKeysAreNamedOnceWithTheirFile) {
  fs::create_directories(reg.dir / "log");
  // Four misspelled keys, one in the policy and three in the program part. The rule list entry
  // later_kind and the port entry i are unknown names too, but they are data and must be missing
  // from the warning.
  role_file(item("typos", site("typos"), "<rescan_when_strat>1</rescan_when_strat>"),
            "<use_kern_brdge>1</use_kern_brdge><evidence><actve>1</actve></evidence>"
            "<web_container_module><anti_sql_injection><para_url><item>x</item><item_regex>y</item_regex>"
            "<later_kind>z</later_kind></para_url></anti_sql_injection></web_container_module>"
            "<net_mon><ssh><name>ssh</name><active>0</active><port_group><i>22</i></port_group>"
            "<prot_group>22</prot_group></ssh></net_mon>");
  auto t = load();
  const std::string tail =
      "a_tunables.xml: unknown setting(s) product.program.use_kern_brdge, product.program.evidence.actve, "
      "product.program.net_mon.ssh.prot_group ignored (misspelled? docs/configuration.md lists the settings "
      "of this file)";
  auto warnings = reg.log->find("Tunables file ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text.rfind("Tunables file ", 0), 0u) << warnings[0].text;
  // Compares the end of the text, because the start holds a path that differs between runs. The
  // min keeps the subtraction from wrapping round when the text is shorter than the expected tail.
  EXPECT_EQ(warnings[0].text.substr(warnings[0].text.size() - std::min(tail.size(), warnings[0].text.size())),
            tail)
      << warnings[0].text;
  EXPECT_EQ(warnings[0].level, vorn::log_level::WARNING);
  const auto notes = t->get_policy_load_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], warnings[0].text);
  EXPECT_EQ(notes[1].rfind("Policy typos: unknown setting(s) rescan_when_strat ignored", 0), 0u) << notes[1];
  t->reload_tunables();
  // The second load finds the same unknown keys and must not log them again.
  EXPECT_EQ(reg.log->find("Tunables file ").size(), 1u);
}

// A key no policy knows is ignored, as stored configurations rely on, and
// named once with its policy: a misspelled key leaves a default the
// administrator did not choose. The status shows each refused and each loaded
// policy.
TEST_F(MonitorItemsTest, UnknownKeysAreNamedOnceAndThePolicyLoads) {
  const std::string dir = site("unknown-keys");
  // The status file checked below is written into this directory.
  fs::create_directories(reg.dir / "log");
  // Unknown keys stand both before and after the regular ones, and the warning lists them in file
  // order. The known key condition_plc between them is not named, even though it is empty.
  role_file(item("typos", dir, "<rescan_when_strat>1</rescan_when_strat>",
                 "<condition_plc/><evidence_dir_typo>x</evidence_dir_typo>") +
            item("good", site("good")) + "<item><plc_name>bad</plc_name><dir></dir></item>");
  auto t = load();
  EXPECT_EQ(names(*t->get_monitor_plcs()), (std::vector<std::string>{"typos", "good"}));
  const std::string named =
      "Policy typos: unknown setting(s) rescan_when_strat, evidence_dir_typo ignored (misspelled? "
      "docs/configuration.md lists the settings of a policy)";
  auto warnings = reg.log->find("unknown setting(s)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, named);
  EXPECT_EQ(warnings[0].level, vorn::log_level::WARNING);
  const auto notes = t->get_policy_load_notes();
  // The notes hold the warning and also the refusal of bad, whereas the log search above counts
  // the warning alone.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], named);
  EXPECT_EQ(notes[1].rfind("Policy bad cannot be loaded: bad dir val", 0), 0u) << notes[1];
  // A reload (the watcher's, a new configuration) does not name them again.
  t->reload_tunables();
  EXPECT_EQ(reg.log->find("unknown setting(s)").size(), 1u);

  const fs::path status = reg.dir / "log" / "policies.status";
  std::string text = read_file(status);
  // The owner may write the file and the group may read it; others get no access.
  EXPECT_EQ(fs::status(status).permissions(), fs::perms(0640));
  EXPECT_EQ(text.rfind("pid\t" + std::to_string(::getpid()) + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nbad\tnot loaded\tbad dir val"), std::string::npos) << text;
  // A policy that loaded still counts as not protecting until its state is reported, with starting
  // as the reason. Columns are parted by tabs.
  EXPECT_NE(text.find("\ngood\tnot protecting\tstarting\n"), std::string::npos) << text;
  std::vector<std::string> told;
  // Setting the observer tells it the present summary at once. That accounts for the first of the
  // three expected texts, before any state has changed.
  t->set_policy_summary_observer([&](const std::string& summary) { told.push_back(summary); });
  t->note_policy_state("good", true, "");
  EXPECT_NE(read_file(status).find("\ngood\tprotecting\t\n"), std::string::npos) << read_file(status);
  t->note_policy_state("good", true, "");  // no change, nothing told
  t->note_policy_state("good", false, "host B 192.0.2.1:44300 cannot be reached");
  EXPECT_NE(read_file(status).find("\ngood\tnot protecting\thost B 192.0.2.1:44300 cannot be reached\n"),
            std::string::npos);
  const std::string tail = " (vornservice status says why)";
  // The refused policy counts towards the 3 and is named first. The repeated report in the middle
  // adds no entry, so three reports give two texts.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "0 of 3 policies protecting; not protecting: bad, typos, good" + tail,
                      "1 of 3 policies protecting; not protecting: bad, typos" + tail,
                      "0 of 3 policies protecting; not protecting: bad, typos, good" + tail}));
  // The observer holds a reference to told, which is destroyed before t, so it has to be removed
  // while both still exist.
  t->set_policy_summary_observer(nullptr);
}

namespace {

// A policy made from the shipped template repairs what changes: the template's
// example carries a rescan schedule, and a check at start.
TEST_F(MonitorItemsTest, ThePolicyOfTheTemplateRescansOnASchedule) {
  std::ifstream in(fs::path(VORN_SOURCE_DIR) / "cfg" / "tunables.xml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search text includes the line break and indentation of the template, so reformatting the
  // template breaks the match. The first closing tag ends the example, which means that it must
  // not hold nested item nodes.
  const auto from = text.find("<item>\n      <ab_flag>"), to = text.find("</item>", from);
  ASSERT_NE(from, std::string::npos) << "the template holds no example policy";
  // The 7 is the length of the closing tag, which belongs to the item and has to be copied with
  // it.
  std::string example = text.substr(from, to + 7 - from);
  const std::string dir = site("html");
  // The 13 is the length of the path being replaced. Were the path absent from the template, find
  // would give npos and replace would throw std::out_of_range.
  example.replace(example.find("/var/www/html"), 13, dir);
  auto list = policies(example);
  ASSERT_EQ(names(*list), std::vector<std::string>{"site"}) << failures().size() << " items failed";
  auto& e = engine(list->front());
  EXPECT_EQ(e.get_dir_update_method(), 2u);
  EXPECT_TRUE(e.get_rescan_when_start());
  // The schedule pointer may be null when an item has none, so it is asserted before the size is
  // read through it.
  ASSERT_TRUE(e.get_rdd_cfg());
  ASSERT_EQ(e.get_rdd_cfg()->size(), 1u);
  // The interval must lie above 0 and at most at 300; a larger value in the template fails here.
  EXPECT_GT(e.get_rdd_cfg()->front()->rdd_cfg_interval_s(), 0);
  EXPECT_LE(e.get_rdd_cfg()->front()->rdd_cfg_interval_s(), 300) << "a defaced page would stay for long";
}

}  // namespace
