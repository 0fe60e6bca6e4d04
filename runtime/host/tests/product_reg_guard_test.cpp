// The service-registry guard on the registry stand-in, with a utility that
// answers as on Windows and the real registry waiter behind the winchore fake.
#include "product_reg_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "reg_change_waiter.h"
#include "vorn/registry.h"
#include "winsys/base.h"
#include "winsys/registry.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;
using namespace winsys;
using vorn::reg_guard::kServiceKey;

namespace {

const char* kDetected = "T:Detection of third parties interfering with this product registry!";
const char* kRestored =
    "T:The product registry has been interfered by the third party and has been automatically restored.";
const char* kRefused = "T:The product registry has been interfered by the third party and restore failed!";

// The guard thread never ends. Once parked, a guard that comes back to wait
// stays there for good, so that it touches no later test's registry.
struct Parking {
  // Set once by TearDown; from then on a guard thread that enters op1 does not come out again.
  std::atomic<bool> parked{false};
  // Counts entries into op1 before parking. A count that rises after a change means that the guard
  // has dealt with the change and come back to wait.
  std::atomic<int> calls{0};
  std::atomic<int> parked_threads{0};
};

// Wraps the real registry waiter so that a test can count the waits and finally hold the guard's
// thread. The shared Parking outlives the fixture, because a parked thread still uses it after its
// test is over.
class ParkingWaiter : public CRegChangeWaiter {
 public:
  explicit ParkingWaiter(std::shared_ptr<Parking> parking) : parking_(std::move(parking)) {}
  void op1(const std::string& key_path, std::uint32_t flags) override {
    if (parking_->parked) {
      inner_.reset();  // its inotify instance goes back
      ++parking_->parked_threads;
      for (;;) ::pause();
    }
    ++parking_->calls;
    inner_->op1(key_path, flags);
  }

 private:
  std::shared_ptr<Parking> parking_;
  std::unique_ptr<vorn::winchore::CRegKeyWaiter> inner_ = std::make_unique<vorn::winchore::CRegKeyWaiter>();
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_state_dir(state_.path());
    set_debug_sink([this](const std::string& text) {
      // The sink is called from the guard's thread while the test searches the text, hence the
      // lock here and in debug_has.
      std::lock_guard<std::mutex> lock(debug_mutex_);
      debug_ += text;
    });
    publish_all(registry_);
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    utility_->is_windows = true;
    auto cfg = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    cfg->self_protect = std::make_shared<FakeSelfProtectCfg>();
    // Captures the shared Parking and not the fixture, so a waiter made by the guard's thread does
    // not depend on the fixture's lifetime.
    winchore_->make_waiter = [p = parking_] { return std::make_shared<ParkingWaiter>(p); };
    registry_->set_winchore(winchore_);
  }

  // Brings the guard's thread to its parking place before the state directory and the sink go
  // away. The guard may be waiting for a change or pausing on the clock, so each try offers both:
  // a write of the value 2, which calls for no restoration, and an advance of 60 seconds. The
  // obstruction goes first, since it would refuse that write. Without a started guard there is no
  // thread to park.
  void TearDown() override {
    if (started_) {
      parking_->parked = true;
      fs::remove_all(obstruction());
      EXPECT_TRUE(eventually([&] {
        set_start(2);
        utility_->clock->advance(60s);
        return parking_->parked_threads == 1;
      }));
    }
    set_state_dir({});
    set_debug_sink(nullptr);
  }

  std::shared_ptr<CMonitorProductReg> start() {
    auto guard = std::make_shared<CMonitorProductReg>(registry_);
    guard->start();
    started_ = true;
    return guard;
  }

  // Creates the service key if needed and writes Start with a free choice of type and bytes, so
  // that a test can also store a value of the wrong type.
  static void set_value(std::uint32_t type, const std::string& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, KEY_ALL_ACCESS, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueEx(key, L"Start", type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size())),
              0);
    RegCloseKey(key);
  }
  static void set_start(std::uint32_t v) {
    set_value(REG_DWORD, std::string(reinterpret_cast<const char*>(&v), sizeof v));
  }
  // Gives 0xFFFFFFFF when the key cannot be opened, which cannot be mistaken for one of the start
  // values 0 to 4 used here.
  static std::uint32_t read_start() {
    HKEY key = nullptr;
    std::uint32_t v = 0, size = sizeof v;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key)) return 0xFFFFFFFF;
    RegQueryValueEx(key, L"Start", nullptr, reinterpret_cast<std::uint8_t*>(&v), &size);
    RegCloseKey(key);
    return v;
  }
  // A directory where the registry writes its new values file refuses every write.
  fs::path obstruction() const {
    return state_.path() /
           "registry/HKLM/keys/SYSTEM/keys/CurrentControlSet/keys/Services/keys/QEL_VORN/values.tmp";
  }

  std::size_t events(const std::string& text) { return utility_->events_with(text).size(); }
  bool debug_has(const std::string& text) {
    std::lock_guard<std::mutex> lock(debug_mutex_);
    return debug_.find(text) != std::string::npos;
  }
  // Looks for tag and code together in one entry: the same code under another tag does not count.
  bool recorded(const std::string& tag, std::uint32_t code) {
    for (auto& [t, c] : winchore_->recorded_errors())
      if (t == tag && c == code) return true;
    return false;
  }

  TempDir state_;
  CGlobalClsPtr registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeWinchore> winchore_ = std::make_shared<FakeWinchore>();
  std::shared_ptr<Parking> parking_ = std::make_shared<Parking>();
  bool started_ = false;
  std::mutex debug_mutex_;
  std::string debug_;
};

TEST_F(GuardTest, ManualOrDisabledStartIsRestoredAndBootOrSystemStartIsLeftAlone) {
  set_start(2);
  auto guard = start();
  ASSERT_TRUE(eventually([&] { return parking_->calls >= 2; }));  // armed and waiting
  std::size_t restorations = 0;
  for (std::uint32_t v : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(v);
    // Read before the write, so that the guard's return to op1 after this change is sure to raise
    // the count above it.
    int calls = parking_->calls;
    set_start(v);
    // 0 and 1 leave no event to wait for. The guard's next call of op1 shows instead that it has
    // looked at the value, and only then does an unchanged value prove anything.
    if (v <= 2) {
      ASSERT_TRUE(eventually([&] { return parking_->calls > calls; }));
      EXPECT_EQ(read_start(), v);
      continue;
    }
    ++restorations;
    // The value 3 brings the first restoration and 4 the second; waiting for the event also makes
    // sure that the write of 2 is done.
    ASSERT_TRUE(eventually([&] { return events(kRestored) == restorations; }));
    EXPECT_EQ(read_start(), 2u);
  }
  auto lines = utility_->logged_events();
  // Two restorations with two events each. The loop steps by pairs: 0 and 1 belong to the value 3,
  // 2 and 3 to the value 4.
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].text, kDetected);
    EXPECT_EQ(lines[i].level, 3u);
    EXPECT_EQ(lines[i].id, 59u);
    EXPECT_EQ(lines[i + 1].text, kRestored);
    EXPECT_EQ(lines[i + 1].level, 1u);
  }
}

TEST_F(GuardTest, InterferenceBeforeTheGuardStartsIsRestoredAtOnce) {
  set_start(4);
  // The wrong value is there before the guard can wait for changes, so it has to be found by a
  // look at the start and not by a notification.
  auto guard = start();
  ASSERT_TRUE(eventually([&] { return events(kRestored) == 1; }));
  EXPECT_EQ(events(kDetected), 1u);
  EXPECT_EQ(read_start(), 2u);
}

TEST_F(GuardTest, AnUnreadableValueIsNoInterferenceAndIsRecorded) {
  auto guard = start();  // no service key yet
  ASSERT_TRUE(eventually([&] { return recorded("[mpr,tw,rqd]", ERROR_FILE_NOT_FOUND); }));
  set_value(REG_SZ, "auto");  // four bytes, but not a REG_DWORD
  ASSERT_TRUE(eventually([&] { return debug_has("Error occoured at: 13243"); }));
  EXPECT_TRUE(utility_->logged_events().empty());
  // The key the guard waited for is written as it should not be: restored.
  set_start(3);
  ASSERT_TRUE(eventually([&] { return events(kRestored) == 1; }));
  EXPECT_EQ(read_start(), 2u);
}

TEST_F(GuardTest, ARefusedRestoreIsLoggedAndTriedAgainAfterAPause) {
  set_start(3);
  // Set up before the start, so that the very first restoration is refused.
  fs::create_directories(obstruction());
  auto guard = start();
  ASSERT_TRUE(eventually([&] { return events(kRefused) == 1; }));
  EXPECT_EQ(utility_->events_with(kRefused)[0].level, 1u);
  EXPECT_TRUE(eventually([&] { return recorded("[mpr,tw,rsd]", ERROR_ACCESS_DENIED); }));
  EXPECT_TRUE(debug_has("Error occoured at: 345234"));
  // The guard pauses on the clock instead of hammering the registry.
  utility_->clock->await_waiters(1);
  EXPECT_EQ(events(kRefused), 1u);
  EXPECT_EQ(events(kRestored), 0u);

  fs::remove_all(obstruction());
  // One second ends the pause. The guard then starts over with a new detection, which is why
  // kDetected stands at 2 while kRestored stands at 1.
  utility_->clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return events(kRestored) == 1; }));
  EXPECT_EQ(events(kDetected), 2u);
  EXPECT_EQ(read_start(), 2u);
}

TEST_F(GuardTest, MissingInterfacesFailConstruction) {
  std::pair<std::function<void(CGlobalCls&)>, const char*> cases[] = {
      {[](CGlobalCls& r) { r.set_utility(nullptr); }, "[mie]Bad util init."},
      {[](CGlobalCls& r) { r.set_winchore(nullptr); }, "[mie]Bad winchore init."},
      {[](CGlobalCls& r) { r.set_cfg(nullptr); }, "[mie]Bad cfg init."},
  };
  for (auto& [clear, message] : cases) {
    auto r = std::make_shared<CGlobalClsImp>();
    publish_all(r);
    // Cleared after publish_all, so the case lacks this one interface and the message names it.
    clear(*r);
    try {
      CMonitorProductReg guard(r);
      ADD_FAILURE() << "made without " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
