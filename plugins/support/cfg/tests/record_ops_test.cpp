// What operation records and the directory monitor ask of cfg.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/program_dir.h"
#include "vorn/cfg.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

// The plug-in makes one cfg per process, so every test shares this one.
class CfgRecordOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vorn::testing::TempProgramDir;
    dir->write_cfg(
        "<arp_duration>1</arp_duration><exclusion><item>.tmp</item><item>/cache/x.bin</item></exclusion>");
    auto registry = std::make_shared<CGlobalClsImp>();
    registry->get_program_dir() = vorn::from_fs_path(dir->path());
    registry->get_program_path() = vorn::from_fs_path(*dir / "deskhand");
    registry->load_plugin("cfg");
    cfg = registry->get_cfg();
  }
  static void TearDownTestSuite() { delete dir; }

  static inline vorn::testing::TempProgramDir* dir = nullptr;
  static inline std::shared_ptr<CCfg> cfg;
};

}  // namespace

TEST_F(CfgRecordOps, PathUnder) {
  struct Case {
    const wchar_t* dir;
    const wchar_t* path;
    bool under;
  };
  const Case cases[] = {
      {L"/w/site", L"/w/site/a.html", true},    {L"/w/site/", L"/w/site/img/a.png", true},
      {L"/w/site", L"/w/site", true},           {L"/w/site", L"/w/sitemap", false},
      {L"/w/site/img", L"/w/site", false},      {L"/w/./site", L"/w/site/a", true},
      {L"/w/site", L"/w/site/../other", false}, {L"", L"/w", false},
  };
  for (auto& c : cases) EXPECT_EQ(cfg->cfg_is_path_under(c.dir, c.path), c.under) << c.dir << " " << c.path;
}

TEST_F(CfgRecordOps, ExclusionsDurationAndOwnProcess) {
  EXPECT_TRUE(cfg->cfg_is_path_excluded(L"/w/a.tmp"));
  EXPECT_TRUE(cfg->cfg_is_path_excluded(L"/w/cache/x.bin"));
  EXPECT_FALSE(cfg->cfg_is_path_excluded(L"/w/a.tmp.html"));
  // A directory named as the one a restore's files wait in, root's and
  // root-only, excludes nothing by its name: the policy knows its own.
  namespace fs = std::filesystem;
  vorn::testing::TempDir site;
  fs::create_directories(site / "uploads/.vorn-partial");
  fs::permissions(site / "uploads/.vorn-partial", fs::perms::owner_all, fs::perm_options::replace);
  for (const char* rel : {"uploads/.vorn-partial", "uploads/.vorn-partial/shell.php"})
    EXPECT_FALSE(cfg->cfg_is_path_excluded(vorn::from_fs_path(site / rel))) << rel;

  EXPECT_TRUE(cfg->cfg_is_duration_on(0, false));
  EXPECT_FALSE(cfg->cfg_is_duration_on(1, false));
  EXPECT_FALSE(cfg->cfg_is_duration_on(0, true));

  EXPECT_EQ(cfg->cfg_get_main_exe_path(), vorn::from_fs_path(*dir / "deskhand"));
  ASSERT_TRUE(cfg->cfg_own_context());
  EXPECT_EQ(cfg->cfg_own_context(), cfg->cfg_own_context());
  // The user is looked up when first asked, and is the effective one.
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(cfg->cfg_own_context()->context_get_thread_user(), me->pw_name);
  EXPECT_EQ(cfg->cfg_own_context()->context_get_process_user(), me->pw_name);
}
