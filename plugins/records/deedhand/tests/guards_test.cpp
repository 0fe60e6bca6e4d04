// Guards for special operations: what each refuses or lets pass, and its line.
#include "judge_fixture.h"
#include "vorn/net_mon_plc.h"

namespace vorn::testing {
namespace {

// Feeds hand-built operation records to the handler and checks what comes back: the numeric
// verdict (2 lets pass, 3 refuses), the events the fixture's utility collects and, for shutdowns,
// the exit reasons. Guards whose outcome hangs on the operation code and the source program run
// from one table. The others have their own tests, because they need settings, rules or the clock
// changed between calls. Events pile up within a test, so later counts include earlier lines. The
// rule class here is a network rule that matches on the port alone.
class RefusingRule : public CNetMonPlc {
 public:
  const std::string& get_name() override { return name; }
  bool is_match(const CARPPtr& record) override { return record->get_socket_port() == port; }
  std::string name = "no-listen";
  std::uint16_t port = 8080;
};

struct GuardCase {
  const char* name;
  std::uint32_t fop;
  const wchar_t* source;
  std::uint32_t expect;
  // Used twice: as the fragment to search for and, with the path appended, as the whole expected
  // text. It must therefore be the full start of the message, not just a part of it.
  const char* line;
  std::uint32_t id;
  std::uint32_t level;
};

// Rows that share an operation but differ in source show that the source changes the level, not
// the verdict: for the process guard, /usr/bin/x gives level 1 and the agent binary level 6, both
// with verdict 3. The thread row with /etc/hushhound/other shows that being under that top
// directory is not enough for level 6.
const GuardCase kGuards[] = {
    {"driver", ARP_FOP_HACK_MASTER_DRIVER, L"/usr/bin/x", 3,
     "Intercept the attempt of hacking master driver!", log_id::DEEDHAND_1, 1},
    {"process", ARP_FOP_HACK_MASTER_PROCESS, L"/usr/bin/x", 3,
     "Intercept the attempt of hacking master process!", log_id::DEEDHAND_2, 1},
    {"process, trusted", ARP_FOP_HACK_MASTER_PROCESS, L"/etc/hushhound/server/bin/agent", 3,
     "Intercept the attempt of hacking master process!", log_id::DEEDHAND_2, 6},
    {"thread, trusted", ARP_FOP_HACK_MASTER_THREAD, L"/etc/hushhound/server/bin/agent", 3,
     "Intercept the attempt of hacking master thread!", log_id::DEEDHAND_2, 6},
    {"thread", ARP_FOP_HACK_MASTER_THREAD, L"/etc/hushhound/other", 3,
     "Intercept the attempt of hacking master thread!", log_id::DEEDHAND_2, 1},
    {"registry", ARP_FOP_HACK_MASTER_REGISTRY, L"/usr/bin/x", 3,
     "Intercept the attempt of hacking master registry!", log_id::DEEDHAND_3, 1},
    {"parent rename", ARP_FOP_PARENT_RENAME, L"/usr/bin/mv", 3, "Intercept tamper parent directory!",
     log_id::DEEDHAND_INTERCEPT, 1},
    {"parent remove", ARP_FOP_PARENT_REMOVE, L"/usr/bin/rm", 3, "Intercept tamper parent directory!",
     log_id::DEEDHAND_INTERCEPT, 1},
    {"shutdown or restart", ARP_FOP_SYSTEM_SHUTDOWN_OR_RESTART, L"", 2,
     "Current OS is going to shutdown or restart...", log_id::OS_SHUTDOWN, 4},
    {"shutdown", ARP_FOP_SYSTEM_SHUTDOWN, L"", 2, "Current OS is going to shutdown...", log_id::OS_SHUTDOWN,
     4},
    {"restart", ARP_FOP_SYSTEM_RESTART, L"", 2, "Current OS is going to restart...", log_id::OS_SHUTDOWN, 4},
    {"halt", ARP_FOP_SYSTEM_HALT, L"", 2, "Current OS is going to halt...", log_id::OS_SHUTDOWN, 4},
    {"power off", ARP_FOP_SYSTEM_POWER_OFF, L"", 2, "Current OS is going to power off...",
     log_id::OS_SHUTDOWN, 4},
};

// JudgeFixture is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class GuardTest : public JudgeFixture, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, RefusesOrPassesWithItsLine) {
  const auto& c = GetParam();
  auto actions = actions_for("A");
  auto r = std::make_shared<OpArp>(c.fop);
  r->set_src_process(c.source);
  EXPECT_EQ(actions->handle_arp(r), c.expect);
  auto found = utility->events_with(c.line);
  // Fatal on purpose: the lines after it index found[0], which must exist.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, c.id);
  EXPECT_EQ(found[0].level, c.level);
  EXPECT_EQ(found[0].text, std::string(c.line) + " [Append info]=/srv/x");
  // Guards decide before any policy is looked for: no record line.
  EXPECT_TRUE(log->find("[1]").empty());
  // Relies on the numeric order of the operation codes: a shutdown code outside this range would
  // be expected to give no exit reason.
  const bool shutdown = c.fop >= ARP_FOP_SYSTEM_SHUTDOWN_OR_RESTART && c.fop <= ARP_FOP_SYSTEM_POWER_OFF;
  // Compares the whole list, so a refusal that asked for an exit, or a shutdown that asked twice,
  // fails here.
  EXPECT_EQ(exit->reasons, shutdown ? std::vector<std::uint32_t>{exit_reason::SYSTEM_SHUTDOWN}
                                    : std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Special, GuardTest, ::testing::ValuesIn(kGuards), [](const auto& info) {
  // gtest accepts only letters, digits and underscores here, and names must be unique: "process,
  // trusted" becomes "process__trusted".
  std::string name = info.param.name;
  for (auto& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST_F(JudgeFixture, SocketListen) {
  auto actions = actions_for("A");
  auto listen = [&](std::uint16_t port) {
    auto r = std::make_shared<OpArp>(ARP_FOP_SOCKET_LISTEN);
    r->set_socket_port(port);
    return actions->handle_arp(r);
  };
  // With the switch off, the matching rule is not applied and neither a denied nor an allowed line
  // is written.
  gauge->socket_listen = false;
  tunables->net_mon_plcs->push_back(std::make_shared<RefusingRule>());
  EXPECT_EQ(listen(8080), 2u);
  EXPECT_TRUE(utility->events_with("Socket listen").empty());

  gauge->socket_listen = true;
  EXPECT_EQ(listen(8080), 3u);
  EXPECT_EQ(listen(9090), 2u);
  auto denied = utility->events_with("<cat9>Socket listen is denied!");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].id, log_id::SOCKET_LISTEN);
  EXPECT_EQ(denied[0].level, 1u);
  auto allowed = utility->events_with("<cat9>Socket listen is allowed.");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].level, 4u);

  // The switch is still on; without rules the same port passes.
  tunables->net_mon_plcs->clear();
  EXPECT_EQ(listen(8080), 2u);
}

// A loop of refused listens writes a line a minute for its process, and no
// more than ten a minute for many processes; the next line counts the rest.
TEST_F(JudgeFixture, RefusedListensInALoopWriteBoundedLines) {
  auto actions = actions_for("A");
  gauge->socket_listen = true;
  tunables->net_mon_plcs->push_back(std::make_shared<RefusingRule>());
  auto listen = [&](std::uint64_t pid) {
    auto r = std::make_shared<OpArp>(ARP_FOP_SOCKET_LISTEN);
    r->set_socket_port(8080);
    r->set_pid(pid);
    return actions->handle_arp(r);
  };
  auto denied = [&] { return utility->events_with("Socket listen is denied!"); };
  // The first refusal writes the line and the other 4999 are only counted.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(listen(4242), 3u) << "a line left out changed the verdict";
  EXPECT_EQ(denied().size(), 1u);
  // A hundred new processes share what is left of the minute's ten lines: nine get one, 91 are
  // left out.
  for (std::uint64_t pid = 5000; pid < 5100; ++pid) EXPECT_EQ(listen(pid), 3u);
  EXPECT_EQ(denied().size(), 10u) << "a fork for each try gains nothing";
  // Moves the fixture's clock, so the limits open again without waiting.
  utility->clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(listen(4242), 3u);
  const auto lines = denied();
  ASSERT_EQ(lines.size(), 11u);
  // The count covers the lines left out for all the processes, not just 4242: 4999 + 91 = 5090.
  EXPECT_NE(lines.back().text.find(" [lines left out since the last one]=" + std::to_string(4999 + 91)),
            std::string::npos)
      << lines.back().text;
}

// The other guards' refusals any process can repeat: a line a minute for
// each process, ten a minute of each kind.
TEST_F(JudgeFixture, GuardRefusalsInALoopWriteBoundedLines) {
  // The clock stands still across the four rounds, and process 77 gets a new line in each, so one
  // kind's used-up limit does not silence the next, even for process and thread, which share an
  // event id.
  auto actions = actions_for("A");
  for (const auto& [fop, line] : {std::pair{ARP_FOP_HACK_MASTER_DRIVER, "hacking master driver!"},
                                  std::pair{ARP_FOP_HACK_MASTER_PROCESS, "hacking master process!"},
                                  std::pair{ARP_FOP_HACK_MASTER_THREAD, "hacking master thread!"},
                                  std::pair{ARP_FOP_PARENT_REMOVE, "Intercept tamper parent directory!"}}) {
    SCOPED_TRACE(line);
    auto refuse = [&](std::uint64_t pid) {
      auto r = std::make_shared<OpArp>(fop);
      r->set_src_process(L"/usr/bin/x");
      r->set_pid(pid);
      return actions->handle_arp(r);
    };
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(refuse(77), 3u);
    EXPECT_EQ(utility->events_with(line).size(), 1u);
    // Nine of these fifty processes still get a line, after the one written for 77.
    for (std::uint64_t pid = 100; pid < 150; ++pid) EXPECT_EQ(refuse(pid), 3u);
    EXPECT_EQ(utility->events_with(line).size(), 10u);
  }
}

TEST_F(JudgeFixture, ProcessMonitorAlwaysPasses) {
  auto actions = actions_for("A");
  for (bool on : {true, false}) {
    gauge->process_monitor = on;
    for (std::uint8_t flag : {1, 0}) {
      auto r = std::make_shared<OpArp>(ARP_FOP_PROCESS_MONITOR);
      r->set_proc_flag(flag);
      EXPECT_EQ(actions->handle_arp(r), 2u);
    }
  }
  // Four calls, two lines: only those with the monitor on write one, flag 1 as start and flag 0 as
  // exit, in loop order.
  auto lines = utility->events_with("[Process Monitor]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, log_id::PROCESS_START);
  EXPECT_EQ(lines[1].id, log_id::PROCESS_EXIT);
  EXPECT_EQ(lines[0].level, 4u);
}

TEST_F(JudgeFixture, DriveLetterRefusedOnlyWhenGuardedAndNotAllowed) {
  policies->guarded_drives.push_back(L"/mnt/data");
  auto actions = actions_for("A");
  auto change = [&](const std::wstring& path) {
    return actions->handle_arp(std::make_shared<OpArp>(ARP_FOP_CHANGE_DRIVE_LETTER, path));
  };
  EXPECT_EQ(change(L"/mnt/other"), 2u);
  EXPECT_EQ(change(L"/mnt/data"), 3u);
  // Changed after the handler was built, so the setting has to be read at each decision.
  cfg->drive_letter_change_allowed = true;
  EXPECT_EQ(change(L"/mnt/data"), 2u);
  auto lines = utility->events_with("Intercept change drive letter: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Intercept change drive letter: /mnt/data [Append info]=/mnt/data");
  EXPECT_EQ(lines[0].id, log_id::DRIVE_LETTER);
  EXPECT_EQ(lines[0].level, 1u);
}

TEST_F(JudgeFixture, NtfsStreamsAreSkippedOnlyOnWindowsHostB) {
  auto plc_b = add_policy("b", L"/srv/b", true, 2);
  utility->is_windows = true;
  auto on_b = actions_for("B");
  auto on_a = actions_for("A");
  // Each handler is called under the same platform flag it was built with, so the result does not
  // depend on which of the two moments the flag is read.
  utility->is_windows = false;
  auto on_linux_b = actions_for("B");
  utility->is_windows = true;
  auto stream = [&] { return record(L"/srv/b/a.txt:hidden", ARP_OP_KD_OPEN_WRITE); };
  EXPECT_TRUE(on_b->skip_ntfs_stream(stream()));
  EXPECT_FALSE(on_a->skip_ntfs_stream(stream()));
  EXPECT_FALSE(on_b->skip_ntfs_stream(record(L"/srv/b/a.txt", ARP_OP_KD_OPEN_WRITE)));
  utility->is_windows = false;
  EXPECT_FALSE(on_linux_b->skip_ntfs_stream(stream()));
  // Of the four checks only the one that skipped leaves a line.
  auto lines = utility->events_with("Skip NTFS Stream Object");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, log_id::POLICY_B);
  EXPECT_EQ(lines[0].level, 5u);
}

TEST_F(JudgeFixture, SelfProtectionOnWindowsLetsEverythingPass) {
  auto actions = actions_for("A");
  // The path is one that is protected once the flag is off, so the platform alone makes the
  // difference.
  utility->is_windows = true;
  EXPECT_FALSE(actions->self_protect_applies(record(L"/vorn/qel_vorn.dat", ARP_OP_KD_OPEN_WRITE)));
  utility->is_windows = false;
  EXPECT_TRUE(actions->self_protect_applies(record(L"/vorn/qel_vorn.dat", ARP_OP_KD_OPEN_WRITE)));
  // The new name of a rename counts as well.
  EXPECT_TRUE(actions->self_protect_applies(record(L"/vorn/a", ARP_OP_KD_RENAME, 1, L"/vorn/x.qel_vorn")));
  EXPECT_FALSE(actions->self_protect_applies(record(L"/vorn/a", ARP_OP_KD_RENAME, 1, L"/vorn/b")));
  // Names outside ASCII, whatever the process locale.
  EXPECT_TRUE(actions->self_protect_applies(
      record(L"/\u7AD9\u70B9-st\u00E4ge/\u041A\u0438\u0440.qel_vorn", ARP_OP_KD_OPEN_WRITE)));
  // Non-ASCII characters alone must not count as a match, in the old name or the new one.
  EXPECT_FALSE(actions->self_protect_applies(
      record(L"/\u7AD9\u70B9-st\u00E4ge/\u041A\u0438\u0440", ARP_OP_KD_RENAME, 1, L"/vorn/st\u00E4ge")));
}

}  // namespace
}  // namespace vorn::testing
