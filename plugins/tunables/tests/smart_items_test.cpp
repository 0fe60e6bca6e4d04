// The changed-object list of smart sync, on a clock the test moves.
#include "smart_items.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "vorn/registry.h"

using namespace vorn::testing;
using std::chrono::milliseconds;

namespace {

class SmartItemsTest : public ::testing::Test {
 protected:
  static CGlobalClsPtr registry_with(const std::shared_ptr<FakeUtility>& utility) {
    CGlobalClsPtr registry = create_global_object();
    publish_all(registry);
    registry->set_utility(utility);
    return registry;
  }
  std::vector<std::string> take(std::uint64_t span = 1000) {
    std::shared_ptr<CSmartItemList> out;
    items.take_touched(out, span);
    std::vector<std::string> paths;
    for (auto& item : *out) paths.push_back(item->get_path());
    return paths;
  }

  std::shared_ptr<FakeUtility> utility = std::make_shared<FakeUtility>();
  CSmartItemsForA items{registry_with(utility)};
};

TEST_F(SmartItemsTest, APathComesOutOnceEachTimeItChangedAgain) {
  EXPECT_TRUE(items.touch("a"));
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(items.touch("a"));
  EXPECT_TRUE(items.touch("b"));
  EXPECT_FALSE(items.touch("a"));
  EXPECT_EQ(take(), std::vector<std::string>{"a"});
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(items.touch("b"));
  EXPECT_FALSE(items.touch("a"));
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SmartItemsTest, QuietPathsAreForgottenAndTouchedOnesAreHandedOutHoweverOld) {
  items.touch("quiet");
  items.touch("busy");
  utility->clock->advance(milliseconds(999));
  EXPECT_TRUE(take().empty());
  items.touch("busy");
  utility->clock->advance(milliseconds(5000));
  EXPECT_EQ(take(), std::vector<std::string>{"busy"});
  // quiet left at the take before; busy is new again after its own quiet span.
  EXPECT_TRUE(items.touch("quiet"));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(items.touch("busy"));
}

}  // namespace
