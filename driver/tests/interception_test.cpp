// Operations injected through the driver and its handle and guard models: what
// the clients are asked or told, and the status each operation completes with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "driver/filter_driver.h"
#include "fakes/manual_clock.h"
#include "guard_model.h"
#include "handle_model.h"

using namespace std::chrono_literals;
using namespace vorn::drv;
using vorn::testing::ManualClock;

namespace {

// The driver tells a client's own operations by the process id given at connect. kUserPid never
// connects, so its operations are the ones that get asked about.
constexpr std::uint64_t kClient1Pid = 100, kClient2Pid = 200, kUserPid = 555;

// A client that answers every event through a function and keeps what it saw.
class AnsweringPort : public CClientPort {
 public:
  // Decodes, records and answers each event in one step under the mutex. With no answer function
  // set the verdict stays undecided, which the driver treats as no answer.
  NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t, std::chrono::milliseconds) override {
    auto m = decode_event(message.data(), message.size());
    std::uint32_t verdict = PORT_VERDICT_UNDECIDED;
    std::optional<std::u16string> name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the answer is worked out, so an event left undecided still shows up in
      // codes().
      seen.push_back(*m);
      // Runs with the mutex held: an answer function that called codes(), last_code() or forget()
      // on the same port would deadlock, as std::mutex is not recursive.
      if (answer) verdict = answer(*m);
      name = redirect_to;
    }
    // A sender that wants no reply passes null. The event has been recorded and the answer
    // function has run by then, but its verdict goes nowhere.
    if (!reply) return STATUS_SUCCESS;
    EventReply r;
    r.verdict = verdict;
    // The name goes along with a redirect verdict alone, so a test may leave redirect_to set while
    // it tries other verdicts.
    if (verdict == PORT_VERDICT_REDIRECT) r.redirect_name = name;
    *reply = encode_reply(r);
    return STATUS_SUCCESS;
  }
  void close() override {}
  // Returns a copy in order of arrival, so a test can compare the whole sequence and thereby also
  // prove that no further event came.
  std::vector<std::uint32_t> codes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint32_t> out;
    for (auto& m : seen) out.push_back(m.header.event_code);
    return out;
  }
  // The code of the last event seen; 0 when none was.
  std::uint32_t last_code() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.empty() ? 0 : seen.back().header.event_code;
  }
  // Clears the record and leaves answer and redirect_to as they are, so a loop can start each case
  // with an empty list.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  // Tests also set answer and read seen directly, without this lock. That holds as long as no
  // operation is in flight on another thread.
  std::mutex mutex;
  std::vector<EventMessage> seen;
  std::function<std::uint32_t(const EventMessage&)> answer;
  std::optional<std::u16string> redirect_to;
};

// Gives each test a fresh driver with no client, no rule and default switches, plus a handle model
// on top of it. A test connects ports, sends the same binary commands a client would, injects
// operations through ops, and then reads what the ports recorded.
class SimTest : public ::testing::Test {
 protected:
  SimTest() {
    DriverEnv env;
    env.clock = clock;
    // Reports success for every process id, because the ids used here need not belong to running
    // processes.
    env.process_lookup = [](std::uint64_t) { return STATUS_SUCCESS; };
    sim = std::make_unique<CFilterDriver>(env);
    ops = std::make_unique<CHandleModel>(*sim);
  }
  ~SimTest() override {
    // The handle model holds a reference to the driver, so it has to go first.
    ops.reset();
    sim.reset();
  }

  // An ASSERT in a helper returns from the helper alone: a failed connect is recorded as a
  // failure, but the calling test goes on.
  void connect(int type, const std::shared_ptr<AnsweringPort>& port, std::uint64_t pid) {
    ConnectContext c;
    c.client_type = static_cast<std::uint32_t>(type);
    Bytes ctx = encode_connect_context(c);
    std::uint32_t cookie = 0;
    ASSERT_EQ(sim->port_connect(port, ctx.data(), ctx.size(), pid, cookie), STATUS_SUCCESS);
  }
  // Offers a reply buffer as long as the command and drops what comes back; the tests look at the
  // status alone.
  NTSTATUS command(Bytes m) {
    Bytes reply(m.size());
    std::uint32_t len = 0;
    return sim->port_message(m.data(), m.size(), reply.data(), reply.size(), len);
  }
  // An added rule takes effect with the commit, and the commit replaces the list's former rules.
  // After each call the list therefore holds this one path, which a later test uses to move client
  // 1 from /srv/www to /srv/site.
  void rule(std::uint32_t list, const std::u16string& path) {
    ASSERT_EQ(command(make_add_path_rule(list, true, u"", path)), STATUS_SUCCESS);
    ASSERT_EQ(command(make_command(PORT_CMD_COMMIT_PATH_RULES, list)), STATUS_SUCCESS);
  }
  // For commands that carry a selector as their parameter and the new value in the byte at offset
  // 16.
  void switch_byte(std::uint32_t cmd, std::uint32_t param, std::uint8_t at16) {
    Bytes m = make_command(cmd, param);
    m[16] = at16;
    ASSERT_EQ(command(m), STATUS_SUCCESS);
  }
  // Host A: client 1 decides the paths of list 1.
  void host_a() {
    connect(1, c1, kClient1Pid);
    // Needed as well as the rule: with this byte at 0, client 1 hears nothing about the names of
    // its list.
    switch_byte(PORT_CMD_SET_CLIENT_MONITOR, 1, 1);
    rule(1, u"/srv/www");
  }
  // Leaves the volume, the file system's status and the directory flag at the defaults of
  // OpenRequest; a test that needs others sets them on the returned copy.
  static OpenRequest open_of(const std::u16string& name, std::uint32_t access, std::uint32_t disposition,
                             std::uint32_t options = 0) {
    OpenRequest r;
    r.pid = kUserPid;
    r.name = name;
    r.desired_access = access;
    r.disposition = disposition;
    r.options = options;
    return r;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<CFilterDriver> sim;
  std::unique_ptr<CHandleModel> ops;
  std::shared_ptr<AnsweringPort> c1 = std::make_shared<AnsweringPort>();
  std::shared_ptr<AnsweringPort> c2 = std::make_shared<AnsweringPort>();
};

constexpr std::uint32_t kRead = 0x120089, kWrite = 0x120116, kDelete = 0x10000;

// Follows the verdict kept on a handle's context. In cache_value, 1 means that nothing usable is
// kept and the client has to be asked, 0 that no rule covers the name; other values are the kept
// verdict itself.
TEST_F(SimTest, KeptVerdictReusedThenInvalidatedByCommitAndRename) {
  host_a();
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  // A create-or-open is asked at pre-create; the kept allow answers post-create.
  auto open = ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_OPEN_IF));
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // One event and not two: without the kept allow, the post-create stage would have asked again,
  // as the undecided case in RefusedCreatesAndTheirStatuses shows.
  EXPECT_EQ(c1->codes(), (std::vector<std::uint32_t>{DRV_EVT_PRE_CREATE}));
  // A rename on the handle is asked anyway: a destination is matched anew.
  EXPECT_EQ(ops->set_information(open.handle, FileRenameInformation, u"/srv/www/b.htm"), STATUS_SUCCESS);
  // The allow kept from the open was for name 1 and does not answer for the destination.
  ASSERT_EQ(c1->last_code(), DRV_EVT_PRE_RENAME);
  EXPECT_EQ(c1->seen.back().name2, std::optional<std::u16string>(u"/srv/www/b.htm"));

  auto second = ops->create(open_of(u"/srv/www/c.htm", kWrite, FILE_OPEN_IF));
  // Taken out of the model so that the cache can be read and changed directly, without an
  // operation that would ask the client.
  auto ctx = ops->context(second.handle);
  ASSERT_TRUE(ctx);
  auto& ff = sim->file_filter();
  EXPECT_EQ(ff.cache_value(*ctx, 1), PORT_VERDICT_ALLOW);
  // A commit replaces the chain: the kept verdict no longer applies.
  rule(1, u"/srv/www");
  // The same path is committed again, so it is the commit itself and not a change of rules that
  // ends the kept verdict.
  EXPECT_EQ(ff.cache_value(*ctx, 1), 1);
  // Kept after the commit, this verdict belongs to the new chain and so applies.
  ff.keep_verdict(*ctx, 1, PORT_VERDICT_DENY);
  EXPECT_EQ(ff.cache_value(*ctx, 1), PORT_VERDICT_DENY);
  // A new name 1 clears the caches.
  ff.set_name1(*ctx, u"/srv/www/d.htm");
  EXPECT_EQ(ff.cache_value(*ctx, 1), 1);
  // Outside the rules the answer is 0 and is kept for the chain.
  ff.set_name1(*ctx, u"/srv/other/e.htm");
  EXPECT_EQ(ff.cache_value(*ctx, 1), 0);
}

// A verdict is client 1's reply only when its answer gave it: the driver's
// own (no client, no answer, a path under no rule) are no sign it answers.
TEST_F(SimTest, AVerdictTellsWhetherClientOneRepliedToIt) {
  // Comes before host_a on purpose: with neither a client nor a rule, the verdict can only be the
  // driver's own.
  EXPECT_FALSE(ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_OPEN)).client1_replied) << "no client";
  host_a();
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  EXPECT_TRUE(ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_OPEN)).client1_replied) << "a refusal";
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  EXPECT_TRUE(ops->create(open_of(u"/srv/www/b.htm", kWrite, FILE_OPEN)).client1_replied) << "an allow";
  // The port would answer allow, but the path lies outside list 1 and the question is never put.
  EXPECT_FALSE(ops->create(open_of(u"/srv/other/c.htm", kWrite, FILE_OPEN)).client1_replied) << "no rule";
  // The port does send a reply here, but an undecided one, which counts as no answer.
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_UNDECIDED; };
  EXPECT_FALSE(ops->create(open_of(u"/srv/www/d.htm", kWrite, FILE_OPEN)).client1_replied) << "no answer";
}

// Checks which stage asks and what status a verdict turns into. Opens that may create, replace or
// delete are asked at pre-create, since a refusal after the file system acted would come too late.
// A plain open of an existing file is asked at post-create.
TEST_F(SimTest, RefusedCreatesAndTheirStatuses) {
  host_a();
  // Set once for all cases; the port attaches it only to the redirect verdict.
  c1->redirect_to = u"/srv/www/.safe/a.htm";
  struct Case {
    const char* what;
    std::uint32_t verdict, access, disposition, options;
    NTSTATUS status;
    // The full sequence expected, so a missing question and a superfluous one both fail.
    std::vector<std::uint32_t> events;
  } cases[] = {
      {"create refused",
       PORT_VERDICT_DENY,
       kWrite,
       FILE_CREATE,
       0,
       STATUS_ACCESS_DENIED,
       {DRV_EVT_PRE_CREATE}},
      {"overwrite not found",
       PORT_VERDICT_NOT_FOUND,
       kWrite,
       FILE_OVERWRITE_IF,
       0,
       STATUS_OBJECT_NAME_NOT_FOUND,
       {DRV_EVT_PRE_CREATE}},
      {"supersede redirected",
       PORT_VERDICT_REDIRECT,
       kWrite,
       FILE_SUPERSEDE,
       0,
       STATUS_REPARSE,
       {DRV_EVT_PRE_CREATE}},
      {"delete on close refused",
       PORT_VERDICT_DENY,
       kDelete,
       FILE_OPEN,
       FILE_DELETE_ON_CLOSE,
       STATUS_ACCESS_DENIED,
       {DRV_EVT_PRE_CREATE}},
      {"write open refused after the open",
       PORT_VERDICT_DENY,
       kWrite,
       FILE_OPEN,
       0,
       STATUS_ACCESS_DENIED,
       {DRV_EVT_POST_CREATE}},
      {"write open allowed", PORT_VERDICT_PASS, kWrite, FILE_OPEN, 0, STATUS_SUCCESS, {DRV_EVT_POST_CREATE}},
      {"undecided: the no-client verdict (allow)",
       PORT_VERDICT_UNDECIDED,
       kWrite,
       FILE_CREATE,
       0,
       STATUS_SUCCESS,
       {DRV_EVT_PRE_CREATE, DRV_EVT_POST_CREATE}},
  };
  // In the undecided case nothing is kept at pre-create, so post-create asks again and two events
  // arrive. With no answer either time, the no-client verdict decides, which is allow until a
  // command changes it.
  for (const auto& c : cases) {
    // The port is shared by all cases; without this, the events of earlier ones would be compared
    // too.
    c1->forget();
    c1->answer = [v = c.verdict](const EventMessage&) { return v; };
    auto r = ops->create(open_of(u"/srv/www/a.htm", c.access, c.disposition, c.options));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(c1->codes(), c.events) << c.what;
    if (c.status == STATUS_REPARSE) {
      EXPECT_EQ(r.reparse_name, u"/srv/www/.safe/a.htm");
    }
    // STATUS_REPARSE passes nt_success but leaves no handle, hence the second condition.
    EXPECT_EQ(r.handle != 0, nt_success(c.status) && c.status != STATUS_REPARSE) << c.what;
  }
  // The event carries the open's flags.
  c1->forget();
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_OVERWRITE_IF, FILE_DELETE_ON_CLOSE));
  // Refers into seen, so no event may arrive and forget may not run while h is in use.
  const EventHeader& h = c1->seen.at(0).header;
  EXPECT_EQ(h.process_id, kUserPid);
  EXPECT_EQ(h.write_access, 1);
  EXPECT_EQ(h.delete_on_close, 1);
  // Follows from FILE_OVERWRITE_IF, which may replace the file or create it.
  EXPECT_EQ(h.create_or_replace, 1);
  EXPECT_EQ(h.desired_access, kWrite);
  EXPECT_EQ(h.create_options, create_options_of(FILE_OVERWRITE_IF, FILE_DELETE_ON_CLOSE));
}

// Every open here is a plain FILE_OPEN, thus asked at post-create. Setting the switch to 1 drops
// the question for opens that only read: the client's deny never comes into play, giving success
// and 0 events. Opens for writing are asked and refused with either value.
TEST_F(SimTest, PostCreateSwitchBothWays) {
  host_a();
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  struct Case {
    std::uint8_t post_create_switch;
    std::uint32_t access;
    NTSTATUS status;
    std::size_t events;
  } cases[] = {{0, kRead, STATUS_ACCESS_DENIED, 1},
               {1, kRead, STATUS_SUCCESS, 0},
               {0, kWrite, STATUS_ACCESS_DENIED, 1},
               {1, kWrite, STATUS_ACCESS_DENIED, 1}};
  for (const auto& c : cases) {
    c1->forget();
    Bytes m = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    // This command takes its value at offset 12 and not 16, so switch_byte does not fit.
    m[12] = c.post_create_switch;
    ASSERT_EQ(command(m), STATUS_SUCCESS);
    auto r = ops->create(open_of(u"/srv/www/a.htm", c.access, FILE_OPEN));
    EXPECT_EQ(r.status, c.status) << int(c.post_create_switch) << " " << c.access;
    EXPECT_EQ(c1->codes().size(), c.events) << int(c.post_create_switch) << " " << c.access;
  }
}

// Covers three ways an open is settled without a client's answer: the no-client verdict, the
// client's own process, and list 3.
TEST_F(SimTest, NoClientAndClientProcessesAndListThree) {
  // Without client 1 the no-client verdict decides; command 6 turns it to deny.
  switch_byte(PORT_CMD_SET_CLIENT_MONITOR, 1, 1);
  rule(1, u"/srv/www");
  // No port is connected yet, so the rule matches but nobody can be asked, and the default verdict
  // lets the create through.
  EXPECT_EQ(ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_CREATE)).status, STATUS_SUCCESS);
  switch_byte(PORT_CMD_SET_NO_CLIENT_VERDICT, 1, 1);
  EXPECT_EQ(ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_CREATE)).status, STATUS_ACCESS_DENIED);
  // Opening an existing file to read is refused as well, so the verdict is not limited to creates
  // and writes.
  EXPECT_EQ(ops->create(open_of(u"/srv/www/a.htm", kRead, FILE_OPEN)).status, STATUS_ACCESS_DENIED);
  // Outside list 1 the no-client verdict has no say, even when it is deny.
  EXPECT_EQ(ops->create(open_of(u"/srv/elsewhere", kWrite, FILE_CREATE)).status, STATUS_SUCCESS);

  connect(1, c1, kClient1Pid);
  // Denies everything, so if the client's own operations were asked after all, they would fail
  // below.
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  // The client's own operations are never asked.
  auto own = open_of(u"/srv/www/a.htm", kWrite, FILE_OPEN);
  own.pid = kClient1Pid;
  auto r = ops->create(own);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Checks the same exemption on an open handle, where the model compares the process id kept in
  // the context and not that of a new request.
  EXPECT_EQ(ops->set_information(r.handle, FileRenameInformation, u"/srv/www/z.htm"), STATUS_SUCCESS);
  EXPECT_TRUE(c1->codes().empty());

  // List 3: refused without asking while a client is present.
  rule(3, u"/srv/locked");
  // With the client answering allow, a refusal below can only come from the list itself.
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  EXPECT_EQ(ops->create(open_of(u"/srv/locked/x", kRead, FILE_OPEN)).status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(c1->codes().empty());
}

// Client 2 is told about finished changes and cannot refuse them. The first half counts which
// operations are reported, the second shows how a kept allow and a rename cut the reports down.
TEST_F(SimTest, ClientTwoNoticesAfterTheFact) {
  connect(2, c2, kClient2Pid);
  rule(2, u"/srv/www");
  // This verdict is not kept for the handle, so each operation is reported anew; the allow used
  // further down is kept.
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_PASS_CLIENT2; };
  auto r = ops->create(open_of(u"/srv/www/a.htm", kWrite, FILE_OPEN));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(c2->codes().empty());  // client 2 decides nothing
  // Causes no event by itself; its trace is the data_written flag checked on the cleanup event.
  EXPECT_EQ(ops->write(r.handle, 10), STATUS_SUCCESS);
  EXPECT_EQ(ops->set_information(r.handle, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(ops->set_information(r.handle, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(ops->set_information(r.handle, FileValidDataLengthInformation), STATUS_SUCCESS);
  EXPECT_EQ(ops->set_ea(r.handle), STATUS_SUCCESS);
  EXPECT_EQ(ops->set_security(r.handle), STATUS_SUCCESS);
  EXPECT_EQ(ops->fs_control(r.handle, FSCTL_SET_ZERO_DATA), STATUS_SUCCESS);
  EXPECT_EQ(ops->fs_control(r.handle, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);  // not reported
  EXPECT_EQ(ops->set_information(r.handle, FileBasicInformation, {}, false, STATUS_ACCESS_DENIED),
            STATUS_ACCESS_DENIED);  // failed: not reported
  // Reported because the handle was opened for writing.
  ops->cleanup(r.handle);
  // Ten calls on the handle give seven events: the write, the dismount control and the failed
  // attribute change are missing.
  EXPECT_EQ(c2->codes(),
            (std::vector<std::uint32_t>{DRV_EVT_POST_SET_BASIC_INFO, DRV_EVT_POST_SET_END_OF_FILE,
                                        DRV_EVT_POST_SET_VALID_DATA_LENGTH, DRV_EVT_POST_SET_EA,
                                        DRV_EVT_POST_SET_SECURITY, DRV_EVT_POST_FSCTL, DRV_EVT_PRE_CLEANUP}));
  ASSERT_EQ(c2->last_code(), DRV_EVT_PRE_CLEANUP);
  EXPECT_EQ(c2->seen.back().header.data_written, 1);

  // An allow is kept for list 2: the handle is not reported again. A renamed
  // handle is reported with both names and not at cleanup.
  c2->forget();
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  r = ops->create(open_of(u"/srv/www/b.htm", kWrite, FILE_OPEN));
  ops->set_information(r.handle, FileBasicInformation);
  ops->set_information(r.handle, FileBasicInformation);
  // Two identical changes, one event: the allow answered to the first silences the second.
  EXPECT_EQ(c2->codes().size(), 1u);
  // Still reported, since the allow was kept for b.htm and the rename brings a new name.
  ops->set_information(r.handle, FileRenameInformation, u"/srv/www/c.htm");
  ops->cleanup(r.handle);
  // One attribute change and one rename. A third event would mean that the cleanup had reported
  // the renamed handle again.
  ASSERT_EQ(c2->codes().size(), 2u);
  EXPECT_EQ(c2->seen[1].header.event_code, DRV_EVT_POST_RENAME);
  EXPECT_EQ(c2->seen[1].name1, std::optional<std::u16string>(u"/srv/www/b.htm"));
  EXPECT_EQ(c2->seen[1].name2, std::optional<std::u16string>(u"/srv/www/c.htm"));
}

// A handle's reports carry whether an oplock was asked at the open or granted
// since (until its cleanup), and whether it is to be deleted at its close: set
// at the open, or by a disposition, which a later one may take back unless
// the open asked it.
TEST_F(SimTest, HandleReportsCarryOplockAndDeleteOnClose) {
  connect(2, c2, kClient2Pid);
  rule(2, u"/srv/www");
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_PASS_CLIENT2; };
  // The same number as kDelete, but passed among the create options and not as an access right.
  const std::uint32_t kAsksOplock = 0x10000;
  // Opens a file, changes its attributes, closes it, and returns the oplock flag of each event. A
  // run has two events, so {1, 0} reads as set at the attribute change and cleared at the cleanup.
  auto oplocks = [&](std::uint32_t options, bool granted) {
    c2->forget();
    auto r = ops->create(open_of(u"/srv/www/o.htm", kWrite, FILE_OPEN, options));
    // The grant is not reported itself, so the result still has two entries.
    if (granted) ops->fs_control(r.handle, FSCTL_REQUEST_BATCH_OPLOCK);
    ops->set_information(r.handle, FileBasicInformation);
    ops->cleanup(r.handle);
    std::vector<int> seen;
    for (const auto& m : c2->seen) seen.push_back(m.header.oplock);
    return seen;
  };
  EXPECT_EQ(oplocks(0, false), (std::vector<int>{0, 0}));
  EXPECT_EQ(oplocks(kAsksOplock, false), (std::vector<int>{1, 0})) << "asked at the open";
  EXPECT_EQ(oplocks(0, true), (std::vector<int>{1, 0})) << "granted on the handle";

  struct DeleteCase {
    const char* what;
    std::uint32_t options;
    // Applied in order on the open handle: {true, false} asks for the deletion and then takes it
    // back.
    std::vector<bool> dispositions;
    bool reported_deleted;
  } deletes[] = {
      {"asked at the open", FILE_DELETE_ON_CLOSE, {}, true},
      {"asked at the open, not taken back", FILE_DELETE_ON_CLOSE, {true, false}, true},
      {"set by a disposition", 0, {true}, true},
      {"set, then taken back", 0, {true, false}, false},
  };
  for (const auto& c : deletes) {
    c2->forget();
    // Opened with the delete right but not for writing data. In the last case nothing is left to
    // delete, and the cleanup is still reported, so the delete right has to count as write access.
    auto r = ops->create(open_of(u"/srv/www/d.htm", kRead | kDelete, FILE_OPEN, c.options));
    ASSERT_NE(r.handle, 0u) << c.what;
    for (bool d : c.dispositions) ops->set_information(r.handle, FileDispositionInformation, {}, d);
    ops->cleanup(r.handle);
    // Dispositions cause no event of their own; the cleanup alone tells whether the file goes.
    ASSERT_EQ(c2->codes(), std::vector<std::uint32_t>{DRV_EVT_PRE_CLEANUP}) << c.what;
    EXPECT_EQ(c2->seen[0].header.delete_on_close, c.reported_deleted ? 1 : 0) << c.what;
  }
}

// What a host sees only afterwards goes to client 2 as the driver's own
// reports would; client 1 gets the same events for the names under its own
// list (it could not refuse them) and its answer changes nothing; a client's
// own changes are reported to neither.
TEST_F(SimTest, ChangesSeenAfterwardsReportedToClientTwoAndToClientOneForItsList) {
  host_a();
  connect(2, c2, kClient2Pid);
  rule(2, u"/srv/www");
  // The deny shows that client 1's answer has no effect here: the same events arrive as for client
  // 2, which passes them.
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_PASS_CLIENT2; };
  using After = CFilterDriver::After;
  // Nine reports, of which six should arrive. The one outside the lists and the two made by the
  // clients themselves are dropped. It is called again below under other settings, so it must not
  // depend on what came before.
  auto report_all = [&] {
    sim->report_after(kUserPid, After::rename, u"/srv/www/a.htm", false, u"/srv/www/b.htm");
    sim->report_after(kUserPid, After::remove, u"/srv/www/c.htm", false);
    sim->report_after(kUserPid, After::create, u"/srv/www/d", true);
    sim->report_after(kUserPid, After::attributes, u"/srv/www/e.htm", false);
    sim->report_after(kUserPid, After::modified, u"/srv/www/m.htm", false);
    // The old name is under no rule; the new name under the list is enough for a report.
    sim->report_after(kUserPid, After::rename, u"/tmp/x", false, u"/srv/www/x");  // moved in
    sim->report_after(kUserPid, After::remove, u"/srv/other/f.htm", false);       // no rule
    // Hidden from both clients and not just from the one that made the change, as the expected
    // list is the same for each port.
    sim->report_after(kClient1Pid, After::remove, u"/srv/www/g.htm", false);      // a restore
    sim->report_after(kClient2Pid, After::remove, u"/srv/www/h.htm", false);
  };
  report_all();
  // Remove, create and modified all arrive as a cleanup event. The flags tell them apart:
  // delete_on_close for the removal, create_or_replace for the creation, write_access and
  // data_written for the modification.
  const std::vector<std::uint32_t> expected{DRV_EVT_POST_RENAME, DRV_EVT_PRE_CLEANUP,
                                            DRV_EVT_PRE_CLEANUP, DRV_EVT_POST_SET_BASIC_INFO,
                                            DRV_EVT_PRE_CLEANUP, DRV_EVT_POST_RENAME};
  for (auto* port : {c2.get(), c1.get()}) {
    SCOPED_TRACE(port == c1.get() ? "client 1" : "client 2");
    ASSERT_EQ(port->codes(), expected);
    EXPECT_EQ(port->seen[0].name1, std::optional<std::u16string>(u"/srv/www/a.htm"));
    EXPECT_EQ(port->seen[0].name2, std::optional<std::u16string>(u"/srv/www/b.htm"));
    EXPECT_EQ(port->seen[0].header.process_id, kUserPid);
    EXPECT_EQ(port->seen[1].header.delete_on_close, 1);
    EXPECT_EQ(port->seen[2].header.create_or_replace, 1);
    EXPECT_EQ(port->seen[2].header.is_directory, 1);
    EXPECT_EQ(port->seen[4].header.write_access, 1);
    EXPECT_EQ(port->seen[4].header.data_written, 1);
    EXPECT_EQ(port->seen[5].name2, std::optional<std::u16string>(u"/srv/www/x"));
  }

  // With client-1 matching off, or the name only under list 2, client 1 hears nothing.
  c1->forget();
  c2->forget();
  // Turns off matching for client 1 only; client 2 still gets all six events.
  switch_byte(PORT_CMD_SET_CLIENT_MONITOR, 1, 0);
  report_all();
  EXPECT_TRUE(c1->codes().empty());
  EXPECT_EQ(c2->codes(), expected);
  switch_byte(PORT_CMD_SET_CLIENT_MONITOR, 1, 1);
  // Replaces list 1, so /srv/www is left under list 2 alone.
  rule(1, u"/srv/site");
  c1->forget();
  report_all();
  EXPECT_TRUE(c1->codes().empty());
}

// Covers the events sent when the file system finds nothing: first for an open, then for a name
// looked up in a directory.
TEST_F(SimTest, FailedOpensAndQueries) {
  host_a();
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_UNDECIDED; };  // nothing kept
  auto missing = open_of(u"/srv/www/gone.htm", kRead, FILE_OPEN_IF);
  // Stands for the file system's own answer, so the open passes pre-create and fails afterwards,
  // which brings the second event.
  missing.fs_status = STATUS_OBJECT_NAME_NOT_FOUND;
  EXPECT_EQ(ops->create(missing).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(c1->codes(), (std::vector<std::uint32_t>{DRV_EVT_PRE_CREATE, DRV_EVT_POST_OPEN_NOT_FOUND}));

  // A failed directory query on the attached volume is asked even with
  // client-1 matching off and outside the rules; the query is unchanged.
  switch_byte(PORT_CMD_SET_CLIENT_MONITOR, 1, 0);
  c1->forget();
  auto dir = open_of(u"/srv/other", kRead, FILE_OPEN, FILE_DIRECTORY_FILE);
  // query_directory builds name 3 only for a context marked as a directory.
  dir.directory = true;
  auto d = ops->create(dir);
  ASSERT_EQ(d.status, STATUS_SUCCESS);
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  // Client 1 answers deny, yet the caller gets the file system's status back, as the verdict is
  // dropped.
  EXPECT_EQ(ops->query_directory(d.handle, u"x.htm", STATUS_NO_SUCH_FILE), STATUS_NO_SUCH_FILE);
  ASSERT_EQ(c1->codes(), (std::vector<std::uint32_t>{DRV_EVT_POST_QUERY_NOT_FOUND}));
  EXPECT_EQ(c1->seen[0].name3, std::optional<std::u16string>(u"/srv/other/x.htm"));
  // The slot is counted in bytes with the terminator: "/srv/other/x.htm" has 16 UTF-16 units, so
  // (16 + 1) * 2 = 34.
  EXPECT_EQ(c1->seen[0].header.name3_slot, (16u + 1) * 2);
}

// Goes through the guards that protect the clients: handles to their processes and threads,
// registry keys, and unloading. The parts run in order on one driver, and later ones rely on the
// clients connected and the answer functions set earlier.
TEST_F(SimTest, ProcessThreadRegistryAndUnloadGuards) {
  auto& g = sim->guards();
  CGuardModel model(*sim);
  const std::uint32_t terminate = 0x1, suspend = 0x2, query = 0x400;
  // No client: nothing is guarded.
  EXPECT_EQ(model.process_handle(kUserPid, kClient1Pid, terminate | query, false), terminate | query);
  RegistryOp set_value{RegNtPreSetValueKey, u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN", u"Path", 0, 0};
  EXPECT_EQ(g.registry(kUserPid, set_value), STATUS_SUCCESS);

  connect(1, c1, kClient1Pid);
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  // granted is what remains of desired once the guarded rights are taken out. In the first case
  // 0x401 loses bit 0x1 and leaves 0x400. A query alone holds no guarded right, so there is
  // nothing to ask.
  struct HandleCase {
    const char* what;
    std::uint64_t opener;
    bool thread, kernel;
    std::uint32_t desired, granted;
    std::size_t events;
  } handles[] = {
      {"user opens client 1 to terminate", kUserPid, false, false, terminate | query, query, 1},
      {"query only", kUserPid, false, false, query, query, 0},
      {"kernel handle", kUserPid, false, true, terminate, terminate, 0},
      {"the client itself", kClient1Pid, false, false, terminate, terminate, 0},
      {"registered services.exe", 4242, false, false, terminate, terminate, 0},
      {"thread suspend: always stripped, never asked", kUserPid, true, false, suspend | 0x800, 0x800, 0},
  };
  // Registers process 4242 before the loop, with its id as a 64-bit value at offset 16. Without it
  // that opener would be treated like any other user process.
  Bytes reg = make_command(PORT_CMD_REGISTER_PROCESS, 3);
  wr64(reg.data() + 16, 4242);
  ASSERT_EQ(command(reg), STATUS_SUCCESS);
  for (const auto& c : handles) {
    c1->forget();
    // The target is client 1 in every case; only the opener, the kind of handle and the rights
    // vary.
    std::uint32_t granted = c.thread ? model.thread_handle(c.opener, kClient1Pid, c.desired, c.kernel)
                                     : model.process_handle(c.opener, kClient1Pid, c.desired, c.kernel);
    EXPECT_EQ(granted, c.granted) << c.what;
    EXPECT_EQ(c1->codes().size(), c.events) << c.what;
  }
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  // With client 1 allowing it, the guarded right is no longer taken out of a process handle.
  EXPECT_EQ(model.process_handle(kUserPid, kClient1Pid, terminate, false), terminate);

  // notice is the full name expected in name 1 of the event; an empty one means that no event may
  // arrive. Key and name are joined by a backslash, a key without a name ends in one, and a name
  // that is already absolute replaces the key.
  struct RegCase {
    const char* what;
    RegistryOp op;
    NTSTATUS status;
    std::u16string notice;
  } regs[] = {
      {"set value under the product key", set_value, STATUS_ACCESS_DENIED,
       u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\Path"},
      {"service key, other case",
       {RegNtPreDeleteKey, u"\\registry\\machine\\system\\controlset001\\services\\vornshield", {}},
       STATUS_ACCESS_DENIED,
       u"\\registry\\machine\\system\\controlset001\\services\\vornshield\\"},
      {"sub-key with read access",
       {RegNtPreCreateKeyEx, u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN", u"x", 0, 0x20019},
       STATUS_SUCCESS,
       {}},
      {"sub-key with write access",
       {RegNtPreCreateKeyEx, u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN", u"x", 0, 0x2},
       STATUS_ACCESS_DENIED,
       u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\x"},
      {"handle tags",
       {RegNtPreSetInformationKey, u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN", {}, 5, 0},
       STATUS_SUCCESS,
       {}},
      {"another key",
       {RegNtPreSetValueKey, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Other", u"v", 0, 0},
       STATUS_SUCCESS,
       {}},
      {"absolute name",
       {RegNtPreLoadKey, u"\\REGISTRY\\MACHINE\\SOFTWARE", u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\k",
        0, 0},
       STATUS_ACCESS_DENIED,
       u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\k"},
  };
  // Client 1 still answers allow from the handle check above, and the changes are refused all the
  // same: the registry event informs the client and does not ask it.
  for (const auto& c : regs) {
    c1->forget();
    EXPECT_EQ(g.registry(kUserPid, c.op), c.status) << c.what;
    if (c.notice.empty()) {
      EXPECT_TRUE(c1->codes().empty()) << c.what;
    } else {
      ASSERT_EQ(c1->codes(), std::vector<std::uint32_t>{DRV_EVT_REGISTRY}) << c.what;
      EXPECT_EQ(c1->seen[0].name1, std::optional<std::u16string>(c.notice)) << c.what;
    }
  }
  // A notice delivered to client 1 is not sent to client 2.
  connect(2, c2, kClient2Pid);
  c1->forget();
  // Both clients are connected now, so the empty list of client 2 shows that one delivery is
  // enough.
  EXPECT_EQ(g.registry(kUserPid, set_value), STATUS_ACCESS_DENIED);
  EXPECT_EQ(c1->codes().size(), 1u);
  EXPECT_TRUE(c2->codes().empty());

  // Unload, as the product asks it of a stop signal's sender: refused while
  // a client refuses; client 2 is asked when client 1 gives no answer.
  struct UnloadCase {
    const char* what;
    std::uint32_t client1, client2;
    bool allowed, client2_asked;
  } unloads[] = {
      {"client 1 refuses", PORT_VERDICT_DENY, PORT_VERDICT_ALLOW, false, false},
      {"client 1 lets", PORT_VERDICT_ALLOW, PORT_VERDICT_DENY, true, false},
      {"no answer from client 1, client 2 refuses", PORT_VERDICT_UNDECIDED, PORT_VERDICT_DENY, false, true},
      {"no answer from client 1, client 2 lets", PORT_VERDICT_UNDECIDED, PORT_VERDICT_ALLOW, true, true},
      {"no answer from either", PORT_VERDICT_UNDECIDED, PORT_VERDICT_UNDECIDED, true, true},
  };
  for (const auto& c : unloads) {
    c1->answer = [v = c.client1](const EventMessage&) { return v; };
    c2->answer = [v = c.client2](const EventMessage&) { return v; };
    c1->forget();
    c2->forget();
    // Called directly on the guards, so the cases can be repeated without unloading the driver.
    EXPECT_EQ(g.ask_clients(DRV_EVT_UNLOAD_QUERY, {}, 0, kUserPid), c.allowed) << c.what;
    ASSERT_EQ(c1->codes(), std::vector<std::uint32_t>{DRV_EVT_UNLOAD_QUERY}) << c.what;
    EXPECT_EQ(c1->seen[0].header.process_id, kUserPid) << c.what;
    // When client 1 has decided, client 2 must not even see the question.
    EXPECT_EQ(c2->codes().size(), c.client2_asked ? 1u : 0u) << c.what;
  }
  // The driver's own unload asks the same.
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_UNDECIDED; };
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  // The refused attempt has to come first: it leaves the driver loaded for the one that succeeds.
  EXPECT_EQ(sim->unload(false), STATUS_ACCESS_DENIED);
  EXPECT_EQ(c2->last_code(), DRV_EVT_UNLOAD_QUERY) << "client 2 was not asked";
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_ALLOW; };
  EXPECT_EQ(sim->unload(false), STATUS_SUCCESS);
}

// Checks which deletions of links are held for a client: the control code, the form of the name
// and the bounds of the buffer all have to fit before anybody is asked.
TEST_F(SimTest, DriveLetterLinks) {
  // Builds the request: a 24-byte head with the name's offset at 0 and its length in bytes at 4,
  // then the UTF-16 name. "\DosDevices\E:" has 14 characters, so the length is 28 and the buffer
  // 52 bytes.
  auto deletion = [](const std::u16string& link) {
    Bytes in(24 + link.size() * 2, 0);
    wr32(in.data(), 24);
    wr16(in.data() + 4, static_cast<std::uint16_t>(link.size() * 2));
    for (std::size_t i = 0; i < link.size(); ++i) wr16(in.data() + 24 + 2 * i, link[i]);
    return in;
  };
  CGuardModel g(*sim);
  // Lets the deletion through, as no client is connected yet.
  EXPECT_EQ(g.mount_manager_control(kUserPid, 0x6DC004, deletion(u"\\DosDevices\\E:")), STATUS_SUCCESS);
  connect(1, c1, kClient1Pid);
  c1->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  // The prefix is compared without regard to case, but the drive letter has to be upper case:
  // "\dosdevices\E:" is refused and "\DosDevices\e:" passes. Volume names and the control code
  // 0x6DC008 pass unasked.
  struct Case {
    std::u16string link;
    std::uint32_t code;
    NTSTATUS status;
    std::size_t events;
  } cases[] = {{u"\\DosDevices\\E:", 0x6DC004, STATUS_ACCESS_DENIED, 1},
               {u"\\dosdevices\\E:", 0x6DC00C, STATUS_ACCESS_DENIED, 1},
               {u"\\DosDevices\\e:", 0x6DC004, STATUS_SUCCESS, 0},
               {u"\\??\\Volume{6f2b1a3c-0000-0000-0000-100000000000}", 0x6DC004, STATUS_SUCCESS, 0},
               {u"\\DosDevices\\E:", 0x6DC008, STATUS_SUCCESS, 0}};
  for (const auto& c : cases) {
    c1->forget();
    EXPECT_EQ(g.mount_manager_control(kUserPid, c.code, deletion(c.link)), c.status)
        << std::string(c.link.begin(), c.link.end());
    EXPECT_EQ(c1->codes().size(), c.events);
  }
  Bytes cut = deletion(u"\\DosDevices\\E:");
  // Offset 30 plus 28 bytes ends at 58, beyond the 52 bytes of the buffer. Such a request passes
  // without a refusal, although client 1 would deny it.
  wr32(cut.data(), 30);  // the name would run past the buffer
  EXPECT_EQ(g.mount_manager_control(kUserPid, 0x6DC004, cut), STATUS_SUCCESS);
}

// Builds an IPv4 packet record with direction 0 for inbound and 1 for outbound. The remote address
// is copied byte by byte, so {10, 0, 0, 1} lies in memory in the order it is written.
PacketRecord tcp4(std::uint8_t direction, std::uint16_t local_port, std::array<std::uint8_t, 4> remote,
                  std::uint8_t protocol = 6) {
  PacketRecord p;
  p.ip_version = 0;
  p.direction = direction;
  p.protocol = protocol;
  p.local_port = local_port;
  p.remote_port = 40000;
  std::memcpy(&p.remote_ipv4, remote.data(), 4);
  p.local_ipv4 = 0x0100007F;
  return p;
}

// Walks one driver through the rule modes. The lists carry over from step to step, so the order of
// the loads and commits matters.
TEST_F(SimTest, NetRulesInEachMode) {
  // Loading only stages a rule; the commit puts it in force in place of the list's former content,
  // so each call leaves a list of one rule.
  auto load = [&](std::uint32_t list, const NetRule& r) {
    Bytes m = make_command(PORT_CMD_NET_RULES_LOAD, list);
    encode_net_rule(r, m.data() + 16);
    ASSERT_EQ(command(m), STATUS_SUCCESS);
    ASSERT_EQ(command(make_command(PORT_CMD_NET_RULES_COMMIT, list)), STATUS_SUCCESS);
  };
  auto mode = [&](std::uint32_t m) {
    ASSERT_EQ(command(make_command(PORT_CMD_SET_RULE_MODE, m)), STATUS_SUCCESS);
  };
  CGuardModel g(*sim);
  const auto out_far = tcp4(1, 50000, {10, 0, 0, 1});
  const auto out_loop = tcp4(1, 50000, {127, 0, 0, 1});
  const auto in_80 = tcp4(0, 80, {10, 0, 0, 2});
  const auto in_81 = tcp4(0, 81, {10, 0, 0, 2});

  EXPECT_EQ(g.net_decision(out_far), NetVerdict::Pass);  // mode 1
  mode(3);
  // Mode 3 blocks without any rule being loaded; loopback traffic is exempt.
  EXPECT_EQ(g.net_decision(out_far), NetVerdict::Block);
  EXPECT_EQ(g.net_decision(out_loop), NetVerdict::Pass);
  mode(2);
  // In mode 2 list 3 names what may pass, so an empty list blocks everything that no other list
  // lets through.
  EXPECT_EQ(g.net_decision(in_80), NetVerdict::Block);  // empty list 3
  // A rule starts out as an allow that matches anything; each field set narrows it, here to TCP on
  // local port 80.
  NetRule allow80;
  allow80.protocol = 6;
  allow80.local_port = 80;
  load(3, allow80);
  EXPECT_EQ(g.net_decision(in_80), NetVerdict::Pass);
  EXPECT_EQ(g.net_decision(in_81), NetVerdict::Block);
  // A block rule of list 1 wins over an allow rule of list 2.
  NetRule block_all;
  block_all.action = 1;  // any version, direction, protocol, ports
  NetRule allow_all;
  load(2, allow_all);
  // Port 81 was blocked a moment ago; the general allow in list 2 lets it through ahead of list 3.
  EXPECT_EQ(g.net_decision(in_81), NetVerdict::Pass);
  load(1, block_all);
  // Port 80 has an allow in list 2 and another in list 3, and the block in list 1 overrides both.
  EXPECT_EQ(g.net_decision(in_80), NetVerdict::Block);
  // Mode 4: a block list.
  ASSERT_EQ(command(make_command(PORT_CMD_NET_RULES_COMMIT, 1)), STATUS_SUCCESS);
  // A commit with nothing loaded empties the list. Lists 1 and 2 have to be empty here, or their
  // general rules would settle each packet before list 3 is reached.
  ASSERT_EQ(command(make_command(PORT_CMD_NET_RULES_COMMIT, 2)), STATUS_SUCCESS);
  NetRule block81;
  block81.action = 1;
  block81.protocol = 6;
  block81.local_port = 81;
  // Takes the place of the allow for port 80 in list 3.
  load(3, block81);
  mode(4);
  EXPECT_EQ(g.net_decision(in_81), NetVerdict::Block);
  // In mode 4 a packet that no rule names passes, the reverse of mode 2.
  EXPECT_EQ(g.net_decision(in_80), NetVerdict::Pass);
  // A rule for IPv4 addresses: any port of 10.0.0.2, not another host.
  NetRule host;
  host.action = 1;
  host.ip_version = 0;
  const std::uint8_t ten2[4] = {10, 0, 0, 2};
  std::memcpy(&host.remote_ipv4, ten2, 4);
  EXPECT_TRUE(net_rule_matches(host, in_80, 1));
  EXPECT_FALSE(net_rule_matches(host, out_far, 1));
  // The same packet and rule as above, but asked for allow rules: a block rule does not match
  // then, however well the address fits.
  EXPECT_FALSE(net_rule_matches(host, in_80, 0));
}

// Each listen is a question of its own: a verdict is not kept for the port, so a client can change
// its mind between two listens.
TEST_F(SimTest, ListensAskedEachTime) {
  connect(2, c2, kClient2Pid);
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_DENY; };
  std::array<std::uint8_t, 16> any{};
  CGuardModel g(*sim);
  EXPECT_FALSE(g.listen(kUserPid, false, 8080, any));
  // Repeats the first call exactly; the second event below shows that the earlier deny was not
  // reused.
  EXPECT_FALSE(g.listen(kUserPid, false, 8080, any));
  ASSERT_EQ(c2->codes(), (std::vector<std::uint32_t>{DRV_EVT_LISTEN, DRV_EVT_LISTEN}));
  EXPECT_EQ(c2->seen[0].header.process_id, kUserPid);
  EXPECT_EQ(get_listen_area(c2->seen[0].header).port, 8080);
  c2->answer = [](const EventMessage&) { return PORT_VERDICT_PASS_CLIENT2; };
  EXPECT_TRUE(g.listen(kUserPid, false, 8080, any));
  EXPECT_TRUE(g.listen(kClient2Pid, false, 8080, any));  // the client itself
  // Two refused listens and one passed. The client's own listen is let through and adds no event.
  EXPECT_EQ(c2->codes().size(), 3u);
}

// Listens the host could only report go to the same client in turn; each
// answer comes back to its reporter, and nothing waits for it.
TEST_F(SimTest, ReportedListensAreAskedAndTheirAnswersHandedBack) {
  auto& g = sim->guards();
  std::array<std::uint8_t, 16> any{};
  // False means that no question was sent, so the reporter has no answer to expect.
  EXPECT_FALSE(g.report_listen(kUserPid, false, 8080, any, [](std::uint32_t) {})) << "asked with no client";
  connect(2, c2, kClient2Pid);
  // Answers by port, so a swapped answer would show up in the pairs compared below.
  c2->answer = [](const EventMessage& m) {
    return get_listen_area(m.header).port == 8080 ? PORT_VERDICT_DENY : PORT_VERDICT_PASS_CLIENT2;
  };
  // The answers may arrive on another thread while the test polls, so both sides go through this
  // lock.
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> answers;
  for (std::uint16_t port : {8080, 8081})
    ASSERT_TRUE(g.report_listen(kUserPid, port == 8081, port, any, [&, port](std::uint32_t verdict) {
      std::lock_guard<std::mutex> lock(mutex);
      answers.emplace_back(port, verdict);
    }));
  EXPECT_FALSE(g.report_listen(kClient2Pid, false, 8080, any, [](std::uint32_t) {})) << "the client itself";
  // Uses the real clock and not the fixture's, as the test waits for work that goes on in the
  // background.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // The inner scope releases the lock before the sleep, so an answer can be stored meanwhile.
      std::lock_guard<std::mutex> lock(mutex);
      if (answers.size() == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reports were not answered within 10 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Also checks the order: the reports are put to the client one after the other, 8080 first.
  EXPECT_EQ(answers, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                         {8080, PORT_VERDICT_DENY}, {8081, PORT_VERDICT_PASS_CLIENT2}}));
  ASSERT_EQ(c2->codes(), (std::vector<std::uint32_t>{DRV_EVT_LISTEN, DRV_EVT_LISTEN}));
  EXPECT_EQ(c2->seen[1].header.process_id, kUserPid);
  // The second report was the one marked as IPv6, so the flag has to arrive with it.
  EXPECT_TRUE(get_listen_area(c2->seen[1].header).ipv6);
}

// Listens of one key at once: each waits for, and takes, the answer to its
// own question, never one another listen is still waiting for.
TEST_F(SimTest, SimultaneousListensOfOneKeyEachGetTheirOwnAnswer) {
  connect(2, c2, kClient2Pid);
  // Counts the questions that reached the client, to be compared with the number of listens made.
  std::atomic<int> asked{0};
  c2->answer = [&](const EventMessage&) {
    ++asked;
    return PORT_VERDICT_DENY;
  };
  std::array<std::uint8_t, 16> any{};
  CGuardModel g(*sim);
  // 6 threads with 150 listens each make 900 questions, all with the same process, port and
  // address, so that they overlap on one key.
  constexpr int kThreads = 6, kListens = 150;
  std::atomic<int> permitted{0};
  std::vector<std::thread> listeners;
  for (int t = 0; t < kThreads; ++t)
    listeners.emplace_back([&] {
      for (int i = 0; i < kListens; ++i)
        if (g.listen(kUserPid, false, 8080, any)) ++permitted;
    });
  for (auto& t : listeners) t.join();
  // The client denies every time, so a single permitted listen would mean that one returned
  // without its own answer.
  EXPECT_EQ(permitted.load(), 0) << "a listen was let through without a question of its own";
  // Exactly 900: fewer would mean that listens shared an answer, more that one was asked twice.
  EXPECT_EQ(asked.load(), kThreads * kListens);
}

// Redirection works in pairs: an inbound packet to the public port gets the private one as
// destination, and the outbound reply gets the public one back as source, so the remote side sees
// the port it connected to.
TEST_F(SimTest, RedirectedPort) {
  CGuardModel g(*sim);
  Bytes m = make_command(PORT_CMD_SET_PORT_REDIRECTS, 1);
  PortRedirectEntry e;
  e.any_remote = 1;
  e.public_port = 80;
  e.private_port = 8080;
  encode_port_redirect(e, m.data() + 20);
  ASSERT_EQ(command(m), STATUS_SUCCESS);
  // The table has been accepted, but it is not applied until a client is connected.
  EXPECT_FALSE(g.redirect_inbound(tcp4(0, 80, {10, 0, 0, 2})));  // no client present
  connect(1, c1, kClient1Pid);
  EXPECT_EQ(g.redirect_inbound(tcp4(0, 80, {10, 0, 0, 2})), 8080);
  // The way back of the pair above: local port 8080 leaves as 80.
  EXPECT_EQ(g.redirect_outbound(tcp4(1, 8080, {10, 0, 0, 2})), 80);
  EXPECT_FALSE(g.redirect_inbound(tcp4(0, 80, {10, 0, 0, 2}, 17)));  // UDP stays
  EXPECT_FALSE(g.redirect_inbound(tcp4(0, 81, {10, 0, 0, 2})));
  // An entry for one remote address only.
  e.any_remote = 0;
  e.remote = {10, 0, 0, 9};
  // Writes over the same entry in the command, which is then sent again as a whole.
  encode_port_redirect(e, m.data() + 20);
  ASSERT_EQ(command(m), STATUS_SUCCESS);
  // This address was redirected under the former entry, so the new table has replaced the old one
  // and was not added to it.
  EXPECT_FALSE(g.redirect_inbound(tcp4(0, 80, {10, 0, 0, 2})));
  EXPECT_EQ(g.redirect_inbound(tcp4(0, 80, {10, 0, 0, 9})), 8080);
}

}  // namespace
