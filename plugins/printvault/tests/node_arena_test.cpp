#include "node_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// A node made in an arena costs its own size and the shared count's own
// fields (no pointer to the arena), goes back to the arena it came from
// whichever arena the thread made nodes in last, and keeps that arena alive
// after the tree lets go of it.
TEST(NodeArenaTest, NodesGoBackToTheirOwnArenaWithNoPointerToIt) {
  struct Thing {
    char bytes[200];
  };
  auto a = std::make_unique<CNodeArenaRef>(), b = std::make_unique<CNodeArenaRef>();
  std::vector<std::shared_ptr<Thing>> from_a, from_b;
  auto take = [&] {
    for (int i = 0; i < 3000; ++i) {
      from_a.push_back(a->make<Thing>());
      from_b.push_back(b->make<Thing>());
    }
  };
  take();
  std::vector<char*> blocks;
  for (auto& t : from_a) blocks.push_back(reinterpret_cast<char*>(t.get()));
  std::sort(blocks.begin(), blocks.end());
  std::size_t step = blocks[1] - blocks[0];
  for (std::size_t i = 2; i < blocks.size(); ++i) step = std::min<std::size_t>(step, blocks[i] - blocks[i - 1]);
  EXPECT_EQ(step, sizeof(Thing) + 16) << "the shared count holds its table pointer and two counts only";

  const std::size_t mapped_a = a->arena().mapped_bytes(), mapped_b = b->arena().mapped_bytes();
  // Given back in the other order than they were made.
  from_b.clear();
  from_a.clear();
  take();
  EXPECT_EQ(a->arena().mapped_bytes(), mapped_a);
  EXPECT_EQ(b->arena().mapped_bytes(), mapped_b);

  std::shared_ptr<Thing> last = from_a.back();
  from_a.clear();
  from_b.clear();
  a.reset();
  b.reset();
  // The arena's chunks are still there for the node held (AddressSanitizer
  // would tell a write into one given back).
  std::fill(std::begin(last->bytes), std::end(last->bytes), 'x');
  EXPECT_EQ(last->bytes[199], 'x');
}

}  // namespace
