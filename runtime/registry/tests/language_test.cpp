#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "vorn/language.h"
#include "vorn/registry.h"

using vorn::testing::FakeLocale;

namespace {

struct Translator : CLanguage {
  using CLanguage::CLanguage;
};

TEST(Language, EmptyRegistryIsRefused) {
  try {
    Translator t{CGlobalClsPtr()};
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[cl]Bad global class!");
  }
}

TEST(Language, TextsPassThroughUntilLocaleIsPublishedThenBindForGood) {
  auto r = std::make_shared<CGlobalClsImp>();
  Translator t(r);
  EXPECT_EQ(t.translate("hello"), "hello");

  auto locale = std::make_shared<FakeLocale>();
  r->set_locale(locale);
  EXPECT_EQ(t.translate("hello"), "T:hello");

  // A later change of the holder does not reach a bound object.
  auto other = std::make_shared<FakeLocale>();
  other->prefix = "O:";
  r->set_locale(other);
  EXPECT_EQ(t.translate("hello"), "T:hello");
}

// A registry whose first locale lookup waits, for a bounded while, for a
// second caller: one only comes when nothing keeps first uses apart.
struct SlowLocaleRegistry : CGlobalClsImp {
  std::shared_ptr<CLocale>& get_locale() override {
    ++callers;
    vorn::testing::eventually([&] { return callers.load() >= 2; }, std::chrono::milliseconds(200));
    return CGlobalClsImp::get_locale();
  }
  std::atomic<int> callers{0};
};

TEST(Language, ConcurrentFirstUseBindsOnce) {
  auto r = std::make_shared<SlowLocaleRegistry>();
  auto locale = std::make_shared<FakeLocale>();
  r->set_locale(locale);
  Translator t(r);
  std::latch go(8);
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = t.translate("x");
    });
  for (auto& th : threads) th.join();
  for (auto& s : results) EXPECT_EQ(s, "T:x");
  EXPECT_EQ(r->callers.load(), 1) << "the locale was looked up by more than one first use";
}

}  // namespace
