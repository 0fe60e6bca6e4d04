// What the keyed store costs per entry to add and to look up (a key it holds,
// a key it does not), and the heap it takes, at sizes from one shard of the
// unchanged-files table to a large site's hash index, with an entry of that
// table's 52 bytes. Each round pairs it with std::unordered_map holding the
// same entries by the same keys, built and looked up the same way, the two
// taking turns to go first.
// Usage: keyed_store_bench [--cores=...] [rounds (5)]; min/median/max of the rounds.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include "fakes/paired_figures.h"
#include "vorn/keyed_store.h"

namespace {

// The unchanged-files table's entry (private to that table), copied so that
// the figures are for its size.
#pragma pack(push, 4)
struct Entry {
  std::uint64_t key = 0;
  std::uint64_t facts = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_size = 0;
  std::uint8_t digest[32] = {};
};
#pragma pack(pop)
static_assert(sizeof(Entry) == 52);

using Clock = std::chrono::steady_clock;
double ns_each(Clock::time_point a, Clock::time_point b, std::size_t n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(n);
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Figures {
  std::vector<double> v;
  double at(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
  }
  void print(const char* what) const {
    std::printf("  %-34s min %8.2f  median %8.2f  max %8.2f\n", what, at(0), at(0.5), at(1));
  }
};

struct Round {
  double add, hit, miss, bytes;
};

std::uint64_t sink = 0;

Round keyed_store(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& order) {
  const std::size_t heap0 = heap_in_use();
  vorn::KeyedStore<Entry> store;
  const auto t0 = Clock::now();
  for (const auto key : keys) store.add(key).facts = key;
  const auto t1 = Clock::now();
  for (const auto key : order) sink += store.find(key)->facts;
  const auto t2 = Clock::now();
  for (const auto key : order) sink += store.find(key ^ 1) != nullptr;
  const auto t3 = Clock::now();
  const double bytes = static_cast<double>(heap_in_use() - heap0) / static_cast<double>(keys.size());
  return {ns_each(t0, t1, keys.size()), ns_each(t1, t2, keys.size()), ns_each(t2, t3, keys.size()), bytes};
}

Round unordered_map(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& order) {
  const std::size_t heap0 = heap_in_use();
  std::unordered_map<std::uint64_t, Entry> map;
  const auto t0 = Clock::now();
  for (const auto key : keys) map[key].facts = key;
  const auto t1 = Clock::now();
  for (const auto key : order) sink += map.find(key)->second.facts;
  const auto t2 = Clock::now();
  for (const auto key : order) sink += map.find(key ^ 1) != map.end();
  const auto t3 = Clock::now();
  const double bytes = static_cast<double>(heap_in_use() - heap0) / static_cast<double>(keys.size());
  return {ns_each(t0, t1, keys.size()), ns_each(t1, t2, keys.size()), ns_each(t2, t3, keys.size()), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const std::size_t n : {6250u, 100000u, 150000u, 1000000u}) {
    std::mt19937_64 random(n);
    std::vector<std::uint64_t> keys(n);
    for (auto& key : keys) key = random();
    std::vector<std::uint64_t> order = keys;
    std::shuffle(order.begin(), order.end(), random);
    Figures add, hit, miss, bytes, map_add, map_hit, map_miss, map_bytes, r_add, r_hit, r_miss, r_bytes;
    for (int round = 0; round < rounds; ++round) {
      Round s{}, m{};
      if (round % 2 == 0) {
        s = keyed_store(keys, order);
        m = unordered_map(keys, order);
      } else {
        m = unordered_map(keys, order);
        s = keyed_store(keys, order);
      }
      add.v.push_back(s.add), hit.v.push_back(s.hit), miss.v.push_back(s.miss), bytes.v.push_back(s.bytes);
      map_add.v.push_back(m.add), map_hit.v.push_back(m.hit), map_miss.v.push_back(m.miss);
      map_bytes.v.push_back(m.bytes);
      r_add.v.push_back(s.add / m.add), r_hit.v.push_back(s.hit / m.hit), r_miss.v.push_back(s.miss / m.miss);
      r_bytes.v.push_back(s.bytes / m.bytes);
    }
    std::printf("%zu entries (%d rounds, load average %.2f):\n", n, rounds, vorn::testing::load_average());
    add.print("keyed store: add, ns");
    map_add.print("unordered_map: add, ns");
    r_add.print("add, store / map");
    hit.print("keyed store: found, ns");
    map_hit.print("unordered_map: found, ns");
    r_hit.print("found, store / map");
    miss.print("keyed store: not found, ns");
    map_miss.print("unordered_map: not found, ns");
    r_miss.print("not found, store / map");
    bytes.print("keyed store: heap bytes an entry");
    map_bytes.print("unordered_map: heap bytes an entry");
    r_bytes.print("heap, store / map");
  }
  return sink == 42 ? 1 : 0;  // keeps the look-ups
}
