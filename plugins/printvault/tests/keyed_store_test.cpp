#include "vorn/keyed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// 24 bytes: a block holds a count of them that is no power of two. The value
// is held as an object, so that an entry dropped but kept shows.
struct Entry {
  std::uint64_t key = 0;
  std::shared_ptr<const int> value;
};

// The entries of each key, in the order they were added.
using Model = std::map<std::uint64_t, std::vector<int>>;

std::vector<int> values_of(vorn::KeyedStore<Entry>& store, std::uint64_t key) {
  std::vector<int> out;
  store.visit(key, [&](Entry& entry) {
    out.push_back(*entry.value);
    return false;
  });
  return out;
}

// Adds and drops at random over few keys (long runs, entries of other keys
// among them, many growths and moves back): every key keeps exactly its
// entries in the order they came, as a plain map of lists has them, and a
// dropped entry holds its value no more.
TEST(KeyedStoreTest, KeepsEachKeysEntriesInOrderThroughAddsDropsAndGrowth) {
  for (const std::uint64_t keys : {3ull, 40ull, 5000ull}) {
    SCOPED_TRACE(keys);
    std::mt19937_64 random(keys);
    vorn::KeyedStore<Entry> store;
    Model model;
    std::size_t count = 0;
    int next = 0;
    std::vector<std::weak_ptr<const int>> made;
    const auto held = [&] {
      return std::count_if(made.begin(), made.end(), [](const auto& value) { return !value.expired(); });
    };
    for (int step = 0; step < 60000; ++step) {
      // Keys alike but for their high bits: they meet in the same slots.
      const std::uint64_t key = (random() % keys) << 40;
      const auto op = random() % 10;
      if (op < 6) {
        auto value = std::make_shared<const int>(next);
        made.push_back(value);
        store.add(key).value = std::move(value);
        model[key].push_back(next++);
        ++count;
      } else if (op < 9) {
        // Drops the entries of key whose value has the chosen remainder.
        const int mod = 1 + static_cast<int>(random() % 3), rem = static_cast<int>(random() % mod);
        store.visit(key, [&](Entry& entry) { return *entry.value % mod == rem; });
        auto& list = model[key];
        const auto before = list.size();
        std::erase_if(list, [&](int v) { return v % mod == rem; });
        count -= before - list.size();
      } else {
        ASSERT_EQ(store.erase(key), model[key].size());
        count -= model[key].size();
        model[key].clear();
      }
      ASSERT_EQ(store.size(), count);
      if (step % 997 == 0) {
        for (const auto& [k, list] : model) ASSERT_EQ(values_of(store, k), list) << "key " << (k >> 40);
        ASSERT_EQ(held(), static_cast<std::ptrdiff_t>(count));
      }
    }
    for (const auto& [k, list] : model) {
      ASSERT_EQ(values_of(store, k), list) << "key " << (k >> 40);
      if (!list.empty()) {
        ASSERT_NE(store.find(k), nullptr);
        EXPECT_EQ(*store.find(k)->value, list.front());
      }
    }
    for (const auto& [k, list] : model) EXPECT_EQ(store.erase(k), list.size());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(store.find(0), nullptr);
    store.add(7).value = std::make_shared<const int>(1);
    EXPECT_EQ(values_of(store, 7), std::vector<int>{1}) << "a store emptied takes entries again";
  }
}

// The table grows by half when three quarters are taken: from then on it is
// never less than half full (one that doubled fell to three eighths).
TEST(KeyedStoreTest, KeepsItsTableBetweenHalfAndThreeQuartersFull) {
  vorn::KeyedStore<Entry> store;
  for (std::uint64_t n = 1; n <= 200000; ++n) {
    store.add(n * 0x9E3779B97F4A7C15ull);
    ASSERT_LE(store.size() * 4, store.capacity() * 3) << n;
    if (store.capacity() > 16) {
      ASSERT_GT(store.size() * 2, store.capacity()) << n;
    }
  }
  for (std::uint64_t n = 1; n <= 200000; n += 1999) ASSERT_NE(store.find(n * 0x9E3779B97F4A7C15ull), nullptr) << n;
}

}  // namespace
