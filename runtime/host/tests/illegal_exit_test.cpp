/*
 * Checks the mark file by which a run learns that the one before it did not exit normally.
 * Building a monitor looks for the mark: if absent it is made, if present it is reported in the
 * log and kept, and if it cannot be examined the build throws. clear_illegal_exit_mark removes it
 * again. The fake settings in the registry switch the mark on and give its path.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "illegal_exit_impl.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

TEST(IllegalExit, MarkFoundAtStartIsReportedOnceAndClearedOnNormalExit) {
  TempDir tmp;
  // The name goes beyond ASCII, so the path has to survive its conversion to the settings' text
  // and back.
  const fs::path mark = tmp / "\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge.mark";
  auto r = std::make_shared<CGlobalClsImp>();
  publish_all(r);
  auto cfg = std::static_pointer_cast<FakeCfg>(r->get_cfg());
  auto log = std::static_pointer_cast<FakeLog>(r->get_log());
  cfg->mark_on = true;
  cfg->mark_path = vorn::from_fs_path(mark);

  auto first = make_illegal_exit_monitor(r);  // clean start: the mark is made
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_TRUE(log->find("illegal exit").empty());

  // The mark was not cleared in between, which is all that a died run leaves behind.
  auto second = make_illegal_exit_monitor(r);  // the first run "died"
  auto lines = log->find("Detect program illegal exit!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, 57u);
  EXPECT_EQ(lines[0].level, 0u);
  EXPECT_TRUE(fs::exists(mark)) << "the old mark serves this run";

  second->clear_illegal_exit_mark();
  EXPECT_FALSE(fs::exists(mark));
  second->clear_illegal_exit_mark();  // nothing left to remove: no throw
}

// Only "not found" means a clean start; a mark that cannot be looked at is
// raised as a file-system error instead of being taken as absent.
TEST(IllegalExit, FailureToExamineTheMarkIsRaised) {
  TempDir tmp;
  // The link's target is its own name, so resolving a path through it fails with a loop error
  // rather than "not found".
  fs::create_directory_symlink("loop", tmp / "loop");
  struct Case {
    const char* what;
    fs::path mark;
  } cases[] = {
      {"name too long", tmp / std::string(300, 'm')},
      {"link loop on the way", tmp / "loop" / "mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = std::make_shared<CGlobalClsImp>();
    publish_all(r);
    auto cfg = std::static_pointer_cast<FakeCfg>(r->get_cfg());
    cfg->mark_on = true;
    cfg->mark_path = vorn::from_fs_path(c.mark);
    EXPECT_THROW(make_illegal_exit_monitor(r), fs::filesystem_error);
    EXPECT_TRUE(std::static_pointer_cast<FakeLog>(r->get_log())->find("illegal exit").empty());
  }
}

TEST(IllegalExit, SwitchedOffMonitorTouchesNothing) {
  auto r = std::make_shared<CGlobalClsImp>();
  publish_all(r);
  auto cfg = std::static_pointer_cast<FakeCfg>(r->get_cfg());
  cfg->mark_on = false;
  cfg->mark_path = L"/nonexistent/dir/mark";
  auto m = make_illegal_exit_monitor(r);
  m->clear_illegal_exit_mark();
  // A switched-off mark is fine, but missing settings are not: without them the build throws.
  r->set_cfg(nullptr);
  EXPECT_THROW(make_illegal_exit_monitor(r), std::runtime_error);
}

}  // namespace
