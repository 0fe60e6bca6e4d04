#include "vorn/named_children.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Node {
  std::string name;
};
using Children = vorn::NamedChildren<Node>;

std::shared_ptr<Node> node(std::string name) { return std::make_shared<Node>(Node{std::move(name)}); }

// Every child once, in the order of the names, and each found by its name.
void expect_same(const Children& children, const std::map<std::string, std::shared_ptr<Node>>& model) {
  ASSERT_EQ(children.size(), model.size());
  ASSERT_EQ(children.empty(), model.empty());
  auto want = model.begin();
  for (const auto& child : children) {
    ASSERT_NE(want, model.end());
    ASSERT_EQ(child, want->second) << "in order of names at " << want->first;
    ++want;
  }
  ASSERT_EQ(want, model.end());
  for (const auto& [name, n] : model) {
    const auto* found = children.find(name);
    ASSERT_NE(found, nullptr) << name;
    ASSERT_EQ(*found, n) << name;
  }
}

// Files and takes out at random, in directories small and large (in order,
// in reverse, in no order; runs filled, split, emptied and shrunk), against
// a plain map: the same children in the same order, a taken name refused.
TEST(NamedChildrenTest, KeepsChildrenInNameOrderThroughFilingAndTakingOut) {
  struct Case {
    const char* what;
    int names;
    int steps;
    int order;  // 1 ascending, -1 descending, 0 at random
  };
  for (const Case c : {Case{"small", 5, 400, 0}, Case{"ascending", 3000, 3000, 1},
                       Case{"descending", 3000, 3000, -1}, Case{"at random", 2000, 40000, 0}}) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(c.names);
    Children children;
    std::map<std::string, std::shared_ptr<Node>> model;
    for (int step = 0; step < c.steps; ++step) {
      const int k = c.order > 0 ? step : c.order < 0 ? c.steps - 1 - step : static_cast<int>(random() % c.names);
      const std::string name = "f" + std::to_string(k);
      if (c.order != 0 || random() % 3 != 0) {
        auto fresh = node(name);
        const bool taken = model.count(name) != 0;
        ASSERT_EQ(children.insert(fresh), !taken) << name;
        if (!taken) model[name] = fresh;
      } else if (random() % 2 == 0) {
        const auto gone = children.erase(name);
        const auto it = model.find(name);
        ASSERT_EQ(gone, it == model.end() ? nullptr : it->second) << name;
        if (it != model.end()) model.erase(it);
      } else {
        // Only the very node filed under its name is taken out.
        const auto it = model.find(name);
        const Node other{name};
        ASSERT_FALSE(children.erase(other)) << name;
        ASSERT_EQ(children.erase(it == model.end() ? other : *it->second), it != model.end()) << name;
        if (it != model.end()) model.erase(it);
      }
      if (step % 499 == 0) expect_same(children, model);
    }
    expect_same(children, model);
    EXPECT_EQ(children.find("f"), nullptr);
    EXPECT_EQ(children.find("g"), nullptr);
    EXPECT_EQ(children.find(""), nullptr);
    for (auto it = model.begin(); it != model.end(); it = model.erase(it))
      ASSERT_EQ(children.erase(it->first), it->second);
    expect_same(children, model);
    auto again = node("again");
    ASSERT_TRUE(children.insert(again));
    EXPECT_EQ(*children.find("again"), again) << "emptied, it takes children again";
  }
}

// A directory filed in name order, or one small enough for a single run,
// keeps fewer than 8 empty places, whatever its size: full runs stay full.
TEST(NamedChildrenTest, LeavesLittleRoomEmpty) {
  struct Case {
    const char* what;
    int count;
    bool shuffled;
  };
  for (const Case c : {Case{"100 in no order", 100, true}, Case{"250 in no order", 250, true},
                       Case{"5 in no order", 5, true}, Case{"3000 in order", 3000, false}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // Zero-padded: the order of the numbers is that of the names.
    for (int i = 0; i < c.count; ++i) names.push_back(std::string(6 - std::to_string(i).size(), '0') + std::to_string(i));
    if (c.shuffled) std::shuffle(names.begin(), names.end(), std::mt19937(c.count));
    Children children;
    for (const auto& name : names) ASSERT_TRUE(children.insert(node(name)));
    ASSERT_EQ(children.size(), names.size());
    EXPECT_LT(children.capacity(), children.size() + 8);
  }
}

// The children are released with the list, and a child taken out lives on
// only in the hands of whoever took it.
TEST(NamedChildrenTest, HoldsItsChildrenAndNoMore) {
  std::vector<std::weak_ptr<Node>> made;
  std::shared_ptr<Node> kept;
  {
    Children children;
    for (int i = 0; i < 1000; ++i) {
      auto n = node("n" + std::to_string(i));
      made.push_back(n);
      ASSERT_TRUE(children.insert(std::move(n)));
    }
    kept = children.erase("n500");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.use_count(), 1);
    for (int i = 0; i < 1000; i += 2) children.erase("n" + std::to_string(i));
    EXPECT_TRUE(made[0].expired());
    EXPECT_FALSE(made[1].expired());
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (i == 500) continue;
    EXPECT_TRUE(made[i].expired()) << i;
  }
  EXPECT_FALSE(made[500].expired());
}

}  // namespace
