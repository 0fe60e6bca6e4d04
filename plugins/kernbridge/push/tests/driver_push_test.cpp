// The link's command messages, captured on the daemon's port and seen in the
// driver's state.
#include "driver_push.h"

#include <gtest/gtest.h>

#include <fstream>

#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fltport/port_frame.h"
#include "port.h"
#include "shield_host.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"

using namespace vorn::drv;
using vorn::kernbridge::CDriverPush;
using vorn::testing::TempDir;

namespace {

// Each test gets a running shield host, a port connected to it and a CDriverPush that sends
// through that port. A test can therefore check both ends: the raw messages through sent() and
// what the driver made of them through core().
class DriverPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::shield::ShieldOptions o;
    // The socket lies in the test's own directory, so tests running side by side do not meet on
    // one port.
    o.socket_path = fltport::socket_path(dir_.path(), kPortName);
    o.log_file = dir_ / "log" / "vornshield.log";
    o.clock = std::make_shared<vorn::testing::ManualClock>();
    o.process_events = false;
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
    // Set before the port connects, so no command from this client goes by unrecorded. sent_ is
    // shared with the tap, hence the lock here and in sent().
    host_->server().set_command_tap([this](const Bytes& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(m);
    });
    ConnectContext c;
    c.client_type = 1;
    // The state directory is process-wide and is set just around the connect, matching the
    // directory the host's socket path was built from; it is reset so later code does not depend
    // on it.
    winsys::set_state_dir(dir_.path());
    port_ =
        vorn::winchore::connect_port(kPortName, std::make_shared<vorn::CVectorBuf>(encode_connect_context(c)),
                                     kReceiveBufferSize, nullptr, 1);
    winsys::set_state_dir({});
    port_->port_start();
    CDriverPush::Env env;
    env.log = log_;
    env.port = [this] { return port_; };
    env.ready = [] { return true; };
    env.client_type = 1;
    // Both callbacks read the members when they are called, so a test changes table_ or listen_
    // first and then asks for a load.
    env.redirect_table = [this] { return table_; };
    env.listen_rules = [this] { return listen_; };
    push_ = std::make_unique<CDriverPush>(env);
  }
  void TearDown() override {
    // The port stops before the host it talks to. Both must have stopped before the members go,
    // since the tap writes to sent_ under mutex_ and these two are destroyed ahead of host_.
    port_->port_stop();
    host_->stop();
  }
  // Hands over the messages and empties the record, so each call returns what came since the one
  // before. A moved-from vector has no guaranteed content, hence the clear().
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::move(sent_);
    sent_.clear();
    return out;
  }
  // The command number is the 32-bit word at offset 8, behind the 64-bit magic.
  static std::vector<std::uint32_t> commands(const std::vector<Bytes>& ms) {
    std::vector<std::uint32_t> out;
    for (auto& m : ms) out.push_back(rd32(m.data() + 8));
    return out;
  }
  CDriverCore& core() { return host_->driver().core(); }

  TempDir dir_;
  std::unique_ptr<vorn::shield::CShieldHost> host_;
  CPortPtr port_;
  std::shared_ptr<vorn::testing::FakeLog> log_ = std::make_shared<vorn::testing::FakeLog>();
  CBufPtr table_;
  // Whether listens are checked at all, and the rules to apply if they are.
  std::pair<bool, std::vector<ListenRule>> listen_;
  std::unique_ptr<CDriverPush> push_;
  std::mutex mutex_;
  std::vector<Bytes> sent_;
};

// Where vornshield tells its marks, a pushed path is said to be in place once
// they stand, or the shortfall is said instead.
TEST_F(DriverPushTest, AddMonitorOkWaitsForTheMarksOrTellsTheirShortfall) {
  TempDir site;
  std::filesystem::create_directories(site / "www");
  const std::string www = (site / "www").string();
  struct Case {
    const char* name;
    vorn::kernbridge::MarksState settled;
    const char* said;
  } cases[] = {
      {"the marks stand", {0, "", {"/elsewhere", www}}, "[Add Monitor OK!][obj path]="},
      {"the limit falls short",
       {12, "12 protected file(s) and 0 directory(ies) have no fanotify mark (No space left on device)", {www}},
       "[Add Monitor Short!][obj path]="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared pointers captured by value keep the state, the mutex and the counter alive as long as
    // the callback is, whichever thread calls it.
    auto state = std::make_shared<vorn::kernbridge::MarksState>();  // the pass with the new rules not done yet
    auto mutex = std::make_shared<std::mutex>();
    auto looks = std::make_shared<std::atomic<int>>(0);
    auto log = std::make_shared<vorn::testing::FakeLog>();
    // A push object of its own, since the fixture's has no marks_state and so would not wait for
    // marks.
    CDriverPush::Env env;
    env.log = log;
    env.port = [this] { return port_; };
    env.ready = [] { return true; };
    env.marks_state = [state, mutex, looks]() -> std::optional<vorn::kernbridge::MarksState> {
      // Counted before the lock is taken: a third look means the second has returned its unsettled
      // answer and that answer has been dealt with.
      ++*looks;
      std::lock_guard<std::mutex> lock(*mutex);
      return *state;
    };
    CDriverPush push(env);
    // Added with a trailing slash while the settled marks name the directory without one, so the
    // match has to allow for it.
    push.add_monitor_path(false, vorn::from_utf8(www + "/"), 1);
    push.push_monitor_list(1);
    // Two looks after the push's own: the first one's answer was logged before the next.
    ASSERT_TRUE(vorn::testing::eventually([&] { return looks->load() >= 3; })) << "the marks were not looked at";
    EXPECT_TRUE(log->find("[Add Monitor").empty()) << "told before the marks stand";
    {
      // The callback copies the state under the same mutex, so it sees either the old state or the
      // complete new one.
      std::lock_guard<std::mutex> lock(*mutex);
      *state = c.settled;
    }
    ASSERT_TRUE(vorn::testing::eventually([&] { return !log->find(c.said).empty(); })) << "not told";
    // The prefix is common to the OK and the Short line, so a count of one also shows that the two
    // were not both logged.
    const auto lines = log->find("[Add Monitor");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix: the line must begin with the expected tag followed
    // by the path as it was added, slash included.
    EXPECT_EQ(lines[0].text.rfind(std::string(c.said) + www + "/", 0), 0u) << lines[0].text;
    // A shortfall, here 12 unmarked files, must also give its reason in the same line.
    if (c.settled.unmarked) {
      EXPECT_NE(lines[0].text.find(c.settled.why), std::string::npos) << lines[0].text;
    }
  }
}

TEST_F(DriverPushTest, MonitoredPathsByteForByte) {
  TempDir site;
  std::filesystem::create_directories(site / "www");
  std::ofstream(site / "page.htm") << "x";
  const std::wstring dir = vorn::from_utf8((site / "www").string());
  const std::wstring file = vorn::from_utf8((site / "page.htm").string());
  const std::wstring missing = vorn::from_utf8((site / "gone").string());
  // One directory, one file and one path that does not exist, to cover the three ways the flag
  // byte is chosen.
  for (const auto& p : {dir, file, missing}) push_->add_monitor_path(false, p, 1);
  // Pushing list 2 sends what was added for list 1: the two share one list.
  push_->push_monitor_list(2);
  auto ms = sent();
  // One add command for each path, then the commit (3) that makes the list active.
  ASSERT_EQ(commands(ms), (std::vector<std::uint32_t>{1, 1, 1, 3}));
  // A path that does not exist is sent with the same flag as a directory.
  const std::uint8_t flags[] = {1, 0, 1};  // directory, file, missing
  const std::wstring paths[] = {dir, file, missing};
  for (int i = 0; i < 3; ++i) {
    const Bytes& m = ms[i];
    ASSERT_EQ(m.size(), kCommandMessageSize);
    EXPECT_EQ(rd64(m.data()), kCommandMagic);
    // The list number is the one given to the push, 2, not the 1 the paths were added under.
    EXPECT_EQ(rd32(m.data() + 12), 2u);
    EXPECT_EQ(m[16], flags[i]);
    EXPECT_EQ(rd16(m.data() + 17), 0);  // no volume name on Linux
    auto path = get_utf16z(m.data() + 25, kMaxRuleChars);
    ASSERT_TRUE(path);
    // Narrowing each UTF-16 unit to a char is good enough for comparing because the paths are
    // plain ASCII.
    EXPECT_EQ(std::string(path->begin(), path->end()), vorn::to_utf8(paths[i]));
    // Every byte beyond the path's NUL is zero.
    const std::size_t end = 25 + (path->size() + 1) * 2;
    EXPECT_EQ(std::count(m.begin() + end, m.end(), 0), static_cast<long>(m.size() - end));
  }
  EXPECT_EQ(rd32(ms[3].data() + 12), 2u);
  auto rules = core().active_rules(u"", 2);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 3u);
  EXPECT_EQ(log_->find("[Add Monitor OK!][obj path]=").size(), 3u);
  // The push used up the pending paths; none is left waiting under list 1 either.
  EXPECT_TRUE(push_->kept(1).empty());

  // An empty push still commits, which clears the driver's list.
  push_->push_monitor_list(2);
  EXPECT_EQ(commands(sent()), std::vector<std::uint32_t>{3});
  // A cleared list reads as no rules at all, not as an empty set.
  EXPECT_FALSE(core().active_rules(u"", 2));
}

TEST_F(DriverPushTest, AllPathsRefused) {
  push_->add_monitor_path(false, L"Q:\\site", 1);  // no such volume here
  push_->add_monitor_path(false, L"Q:\\other", 1);
  push_->push_monitor_list(1);
  // Each refused path gets its own info line, and the failure of the whole push is told once in
  // place of a failure line for each path.
  EXPECT_EQ(log_->find("[wdi,wdpm,STDE] info=").size(), 2u);
  EXPECT_EQ(log_->find("[wdi,wdpm]Add Monitor All Failed!").size(), 1u);
  EXPECT_TRUE(log_->find("[Add Monitor Failed!]").empty());
  // Bad arguments are refused at the add itself, with nothing left for the push to find.
  EXPECT_THROW(push_->add_monitor_path(true, L"/x", 1), std::runtime_error);
  EXPECT_THROW(push_->add_monitor_path(false, L"/x", 4), std::runtime_error);
}

TEST_F(DriverPushTest, SwitchesNetRulesAndRedirects) {
  // Throws away whatever was sent while the fixture was set up, so the checks below see this
  // test's commands alone.
  sent();
  // Refused calls must not reach the driver: the first two throw, and register_process with these
  // arguments returns without sending.
  EXPECT_THROW(push_->set_client_switch(true, 2), std::runtime_error);
  EXPECT_THROW(push_->set_client_switch(false, 1), std::runtime_error);
  push_->register_process(2, ~std::uint64_t{0});
  EXPECT_TRUE(sent().empty());

  push_->set_client_switch(true, 1);
  push_->set_no_client_verdict(true, 3);
  push_->set_reply_timeout(true, 1234);
  push_->set_post_create_switch(true, 1);
  push_->set_self_protection(1);
  EXPECT_EQ(push_->get_driver_version(), kDriverVersionLinux);
  auto ms = sent();
  ASSERT_EQ(commands(ms), (std::vector<std::uint32_t>{4, 6, 8, 9, 12, 13}));
  EXPECT_EQ(rd32(ms[0].data() + 12), 1u);
  EXPECT_EQ(ms[0][16], 1);
  EXPECT_EQ(ms[1][16], 1);
  EXPECT_EQ(rd64(ms[2].data() + 12), 1234u);
  // The switch was called with 1, yet the byte that goes over is 0, and the driver's state below
  // agrees.
  EXPECT_EQ(ms[3][12], 0);
  // The four payload bytes of self-protection are compared as they lie in the message;
  // process_guard stays 0 in the driver.
  EXPECT_EQ((std::vector<std::uint8_t>(ms[4].begin() + 12, ms[4].begin() + 16)),
            (std::vector<std::uint8_t>{1, 0, 0, 1}));
  Switches s = core().switches();
  EXPECT_TRUE(s.client1_monitor);
  EXPECT_TRUE(s.no_client_deny);
  EXPECT_EQ(s.reply_timeout_ms, 1234u);
  EXPECT_EQ(s.post_create_switch, 0);
  EXPECT_EQ(s.process_guard, 0);

  NetRule r;
  r.protocol = 6;
  r.local_port = 80;
  std::vector<std::uint8_t> item(kNetRuleSize);
  encode_net_rule(r, item.data());
  // One start (21), one add (22) for each item, a commit (23), then the mode (19). The same item
  // given twice is sent and kept twice, which the size of 2 below confirms.
  push_->set_net_list_mode(true, {item, item});
  ms = sent();
  ASSERT_EQ(commands(ms), (std::vector<std::uint32_t>{21, 22, 22, 23, 19}));
  // The word at offset 12 is the list number, 3, and the encoded rule follows at offset 16.
  EXPECT_EQ(rd32(ms[1].data() + 12), 3u);
  EXPECT_TRUE(std::equal(item.begin(), item.end(), ms[1].begin() + 16));
  EXPECT_EQ(rd32(ms[4].data() + 12), 4u);
  ASSERT_TRUE(core().active_net_rules(3));
  EXPECT_EQ(core().active_net_rules(3)->size(), 2u);
  EXPECT_EQ(core().switches().net_rule_mode, 4u);
  push_->set_net_loopback_only();
  // Three start and commit pairs with no adds between them empty three lists, after the mode has
  // been sent.
  EXPECT_EQ(commands(sent()), (std::vector<std::uint32_t>{19, 21, 23, 21, 23, 21, 23}));
  // Unlike the monitored paths above, an emptied net list is still there and merely has no
  // entries.
  EXPECT_TRUE(core().active_net_rules(3)->empty());
  EXPECT_THROW(push_->add_net_items(3, {item}), std::runtime_error);

  // The redirect table goes over as the tunables hold it; none removes it.
  Bytes table(8 + kPortRedirectEntrySize, 0);
  // The table opens with its entry count; the entries start at offset 8, which is why the buffer
  // is 8 bytes longer than one entry.
  wr32(table.data(), 1);
  PortRedirectEntry e;
  e.any_remote = 1;
  e.public_port = 80;
  e.private_port = 8080;
  encode_port_redirect(e, table.data() + 8);
  table_ = std::make_shared<vorn::CVectorBuf>(table);
  push_->load_port_redirect_table();
  ms = sent();
  ASSERT_EQ(ms.size(), 1u);
  // The table's bytes follow the 12-byte header unchanged.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), ms[0].begin() + 12));
  ASSERT_TRUE(core().port_redirects());
  EXPECT_TRUE((*core().port_redirects())[0] == e);
  table_.reset();
  push_->load_port_redirect_table();
  EXPECT_FALSE(core().port_redirects());
  EXPECT_EQ(push_->dump_driver_state(), "Please use Dbgview to get result.");

  // The listen rules; none while listens are not to be checked.
  ListenRule ssh;
  ssh.ports = {{22, 22}};
  listen_ = {true, {ssh, ListenRule{}}};
  push_->load_listen_rules();
  ASSERT_TRUE(core().listen_rules());
  EXPECT_EQ(core().listen_rules()->flags, kListenChecksOn);
  ASSERT_EQ(core().listen_rules()->rules.size(), 2u);
  EXPECT_TRUE(core().listen_rules()->rules[0] == ssh);
  // A rule is supplied on purpose: with checks off it must not reach the driver.
  listen_ = {false, {ssh}};
  push_->load_listen_rules();
  EXPECT_EQ(core().listen_rules()->flags, 0u);
  EXPECT_TRUE(core().listen_rules()->rules.empty());
}

// Pages put back go over in as few commands as their names fill, every name
// told once and in order.
TEST_F(DriverPushTest, FilesPutBackGoOverAsManyNamesACommandAsFit) {
  std::mutex told_mutex;
  std::vector<std::u16string> told;
  // The hook fills a local list under a lock, as it need not run on the test's thread.
  core().set_restored_hook([&](const std::u16string& name) {
    std::lock_guard<std::mutex> lock(told_mutex);
    told.push_back(name);
  });
  sent();
  std::vector<std::wstring> paths;
  for (int i = 0; i < 1000; ++i)
    paths.push_back(L"/srv/www/" + std::wstring(90, L'p') + std::to_wstring(i) + L".html");
  ASSERT_TRUE(push_->keep_restored_reads(paths));
  // Names run from 105 to 107 characters, so at two bytes each roughly 300 fit into a command and
  // 1,000 need four.
  const auto ms = sent();
  // 1,000 names of about 105 characters: 210-odd bytes each, 65,545 bytes a command.
  EXPECT_EQ(commands(ms), std::vector<std::uint32_t>(4, PORT_CMD_KEEP_RESTORED_READS));
  std::lock_guard<std::mutex> lock(told_mutex);
  // Stops the test on a wrong count, since the loop below indexes told by the position in paths.
  ASSERT_EQ(told.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(told[i], std::u16string(paths[i].begin(), paths[i].end()));
  // The hook refers to this test's local variables, so it is removed before they go out of scope.
  core().set_restored_hook(nullptr);
}

}  // namespace
