// The registry waiter on the registry stand-in.
#include "reg_change_waiter.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "winsys/base.h"
#include "winsys/registry.h"

using namespace std::chrono_literals;
using namespace winsys;
using vorn::testing::TempDir;

namespace {

const std::wstring kKey = L"SYSTEM\\CurrentControlSet\\Services\\QEL_VORN";
const std::string kKeyNarrow = "SYSTEM\\CurrentControlSet\\Services\\QEL_VORN";

class WaiterTest : public ::testing::Test {
 protected:
  void SetUp() override { set_state_dir(state_.path()); }
  void TearDown() override {
    // A call that never ended is released, so that its thread can be joined.
    waiter_.cancel();
    for (auto& w : waits_) w.wait();
    set_state_dir({});
  }

  static void set_start(std::uint32_t v) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueEx(key, L"Start", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&v), 4), 0);
    RegCloseKey(key);
  }
  // The waiter's next op1 on its own thread, known to block once the
  // waiter has counted its n-th wait.
  std::shared_future<void> next_wait(int n) {
    std::shared_future<void> f = call();
    EXPECT_TRUE(vorn::testing::eventually([&] { return waiter_.waits_begun() == n; }))
        << "the call on the other thread never began its wait";
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the wait ended without a change";
    return f;
  }
  std::shared_future<void> call() {
    std::shared_future<void> f = std::async(std::launch::async, [this] { waiter_.op1(kKeyNarrow, 0); });
    waits_.push_back(f);
    return f;
  }
  // A wait that ends on its own within the limit; real time, for another thread's progress only.
  static bool ends(const std::shared_future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }

  TempDir state_;
  vorn::winchore::CRegKeyWaiter waiter_;
  std::vector<std::shared_future<void>> waits_;
};

TEST_F(WaiterTest, ReturnsAfterAValueChangeAndMissesNoneBetweenCalls) {
  set_start(2);
  waiter_.op1(kKeyNarrow, 0);  // the first call arms and returns at once
  EXPECT_EQ(waiter_.waits_begun(), 0);
  auto wait = next_wait(1);
  set_start(3);
  ASSERT_TRUE(ends(wait));

  set_start(4);  // changed while nobody waits: the next call returns for it
  EXPECT_TRUE(ends(call()));
  EXPECT_EQ(waiter_.waits_begun(), 2);
}

TEST_F(WaiterTest, AMissingKeyIsAwaitedWithoutSpinning) {
  waiter_.op1(kKeyNarrow, 0);  // armed on the hive's root
  auto wait = next_wait(1);
  set_start(2);
  ASSERT_TRUE(ends(wait));
  // The key is there now: the waiter moves onto it and lets the caller read.
  waiter_.op1(kKeyNarrow, 0);
  EXPECT_EQ(waiter_.waits_begun(), 1);
  wait = next_wait(2);

  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kKey), 0);
  ASSERT_TRUE(ends(wait));
  waiter_.op1(kKeyNarrow, 0);  // back onto an ancestor
  EXPECT_EQ(waiter_.waits_begun(), 2);
  wait = next_wait(3);
  set_start(4);
  EXPECT_TRUE(ends(wait));
}

}  // namespace
