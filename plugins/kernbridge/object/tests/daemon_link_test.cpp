// The driver communication object against the real daemon: a daemon that goes
// away and comes back is reconnected and the directories pushed again; a
// reload with its wake never leaves the driver without the new directories.
#include <gtest/gtest.h>

#include <thread>

#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fltport/port_frame.h"
#include "kernbridge_object.h"
#include "port.h"
#include "port_link.h"
#include "shield_host.h"
#include "vorn/text.h"
#include "winsys/base.h"

using namespace std::chrono_literals;
using namespace vorn::kernbridge;

namespace {

// Real time, a thousand times faster: the 5-s pause between links takes 5 ms.
class QuickClock : public CClock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  steady_point steady_now() override { return std::chrono::steady_clock::now(); }
  // Whole milliseconds are divided, so 5 s becomes 5 ms but 100 ms becomes 0; the added 50 us
  // keeps such a poll from spinning without a pause.
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d / 1000 + 50us); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d,
                const std::function<bool()>& pred) override {
    return cv.wait_for(lk, d / 1000 + 50us, pred);
  }
  // The time point is used as given: this wait is not sped up.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lk, tp, pred);
  }
  std::chrono::milliseconds timer_slice(std::chrono::milliseconds r) override { return r; }
};

// Hands the push thread whatever list the test set last. The mutex guards the pointer alone, which
// is enough because policy_dir() builds a new list each time and never alters one already handed
// out.
class DirPolicy : public vorn::testing::FakeTunables {
 public:
  std::shared_ptr<CMonitorPLCList> get_monitor_plcs() override {
    std::lock_guard<std::mutex> lock(m);
    return list;
  }
  std::mutex m;
  std::shared_ptr<CMonitorPLCList> list;
};

// Gives push_to() a name and a directory. Not being a B policy matters: the fixture leaves role_a
// at true, and push_to() would skip it otherwise. The other answers are neutral.
class Policy : public CMonitorPLC {
 public:
  explicit Policy(std::wstring dir) : dir_(std::move(dir)) {}
  const std::string& get_plc_name() override { return name_; }
  const std::wstring& get_dir() override { return dir_; }
  bool is_b_policy() override { return false; }
  bool is_match_a(const std::shared_ptr<MatchAList>&) override { return false; }
  void disable_cache_file_skip() override {}
  std::shared_ptr<CSmartSyncCfg> get_smart_sync_cfg() override { return nullptr; }
  std::shared_ptr<CHashDB> get_hash_db() override { return nullptr; }
  void set_hash_db(const std::shared_ptr<CHashDB>&) override {}
  bool check_obj(const CARPPtr&) override { return false; }
  bool get_keep_symbol_link() override { return false; }
  std::uint8_t* is_policy_need_exit() override { return nullptr; }
  std::uint64_t get_single_thread_restore_nodes_work_timeout_val_ms() override { return 0; }
  std::uint32_t get_optimize_check_seconds() override { return 0; }
  std::uint32_t get_disable_optimize_check_seconds_if_found_tamper() override { return 0; }
  bool get_keep_linux_unix_file_obj_owner_and_group() override { return false; }

 private:
  std::string name_ = "p";
  std::wstring dir_;
};

// Joins the real communication object and real port links to a shield host run inside the test
// process. The tests change the policy directory through tunables_ and read the result from the
// driver core itself, so a pass means the rules went all the way through the port.
class DaemonLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the daemon starts and before a link connects, as the daemon's socket path is
    // built from the same directory.
    winsys::set_state_dir(state_.path());
    start_daemon();
    CKernbridgeObject::Env env;
    env.log = log_;
    env.tunables = tunables_;
    env.clock = std::make_shared<QuickClock>();
    // Called for every new link, so a reconnect gets a fresh CPortLink. Without a dispatch, event
    // messages get a null reply.
    env.make_link = [this] {
      CPortLink::Env l;
      l.log = log_;
      l.connect = vorn::winchore::connect_port;
      return std::make_shared<CPortLink>(l);
    };
    object_ = std::make_shared<CKernbridgeObject>(env);
  }
  void TearDown() override {
    // The object goes first, so that its work thread finds exit_ set when the port ends and does
    // not try to reconnect to the stopped daemon.
    object_->shutdown();
    if (host_) host_->stop();
    winsys::set_state_dir({});
  }
  // Also serves as the restart: the socket path comes from state_, which stays the same for the
  // whole test, so a new link finds the new daemon where the old one was.
  void start_daemon() {
    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(state_.path(), vorn::drv::kPortName);
    o.log_file = state_ / "log" / "vornshield.log";
    o.clock = std::make_shared<vorn::testing::ManualClock>();
    o.process_events = false;
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
  }
  // Acts as a configuration reload. The directory is created before the list is published, because
  // push_to() skips a path that does not exist. The lock is taken last, for the swap alone.
  void policy_dir(const std::string& name) {
    std::filesystem::create_directories(site_ / name);
    auto l = std::make_shared<CMonitorPLCList>();
    l->push_back(std::make_shared<Policy>(vorn::from_utf8((site_ / name).string())));
    std::lock_guard<std::mutex> lock(tunables_->m);
    tunables_->list = l;
  }
  // The driver's active list 1, as names.
  std::vector<std::string> driver_rules() {
    auto chain = host_->sim().core().active_rules(u"", 1);
    std::vector<std::string> out;
    // No active chain gives an empty result, the same as no rules. Each character is narrowed to a
    // char, which suits the plain ASCII paths used here.
    if (chain)
      for (auto& r : *chain) out.emplace_back(r.name.begin(), r.name.end());
    return out;
  }
  // Wants exactly one rule, so a directory left over from an earlier push fails the match as well.
  // The driver's name ends in a slash that the policy's path lacks: a policy on site/www is
  // awaited as site/www/. 10000 turns of 1 ms give it at least 10 s.
  bool await_rules(const std::string& dir) {
    const std::vector<std::string> want{(site_ / dir).string() + "/"};
    for (int i = 0; i < 10000; ++i) {
      if (driver_rules() == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  vorn::testing::TempDir state_, site_;
  std::unique_ptr<vorn::shield::CShieldHost> host_;
  std::shared_ptr<vorn::testing::FakeLog> log_ = std::make_shared<vorn::testing::FakeLog>();
  std::shared_ptr<DirPolicy> tunables_ = std::make_shared<DirPolicy>();
  std::shared_ptr<CKernbridgeObject> object_;
};

TEST_F(DaemonLinkTest, RestartedDaemonIsReconnectedAndThePathsPushedAgain) {
  policy_dir("www");
  object_->start();
  ASSERT_TRUE(await_rules("www")) << "the directory did not reach the driver within 10 s";
  EXPECT_EQ(log_->find("Driver Interact Ready.").size(), 1u);
  // The link counts as ready before it asks for the version, so the rules can reach the driver
  // before this line is logged; hence the wait.
  for (int i = 0; i < 10000 && log_->find("Current driver version=").empty(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(log_->find("Current driver version=19072701").size(), 1u);
  EXPECT_TRUE(log_->find("Driver version and kernbridge version is NOT the same!").empty());

  // Stopping the daemon breaks the port under the running link. The work thread logs the end,
  // pauses 5 ms on the quick clock and tries again until the new daemon answers.
  host_->stop();
  host_.reset();
  start_daemon();  // a fresh driver: no rules
  ASSERT_TRUE(await_rules("www")) << "the directory was not pushed to the restarted daemon within 10 s";
  // At least two, one for each daemon; the test does not mind further reconnects.
  EXPECT_GE(log_->find("Driver Interact Ready.").size(), 2u);
  EXPECT_FALSE(log_->find("[dci,tiwk,STDE] info=").empty());  // the lost port ended the first link
}

// Checks that a reload landing in the middle of a push is not lost: the push thread notes the wake
// counter before it reads the policies, so the wake makes it push once more.
TEST_F(DaemonLinkTest, ReloadAndWakeNeverLeaveTheDriverBehind) {
  policy_dir("d0");
  object_->start();
  ASSERT_TRUE(await_rules("d0"));
  for (int round = 1; round <= 30; ++round) {
    // A reload followed at once by its wake, while the last push may still run.
    policy_dir("d" + std::to_string(round));
    // The new list is set before the wake, so the push that the wake causes reads it.
    object_->wake();
    // After round 3 the loop goes straight on to d4, so d3 may be replaced before a push has read
    // it; what is awaited next is d4 alone.
    if (round % 3 == 0) continue;  // sometimes two reloads back to back
    ASSERT_TRUE(await_rules("d" + std::to_string(round)))
        << "round " << round << ": the driver has "
        << (driver_rules().empty() ? "no rules" : driver_rules()[0]);
  }
}

}  // namespace
