// The lines of the settings dump that depend on the role and the switches.
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "main_impl.h"
#include "vorn/registry.h"

using namespace vorn::testing;

namespace {

// Both switches start false and are plain fields, so a case can set them after construction and
// before the dump.
class SwitchedTunables : public FakeTunables {
 public:
  bool get_web_container_module_active() override { return wcm; }
  bool get_accurate_src_process_info() override { return accurate; }
  bool wcm = false;
  bool accurate = false;
};

// Every case makes a fresh registry, runs dump_startup_settings once and searches the lines it
// logged. The third case has wcm on yet expects no "T:Enable WCM" line: with host_b set, the role
// outweighs that switch.
TEST(SettingsDump, RoleAndSwitchesChooseTheLines) {
  struct Case {
    bool host_b, wcm, accurate;
    // Fragments to search for: one in `present` must be found exactly once, so a line dumped twice
    // fails too, and one in `absent` not at all.
    std::vector<std::string> present, absent;
  } cases[] = {
      {false,
       true,
       true,
       {"T:Enable WCM=1", "T:WCM Install Dir=wcm_install", "T:WCM Deny Info=", "T:WCM Anti Tamper=0",
        "T:WCM Anti SQL Injection=0", "T:Auto Refresh Process Info Cache Freq(ms)=3000",
        "T:Host A Restore Queue Max Value=", "T:Main Evidence Dir="},
       {"T:Host B Driver"}},
      {false,
       false,
       false,
       {"T:Enable WCM=0", "T:Host A Restore Thread Pool Max Threads="},
       {"T:WCM Install Dir=", "T:WCM Deny Info=", "T:Auto Refresh"}},
      {true,
       true,
       false,
       {"T:Host B Driver Running As Parallel Mode=1", "0T: monitor policy read."},
       {"T:Enable WCM", "T:Host A Restore", "T:Main Evidence Dir=", "T:[Monitor Policy]="}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B=" << c.host_b << " WCM=" << c.wcm << " accurate=" << c.accurate);
    auto r = std::make_shared<CGlobalClsImp>();
    publish_all(r);
    auto tunables = std::make_shared<SwitchedTunables>();
    tunables->pool = std::make_shared<CPoolCfgImpl>("restore", 4, 1000, 100, 30000);
    tunables->wcm = c.wcm;
    tunables->accurate = c.accurate;
    r->set_tunables(tunables);
    // The downcast is unchecked and relies on publish_all having put a FakeCfg into the registry.
    std::static_pointer_cast<FakeCfg>(r->get_cfg())->host_b = c.host_b;
    auto log = std::static_pointer_cast<FakeLog>(r->get_log());
    dump_startup_settings(make_system_info(r));
    auto lines = log->lines();
    // front() and back() are undefined on an empty vector, so this has to be an ASSERT. It leaves
    // the whole test, skipping the cases still to come.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().text, std::string(56, '+'));
    EXPECT_EQ(lines.back().text, std::string(56, '+'));
    for (auto& l : lines) EXPECT_EQ(l.id, 14u);
    for (auto& text : c.present) EXPECT_EQ(log->find(text).size(), 1u) << text;
    for (auto& text : c.absent) EXPECT_TRUE(log->find(text).empty()) << text;
  }
}

}  // namespace
