/*
 * Checks how the component block is filled from the global registry and how it translates text.
 * The first test publishes every fake component, removes one, and expects the fill to stop exactly
 * there; the second runs translation with and without a locale.
 */
#include <gtest/gtest.h>

#include "all_sp.h"
#include "fakes/fakes.h"
#include "vorn/registry.h"

namespace {

// Emptying one holder at a time stops the fill at that row with its message.
TEST(InterfaceCheck, FirstEmptyHolderNamesTheMissingComponent) {
  struct Row {
    const char* message;
    void (*clear)(CGlobalCls&);
    bool (*member_set)(const CAllSP&);
  };
// Builds a row from one component name, so its setter and its block member cannot get out of step.
// The lambdas capture nothing and therefore convert to the plain function pointers in Row.
#define ROW(msg, name) \
  {msg, [](CGlobalCls& r) { r.set_##name(nullptr); }, [](const CAllSP& b) { return bool(b.name); }}
  const Row rows[] = {
      ROW("bad utility init!", utility),     ROW("bad crypto init!", crypto),
      ROW("bad config init!", cfg),          ROW("bad locale init!", locale),
      ROW("bad log init!", log),             ROW("bad timewheel init!", timewheel),
      ROW("bad ssl init!", ssl),             ROW("bad net init!", net),
      ROW("bad bytebarge init!", bytebarge), ROW("bad update init!", update),
      ROW("bad exit init!", exit),           ROW("bad oddjobs init!", oddjobs),
      ROW("bad taskcrew init!", taskcrew),   ROW("bad winchore init!", winchore),
      ROW("bad hostfacts init!", hostfacts), ROW("bad Deedbook init!", deedbook),
      ROW("bad load_gauge init!", loadgauge), ROW("bad config extension init!", tunables),
      ROW("bad kernbridge init!", kernbridge), ROW("bad printvault init!", printvault),
      ROW("bad policy init!", policy),       ROW("bad pipehand init!", pipehand),
      ROW("bad xlever init!", xlever),
  };
#undef ROW
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto r = std::make_shared<CGlobalClsImp>();
    vorn::testing::publish_all(r);
    rows[i].clear(*r);
    CAllSP block;
    try {
      fill_all_sp(block, r);
      ADD_FAILURE() << "no exception for " << rows[i].message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), rows[i].message);
    }
    EXPECT_EQ(block.registry, r);
    // The rows must stand in the order of the fill: for i = 2, utility and crypto are set, while
    // cfg and everything after it stay empty.
    for (std::size_t j = 0; j < std::size(rows); ++j)
      EXPECT_EQ(rows[j].member_set(block), j < i) << rows[i].message << " / row " << j;
  }
}

TEST(InterfaceCheck, TranslateWithoutLocaleReturnsTheText) {
  CAllSP block;
  EXPECT_EQ(block.translate("The process is working."), "The process is working.");
  block.locale = std::make_shared<vorn::testing::FakeLocale>();
  EXPECT_EQ(block.translate("x"), "T:x");
}

}  // namespace
