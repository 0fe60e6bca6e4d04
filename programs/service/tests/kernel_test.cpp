// The service kernel: the product's life on the host thread, the stop wait,
// the control handler and the queue of early OS events.
#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <future>
#include <mutex>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "product_kernel.h"
#include "service_main.h"
#include "vorn/exit.h"
#include "vorn/registry.h"
#include "winsys/base.h"
#include "winsys/device_events.h"

using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

// Drives CProductKernel against a registry full of fakes, with loader_ standing in for the
// product's main and this class noting exit reasons instead of ending anything. The kernel counts
// as ready once its registry holder is filled, either by publish() or by a loader that stores into
// its out pointer. Waits before that point run on early_clock_ and later ones on the fake
// utility's clock, so a test first awaits a waiter on the right clock and then advances it.
// Threads are held in place with promises, which makes the order of steps fixed.
class RecordingExit : public CExit {
 public:
  void wait_exit() override {}
  void request_exit(std::uint32_t reason) override { reasons.push_back(reason); }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return !reasons.empty(); }
  std::vector<std::uint32_t> reasons;
};

class KernelTest : public ::testing::Test {
 protected:
  // Table tests also call this by hand for every case. That renews the registry, the fakes in it
  // and the kernel, while exit_, early_clock_ and loadgauge_cfg_ are made once per test and keep
  // their state between cases.
  void SetUp() override {
    // The OS events also go to the event log of the stand-ins' state directory.
    winsys::set_state_dir(state_.path());
    debug_.clear();
    // Kernel code on other threads may write debug text, hence the lock here and in debug().
    winsys::set_debug_sink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      debug_.push_back(t);
    });
    registry_ = create_global_object();
    publish_all(registry_);
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    cfg_->loadgauge_cfg = loadgauge_cfg_;
    registry_->set_exit(exit_);
    // The lambda looks up loader_ when it is called, so a test can still replace it after SetUp.
    kernel_ = std::make_shared<CProductKernel>(
        L"/vorn/vorn_svc", early_clock_, [this](const std::wstring&, CGlobalClsPtr* out) { loader_(out); });
  }
  // The kernel pointer, the sink and the state directory are process-wide. The sink also captures
  // this fixture and must be gone before the fixture is destroyed.
  void TearDown() override {
    set_service_kernel(nullptr);
    winsys::set_debug_sink(nullptr);
    winsys::set_state_dir({});
  }
  // Stored atomically because a kernel thread may be polling the holder at the same moment.
  void publish() { std::atomic_store(kernel_->registry_holder(), CGlobalClsPtr(registry_)); }
  std::vector<std::string> debug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }

  TempDir state_;
  std::shared_ptr<CGlobalClsImp> registry_;
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
  std::shared_ptr<FakeLoadgaugeCfg> loadgauge_cfg_ = std::make_shared<FakeLoadgaugeCfg>();
  std::shared_ptr<RecordingExit> exit_ = std::make_shared<RecordingExit>();
  std::shared_ptr<ManualClock> early_clock_ = std::make_shared<ManualClock>();
  std::function<void(CGlobalClsPtr*)> loader_ = [](CGlobalClsPtr*) {};
  std::shared_ptr<CProductKernel> kernel_;

 private:
  std::mutex mutex_;
  std::vector<std::string> debug_;
};

TEST_F(KernelTest, EventsBeforeTheProductIsReadyAreQueuedAndFlushedOnceItIs) {
  // Sends 1001 events, e0 to e1000. The queue holds 1000, so the oldest, e0, is dropped and e1
  // comes to the front.
  for (int i = 0; i <= 1000; ++i) kernel_->report_os_event(76, "e" + std::to_string(i), 4);
  auto queued = kernel_->queued_os_events();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front().text, "e1");
  // The debug output is not capped: it also has the event that the queue dropped.
  EXPECT_EQ(debug().size(), 1001u);
  EXPECT_TRUE(utility_->logged_events().empty());

  std::thread flusher([k = kernel_] { k->flush_os_events(); });
  // The flusher must already be waiting when the clock moves; an advance made earlier would leave
  // it waiting for another one.
  early_clock_->await_waiters(1);
  publish();
  early_clock_->advance(1s);
  // Handed over in order at once, then once more three seconds later.
  utility_->clock->await_waiters(1);
  auto events = utility_->logged_events();
  ASSERT_EQ(events.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(events[i].text, "e" + std::to_string(i + 1));
    EXPECT_EQ(events[i].id, 76u);
    EXPECT_EQ(events[i].level, 4u);
  }
  // Once ready, an event goes straight to the product.
  kernel_->report_os_event(77, "direct", 1);
  EXPECT_EQ(utility_->logged_events().size(), 1001u);
  EXPECT_TRUE(kernel_->queued_os_events().empty());
  // Releases the wait before the second pass; without it the join below would hang.
  utility_->clock->advance(3s);
  flusher.join();
}

TEST_F(KernelTest, QueuedDeviceAndSessionEventsGetTheirCategoryOrAreDropped) {
  struct Case {
    bool devices_on, sessions_on;
    std::vector<std::string> handed_over;
  } cases[] = {
      {true, true, {"<cat5>[Device Inserted]=usb", "<cat8> [User Name]=u", "shutdown"}},
      {false, true, {"<cat8> [User Name]=u", "shutdown"}},
      {true, false, {"<cat5>[Device Inserted]=usb", "shutdown"}},
  };
  for (const auto& c : cases) {
    // Gives each case an empty event log and a fresh kernel. The fixture's own SetUp has already
    // run once, and the repeated set-up simply replaces its objects.
    SetUp();
    loadgauge_cfg_->device_events = c.devices_on;
    loadgauge_cfg_->session_events = c.sessions_on;
    // Before readiness the texts are built without a category (and in English).
    winsys::DEV_BROADCAST usb{winsys::DBT_DEVTYP_DEVICEINTERFACE, L"usb", 0, 0, L""};
    bool arrival = false;
    std::string text = kernel_->device_event_text(winsys::DBT_DEVICEARRIVAL, &usb, arrival);
    EXPECT_EQ(text, "[Device Inserted]=usb");
    // Ids 77 and 75 mark the device and the session event, each with its own switch. The shutdown
    // event, id 76, has none and must arrive in every case.
    kernel_->report_os_event(77, text, 4);
    kernel_->report_os_event(75, " [User Name]=u", 4);
    kernel_->report_os_event(76, "shutdown", 4);
    EXPECT_EQ(debug().front(), "[Device Inserted]=usb");
    publish();
    kernel_->dispatch_queued_os_events();
    std::vector<std::string> texts;
    for (const auto& e : utility_->logged_events()) texts.push_back(e.text);
    EXPECT_EQ(texts, c.handed_over) << c.devices_on << c.sessions_on;
    TearDown();
  }
}

TEST_F(KernelTest, ShutdownAsksTheProductToExitAndWaitsAtMostTenSeconds) {
  publish();
  set_service_kernel(kernel_);
  EXPECT_EQ(service_ctrl_handler(winsys::SERVICE_CONTROL_SHUTDOWN, 0, nullptr, nullptr), 0u);
  auto events = utility_->logged_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 76u);
  EXPECT_EQ(events[0].level, 4u);
  // The T: prefix shows that the text went through the fake's translation, which needs the
  // registry. The same event reported before readiness has no prefix.
  EXPECT_EQ(events[0].text, "T:Current OS is shutting down...");
  EXPECT_TRUE(kernel_->exit_requested());
  EXPECT_TRUE(kernel_->os_shutting_down());
  EXPECT_EQ(service_status().dwCurrentState, winsys::SERVICE_STOP_PENDING);
  EXPECT_EQ(service_status().dwWaitHint, 100u);

  // init never returns: the wait gives up after ten one-second rounds.
  auto stop = std::async(std::launch::async, [&] { kernel_->stop_product(); });
  int seconds = 0;
  await_or_exit(
      [&] {
        if (stop.wait_for(0ms) == std::future_status::ready) return true;
        // Advances only after a new wait has begun, so each simulated second matches one round.
        // After ten of them the future becomes ready and the count stays at 10.
        if (utility_->clock->waits_started() > seconds) {
          utility_->clock->advance(1s);
          ++seconds;
        }
        return false;
      },
      "the stop wait never gave up");
  EXPECT_EQ(seconds, 10);
  EXPECT_EQ(exit_->reasons, std::vector<std::uint32_t>{vorn::exit_reason::SYSTEM_SHUTDOWN});
}

TEST_F(KernelTest, StopWaitEndsAsSoonAsMainReturns) {
  std::promise<void> product_ends;
  auto ends = product_ends.get_future().share();
  // Acts like a real main: it publishes the registry early and returns only when the product ends.
  // The future is shared because std::function needs a callable that can be copied.
  loader_ = [this, ends](CGlobalClsPtr* out) {
    std::atomic_store(out, CGlobalClsPtr(registry_));
    ends.wait();
  };
  std::thread host([k = kernel_] { k->run_main_thread(); });
  // Stopping before the registry is there would take the start-up path, which the next test
  // covers.
  await_or_exit([&] { return kernel_->registry() != nullptr; }, "the product never published its registry");

  auto stop = std::async(std::launch::async, [&] { kernel_->stop_product(); });
  utility_->clock->await_waiters(1);
  // The clock is not advanced here, so it is the return of main and not a timeout that lets
  // stop.get() come back.
  product_ends.set_value();
  stop.get();
  host.join();
  EXPECT_TRUE(kernel_->init_returned());
  EXPECT_TRUE(kernel_->exit_requested());
  // Not a shutdown: the service's own stop reason.
  EXPECT_EQ(exit_->reasons, std::vector<std::uint32_t>{vorn::exit_reason::SERVICE_STOP});
  // The product has ended: nothing is left to stop.
  kernel_->stop_product();
  EXPECT_EQ(exit_->reasons.size(), 1u);
}

TEST_F(KernelTest, StopDuringStartWaitsForTheProductAndHandsOverWhatCameMeanwhile) {
  // Three gates: loading tells that the loader was entered, go_on lets it publish the registry,
  // and product_ends lets it return.
  std::promise<void> loading, go_on, product_ends;
  auto published = go_on.get_future().share();
  auto ends = product_ends.get_future().share();
  loader_ = [this, &loading, published, ends](CGlobalClsPtr* out) {
    loading.set_value();
    published.wait();
    std::atomic_store(out, CGlobalClsPtr(registry_));
    ends.wait();
  };
  std::thread host([k = kernel_] { k->run_main_thread(); });
  auto began = loading.get_future();
  vorn::testing::await_ready(began, "the product never began to start");
  // The shutdown arrives while the product is still starting.
  kernel_->on_shutdown_control();
  ASSERT_EQ(kernel_->queued_os_events().size(), 1u);

  auto stop = std::async(std::launch::async, [&] { kernel_->stop_product(); });
  // Shows that stop_product is waiting for the registry rather than giving up because there is
  // none.
  early_clock_->await_waiters(1);
  go_on.set_value();
  await_or_exit([&] { return kernel_->registry() != nullptr; }, "the product never published its registry");
  early_clock_->advance(50ms);
  // A waiter on the product's clock means that the stop has moved on to its final wait, so the
  // hand-over and the exit request are already done and can be checked.
  utility_->clock->await_waiters(1);
  // The queued event reached the product before it was asked to exit.
  auto events = utility_->logged_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Current OS is shutting down...");
  // The reason comes from the shutdown control that arrived before the product was ready, so the
  // kernel has to remember it.
  EXPECT_EQ(exit_->reasons, std::vector<std::uint32_t>{vorn::exit_reason::SYSTEM_SHUTDOWN});
  product_ends.set_value();
  stop.get();
  host.join();
}

// Whatever the loader throws must end in run_main_thread, because an exception that leaves a
// thread function terminates the process. Poco exceptions derive from std::exception, so the
// expected PCE tag also proves that the more specific handler is tried first.
TEST_F(KernelTest, HostThreadReportsWhatLeftMainAndEndsTheService) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {[] { throw Poco::LibraryLoadException("main.so"); },
       "[tdaw,PCE] code=0,info=Cannot load library: main.so"},
      {[] { throw std::runtime_error("boom"); }, "[tdaw,STDE] info=boom"},
      {[] { throw 7; }, "[tdaw,OTHE]"},
  };
  for (const auto& c : cases) {
    SetUp();
    loader_ = [&](CGlobalClsPtr*) { c.thrower(); };
    // Called directly on the test thread, so an escaping exception would fail the test.
    kernel_->run_main_thread();
    ASSERT_EQ(debug().size(), 1u);
    EXPECT_EQ(debug()[0], c.text);
    EXPECT_TRUE(kernel_->exit_requested());
    EXPECT_TRUE(kernel_->init_returned());
    TearDown();
  }
}

TEST_F(KernelTest, RefreshControlReachesTheConfigurationOnlyOnceTheProductIsUp) {
  set_service_kernel(kernel_);
  service_ctrl_handler(winsys::SERVICE_USER_CONTROL_RELOAD, 0, nullptr, nullptr);
  // A refresh that comes too early is dropped, not queued: after the second control the count is
  // 1, not 2.
  EXPECT_EQ(cfg_->refreshes, 0);
  publish();
  service_ctrl_handler(winsys::SERVICE_USER_CONTROL_RELOAD, 0, nullptr, nullptr);
  EXPECT_EQ(cfg_->refreshes, 1);
  EXPECT_TRUE(utility_->logged_events().empty());
}

TEST_F(KernelTest, FailureWhileHandlingASessionChangeBecomesAnEvent) {
  // Throws from the switch query, which puts the failure inside the session handling while the
  // rest of the product still works.
  struct ThrowingSwitches : FakeLoadgaugeCfg {
    bool loadgauge_cfg_session_events_on() override { throw std::runtime_error("no switch"); }
  };
  cfg_->loadgauge_cfg = std::make_shared<ThrowingSwitches>();
  publish();
  set_service_kernel(kernel_);
  winsys::WTSSESSION_NOTIFICATION n;
  n.dwSessionId = 3;
  // The context is an arbitrary number that is only expected back in the text; 0x0000000E there is
  // the session change control, 14.
  service_ctrl_handler(winsys::SERVICE_CONTROL_SESSIONCHANGE, 5, &n, reinterpret_cast<void*>(0x1234));
  auto events = utility_->logged_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 80u);
  EXPECT_EQ(events[0].level, 2u);
  char pointer[32];
  // The address of n differs from run to run, so the expected text is built from it, padded to 16
  // hex digits.
  std::snprintf(pointer, sizeof pointer, "0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&n)));
  EXPECT_EQ(events[0].text, std::string("[hscmne,STDE] info=no switch More info: dwControl=0x0000000E,"
                                        "dwEventType=0x00000005,lpEventData=") +
                                pointer + ",lpContext=0x0000000000001234");
}

}  // namespace
