// An engine made again after a failed start-up (a plug-in missing from its
// directory) starts once the plug-in is there: the engines of a process share
// the plug-ins that loaded the first time. Its own program: the plug-ins a
// process loaded stay loaded.
#include <gtest/gtest.h>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "vorn/text.h"
#include "webmoat_impl.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

TEST(EngineRetryTest, StartsOnceTheMissingPluginIsThere) {
  if (auto why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  copy_engine_modules(dir.path(), {}, {"ipc"});
  FakeMaster master;
  WcmSettings settings;
  settings.port_text = std::to_string(master.port());
  write_engine_config(dir.path(), settings);
  const std::wstring module = vorn::from_fs_path(dir.path() / "webmoat.so");

  std::vector<std::string> lines;
  auto first = std::make_shared<CWebmoatImpl>(module);
  first->set_local_log([&](const std::string& l) { lines.push_back(l); });
  const std::string raised = thrown_text([&] { first->init(); });
  EXPECT_EQ(raised, "[mwi,msimr] ipc NOT ready!");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[mwi,i,STDE] info=[ipc]"), std::string::npos) << lines[0];
  first.reset();

  copy_engine_modules(dir.path());
  auto second = std::make_shared<CWebmoatImpl>(module);
  ASSERT_TRUE(second->init());
  char page[256] = {};
  ASSERT_TRUE(second->load_config(page, sizeof page));
  EXPECT_EQ(std::string(page), vorn::webmoat::kDefaultDenyPage);
  EXPECT_EQ(second->user_access("c", "GET", "h", "/", L"/www/index.html"), 1);
  EXPECT_EQ(master.queries().size(), 1u);
}
