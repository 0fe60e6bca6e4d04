// What the keyed store costs per entry to add and to look up (a key it holds,
// a key it does not), at sizes from one shard of the unchanged-files table to
// a large site's hash index, with an entry of that table's 52 bytes.
// Usage: keyed_store_bench [rounds (5)]; the best round of each is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "vorn/keyed_store.h"

namespace {

#pragma pack(push, 4)
struct Entry {
  std::uint64_t key = 0;
  std::uint64_t facts = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_size = 0;
  std::uint8_t digest[32] = {};
};
#pragma pack(pop)

using Clock = std::chrono::steady_clock;
double ns_each(Clock::time_point a, Clock::time_point b, std::size_t n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::uint64_t sink = 0;
  for (const std::size_t n : {6250u, 100000u, 150000u, 1000000u}) {
    std::mt19937_64 random(n);
    std::vector<std::uint64_t> keys(n);
    for (auto& key : keys) key = random();
    std::vector<std::uint64_t> order = keys;
    std::shuffle(order.begin(), order.end(), random);
    double add = 1e18, hit = 1e18, miss = 1e18;
    for (int round = 0; round < rounds; ++round) {
      vorn::KeyedStore<Entry> store;
      const auto t0 = Clock::now();
      for (const auto key : keys) store.add(key).facts = key;
      const auto t1 = Clock::now();
      for (const auto key : order) sink += store.find(key)->facts;
      const auto t2 = Clock::now();
      for (const auto key : order) sink += store.find(key ^ 1) != nullptr;
      const auto t3 = Clock::now();
      add = std::min(add, ns_each(t0, t1, n));
      hit = std::min(hit, ns_each(t1, t2, n));
      miss = std::min(miss, ns_each(t2, t3, n));
    }
    std::printf("%8zu entries: add %6.1f ns  found %6.1f ns  not found %6.1f ns\n", n, add, hit, miss);
  }
  return sink == 42 ? 1 : 0;  // keeps the look-ups
}
