// The run-mode settings: what a fresh installation starts, and what its
// configuration file changes.
#include <gtest/gtest.h>

#include "fakes/program_dir.h"
#include "vorn/cfg.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

// Loads the cfg plug-in into a registry of its own over a temporary program directory and reads
// the run-mode settings twice: first from an empty configuration, which shows the defaults, then
// from a file that overrides them. The same cfg object serves both halves, so the second depends
// on cfg_refresh after the file is rewritten.
TEST(CfgRunMode, FreshInstallationStartsNoLinkThatNeedsCertificatesAndSettingsOverride) {
  vorn::testing::TempProgramDir dir;
  dir.write_cfg("");
  auto registry = std::make_shared<CGlobalClsImp>();
  registry->get_program_dir() = vorn::from_fs_path(dir.path());
  registry->load_plugin("cfg");
  auto cfg = registry->get_cfg();
  std::string host;
  std::uint16_t port = 0;

  EXPECT_FALSE(cfg->cfg_is_cs_enabled());
  EXPECT_TRUE(cfg->cfg_is_cloud_cc_disabled());
  EXPECT_TRUE(cfg->cfg_is_cloud_log_disabled());
  EXPECT_TRUE(cfg->cfg_is_keeper_running());
  EXPECT_EQ(cfg->cfg_stats_interval_s(), 60u);
  EXPECT_TRUE(cfg->cfg_self_protect()->selfprot_reg_guard_enabled());
  std::shared_ptr<CTallyRecordMaker> maker;
  // The maker comes back through the argument, so the null pointer it starts as shows whether the
  // call filled it.
  cfg->cfg_make_tally_maker(maker);
  EXPECT_NE(maker, nullptr);

  dir.write_cfg(
      "<cs_enabled>1</cs_enabled><cloud><cc><disabled>0</disabled><host>cc.example</host><port>7001</port></"
      "cc>"
      "<log><disabled>0</disabled><host>log.example</host><port>7002</port></log>"
      "<keep_config_latest>0</keep_config_latest><statistics_interval_s>300</statistics_interval_s></cloud>"
      "<further_link><host>master.example</host><port>7003</port></further_link>"
      "<self_protect><reg_guard>0</reg_guard></self_protect>");
  cfg->cfg_refresh();
  EXPECT_TRUE(cfg->cfg_is_cs_enabled());
  EXPECT_FALSE(cfg->cfg_is_cloud_cc_disabled());
  EXPECT_FALSE(cfg->cfg_is_cloud_log_disabled());
  EXPECT_FALSE(cfg->cfg_is_keeper_running());
  EXPECT_EQ(cfg->cfg_stats_interval_s(), 300u);
  EXPECT_FALSE(cfg->cfg_self_protect()->selfprot_reg_guard_enabled());
  // The three getters share one signature, so pointers to members let a single loop check them.
  const std::tuple<void (CCfg::*)(std::string&, std::uint16_t&), const char*, std::uint16_t> addresses[] = {
      {&CCfg::cfg_get_cloud_cc_addr, "cc.example", 7001},
      {&CCfg::cfg_get_cloud_log_addr, "log.example", 7002},
      {&CCfg::cfg_get_further_link_addr, "master.example", 7003},
  };
  // host and port carry over between rounds. Every expected pair differs from the one before, so a
  // getter that left them untouched would fail.
  for (auto& [get, want_host, want_port] : addresses) {
    ((*cfg).*get)(host, port);
    EXPECT_EQ(host, want_host);
    EXPECT_EQ(port, want_port);
  }
}

}  // namespace
