// The registry waiter on the registry stand-in.
#include "reg_change_waiter.h"

#include <gtest/gtest.h>

#include <future>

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
  void TearDown() override { set_state_dir({}); }

  static void set_start(std::uint32_t v) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueEx(key, L"Start", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&v), 4), 0);
    RegCloseKey(key);
  }
  // The waiter's next op1 on its own thread.
  std::future<void> next_wait() {
    return std::async(std::launch::async, [this] { waiter_.op1(kKeyNarrow, 0); });
  }
  // A wait that ends on its own within the limit; real time, for another thread's progress only.
  static bool ends(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }
  static bool still_waiting(std::future<void>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

  TempDir state_;
  vorn::winchore::CRegKeyWaiter waiter_;
};

TEST_F(WaiterTest, ReturnsAfterAValueChangeAndMissesNoneBetweenCalls) {
  set_start(2);
  waiter_.op1(kKeyNarrow, 0);  // the first call arms and returns at once
  auto wait = next_wait();
  EXPECT_TRUE(still_waiting(wait));
  set_start(3);
  ASSERT_TRUE(ends(wait));

  set_start(4);  // changed while nobody waits: the next call returns for it
  wait = next_wait();
  EXPECT_TRUE(ends(wait));
}

TEST_F(WaiterTest, AMissingKeyIsAwaitedWithoutSpinning) {
  waiter_.op1(kKeyNarrow, 0);  // armed on the hive's root
  auto wait = next_wait();
  EXPECT_TRUE(still_waiting(wait));
  set_start(2);
  ASSERT_TRUE(ends(wait));
  // The key is there now: the waiter moves onto it and lets the caller read.
  waiter_.op1(kKeyNarrow, 0);
  wait = next_wait();
  EXPECT_TRUE(still_waiting(wait));

  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kKey), 0);
  ASSERT_TRUE(ends(wait));
  waiter_.op1(kKeyNarrow, 0);  // back onto an ancestor
  wait = next_wait();
  EXPECT_TRUE(still_waiting(wait));
  set_start(4);
  EXPECT_TRUE(ends(wait));
}

}  // namespace
