/*
 * Checks how the tunables object picks its role file, parses it, falls back to defaults and reacts
 * to reloads, and tests the path helpers on their own. A test writes the main configuration and
 * the role files first, then calls make(), which only constructs, or load(), which also reloads.
 * Failures are observed as exceptions or as lines in the registry's log, which is cleared before
 * each fixture test. Tests that move the template file or replace an interface in the registry put
 * it back at their end, because the fixture's setup does not.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include "path_helpers.h"
#include "tunables_fixture.h"
#include "vorn/file_obj_info.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  return read_file(p);
}

// The role file holds just the three thread pools the fixture writes, so the other values come
// from the main configuration or from built-in defaults.
TEST_F(TunablesTest, DefaultsOfAMinimalFile) {
  main_cfg("<ao_kr_dt_thread_count>3</ao_kr_dt_thread_count>");
  role_file("");
  auto t = load();
  EXPECT_EQ(t->get_tunables_file_path(), vorn::from_fs_path(cfg_dir / "a_tunables.xml"));
  EXPECT_EQ(t->get_tunables_ori_file_path(), vorn::from_fs_path(cfg_dir / "a_tunables.xml.ori"));
  EXPECT_EQ(t->get_arp_max_queue_size(), 100000u);
  EXPECT_EQ(t->get_arp_wait_queue_time_out(), 1200000u);
  // The role file has no key for this, so the main configuration's count is used.
  EXPECT_EQ(t->get_ao_kr_dt_thread_num(), 3u);
  EXPECT_EQ(t->get_enum_dir_helper_taskcrew()->pool_cfg_max_threads(), 3u);
  EXPECT_EQ(t->get_restore_taskcrew()->pool_cfg_max_threads(), 5u);
  EXPECT_EQ(t->get_ring3_mon_check_obj_pool()->pool_cfg_max_threads(), 2u);
  EXPECT_TRUE(t->get_use_kernbridge());
  EXPECT_TRUE(t->get_server_b_rm_parallel());
  EXPECT_TRUE(t->get_restore_use_local_same_hash_file());
  EXPECT_EQ(t->get_hash_algorithm(), 4u);
  EXPECT_EQ(t->get_hdb_dir(), vorn::from_fs_path(cfg_dir / "print_vault"));
  EXPECT_EQ(t->get_evidence_dir(), vorn::from_fs_path(cfg_dir / "evidence"));
  EXPECT_EQ(t->get_sync_overwrite_backup_dir(), vorn::from_fs_path(cfg_dir / "sync_overwrite_backup"));
  EXPECT_FALSE(t->get_accurate_src_process_info());
  EXPECT_FALSE(t->get_accurate_src_thread_user_name());
  EXPECT_EQ(t->get_auto_refresh_process_info_cache_freq(), 3000u);
  EXPECT_EQ(t->recheck_interval(), 5000u);
  EXPECT_EQ(t->get_nl_num(), 0u);
  EXPECT_FALSE(t->get_web_container_module_active());
  EXPECT_EQ(t->get_web_container_module_deny_info().size(), 103u);
  EXPECT_TRUE(t->get_monitor_plcs()->empty());
  // Falling back to defaults is normal and must not log anything.
  EXPECT_TRUE(reg.log->lines().empty());
  // The root is refused only as an exact match, since as a parent it would cover every path; the
  // directories below are in the parent list.
  EXPECT_EQ(t->refused_same_dirs(), std::vector<std::wstring>{L"/"});
  EXPECT_EQ(t->refused_parent_dirs(), (std::vector<std::wstring>{L"/boot", L"/proc", L"/selinux", L"/sys",
                                                                 L"/var/crash", L"/var/log"}));
  std::string name;
  // With no usb_type node, types 2, 4 and 5 are monitored. The name is filled in for unmonitored
  // types too, so after the loop it is the one for type 6.
  for (std::uint32_t type = 0; type <= 6; ++type)
    EXPECT_EQ(t->is_usb_type_monitored(type, name), type == 2 || type == 4 || type == 5) << type;
  EXPECT_EQ(name, "T:RAM disk");
  // Type 6 is the last known one; anything above is an error and not simply unmonitored.
  EXPECT_THROW(t->is_usb_type_monitored(7, name), std::runtime_error);
}

TEST_F(TunablesTest, DataDirectoriesCarryTheInstallationName) {
  // The name becomes a subdirectory of each default data directory, such as evidence/inst.
  main_cfg("<data_sub_name>inst</data_sub_name>");
  role_file("");
  auto t = load();
  EXPECT_EQ(t->get_hdb_dir(), vorn::from_fs_path(cfg_dir / "print_vault" / "inst"));
  EXPECT_EQ(t->get_evidence_dir(), vorn::from_fs_path(cfg_dir / "evidence" / "inst"));
  EXPECT_EQ(t->get_sync_overwrite_backup_dir(),
            vorn::from_fs_path(cfg_dir / "sync_overwrite_backup" / "inst"));
}

TEST_F(TunablesTest, ProgramKeyRules) {
  // A real directory and a plain file: print_vault_dir is taken only when it names an existing
  // directory, so the file and the absent path "none" both fall back to the default.
  fs::create_directories(sites / "vault");
  write(sites / "file", "x");
  // Each case pairs main configuration XML with role file XML. For the queue size, 100000, 0 and
  // unreadable text all give the scaled default, 100000 * 2.5 = 250000, while 99999 is taken
  // unscaled. A thread count in the role file beats the main one, 7 over 3, and host B gets 1
  // despite the 3. The evidence directory needs active set to 1; "ev/./x/.." is then normalised to
  // "ev" below the configuration directory, and an absolute path is kept as it is.
  struct Case {
    std::string main, program;
    std::function<void(CTunablesImpl&)> check;
  } cases[] = {
      {"<arp_queue_factor>2.5</arp_queue_factor>", "<arp_max_queue_size>100000</arp_max_queue_size>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_arp_max_queue_size(), 250000u); }},
      {"<arp_queue_factor>2.5</arp_queue_factor>", "<arp_max_queue_size>0</arp_max_queue_size>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_arp_max_queue_size(), 250000u); }},
      {"<arp_queue_factor>2.5</arp_queue_factor>", "<arp_max_queue_size>99999</arp_max_queue_size>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_arp_max_queue_size(), 99999u); }},
      {"<arp_queue_factor>2.5</arp_queue_factor>", "<arp_max_queue_size>many</arp_max_queue_size>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_arp_max_queue_size(), 250000u); }},
      {"<host_role>B</host_role><ao_kr_dt_thread_count>3</ao_kr_dt_thread_count>", "",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_ao_kr_dt_thread_num(), 1u); }},
      {"<ao_kr_dt_thread_count>3</ao_kr_dt_thread_count>", "<ao_kr_dt_thread_num>7</ao_kr_dt_thread_num>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.get_ao_kr_dt_thread_num(), 7u); }},
      {"",
       "<use_kern_bridge>0</use_kern_bridge><restore_use_local_same_hash_file>0</"
       "restore_use_local_same_hash_file>",
       [](CTunablesImpl& t) {
         // Both settings default to on, so only an explicit 0 shows that the keys are read.
         EXPECT_FALSE(t.get_use_kernbridge());
         EXPECT_FALSE(t.get_restore_use_local_same_hash_file());
       }},
      {"", "<print_vault_dir>" + utf8(sites / "vault") + "</print_vault_dir>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_hdb_dir(), vorn::from_fs_path(sites / "vault")); }},
      {"", "<print_vault_dir>" + utf8(sites / "file") + "</print_vault_dir>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_hdb_dir(), vorn::from_fs_path(cfg_dir / "print_vault")); }},
      {"", "<print_vault_dir>" + utf8(sites / "none") + "</print_vault_dir>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_hdb_dir(), vorn::from_fs_path(cfg_dir / "print_vault")); }},
      {"", "<evidence><active>0</active><dir>ev</dir></evidence>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_evidence_dir(), vorn::from_fs_path(cfg_dir / "evidence")); }},
      {"", "<evidence><active>1</active><dir>ev/./x/..</dir></evidence>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_evidence_dir(), vorn::from_fs_path(cfg_dir / "ev")); }},
      {"", "<sync_overwrite_backup><active>1</active><dir>/var/tmp/sob</dir></sync_overwrite_backup>",
       [&](CTunablesImpl& t) { EXPECT_EQ(t.get_sync_overwrite_backup_dir(), L"/var/tmp/sob"); }},
      {"",
       "<auto_refresh_process_info_cache_freq>0</auto_refresh_process_info_cache_freq>"
       "<get_accurate_src_process_info>1</get_accurate_src_process_info>",
       [](CTunablesImpl& t) {
         // Zero is refused here and the default of 3000 stays, whereas the recheck interval in the
         // next case accepts 0.
         EXPECT_EQ(t.get_auto_refresh_process_info_cache_freq(), 3000u);
         EXPECT_TRUE(t.get_accurate_src_process_info());
       }},
      {"",
       "<interval_milliseconds_for_recheck_obj_which_is_not_exist>0</"
       "interval_milliseconds_for_recheck_obj_which_is_not_exist>",
       [](CTunablesImpl& t) { EXPECT_EQ(t.recheck_interval(), 0u); }},
  };
  for (auto& c : cases) {
    // Puts the case's XML into a failure message, as the checks inside the lambdas do not say
    // which row they belong to.
    SCOPED_TRACE(c.main + c.program);
    main_cfg(c.main);
    role_file("", c.program);
    // The pointer returned by load() lives until the end of this statement, so the reference stays
    // valid during the check.
    c.check(*load());
  }
}

TEST_F(TunablesTest, ServerBParallelIsForcedOnWithOneLine) {
  role_file("", "<server_b_rm_parallel>0</server_b_rm_parallel>");
  auto t = load();
  EXPECT_TRUE(t->get_server_b_rm_parallel());
  auto lines = reg.log->find("server_b_rm_parallel");
  // load() reads the file while constructing and again while reloading, yet the correction is
  // reported once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "server_b_rm_parallel recover to 1 under Windows Family!");
  EXPECT_EQ(lines[0].level, vorn::log_level::ERROR);
}

TEST_F(TunablesTest, UsbTypesSwitchedOnStayOnAcrossReloads) {
  role_file("", "<usb_type><fixed>1</fixed></usb_type>");
  auto t = load();
  std::string name;
  EXPECT_TRUE(t->is_usb_type_monitored(3, name));
  // Neither zero takes effect: type 3 was switched on by the first load and type 2 is on by
  // default. A reload can add types but not remove them.
  role_file("", "<usb_type><fixed>0</fixed><removable>0</removable></usb_type>");
  t->reload_tunables();
  EXPECT_TRUE(t->is_usb_type_monitored(3, name));
  EXPECT_TRUE(t->is_usb_type_monitored(2, name));
}

TEST_F(TunablesTest, BrokenFilesFailTheConstruction) {
  // Well-formed XML, but restore_taskcrew is missing and the other two pool nodes are empty, so
  // the constructor must throw.
  write(cfg_dir / "a_tunables.xml",
        "<product><program><ring3_mon_check_obj/><enum_dir_helper_taskcrew/></program><monitor/></product>");
  EXPECT_ANY_THROW(make());
  // A syntax error names the file and its line; an end tag that does not
  // match its start tag is one.
  for (const std::string text :
       {"<product>\n<program>\n<unclosed></program></product>",
        "<product>\n<program/>\n<monitor><item><active>1</actve></item></monitor></product>"}) {
    // Both texts are longer than 37 bytes, so they reach the parser and are not replaced by the
    // template.
    write(cfg_dir / "a_tunables.xml", text);
    try {
      make();
      ADD_FAILURE() << "a file that does not parse was taken: " << text;
    } catch (const std::exception& e) {
      // In both texts the wrong end tag stands on the third line: program closes unclosed in one,
      // actve closes active in the other.
      EXPECT_NE(
          std::string(e.what()).find((cfg_dir / "a_tunables.xml").string() + ", line 3: mismatched tag"),
          std::string::npos)
          << e.what();
    }
  }
}

TEST_F(TunablesTest, ShortRoleFileIsReplacedByTheTemplate) {
  const std::string tmpl = read(cfg_dir / "tunables.xml");
  // 37 bytes is the longest content still treated as short; the 38 bytes further down are the
  // first to be kept.
  write(cfg_dir / "a_tunables.xml", std::string(37, ' '));
  make();
  EXPECT_EQ(read(cfg_dir / "a_tunables.xml"), tmpl);

  // Clears what the first construction left, so the second half starts without a role file or an
  // .ori copy.
  fs::remove(cfg_dir / "a_tunables.xml");
  fs::remove(cfg_dir / "a_tunables.xml.ori");
  const std::string kept(38, ' ');
  write(cfg_dir / "a_tunables.xml", kept);
  EXPECT_ANY_THROW(make());  // not a configuration, but used as it is
  EXPECT_EQ(read(cfg_dir / "a_tunables.xml"), kept);
}

TEST_F(TunablesTest, HostBOnlyUsesItsOwnRoleFile) {
  main_cfg("<host_role>B</host_role>");
  // No role file was written, so the constructor has to create host B's file from the template as
  // well as its .ori copy.
  auto t = make();
  EXPECT_EQ(t->get_tunables_file_path(), vorn::from_fs_path(cfg_dir / "b_tunables.xml"));
  EXPECT_TRUE(fs::exists(cfg_dir / "b_tunables.xml.ori"));
}

TEST_F(TunablesTest, OriKeepsTheFirstStateAcrossRestarts) {
  role_file("");
  make();
  const std::string first = read(cfg_dir / "a_tunables.xml");
  // The first construction makes the copy. The second finds it present and leaves it alone,
  // although the role file has changed by then.
  EXPECT_EQ(read(cfg_dir / "a_tunables.xml.ori"), first);
  role_file("", "<use_kern_bridge>0</use_kern_bridge>");
  auto t = make();
  // Settings come from the current role file, not from the .ori copy, where this one is still on.
  EXPECT_FALSE(t->get_use_kernbridge());
  EXPECT_EQ(read(cfg_dir / "a_tunables.xml.ori"), first);
}

TEST_F(TunablesTest, NoContentIsRefusedWithItsText) {
  // With the template in place an empty role file would be filled from it, so it has to be out of
  // the way to reach this error.
  fs::rename(cfg_dir / "tunables.xml", cfg_dir / "tunables.xml.away");
  write(cfg_dir / "a_tunables.xml", "");
  try {
    make();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "T:[cei,lc] get tunables file content failed!");
  }
  // Needed by the tests that follow, since the fixture's setup does not recreate the template.
  fs::rename(cfg_dir / "tunables.xml.away", cfg_dir / "tunables.xml");
}

TEST_F(TunablesTest, NlNumIsTheFirstNonEmptyLine) {
  role_file("");
  auto t = make();
  // The number is read from the file at each call, so one object sees every rewrite. Blank lines
  // are passed over, the spaces around 12 are ignored and the 7 is never reached.
  write(cfg_dir / "nl_num", "\n\n 12 \n7\n");
  EXPECT_EQ(t->get_nl_num(), 12u);
  write(cfg_dir / "nl_num", "\n\n");
  EXPECT_EQ(t->get_nl_num(), 0u);
  write(cfg_dir / "nl_num", "twelve\n");
  EXPECT_EQ(t->get_nl_num(), 0u);
  auto lines = reg.log->find("[cei,lugudnn,STDE] info=");
  // One line for three reads: a file without a number gives 0 silently, and only text that is not
  // a number is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2u);
}

TEST_F(TunablesTest, ReasonTexts) {
  role_file("");
  auto t = make();
  // A record that is a directory changes the wording from File to Dir and adds the correct hash;
  // without a record the text falls back to File.
  auto dir = std::make_shared<FakeArp>();
  dir->is_dir = 1;
  dir->correct_hash = "ab12";
  struct Case {
    std::uint32_t reason;
    CARPPtr record;
    std::string text;
  } cases[] = {
      {FONCR_NO_PROBLEM, nullptr, "T:No Problem"},
      {FONCR_ILLEGAL_TAMPERED, nullptr, "T:File Illegal Tampered"},
      {FONCR_ILLEGAL_TAMPERED, dir, "T:Dir Illegal TamperedT:(Correct Hash)=ab12"},
      {FONCR_SYNC_DIR_RENAME, nullptr, "T:Sync Dir Rename"},
      {0, nullptr, "T:Unknown FONCR: 0"},
      {0x1000, nullptr, "T:Unknown FONCR: 4096"},
      {0x200C, nullptr, "T:Unknown FONCR: 8204"},
      {0xFFFFFFFF, nullptr, "T:Unknown FONCR: -1"},
  };
  // Unknown codes are printed as signed decimals: 0x200C gives 8204, but 0xFFFFFFFF gives -1.
  for (auto& c : cases) EXPECT_EQ(t->get_obj_not_correct_reason_text(c.reason, c.record), c.text) << c.reason;
}

TEST_F(TunablesTest, FileObjectRecordsAreFreshAndRooted) {
  role_file("");
  auto t = make();
  auto a = t->create_file_obj_info(L"/srv/a");
  auto b = t->create_file_obj_info(L"/srv/a");
  // The same path must not yield a shared record, or the relative path set on one below would show
  // up in the other.
  EXPECT_NE(a, b);
  a->set_relative_path(L"x");
  EXPECT_EQ(a->get_full_path(), L"/srv/a/x");
  EXPECT_EQ(b->get_relative_path(), L"");
}

TEST(PathHelpersTest, JoinAndEndings) {
  using namespace vorn::tunables;
  // Exactly one separator joins the parts, and none is added to an empty base. A name with a
  // leading slash stays below the base, unlike with the / operator of std::filesystem, which would
  // return "/abs" alone.
  struct Case {
    std::wstring p;
    std::string name;
    std::wstring joined;
  } cases[] = {
      {L"/cfg", "evidence", L"/cfg/evidence"},
      {L"/cfg/", "evidence", L"/cfg/evidence"},
      {L"", "evidence", L"evidence"},
      {L"/cfg", "/abs", L"/cfg/abs"},
  };
  for (auto& c : cases) {
    // The helper gets a named copy, so the table row stays unchanged even if the argument is
    // modified.
    std::wstring p = c.p;
    EXPECT_EQ(path_join(p, c.name), c.joined);
  }
  std::wstring p = L"/cfg";
  EXPECT_EQ(path_join_if_not_empty(p, ""), L"/cfg");
  // Assigning within the argument hands over a named string with known content, whatever the call
  // before left in p.
  EXPECT_EQ(append_ori_ext(p = L"/cfg/a_tunables.xml"), L"/cfg/a_tunables.xml.ori");
  EXPECT_EQ(append_candidate_ext(p = L"/hdb/x.hdb"), L"/hdb/x.hdb.candidate");
}

}  // namespace

namespace {

TEST_F(TunablesTest, EachMissingInterfaceIsNamed) {
  role_file("");
  auto& r = *reg.registry;
  // A null text marks a case where construction must succeed without the interface.
  struct Case {
    std::function<void()> clear, restore;
    const char* text;
  };
  // These handles keep the interfaces alive while the registry's slots are null, and are what
  // restore puts back.
  auto utility = r.get_utility();
  auto crypto = r.get_crypto();
  auto cfg = r.get_cfg();
  auto locale = r.get_locale();
  auto log = r.get_log();
  auto winchore = r.get_winchore();
  Case cases[] = {
      {[&] { r.set_utility(nullptr); }, [&] { r.set_utility(utility); }, "bad utility init!"},
      {[&] { r.set_crypto(nullptr); }, [&] { r.set_crypto(crypto); }, "bad crypto init!"},
      {[&] { r.set_cfg(nullptr); }, [&] { r.set_cfg(cfg); }, "bad cfg init!"},
      {[&] { r.set_locale(nullptr); }, [&] { r.set_locale(locale); }, "bad locale init!"},
      {[&] { r.set_log(nullptr); }, [&] { r.set_log(log); }, "bad log init!"},
      // Not a Windows host: the winchore holder is not asked for.
      {[&] { r.set_winchore(nullptr); }, [&] { r.set_winchore(winchore); }, nullptr},
  };
  for (auto& c : cases) {
    c.clear();
    try {
      make();
      // Reached only when nothing was thrown, which is right just for the case without a text.
      EXPECT_EQ(c.text, nullptr);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // Runs after success and after the expected exception alike, so that the next case again has a
    // single interface missing.
    c.restore();
  }
}

TEST_F(TunablesTest, ThePluginPublishesOnce) {
  role_file("");
  auto& r = *reg.registry;
  auto before = r.get_tunables();
  r.load_plugin("tunables");
  auto published = r.get_tunables();
  ASSERT_TRUE(published);
  EXPECT_NE(published, before);
  EXPECT_EQ(published->get_tunables_file_path(), vorn::from_fs_path(cfg_dir / "a_tunables.xml"));
  // Puts the earlier object back before loading again. If the second load published anything, the
  // registry would no longer hold this one.
  r.set_tunables(before);
  r.load_plugin("tunables");
  EXPECT_EQ(r.get_tunables(), before);
}

}  // namespace
