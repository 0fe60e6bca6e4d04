// The engine's half of a restore as the restore tasks meet it: only through
// CRestoreEngineSide, as they hold it.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "fakes/restore_fixture.h"
#include "vorn/restore_side.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class RestoreSideTest : public RestoreFixture<> {
 protected:
  static void SetUpTestSuite() {
    RestoreFixture::SetUpTestSuite();
    static bool loaded = [] {
      support_registry().registry->load_plugin("sql");
      return true;
    }();
    (void)loaded;
  }
  void SetUp() override {
    RestoreFixture::SetUp();
    engine = policy("web1", root);
    engine->settings().actions_on_illegal_obj = 1;
    engine->evidence().set_dir(evidence.wstring());
    engine->init_evidence_db();
    side = engine->restore_side();
  }
  void TearDown() override {
    *engine->is_policy_need_exit() = 1;
    engine->stop_restore_services();
    RestoreFixture::TearDown();
  }

  fs::path evidence = tmp / "evidence";
  std::shared_ptr<CMonitorPLCImpl> engine;
  std::shared_ptr<CRestoreEngineSide> side;

  // Entries of the engine's restoring table (the transfers it expects).
  std::size_t restoring() {
    std::size_t n = 0;
    engine->restore_book().sweep_restoring(
        [&](const std::string&, const CRestoreBook::Restoring&) {
          ++n;
          return CRestoreBook::Sweep::keep;
        },
        utility()->util_clock()->steady_now());
    return n;
  }
};

// What stands in a put-back's way: a tampered page the tasks ask to keep
// stays in place with its copy in evidence and its row left to them; what
// cannot be kept so, or is not asked to be, leaves the site for evidence.
TEST_F(RestoreSideTest, MakeWayKeepsATamperedPageOrTakesTheObjectOut) {
  struct Case {
    const char* name;
    bool is_dir;
    bool keep;
    bool kept_in_place;
  };
  const Case cases[] = {
      {"kept.html", false, true, true},
      {"added.php", false, false, false},
      {"added dir", true, true, false},
  };
  const fs::path db = evidence / "web1.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.is_dir)
      fs::create_directories(root / c.name);
    else
      write(c.name, "defaced");
    auto way = side->make_way(full(c.name), c.is_dir, c.keep, CObjWriter{});
    EXPECT_TRUE(way.ok);
    EXPECT_TRUE(way.moved) << "the counter of objects moved to evidence";
    EXPECT_EQ(way.kept_in_place, c.kept_in_place);
    EXPECT_EQ(fs::exists(root / c.name), c.kept_in_place);
    EXPECT_TRUE(fs::exists(evidence / "web1" / c.name));
    const std::string row = "src_path='" + (root / c.name).string() + "'";
    const std::string rows = "sqlite3 '" + db.string() + "' \"SELECT COUNT(*) FROM evidence_log WHERE " + row + "\"";
    // A kept page's row waits for the put-back: the tasks write it.
    EXPECT_EQ(command_output(rows), c.kept_in_place ? "0\n" : "1\n");
    EXPECT_EQ(static_cast<bool>(way.evidence_record), c.kept_in_place);
    if (way.evidence_record) way.evidence_record();
    EXPECT_EQ(command_output(rows), "1\n");
  }
}

// A copy asked of host B is expected once: a second restore of the page gives
// way until the first is done with it; the answer ends the handed-off wait
// once, and host A takes only the hash asked for meanwhile.
TEST_F(RestoreSideTest, ACopyFromHostBIsExpectedOnceUntilItsAnswer) {
  const std::wstring page = full("page.html");
  ASSERT_TRUE(side->expect_from_b(page, 4, "GOOD"));
  EXPECT_FALSE(side->expect_from_b(page, 4, "GOOD")) << "a second restore of the page must give way";
  std::string wanted;
  ASSERT_TRUE(engine->get_restore_wanted_hash(page, wanted));
  EXPECT_EQ(wanted, "GOOD");
  EXPECT_EQ(restoring(), 1u);

  std::atomic<int> answers{0};
  std::atomic<bool> good{false};
  ASSERT_TRUE(side->when_b_answers(page, [&](bool ok, std::uint8_t abort) {
    good = ok && abort == 0;
    ++answers;
  }));
  EXPECT_TRUE(engine->set_restore_result(page, true, 0));
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(good);

  side->end_expecting(page);
  EXPECT_EQ(restoring(), 0u);
  EXPECT_FALSE(engine->get_restore_wanted_hash(page, wanted));
  EXPECT_FALSE(side->when_b_answers(page, [&](bool, std::uint8_t) { ++answers; }))
      << "no wait is left to hand off";
  EXPECT_FALSE(engine->set_restore_result(page, true, 0));
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(side->expect_from_b(page, 4, "GOOD")) << "the page is free for the next restore";
  side->end_expecting(page);
}

}  // namespace
