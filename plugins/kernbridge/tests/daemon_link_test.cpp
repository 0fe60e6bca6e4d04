// The driver communication object running the real port link against the real
// daemon: a daemon that goes away and comes back is reconnected and the
// directories pushed again; a reload with its wake never leaves the driver
// without the new directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "deedbook_impl.h"
#include "driver/port_codec.h"
#include "fakes/fake_monitor_plc.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fltport/port_frame.h"
#include "kernbridge_object.h"
#include "port.h"
#include "port_link.h"
#include "shield_host.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"

using namespace std::chrono_literals;
using namespace vorn::kernbridge;

namespace {

using vorn::testing::QuickClock;

class DirPolicy : public vorn::testing::FakeTunables {
 public:
  std::shared_ptr<CMonitorPLCList> get_monitor_plcs() override {
    std::lock_guard<std::mutex> lock(m);
    return list;
  }
  std::mutex m;
  std::shared_ptr<CMonitorPLCList> list;
};

class DaemonLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver's port admits root alone";
    winsys::set_state_dir(state_.path());
    start_daemon();

    vorn::testing::publish_all(registry_);
    registry_->set_log(log_);
    registry_->set_tunables(tunables_);
    registry_->set_deedbook(std::make_shared<CDeedbookImpl>(registry_));
    registry_->set_deedhand(std::make_shared<vorn::testing::FakeDeedhand>());
    auto locale = std::make_shared<vorn::testing::FakeLocale>();
    locale->prefix = "";
    registry_->set_locale(locale);
    auto winchore = std::make_shared<vorn::testing::FakeWinchore>();
    winchore->connect_port = [](const std::string& name, const CBufPtr& context, std::uint32_t buffer,
                                CPortCallback callback, std::uint32_t threads) {
      return vorn::winchore::connect_port(name, context, buffer, std::move(callback), threads);
    };
    registry_->set_winchore(winchore);

    CKernbridgeObject::Env env;
    env.log = log_;
    env.tunables = tunables_;
    env.clock = std::make_shared<QuickClock>();
    env.make_link = [this] { return std::make_shared<CWinDriverInteract>(registry_); };
    object_ = std::make_shared<CKernbridgeObject>(env);
  }
  void TearDown() override {
    if (object_) object_->shutdown();
    if (host_) host_->stop();
    winsys::set_state_dir({});
  }
  void start_daemon(bool fanotify = false) {
    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(state_.path(), vorn::drv::kPortName);
    o.log_file = state_ / "log" / "vornshield.log";
    o.clock = std::make_shared<vorn::testing::ManualClock>();
    o.process_events = false;
    o.fanotify = fanotify;
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
  }
  void policy_dir(const std::string& name) {
    std::filesystem::create_directories(site_ / name);
    auto l = std::make_shared<CMonitorPLCList>();
    l->push_back(std::make_shared<vorn::testing::FakeMonitorPLC>(
        "p", vorn::from_utf8((site_ / name).string()), false, 0));
    std::lock_guard<std::mutex> lock(tunables_->m);
    tunables_->list = l;
  }
  // The driver's active list 1, as names.
  std::vector<std::string> driver_rules() {
    auto chain = host_->driver().core().active_rules(u"", 1);
    std::vector<std::string> out;
    if (chain)
      for (auto& r : *chain) out.emplace_back(r.name.begin(), r.name.end());
    return out;
  }
  bool await_rules(const std::string& dir) {
    const std::vector<std::string> want{(site_ / dir).string() + "/"};
    return vorn::testing::eventually([&] { return driver_rules() == want; });
  }

  vorn::testing::TempDir state_, site_;
  std::shared_ptr<CGlobalClsImp> registry_ = std::make_shared<CGlobalClsImp>();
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
  EXPECT_TRUE(vorn::testing::eventually([&] { return !log_->find("Current driver version=").empty(); }));
  EXPECT_EQ(log_->find("Current driver version=19072701").size(), 1u);
  EXPECT_TRUE(log_->find("Driver version and kernbridge version is NOT the same!").empty());

  host_->stop();
  host_.reset();
  start_daemon();  // a fresh driver: no rules
  ASSERT_TRUE(await_rules("www")) << "the directory was not pushed to the restarted daemon within 10 s";
  EXPECT_GE(log_->find("Driver Interact Ready.").size(), 2u);
  EXPECT_FALSE(log_->find("[dci,tiwk,STDE] info=").empty());  // the lost port ended the first link
}

TEST_F(DaemonLinkTest, ReloadAndWakeNeverLeaveTheDriverBehind) {
  policy_dir("d0");
  object_->start();
  ASSERT_TRUE(await_rules("d0"));
  for (int round = 1; round <= 30; ++round) {
    // A reload followed at once by its wake, while the last push may still run.
    policy_dir("d" + std::to_string(round));
    object_->wake();
    if (round % 3 == 0) continue;  // sometimes two reloads back to back
    ASSERT_TRUE(await_rules("d" + std::to_string(round)))
        << "round " << round << ": the driver has "
        << (driver_rules().empty() ? "no rules" : driver_rules()[0]);
  }
}

// The rules host A pushed are cleared by another client of the driver: the
// link notices within its check and pushes them again, and says so once.
TEST_F(DaemonLinkTest, RulesClearedByAnotherClientArePushedAgain) {
  policy_dir("www");
  object_->start();
  ASSERT_TRUE(await_rules("www"));
  vorn::drv::ConnectContext ctx;
  ctx.client_type = 2;
  CPortPtr other = vorn::winchore::connect_port(
      vorn::drv::kPortName, std::make_shared<vorn::CVectorBuf>(vorn::drv::encode_connect_context(ctx)),
      vorn::drv::kReceiveBufferSize, [](const std::uint8_t*, std::size_t) -> CBufPtr { return nullptr; }, 1);
  other->port_start();
  for (int round = 1; round <= 2; ++round) {
    CBufPtr reply;
    other->port_send(
        std::make_shared<vorn::CVectorBuf>(vorn::drv::make_command(vorn::drv::PORT_CMD_COMMIT_PATH_RULES, 1)),
        reply, true);
    // The link's check may push them again at any moment: its line proves the clearing was seen.
    ASSERT_TRUE(vorn::testing::eventually([&] {
      return log_->find("[Driver]The driver's rules of list 1 are not the ones pushed").size() ==
             static_cast<std::size_t>(round);
    })) << "round "
        << round << ": the cleared rules were not noticed";
    ASSERT_TRUE(await_rules("www")) << "round " << round << ": the rules were not pushed again";
    ASSERT_TRUE(vorn::testing::eventually([&] {
      return log_->find("[Driver]The rules pushed are in force again.").size() ==
             static_cast<std::size_t>(round);
    }));
  }
  const auto seen = log_->find("[Driver]The driver's rules of list 1 are not the ones pushed");
  ASSERT_EQ(seen.size(), 2u) << "once for each time they were changed";
  EXPECT_NE(seen[0].text.find("([in force]=0 rule(s) [pushed]=1 rule(s)): pushed again."), std::string::npos)
      << seen[0].text;
  other->port_stop();
}

// The errno of an append to the file by a process that is none of the
// product's: a grandchild that init has taken over (the product's own
// processes and what they launch are never refused). 0: the write went through.
int append_from_elsewhere(const std::filesystem::path& file) {
  int result[2];
  if (::pipe(result) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t parent = ::getpid();
    if (::fork() == 0) {
      // Wait until the parent has gone and another process holds this one.
      for (int i = 0; i < 10000 && ::getppid() == parent; ++i) ::usleep(1000);
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      int e = fd >= 0 && ::write(fd, "x\n", 2) == 2 ? 0 : errno;
      (void)!::write(result[1], &e, sizeof e);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  ::close(result[1]);
  int e = -1;
  pollfd p{result[0], POLLIN, 0};
  if (::poll(&p, 1, 20000) == 1) (void)!::read(result[0], &e, sizeof e);
  ::close(result[0]);
  return e;
}

// A host that plays both roles refuses writes to its A policies' directories
// as they happen, through the real daemon's fanotify backend.
TEST_F(DaemonLinkTest, AHostOfBothRolesRefusesWritesLive) {
  host_->stop();
  host_.reset();
  start_daemon(true);
  if (!host_->fanotify() || !host_->fanotify()->enforcing()) GTEST_SKIP() << "fanotify refused here";
  auto cfg = std::dynamic_pointer_cast<vorn::testing::FakeCfg>(registry_->get_cfg());
  ASSERT_TRUE(cfg);
  cfg->host_a = true;
  cfg->host_b = true;
  std::dynamic_pointer_cast<vorn::testing::FakeDeedhand>(registry_->get_deedhand())->handle_result =
      to_wire(ArpResult::deny);
  policy_dir("www");
  const auto page = site_ / "www" / "index.html";
  std::ofstream(page) << "home\n";
  object_->start();
  ASSERT_TRUE(await_rules("www")) << "the directory did not reach the driver";
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked() >= 1; }))
      << "the directory was not marked";
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  EXPECT_TRUE(host_->driver().core().client_present(1));
  EXPECT_EQ(append_from_elsewhere(page), EPERM);
  EXPECT_EQ(vorn::testing::read_file(page), "home\n");
}

}  // namespace
