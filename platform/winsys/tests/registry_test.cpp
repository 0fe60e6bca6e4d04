// The registry stand-in: keys and typed values in files, and change waits.
#include <gtest/gtest.h>

#include <future>

#include "fakes/program_dir.h"
#include "winsys/base.h"
#include "winsys/registry.h"

using namespace winsys;
using vorn::testing::TempDir;

namespace {

const std::wstring kService = L"SYSTEM\\CurrentControlSet\\Services\\QEL_VORN";

// Keys live in a directory made for the one test, so nothing a test stores is seen by the next.
// TearDown lets go of that directory before the member that owns it is destroyed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { set_state_dir(state_.path()); }
  void TearDown() override { set_state_dir({}); }
  // Opens the key when it is already there, which is how the tests get a second handle to one key.
  // EXPECT is used because ASSERT cannot return from a function that gives a value; a failed call
  // adds a test failure here.
  HKEY create(const std::wstring& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, nullptr), 0);
    return key;
  }
  // The ASSERT leaves this helper only: after a failed write the calling test still runs on.
  static void set_dword(HKEY key, const std::wstring& name, std::uint32_t v) {
    ASSERT_EQ(RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&v), 4), 0);
  }
  TempDir state_;
};

TEST_F(RegistryTest, KeysAndTypedValuesPersistAndIgnoreCase) {
  std::uint32_t disposition = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kService, KEY_ALL_ACCESS, &key, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  set_dword(key, L"Start", 2);
  const std::string path = "/vorn/vorn_svc";
  ASSERT_EQ(RegSetValueEx(key, L"ImagePath", REG_SZ, reinterpret_cast<const std::uint8_t*>(path.data()),
                          static_cast<std::uint32_t>(path.size())),
            0);
  set_dword(key, L"start", 4);  // the same value, named in another case
  RegCloseKey(key);

  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\services\\qel_vorn", 0,
                         KEY_QUERY_VALUE | KEY_WOW64_64KEY, &again),
            0);
  std::uint32_t type = 0, value = 0, size = 4;
  ASSERT_EQ(RegQueryValueEx(again, L"START", &type, reinterpret_cast<std::uint8_t*>(&value), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 4u);
  // The path is 14 characters long, so four bytes cannot hold it. The size goes in as the room
  // available and comes back as the room needed, 14, and the type is told even though the data did
  // not fit.
  std::uint8_t small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(again, L"ImagePath", &type, small, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, path.size());
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegQueryValueEx(again, L"Missing", nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Opened for reading only.
  EXPECT_EQ(RegSetValueEx(again, L"Start", REG_DWORD, small, 4), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCloseKey(again), 0);
  EXPECT_EQ(RegCloseKey(again), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  std::vector<std::wstring> names;
  HKEY services = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services),
            0);
  ASSERT_EQ(RegEnumSubKeys(services, names), 0);
  // Only the direct sub-key is listed, spelled as it was when created and not as in the lower-case
  // open above.
  EXPECT_EQ(names, std::vector<std::wstring>{L"QEL_VORN"});
  RegCloseKey(services);
}

TEST_F(RegistryTest, PathsThatLeaveTheTreeAreRefused) {
  HKEY key = nullptr;
  // A parent step, a lone dot, a forward slash and an empty part between two backslashes: each is
  // refused by itself, wherever it stands in the path.
  for (const wchar_t* bad : {L"SYSTEM\\..\\..\\etc", L"SYSTEM\\.", L"a/b", L"a\\\\b"}) {
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, bad, KEY_ALL_ACCESS, &key, nullptr),
              static_cast<LSTATUS>(ERROR_BAD_PATHNAME))
        << narrow(bad);
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // The refusal has to come before any directory is made, so nothing may appear beside the state
  // directory.
  EXPECT_FALSE(std::filesystem::exists(state_.path().parent_path() / "etc"));
}

TEST_F(RegistryTest, ChangeWaitsEndOnChangeTimeOutAndCancel) {
  HKEY key = create(kService);
  RegChangeWait wait;
  ASSERT_EQ(wait.arm(key, false), 0);
  // A time-out leaves the wait armed: the wait below goes on without a new arm.
  EXPECT_EQ(wait.wait(10), WAIT_TIMEOUT);

  // A value written by another handle (as another process would) ends the wait.
  auto waiting = std::async(std::launch::async, [&] { return wait.wait(0xFFFFFFFFu); });
  HKEY writer = create(kService);
  set_dword(writer, L"Start", 4);
  EXPECT_EQ(waiting.get(), NO_ERROR);

  // Below the key only counts with the sub-tree.
  ASSERT_EQ(wait.arm(key, true), 0);
  HKEY child = create(kService + L"\\Parameters");
  set_dword(child, L"x", 1);
  EXPECT_EQ(wait.wait(0xFFFFFFFFu), NO_ERROR);

  // Armed without the sub-tree again. The cancel may run before the other thread has entered its
  // wait, and it must end that wait all the same.
  ASSERT_EQ(wait.arm(key, false), 0);
  waiting = std::async(std::launch::async, [&] { return wait.wait(0xFFFFFFFFu); });
  wait.cancel();
  EXPECT_EQ(waiting.get(), ERROR_OPERATION_ABORTED);
  for (HKEY k : {key, writer, child}) RegCloseKey(k);
}

// A wait that ends on a key's first sub-key watches it from then on: what is
// made inside afterwards ends the next wait too (a waiter that woke on the
// "keys" directory alone once missed the sub-key made in it a moment later).
TEST_F(RegistryTest, ChangeWaitsSeeKeysMadeAfterTheArm) {
  // A finite limit, so that a missed change fails with its message and does not hang.
  constexpr std::uint32_t kLimitMs = 10000;
  for (bool subtree : {false, true}) {
    SCOPED_TRACE(subtree ? "sub-tree" : "the key alone");
    // Both rounds share one state directory; separate names let each start from a key without
    // sub-keys.
    const std::wstring path = kService + (subtree ? L"Tree" : L"Leaf");
    HKEY key = create(path);
    RegChangeWait wait;
    ASSERT_EQ(wait.arm(key, subtree), 0);
    HKEY first = create(path + L"\\A");
    EXPECT_EQ(wait.wait(kLimitMs), NO_ERROR);
    // No new arm comes between the waits. The second key lies one level deeper, inside A, when the
    // sub-tree is watched, and beside A when only the key itself counts.
    HKEY second = create(path + (subtree ? L"\\A\\B" : L"\\B"));
    EXPECT_EQ(wait.wait(kLimitMs), NO_ERROR) << "the second sub-key was not seen";
    if (subtree) {
      set_dword(second, L"x", 1);
      EXPECT_EQ(wait.wait(kLimitMs), NO_ERROR) << "a value of the new key was not seen";
    }
    for (HKEY k : {key, first, second}) RegCloseKey(k);
  }
}

}  // namespace
