// The bounded map of kept verdicts: past its bound it drops what was asked
// for least lately, never what is in use, and it never grows past the bound.
#include <gtest/gtest.h>

#include <string>

#include "recent_map.h"

using vorn::shield::RecentMap;

TEST(RecentMap, AFullMapDropsWhatNoOneAsksForAndKeepsWhatIsInUse) {
  RecentMap<int, std::string> map(8);
  map.put(1, "in use");
  // Many entries no one asks for again (files removed), with the one in use
  // asked for now and then: it stays, and the map stays within its bound.
  for (int dead = 100; dead < 200; ++dead) {
    map.put(dead, "dead");
    ASSERT_LE(map.size(), 8u);
    if (dead % 3 == 0) {
      const std::string* kept = map.find(1);
      ASSERT_NE(kept, nullptr) << "the entry in use was dropped after " << dead - 100 << " others";
      EXPECT_EQ(*kept, "in use");
    }
  }
  // The oldest of the dead ones are gone.
  EXPECT_EQ(map.find(100), nullptr);
  EXPECT_NE(map.find(199), nullptr);
}

TEST(RecentMap, AnEntryIsOnceWhicheverHalfItIsIn) {
  RecentMap<int, int> map(4);
  map.put(1, 10);
  map.put(2, 20);
  map.put(3, 30);  // 1 and 2 now in the older half
  map.put(1, 11);  // replaced, not doubled
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.find(1), 11);
  map.erase(2);
  EXPECT_EQ(map.find(2), nullptr);
  EXPECT_EQ(map.size(), 2u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(1), nullptr);
  EXPECT_EQ(map.find(3), nullptr);
}
