// The link against the driver stand-in on its root-only socket: the driver's
// entry points raise events, the real judgement answers them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "deedbook_impl.h"
#include "deedhand_impl.h"
#include "driver/port_codec.h"
#include "engine/monitor_plc_impl.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fltport/port_frame.h"
#include "port.h"
#include "port_link.h"
#include "shield_host.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"

using namespace std::chrono_literals;

namespace vorn::testing {
namespace {

namespace drv = vorn::drv;

// A process whose image is /usr/bin/cp, alive while the test runs.
class CpProcess {
 public:
  CpProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/cp", "cp", "/dev/zero", "/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec is done the child still runs this test's image.
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    vorn::testing::eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(exe, ec) == "/usr/bin/cp";
    });
  }
  ~CpProcess() {
    vorn::testing::signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint64_t pid() const { return static_cast<std::uint64_t>(pid_); }

 private:
  pid_t pid_;
};

class LinkSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver's port admits root alone";
    shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(state_.path(), drv::kPortName);
    o.log_file = state_ / "vornshield.log";
    o.clock = clock_;
    o.process_events = false;
    host_ = std::make_unique<shield::CShieldHost>(o);
    host_->start();
    winsys::set_state_dir(state_.path());

    publish_all(registry_);
    registry_->set_utility(utility_);
    registry_->set_cfg(cfg_);
    registry_->set_log(log_);
    registry_->set_policy(policies_);
    registry_->set_tunables(tunables_);
    registry_->set_deedbook(std::make_shared<CDeedbookImpl>(registry_));
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    registry_->set_locale(locale);
    auto winchore = std::make_shared<FakeWinchore>();
    winchore->connect_port = [](const std::string& name, const CBufPtr& context, std::uint32_t buffer,
                                CPortCallback callback, std::uint32_t threads) {
      return vorn::winchore::connect_port(name, context, buffer, std::move(callback), threads);
    };
    registry_->set_winchore(winchore);
    cfg_->loadgauge_cfg = std::make_shared<FakeLoadgaugeCfg>();
    tunables_->pool = std::make_shared<CPoolCfgImpl>("default", 2, 1000, 100, 1000);

    // An RW-Switch policy of host A over the site directory; writes forbidden.
    policy_ = std::make_shared<CMonitorPLCImpl>(registry_, 4);
    policy_->settings().plc_name = "site";
    policy_->settings().dir = site_;
    policy_->settings().dir_update_method = 1;
    policies_->policies.push_back(policy_);
    deedhand_ = std::make_shared<CDeedhandImpl>(registry_);
    registry_->set_deedhand(deedhand_);
    roles();

    link_ = std::make_shared<CWinDriverInteract>(registry_);
    runner_ = std::thread([this] {
      try {
        link_->run_port_thread();
      } catch (const std::exception& e) {
        link_error_ = e.what();
      }
    });
    vorn::testing::eventually([&] { return link_->is_ready() || !link_error_.empty(); });
    ASSERT_TRUE(link_->is_ready()) << "link not ready within 60 s: " << link_error_;
    link_->add_monitor_path(false, site_, 1);
    link_->push_monitor_list(1);
  }

  // The host's roles, before the link is made (host A by default).
  virtual void roles() {}

  void TearDown() override {
    if (link_) link_->stop();
    if (runner_.joinable()) runner_.join();
    if (host_) host_->stop();
    winsys::set_state_dir({});
  }

  drv::EventMessage pre_create(std::uint64_t pid) {
    drv::EventMessage m;
    m.header.event_code = drv::DRV_EVT_PRE_CREATE;
    m.header.process_id = pid;
    m.header.write_access = 1;
    m.header.desired_access = 0x40000000;
    m.name1 = std::u16string(file_.begin(), file_.end());
    return m;
  }

  // A write-open of the protected file by the process, as cp makes it,
  // through the driver as the daemon asks it; the status it completes with.
  drv::NTSTATUS write_open(std::uint64_t pid) {
    drv::OpenRequest r;
    r.pid = pid;
    r.name = std::u16string(file_.begin(), file_.end());
    r.desired_access = 0x120116;  // generic write
    r.disposition = drv::FILE_OPEN;
    return host_->driver().create(r).status;
  }

  std::array<std::uint64_t, 5> counters() {
    std::array<std::uint64_t, 5> v{};
    deedhand_->get_counters(false, v[0], v[1], v[2], v[3], v[4]);
    return v;
  }

  TempDir state_;
  std::wstring site_ = L"/srv/vorn-link-site";
  std::wstring file_ = L"/srv/vorn-link-site/index.html";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<shield::CShieldHost> host_;
  std::shared_ptr<CGlobalClsImp> registry_ = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility_ = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeCfg> cfg_ = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::shared_ptr<FakePolicy> policies_ = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeTunables> tunables_ = std::make_shared<FakeTunables>();
  std::shared_ptr<CMonitorPLCImpl> policy_;
  std::shared_ptr<CDeedhandImpl> deedhand_;
  std::shared_ptr<CWinDriverInteract> link_;
  std::thread runner_;
  std::string link_error_;
};

TEST_F(LinkSimTest, ConnectSwitchesEnforcementOnAndChecksTheVersion) {
  // The link is ready before it checks the version and sends the switches.
  EXPECT_TRUE(eventually([&] { return !log_->find("Current driver version=").empty(); }));
  EXPECT_TRUE(eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  auto switches = host_->driver().core().switches();
  EXPECT_TRUE(switches.client1_monitor);
  EXPECT_TRUE(switches.match_case);
  EXPECT_FALSE(switches.no_client_deny);
  EXPECT_EQ(switches.reply_timeout_ms, 30000u);
  EXPECT_EQ(cfg_->version, drv::kDriverVersionLinux);
  EXPECT_TRUE(log_->find("Driver version and kernbridge version is NOT the same!").empty());
  EXPECT_EQ(log_->find("Current driver version=19072701").size(), 1u);
  EXPECT_EQ(log_->find("Driver Interact Ready.").size(), 1u);
  EXPECT_NE(host_->driver().core().active_rules(u"", 1), nullptr);
}

// The link can tell whether the rules it pushed and its client's matching
// switch are still the ones in force: another client's commit of an empty
// list 1, or its switch turned off, is seen, and a push mends it.
TEST_F(LinkSimTest, RulesChangedByAnotherClientAreSeen) {
  ASSERT_TRUE(eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  std::string why;
  EXPECT_EQ(link_->check_rules_in_force(1, why), CKDIBase::RulesCheck::in_force) << why;
  EXPECT_EQ(link_->check_rules_in_force(3, why), CKDIBase::RulesCheck::unknown) << "list 3 was never pushed";

  winsys::set_state_dir(state_.path());
  drv::ConnectContext ctx;
  ctx.client_type = 2;
  CPortPtr other = vorn::winchore::connect_port(
      drv::kPortName, std::make_shared<vorn::CVectorBuf>(drv::encode_connect_context(ctx)),
      drv::kReceiveBufferSize, [](const std::uint8_t*, std::size_t) -> CBufPtr { return nullptr; }, 1);
  other->port_start();
  auto send = [&](const drv::Bytes& m) {
    CBufPtr reply;
    other->port_send(std::make_shared<vorn::CVectorBuf>(m), reply, true);
  };
  send(drv::make_command(drv::PORT_CMD_COMMIT_PATH_RULES, 1));
  EXPECT_EQ(link_->check_rules_in_force(1, why), CKDIBase::RulesCheck::differ);
  EXPECT_EQ(why,
            "The driver's rules of list 1 are not the ones pushed ([in force]=0 rule(s) [pushed]=1 rule(s))");
  link_->add_monitor_path(false, site_, 1);
  link_->push_monitor_list(1);
  EXPECT_EQ(link_->check_rules_in_force(1, why), CKDIBase::RulesCheck::in_force) << why;

  // Another directory in its place counts as well as none.
  drv::Bytes rule = drv::make_add_path_rule(1, true, u"", u"/elsewhere");
  send(rule);
  send(drv::make_command(drv::PORT_CMD_COMMIT_PATH_RULES, 1));
  EXPECT_EQ(link_->check_rules_in_force(1, why), CKDIBase::RulesCheck::differ);

  link_->add_monitor_path(false, site_, 1);
  link_->push_monitor_list(1);
  drv::Bytes off = drv::make_command(drv::PORT_CMD_SET_CLIENT_MONITOR, 1);
  send(off);
  EXPECT_EQ(link_->check_rules_in_force(1, why), CKDIBase::RulesCheck::differ);
  EXPECT_NE(why.find("[matching of this client]=off"), std::string::npos) << why;
  other->port_stop();
  winsys::set_state_dir({});
}

// The driver reads the names of process starts only while the process-monitor
// line wants them; a push after a reload of the setting tells it again.
TEST_F(LinkSimTest, ProcessNamesFollowTheProcessMonitorLine) {
  ASSERT_TRUE(eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  EXPECT_TRUE(host_->driver().core().process_names_wanted()) << "the line is on here";
  auto gauge = std::static_pointer_cast<FakeLoadgaugeCfg>(cfg_->loadgauge_cfg);
  for (const bool on : {false, true}) {
    gauge->process_monitor = on;
    link_->push_monitor_list(1);
    EXPECT_EQ(host_->driver().core().process_names_wanted(), on);
    EXPECT_EQ(host_->driver().core().switches().process_names[0], on);
  }
}

// Whether this host lets mounts over its directories reaches the driver with
// each push (its mount guard asks before taking one off only then), and the
// host's answer to such a mount follows the same setting.
TEST_F(LinkSimTest, MountsLetFollowTheDriveLetterSetting) {
  ASSERT_TRUE(eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  policies_->guarded_drives.push_back(site_);
  drv::EventMessage mount;
  mount.header.event_code = drv::DRV_EVT_MOUNT_POINT_DELETE;
  mount.header.is_directory = 1;
  mount.name1 = std::u16string(site_.begin(), site_.end());
  mount.name2 = u"/tmp/elsewhere";
  for (const bool allowed : {true, false}) {
    cfg_->drive_letter_change_allowed = allowed;
    link_->push_monitor_list(1);
    EXPECT_EQ(host_->driver().core().switches().client1_lets_mounts, allowed);
    EXPECT_EQ(host_->driver().core().ask_user_mode(1, mount).verdict,
              allowed ? drv::PORT_VERDICT_PASS : drv::PORT_VERDICT_DENY);
  }
}

TEST_F(LinkSimTest, WriteToRwSwitchPolicyIsRefusedThenAllowed) {
  CpProcess cp;
  auto answer = host_->driver().core().ask_user_mode(1, pre_create(cp.pid()));
  EXPECT_EQ(answer.verdict, drv::PORT_VERDICT_DENY);

  auto records = log_->find("[1] [fop]=");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, log_id::RECORD_A);
  EXPECT_NE(records[0].text.find("[src_process]=/usr/bin/cp"), std::string::npos) << records[0].text;
  auto intercepts = log_->find("Intercept tamper attempt! [Append Info]=");
  ASSERT_EQ(intercepts.size(), 1u);
  EXPECT_EQ(intercepts[0].id, log_id::DEEDHAND);
  // The intercept line carries the record's text, the same as the record line.
  EXPECT_EQ(intercepts[0].text.substr(intercepts[0].text.find("=") + 1), records[0].text.substr(3));
  auto v = counters();
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 1u);

  // Reading and writing both allowed exempt the object: it is let through unguarded.
  policy_->rw_allow_write(true, true);
  answer = host_->driver().core().ask_user_mode(1, pre_create(cp.pid()));
  EXPECT_EQ(answer.verdict, drv::PORT_VERDICT_ALLOW);
  EXPECT_EQ(log_->find("Intercept tamper attempt!").size(), 1u);
  v = counters();
  EXPECT_EQ(v[0], 2u);
  EXPECT_EQ(v[1], 1u);
}

// A host that plays both roles decides its A policies live: its link is the
// driver's client 1, which rule list 1 is asked of.
class LinkSimBothRolesTest : public LinkSimTest {
 protected:
  void roles() override {
    cfg_->host_a = true;
    cfg_->host_b = true;
  }
};

TEST_F(LinkSimBothRolesTest, WritesToItsAPolicyAreRefusedAsTheyHappen) {
  CpProcess cp;
  ASSERT_TRUE(eventually([&] { return host_->driver().core().switches().client1_monitor; }));
  EXPECT_TRUE(host_->driver().core().client_present(1));
  EXPECT_EQ(write_open(cp.pid()), drv::STATUS_ACCESS_DENIED);
  EXPECT_EQ(log_->find("Intercept tamper attempt!").size(), 1u);
}

// A time gate whose window lies on the test's clock; parsing windows from the
// configuration is the configuration's own test.
struct ClockWindowGate : CTimeGateCfg {
  ClockWindowGate(CClockPtr c, CClock::time_point f, CClock::time_point t)
      : clock(std::move(c)), from(f), to(t) {}
  const boost::property_tree::ptree& settings_tree() override { return tree; }
  bool gate_governs(const std::shared_ptr<CARP>&) override {
    const auto now = clock->now();
    return now >= from && now < to;
  }
  CClockPtr clock;
  CClock::time_point from, to;
  boost::property_tree::ptree tree;
};

TEST_F(LinkSimTest, LockDirGateLetsAWriteThroughOnlyInsideItsWindow) {
  CpProcess cp;
  auto lever = std::dynamic_pointer_cast<FakeXlever>(registry_->get_xlever());
  ASSERT_TRUE(lever);
  lever->active = true;
  policy_->settings().time_gate = std::make_shared<ClockWindowGate>(
      clock_, clock_->now() + std::chrono::hours(1), clock_->now() + std::chrono::hours(2));
  // Enforcement is on once the link has sent its switches.
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->driver().core().switches().client1_monitor; }))
      << "the link sent no switches within 60 s";

  auto write_open = [&] { return LinkSimTest::write_open(cp.pid()); };
  auto intercepts = [&] { return log_->find("Intercept tamper attempt!").size(); };
  // The engine's policy lines go through the utility's event log.
  auto closed_lines = [&] {
    auto lines = utility_->events_with("Lock dir control is enabled. Time gate or wicket are both disabled.");
    for (auto& l : lines) EXPECT_EQ(l.level, 7u);
    return lines.size();
  };

  EXPECT_EQ(write_open(), drv::STATUS_ACCESS_DENIED) << "before the window";
  EXPECT_EQ(intercepts(), 1u);

  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(write_open(), drv::STATUS_SUCCESS) << "inside the window";
  EXPECT_EQ(intercepts(), 1u);
  EXPECT_EQ(closed_lines(), 0u);

  // Inside the window but with the lock closed the write is refused, with the lock's line
  // (a minute after the last: a process's refusals of one file are told once a minute).
  utility_->clock->advance(std::chrono::minutes(1));
  lever->active = false;
  EXPECT_EQ(write_open(), drv::STATUS_ACCESS_DENIED) << "lock closed";
  lever->active = true;
  EXPECT_EQ(closed_lines(), 1u);
  EXPECT_EQ(intercepts(), 2u);

  clock_->advance(std::chrono::hours(1));
  utility_->clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(write_open(), drv::STATUS_ACCESS_DENIED) << "after the window";
  EXPECT_EQ(intercepts(), 3u);
}

TEST_F(LinkSimTest, OplockPassesWithoutJudgement) {
  auto m = pre_create(::getpid());
  m.header.oplock = 1;
  EXPECT_EQ(host_->driver().core().ask_user_mode(1, m).verdict, drv::PORT_VERDICT_PASS);
  EXPECT_TRUE(log_->find("[1] [fop]=").empty());
  auto lines = log_->find("[Ignore OPLock]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 7u);
  EXPECT_EQ(counters()[0], 0u);
}

TEST_F(LinkSimTest, UnknownEventGetsNoReply) {
  auto m = pre_create(::getpid());
  m.header.event_code = 0x1017;
  auto answer = std::async(std::launch::async, [&] { return host_->driver().core().ask_user_mode(1, m); });
  ASSERT_TRUE(vorn::testing::eventually([&] { return !log_->find("Unknown pos value!").empty(); }))
      << "no refusal line";
  auto lines = log_->find("[wdi,wdaokd,STDE] info=[wdi,wdaokd] Unknown pos value!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, log_id::KERNBRIDGE);
  EXPECT_EQ(lines[0].level, 2u);
  // No reply: the driver waits out its time-out and decides nothing. 1 ms
  // short of it, its wait has looked at the time and still waits.
  clock_->await_waiters(1);
  const int waiting = clock_->waiters();
  clock_->advance(29999ms);
  clock_->await_settled();
  EXPECT_EQ(clock_->waiters(), waiting) << "the event was answered";
  ASSERT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  clock_->advance(2ms);
  vorn::testing::await_ready(answer, "the driver did not time out");
  EXPECT_EQ(answer.get().verdict, drv::PORT_VERDICT_UNDECIDED);
}

// A driver side that speaks the socket's frames by hand, to hand the link a
// message the driver core would never build.
class RawDriver {
 public:
  explicit RawDriver(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    server_ = std::thread([this] { serve(); });
  }
  ~RawDriver() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait_connected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return connected_; });
  }
  void event(std::uint64_t id, const drv::Bytes& body) {
    fltport::FrameHeader h;
    h.kind = fltport::FRAME_EVENT;
    h.message_id = id;
    h.reply_length = 156;
    std::lock_guard<std::mutex> lock(write_mutex_);
    fltport::write_frame(fd_, h, body.data(), body.size());
  }
  // The ids of the replies received, in order, once `id` has come (60 s at most).
  std::vector<std::uint64_t> replies_until(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 60s,
                 [&] { return std::find(replies_.begin(), replies_.end(), id) != replies_.end(); });
    return replies_;
  }

 private:
  void serve() {
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fltport::FrameHeader h;
    drv::Bytes body;
    while (fltport::read_frame(fd_, h, body)) {
      fltport::FrameHeader out;
      if (h.kind == fltport::FRAME_CONNECT) {
        out.kind = fltport::FRAME_CONNECT_RESULT;
        std::lock_guard<std::mutex> lock(write_mutex_);
        fltport::write_frame(fd_, out, nullptr, 0);
        std::lock_guard<std::mutex> state(mutex_);
        connected_ = true;
        cv_.notify_all();
      } else if (h.kind == fltport::FRAME_COMMAND) {
        // Every command succeeds; the version command answers the Linux driver's version.
        drv::Bytes reply(h.reply_length, 0);
        if (body.size() >= 12 && drv::rd32(body.data() + 8) == drv::PORT_CMD_GET_VERSION &&
            reply.size() >= 16)
          drv::wr32(reply.data() + 12, drv::kDriverVersionLinux);
        out.kind = fltport::FRAME_COMMAND_RESULT;
        out.message_id = h.message_id;
        out.reply_length = static_cast<std::uint32_t>(reply.size());
        std::lock_guard<std::mutex> lock(write_mutex_);
        fltport::write_frame(fd_, out, reply.data(), reply.size());
      } else if (h.kind == fltport::FRAME_EVENT_REPLY) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(h.message_id);
        cv_.notify_all();
      }
    }
  }

  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread server_;
  std::mutex mutex_, write_mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::uint64_t> replies_;
};

TEST(LinkRawTest, ShortEventGetsTheBadSizeLineAndNoReply) {
  TempDir state;
  RawDriver driver(fltport::socket_path(state.path(), drv::kPortName));
  winsys::set_state_dir(state.path());
  auto registry = std::make_shared<CGlobalClsImp>();
  publish_all(registry);
  auto log = std::make_shared<FakeLog>();
  registry->set_log(log);
  registry->set_deedbook(std::make_shared<CDeedbookImpl>(registry));
  registry->set_deedhand(std::make_shared<FakeDeedhand>());
  auto winchore = std::make_shared<FakeWinchore>();
  winchore->connect_port = [](const std::string& name, const CBufPtr& context, std::uint32_t buffer,
                              CPortCallback callback, std::uint32_t threads) {
    return vorn::winchore::connect_port(name, context, buffer, std::move(callback), threads);
  };
  registry->set_winchore(winchore);
  auto link = std::make_shared<CWinDriverInteract>(registry);
  link->set_process_filler(nullptr);
  std::thread runner([&] {
    try {
      link->run_port_thread();
    } catch (...) {
    }
  });
  // The link ends with the test, also when an assertion ends it early.
  struct Ender {
    std::shared_ptr<CWinDriverInteract> link;
    std::thread& runner;
    ~Ender() {
      link->stop();
      runner.join();
    }
  } ender{link, runner};
  ASSERT_TRUE(driver.wait_connected()) << "the link did not connect within 60 s";
  ASSERT_TRUE(vorn::testing::eventually([&] { return link->is_ready(); })) << "the link never became ready";

  drv::EventMessage m;
  m.header.event_code = drv::DRV_EVT_PRE_CREATE;
  m.name1 = u"/srv/www/a";
  auto good = drv::encode_event(m);
  drv::Bytes short_one(good.begin(), good.begin() + 155);
  // One receive thread: the events are answered in the order they came.
  ASSERT_EQ(link->receive_thread_count(), 1u);
  driver.event(1, short_one);
  driver.event(2, good);
  EXPECT_EQ(driver.replies_until(2), std::vector<std::uint64_t>{2});
  auto lines = log->find("[wdi,wdaokd,STDE] info=[wdi,wdaokd-1]bad size!");
  std::string all_lines;
  for (auto& l : log->lines()) all_lines += l.text + "\n";
  ASSERT_EQ(lines.size(), 1u) << all_lines;
  EXPECT_EQ(lines[0].id, log_id::KERNBRIDGE);
  EXPECT_EQ(lines[0].level, 2u);
  winsys::set_state_dir({});
}

}  // namespace
}  // namespace vorn::testing
