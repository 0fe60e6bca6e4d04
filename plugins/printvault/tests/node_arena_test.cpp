#include "node_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

// Threads taking fresh runs of blocks at once never get the same block, and
// blocks given back make room: taking as many again maps nothing new.
TEST(NodeArenaTest, ThreadsGetDistinctBlocksAndFreedOnesMakeRoom) {
  CNodeArena* arena = CNodeArena::create();
  constexpr int kThreads = 8, kEach = 500;
  constexpr std::size_t kSizes[] = {48, 352};
  std::vector<std::vector<std::pair<void*, std::size_t>>> taken(kThreads);
  auto take_all = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          for (std::size_t size : kSizes) taken[t].emplace_back(arena->allocate(size), size);
      });
    for (auto& th : threads) th.join();
  };
  auto check_distinct = [&] {
    std::vector<std::pair<char*, std::size_t>> all;
    for (auto& list : taken)
      for (auto& [p, size] : list) all.emplace_back(static_cast<char*>(p), size);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach * 2));
    for (std::size_t i = 1; i < all.size(); ++i)
      ASSERT_GE(all[i].first, all[i - 1].first + all[i - 1].second) << "blocks overlap";
  };
  auto give_back = [&] {
    for (auto& list : taken) {
      for (auto& [p, size] : list) arena->deallocate(p, size);
      list.clear();
    }
  };
  take_all();
  check_distinct();
  const std::size_t mapped = arena->mapped_bytes();
  give_back();
  take_all();
  check_distinct();
  EXPECT_EQ(arena->mapped_bytes(), mapped);
  give_back();
  arena->release();
}

// A block is aligned as asked, and a size of the node's alignment takes no
// more room than it asks for (the tree's nodes are most of its memory).
TEST(NodeArenaTest, BlocksAreAlignedAsAskedAndNoLargerThanThat) {
  CNodeArena* arena = CNodeArena::create();
  struct Case {
    std::size_t size, align;
  };
  for (const Case c : {Case{216, 8}, Case{40, 8}, Case{24, 16}, Case{96, 32}}) {
    SCOPED_TRACE(std::to_string(c.size) + " aligned to " + std::to_string(c.align));
    std::vector<char*> blocks;
    for (int i = 0; i < 100; ++i) {
      blocks.push_back(static_cast<char*>(arena->allocate(c.size, c.align)));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % c.align, 0u);
    }
    // Fresh blocks of one class lie side by side.
    std::sort(blocks.begin(), blocks.end());
    std::size_t step = blocks[1] - blocks[0];
    for (std::size_t i = 2; i < blocks.size(); ++i) step = std::min<std::size_t>(step, blocks[i] - blocks[i - 1]);
    EXPECT_EQ(step, (c.size + c.align - 1) / c.align * c.align);
    for (char* block : blocks) arena->deallocate(block, c.size, c.align);
  }
  arena->release();
}

}  // namespace
