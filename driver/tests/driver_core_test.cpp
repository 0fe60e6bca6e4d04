// The driver's logic without a socket: codec, commands, rule lists, delayed
// frees, event replies and the failure report.
#include "driver/driver_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "driver/filter_driver.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"

using namespace std::chrono_literals;
using namespace vorn::drv;
using vorn::testing::ManualClock;

namespace {

// A client that answers each event with whatever the test queued.
class ScriptedPort : public CClientPort {
 public:
  // Each call is recorded before it is answered, so a test sees a message even when the send then
  // fails. A null reply pointer marks a notice that wants no answer: it is recorded as capacity 0
  // and succeeds without using up a queued answer.
  NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t reply_capacity,
                        std::chrono::milliseconds timeout) override {
    // The process report tests have a worker thread sending here while the test thread reads the
    // lists, so both sides take this mutex. Tests in which the core sends on the calling thread
    // read the lists without it.
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(message);
    capacities.push_back(reply ? reply_capacity : 0);
    timeouts.push_back(timeout);
    if (!reply) return STATUS_SUCCESS;
    // A question without a queued answer fails at once instead of blocking, so a test that only
    // looks at what was sent, or with which time-out, need not queue anything.
    if (answers.empty()) return STATUS_TIMEOUT;
    *reply = answers.front();
    answers.pop_front();
    return STATUS_SUCCESS;
  }
  void close() override { closed = true; }
  std::mutex mutex;
  std::vector<Bytes> sent;
  std::vector<std::size_t> capacities;
  std::vector<std::chrono::milliseconds> timeouts;
  std::deque<Bytes> answers;
  bool closed = false;
};

// Builds a well-formed reply in wire form. The tests damage single bytes of the result, so each
// malformed case differs from a good reply in just one respect.
Bytes reply_of(std::uint32_t verdict, std::optional<std::u16string> name = {}) {
  EventReply r;
  r.verdict = verdict;
  r.redirect_name = std::move(name);
  return encode_reply(r);
}

// Holds a core without a socket or real time: its clock moves only when a test advances it, its
// report text collects in a string, one process id is known to the lookup, and one named volume
// exists. Each test gets a fresh core, so switches and rules start from their defaults.
class DriverCoreTest : public ::testing::Test {
 protected:
  DriverCoreTest() {
    DriverEnv env;
    env.clock = clock;
    env.debug_out = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      reports += t;
    };
    // Only process 4242 exists here. The registration test relies on the lookup's failing status
    // coming back unchanged as the status of the command.
    env.process_lookup = [](std::uint64_t pid) {
      return pid == 4242 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    };
    env.volumes = {u"C:"};
    core = std::make_unique<CDriverCore>(std::move(env));
  }

  // Goes through the encoded context, as a real connect does, so the decoding is covered too. The
  // process id matters only to tests that look a client up by it; the cookie is not examined.
  NTSTATUS connect(int type, const std::shared_ptr<CClientPort>& port, std::uint64_t pid = 100) {
    ConnectContext c;
    c.client_type = static_cast<std::uint32_t>(type);
    Bytes ctx = encode_connect_context(c);
    std::uint32_t cookie = 0;
    return core->on_port_connect(port, ctx.data(), ctx.size(), pid, cookie);
  }
  // The reply buffer has the size of the message. The core says through len how much of it counts,
  // and the copy handed out is cut to that, so a test can check the reply's length as well as its
  // bytes.
  NTSTATUS command(const Bytes& m, Bytes* reply_out = nullptr) {
    Bytes reply(m.size(), 0);
    std::uint32_t len = 0;
    NTSTATUS st = core->on_port_message(m.data(), m.size(), reply.data(), reply.size(), len);
    if (reply_out) {
      reply.resize(len);
      *reply_out = reply;
    }
    return st;
  }
  std::string report_text() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex mutex;
  std::string reports;
  // Declared last and so destroyed first: the report callback uses the mutex and the string above,
  // which must still exist while the core shuts down.
  std::unique_ptr<CDriverCore> core;
};

TEST(PortCodec, EventRoundTripAndOffsets) {
  EventMessage m;
  m.header.process_id = 0x1122334455667788ull;
  m.header.event_code = DRV_EVT_PRE_WRITE;
  m.header.write_access = 1;
  m.header.desired_access = 0x12019F;
  m.header.create_options = 0x03000040;
  m.name1 = u"/srv/www/a.htm";
  m.name2 = u"/srv/www/b";
  m.data = {1, 2, 3};
  Bytes b = encode_event(m);
  // A name travels as UTF-16 with its NUL: 14 characters make (14 + 1) * 2 = 30 bytes and 10
  // characters make 22. With the 156-byte header and 3 data bytes the message has 211 bytes. The
  // slot lengths checked below count the NUL as well.
  ASSERT_EQ(b.size(), 156u + 30 + 22 + 3);
  EXPECT_EQ(rd64(b.data()), kEventMagic);
  EXPECT_EQ(rd32(b.data() + 8), 156u);
  EXPECT_EQ(rd64(b.data() + 12), 0x1122334455667788ull);
  EXPECT_EQ(rd32(b.data() + 20), 0x1003u);
  EXPECT_EQ(b[25], 1);
  EXPECT_EQ(rd32(b.data() + 30), 30u);
  EXPECT_EQ(rd32(b.data() + 34), 22u);
  EXPECT_EQ(rd32(b.data() + 38), 3u);
  EXPECT_EQ(rd32(b.data() + 148), 0x12019Fu);
  EXPECT_EQ(rd32(b.data() + 152), 0x03000040u);
  EXPECT_EQ(rd16(b.data() + 156), u'/');
  EXPECT_EQ(rd16(b.data() + 156 + 28), 0);  // name 1's NUL
  // The data follows both name slots directly, without padding: 156 + 30 + 22 = 208.
  EXPECT_EQ(b[156 + 30 + 22], 1);

  auto back = decode_event(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->name1, *m.name1);
  EXPECT_EQ(*back->name2, *m.name2);
  EXPECT_EQ(back->data, m.data);
  // A slot that runs past the message, or a name without its NUL, is refused.
  EXPECT_FALSE(decode_event(b.data(), b.size() - 1));
  // Only the last unit of name 1 is changed, so every length still adds up and the refusal can
  // come from the missing NUL alone.
  Bytes no_nul = b;
  wr16(no_nul.data() + 156 + 28, u'x');
  EXPECT_FALSE(decode_event(no_nul.data(), no_nul.size()));
}

TEST(PortCodec, ProcessAreaAndNetRuleLayouts) {
  EventHeader h;
  // The area is packed into the header without alignment: one byte for the exit flag at 114, then
  // four 64-bit numbers at 115, 123, 131 and 139. The last one ends at byte 146, and as the
  // numbers are little-endian its highest byte stands there. A changed offset would break clients
  // that read the area by position.
  ProcessArea a{1, 0x0102030405060708ull, 2, 3, 0xAA00000000000099ull};
  put_process_area(h, a);
  std::uint8_t raw[156];
  encode_event_header(h, raw);
  EXPECT_EQ(raw[114], 1);
  EXPECT_EQ(rd64(raw + 115), 0x0102030405060708ull);
  EXPECT_EQ(rd64(raw + 123), 2u);
  EXPECT_EQ(rd64(raw + 131), 3u);
  EXPECT_EQ(rd64(raw + 139), 0xAA00000000000099ull);
  EXPECT_EQ(raw[146], 0xAA);  // the last byte of the creating thread id
  auto back = get_process_area(decode_event_header(raw));
  EXPECT_EQ(back.creator_tid, a.creator_tid);

  NetRule r;
  r.protocol = 6;
  r.action = 1;
  r.local_port = 8080;
  std::uint8_t nr[kNetRuleSize];
  encode_net_rule(r, nr);
  // Only the protocol, the action and the local port are set. The bytes that read as all ones come
  // from fields left at their defaults, so this pins the defaults in wire form as well as the
  // offsets.
  EXPECT_EQ(rd32(nr), kNetRuleTag);
  EXPECT_EQ(nr[4], 0xFF);
  EXPECT_EQ(nr[6], 6);
  EXPECT_EQ(nr[7], 1);
  EXPECT_EQ(rd16(nr + 8), 8080);
  EXPECT_EQ(rd32(nr + 12), 0xFFFFFFFFu);
  EXPECT_EQ(nr[51], 0xFF);
  EXPECT_TRUE(decode_net_rule(nr) == r);
}

TEST(FailureReport, ExactLines) {
  BrokenTime gmt{2026, 3, 4, 5, 6, 7, 8, 3};
  BrokenTime ltz{2026, 3, 4, 6, 6, 7, 8, 3};
  // The text is compared byte for byte, spelling and CRLF line ends included. The status appears
  // twice: as a signed 32-bit number, where 0xC000000D becomes 3221225485 - 4294967296 =
  // -1073741811, and as lower-case hex.
  EXPECT_EQ(format_failure_report(gmt, ltz, 854, 0xC000000D, std::string("x.sys")),
            std::string(62, '-') +
                "\r\n"
                "GMT: 2026-03-04 05:06:07.008,Weekday:3\r\n"
                "LTZ: 2026-03-04 06:06:07.008,Weekday:3\r\n"
                "Error occoured at: 854\r\n"
                "Status Code= -1073741811(DEC),0xc000000d h(HEX)\r\n"
                "AppendData: x.sys\r\n"
                "\r\n");
}

// A hung host A fails every event it is sent: its report is written once a
// minute with the cause in words, and the next one counts those left out;
// another place or status is reported on its own.
TEST(FailureReport, ARepeatedFailureIsReportedOnceAMinuteAndSaidInWords) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::string> blocks;
  CFailureReport report(clock, [&](const std::string& t) { blocks.push_back(t); });
  const std::string hung = "Host A did not answer the event within the reply time-out";
  // Of these 50 reports the first is written and 49 are only counted. The two reports after the
  // loop differ in status or place, so each is written at once, which makes three blocks.
  for (int i = 0; i < 50; ++i) report.report(STATUS_TIMEOUT, PLACE_SEND_FAILED);
  report.report(STATUS_PORT_DISCONNECTED, PLACE_SEND_FAILED);
  report.report(0xC000000D, PLACE_REPLY_SHORT);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_NE(blocks[0].find("Error occoured at: 200\r\nStatus Code= 258(DEC)"), std::string::npos)
      << blocks[0];
  EXPECT_NE(blocks[0].find(hung), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[1].find("Host A's port closed"), std::string::npos) << blocks[1];
  EXPECT_EQ(blocks[2].find("Host A"), std::string::npos) << "a report without a known cause has no words";
  // Checks the limit to the millisecond. One millisecond early, the report is still held back and
  // becomes the 50th left out (49 + 1); at the full interval the next one is written and carries
  // that count.
  clock->advance(CFailureReport::kRepeatEvery - std::chrono::milliseconds(1));
  report.report(STATUS_TIMEOUT, PLACE_SEND_FAILED);
  EXPECT_EQ(blocks.size(), 3u);
  clock->advance(std::chrono::milliseconds(1));
  report.report(STATUS_TIMEOUT, PLACE_SEND_FAILED);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_NE(blocks[3].find("50 more report(s) of this place and status left out since the last one."),
            std::string::npos)
      << blocks[3];
}

TEST(OsVersion, Table) {
  // The same version number gives two codes depending on ws: 6.3 is 12 with it and 13 without.
  // Unlisted versions fall in two groups: 5.3 and 6.4 give 0, while 7.0, 10.1 and 11.0 give 16,
  // the code for a later system.
  struct Case {
    std::uint32_t major, minor;
    bool ws;
    std::uint32_t code;
  } cases[] = {{4, 0, true, 1},   {5, 0, true, 2},  {5, 1, true, 3},   {5, 2, true, 4},   {5, 2, false, 5},
               {6, 0, true, 6},   {6, 0, false, 7}, {6, 1, true, 8},   {6, 1, false, 9},  {6, 2, true, 10},
               {6, 2, false, 11}, {6, 3, true, 12}, {6, 3, false, 13}, {10, 0, true, 14}, {10, 0, false, 15},
               {6, 4, true, 0},   {5, 3, false, 0}, {7, 0, true, 16},  {10, 1, true, 16}, {11, 0, false, 16}};
  for (const auto& c : cases)
    EXPECT_EQ(os_version_code(c.major, c.minor, c.ws), c.code) << c.major << "." << c.minor << " " << c.ws;
  EXPECT_STREQ(os_version_name(13), "Windows 2012 R2");
  EXPECT_STREQ(os_version_name(16), "After Windows 10");
}

TEST_F(DriverCoreTest, DefaultsAndSwitchCommands) {
  // switches() is read into a copy, so later commands do not change s. It must be fetched again to
  // see their effect.
  Switches s = core->switches();
  EXPECT_FALSE(s.client1_monitor);
  EXPECT_TRUE(s.client2_monitor);
  EXPECT_FALSE(s.no_client_deny);
  EXPECT_EQ(s.write_data_max, 65536u);
  EXPECT_EQ(s.reply_timeout_ms, 30000u);
  EXPECT_EQ(s.post_create_switch, 0);
  EXPECT_EQ(s.match_case, 0);
  EXPECT_EQ(s.unload_guard + s.process_guard + s.thread_guard + s.registry_guard, 4);
  EXPECT_EQ(s.net_rule_mode, 1u);
  EXPECT_EQ(s.web_uid, kNoWebAccount);
  EXPECT_EQ(s.web_read_timeout_ms, 1000u);
  EXPECT_TRUE(s.process_names[0] && s.process_names[1]);
  EXPECT_FALSE(s.client1_lets_mounts);
  EXPECT_FALSE(core->port_redirects());

  // The second argument of make_command lands at byte 12, here the client number, and the setting
  // itself stands at byte 16. Commands with a single value, such as the size limit below, carry it
  // at byte 12.
  Bytes m = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
  m[16] = 1;
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  m = make_command(PORT_CMD_SET_NO_CLIENT_VERDICT, 1);
  m[16] = 1;
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  // A size above the limit is cut down and not refused: 200000 succeeds and is stored as 131072,
  // as checked at the end. The reply time-out is handled the other way, an excessive value being
  // refused.
  EXPECT_EQ(command(make_command(PORT_CMD_SET_WRITE_DATA_MAX, 200000)), STATUS_SUCCESS);
  m = make_command(PORT_CMD_SET_REPLY_TIMEOUT, 0);
  wr64(m.data() + 12, 86400000);  // read as 64 bits at +12; one day, the most taken
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  m = make_command(PORT_CMD_SET_SELF_PROTECTION, 0);
  // One byte for each guard from byte 12 on, in the order unload, process, thread, registry.
  // Turning off only the middle two gives sums of 0 and 2 below, which would not hold if the order
  // were mixed up.
  m[12] = 1, m[13] = 0, m[14] = 0, m[15] = 1;
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_SET_MATCH_SWITCH, 1)), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_SET_RULE_MODE, 4)), STATUS_SUCCESS);
  m = make_command(PORT_CMD_SET_WEB_READS, 33);
  // This command carries two numbers: the account at byte 12 and its time-out in milliseconds at
  // byte 16.
  wr32(m.data() + 16, 250);
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  s = core->switches();
  EXPECT_EQ(s.web_uid, 33u);
  EXPECT_EQ(s.web_read_timeout_ms, 250u);
  // Names of process starts, per client; only clients 1 and 2 exist.
  EXPECT_EQ(command(make_command(PORT_CMD_SET_PROCESS_NAMES, 1)), STATUS_SUCCESS);  // byte +16 is 0
  EXPECT_EQ(command(make_command(PORT_CMD_SET_PROCESS_NAMES, 3)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(command(make_command(PORT_CMD_SET_PROCESS_NAMES, 0)), STATUS_INVALID_PARAMETER);
  // The two refused commands around client numbers 0 and 3 must not touch a neighbour's entry:
  // only client 1's flag went off, client 2's is still on.
  EXPECT_FALSE(core->switches().process_names[0]);
  EXPECT_TRUE(core->switches().process_names[1]);
  EXPECT_FALSE(core->process_names_wanted()) << "reports go to client 1 when client 2 is absent";
  m = make_command(PORT_CMD_SET_PROCESS_NAMES, 1);
  m[16] = 1;
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  EXPECT_TRUE(core->process_names_wanted());
  // Whether client 1 lets mounts; it alone answers them.
  m = make_command(PORT_CMD_SET_MOUNTS_LET, 1);
  m[16] = 1;
  EXPECT_EQ(command(m), STATUS_SUCCESS);
  EXPECT_TRUE(core->switches().client1_lets_mounts);
  m[12] = 2;
  EXPECT_EQ(command(m), STATUS_INVALID_PARAMETER);
  // s still holds the copy taken before the process name and mount commands, so these lines check
  // the first group of commands together, after all of them have run. That shows that no command
  // overwrote the setting of another.
  EXPECT_TRUE(s.client1_monitor);
  EXPECT_TRUE(s.no_client_deny);
  EXPECT_EQ(s.write_data_max, 131072u);
  EXPECT_EQ(s.reply_timeout_ms, 86400000u);
  EXPECT_EQ(s.process_guard + s.thread_guard, 0);
  EXPECT_EQ(s.unload_guard + s.registry_guard, 2);
  EXPECT_EQ(s.match_case, 1);
  EXPECT_EQ(s.net_rule_mode, 4u);
}

TEST_F(DriverCoreTest, RejectedMessagesAndCommands) {
  // A command has a fixed size, and one byte less is refused before its number counts. The magic
  // is checked as well, here with a single bit turned.
  Bytes short_message = make_command(PORT_CMD_GET_VERSION);
  short_message.pop_back();
  EXPECT_EQ(command(short_message), STATUS_INVALID_PARAMETER);
  Bytes bad_magic = make_command(PORT_CMD_GET_VERSION);
  bad_magic[0] ^= 1;
  EXPECT_EQ(command(bad_magic), STATUS_INVALID_PARAMETER);
  // Command 28 does exist: it is refused here because make_command leaves its count at 0, which it
  // does not accept. A new command that takes one of the other numbers has to be removed from this
  // list.
  for (std::uint32_t n : {0u, 5u, 14u, 15u, 16u, 17u, 18u, 28u, 0xFFFFFFFFu})
    EXPECT_EQ(command(make_command(n)), STATUS_INVALID_PARAMETER) << n;
  // Net lists outside 1..3: a report, and success.
  EXPECT_EQ(command(make_command(PORT_CMD_NET_RULES_COMMIT, 4)), STATUS_SUCCESS);
  EXPECT_NE(report_text().find("Error occoured at: " + std::to_string(PLACE_NET_LIST)), std::string::npos);
}

TEST_F(DriverCoreTest, VersionReply) {
  Bytes reply;
  ASSERT_EQ(command(make_command(PORT_CMD_GET_VERSION), &reply), STATUS_SUCCESS);
  ASSERT_EQ(reply.size(), kCommandMessageSize);
  EXPECT_EQ(rd32(reply.data() + 12), 19072701u);
  // The version is the only content of the reply. Once its four bytes are blanked, the whole
  // message must be zero, so the magic and the number of the request must not be echoed back.
  reply[12] = reply[13] = reply[14] = reply[15] = 0;
  EXPECT_EQ(std::count(reply.begin(), reply.end(), 0), static_cast<long>(reply.size()));
}

TEST_F(DriverCoreTest, PathRulesStageCommitAndFreeLater) {
  auto add = [&](std::uint32_t list, const std::u16string& vol, const std::u16string& path, bool dir) {
    return command(make_add_path_rule(list, dir, vol, path));
  };
  // A staged rule covers what lies beneath it; the reverse order stages both.
  EXPECT_EQ(add(1, u"", u"/srv/site", true), STATUS_SUCCESS);
  EXPECT_EQ(add(1, u"", u"/srv/site/a/", true), STATUS_CANCELLED);
  EXPECT_EQ(add(2, u"", u"/srv/site/a/", true), STATUS_SUCCESS);
  EXPECT_EQ(add(2, u"", u"/srv/site/", true), STATUS_SUCCESS);
  EXPECT_EQ(add(1, u"C:", u"C:\\site", true), STATUS_SUCCESS);
  EXPECT_EQ(add(1, u"Q:", u"Q:\\site", true), STATUS_CANCELLED);  // no such volume
  EXPECT_EQ(add(4, u"", u"/x", false), STATUS_CANCELLED);
  EXPECT_EQ(add(1, u"", u"", false), STATUS_INVALID_PARAMETER);
  // From byte 25 to the end of the message no zero byte is left, so the path has no terminator.
  // The command must fail and not read on past the buffer.
  Bytes unterminated = make_add_path_rule(1, false, u"", u"/x");
  for (std::size_t i = 25; i < unterminated.size(); ++i) unterminated[i] = 'a';
  EXPECT_EQ(command(unterminated), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core->staged_count(u"", 1), 1u);
  // Staging alone puts nothing in force: readers see a list only after its commit. The count of 1
  // above also shows that the covered rule and the refused ones left nothing behind.
  EXPECT_FALSE(core->active_rules(u"", 1));

  EXPECT_EQ(command(make_command(PORT_CMD_COMMIT_PATH_RULES, 1)), STATUS_SUCCESS);
  auto active = core->active_rules(u"", 1);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].name, u"/srv/site/");  // the directory rule ends with "/"
  EXPECT_EQ(core->staged_count(u"", 1), 0u);
  // The first commit replaced no earlier list, so there is nothing to free later. The second
  // commit is the one that leaves work pending.
  EXPECT_EQ(core->delayed_free().pending(), 0);

  // Replacing the list frees the old rules 5 s later, on the driver's clock;
  // the drive volume, left without rules, is detached.
  EXPECT_EQ(add(1, u"", u"/srv/other", true), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_COMMIT_PATH_RULES_ALT, 1)), STATUS_SUCCESS);
  EXPECT_EQ(core->attached_volumes(), std::vector<std::u16string>{u""});
  // A weak pointer watches the old rules without keeping them alive. The test's own reference must
  // go first, otherwise expired() would stay false even after the driver let go.
  std::weak_ptr<const RuleChain> old = active;
  active.reset();
  EXPECT_EQ(core->delayed_free().pending(), 2);
  EXPECT_FALSE(old.expired());
  // The clock may move only when both delayed frees are waiting on it; a wait that began after the
  // advance would count its time from the later moment. The two steps then pin the limit: still
  // pending at 4999 ms, due at 5000 ms.
  clock->await_waiters(2);
  clock->advance(4999ms);
  EXPECT_EQ(core->delayed_free().pending(), 2);
  clock->advance(1ms);
  // Advancing the clock only makes the frees due. They run on another thread, so the test polls
  // for the result and does not check it at once.
  ASSERT_TRUE(vorn::testing::eventually([&] { return core->delayed_free().pending() == 0; }))
      << "the delayed free did not run";
  EXPECT_TRUE(old.expired());

  // An empty commit clears the list; the volume, with no active rules left in
  // any list, is detached.
  EXPECT_EQ(command(make_command(PORT_CMD_COMMIT_PATH_RULES, 1)), STATUS_SUCCESS);
  EXPECT_FALSE(core->active_rules(u"", 1));
  // The rules staged for list 2 were never committed. They do not count as active and so do not
  // keep the volume attached.
  EXPECT_TRUE(core->attached_volumes().empty());
}

TEST(RuleMatch, PrefixRule) {
  // A rule holds its name as given and in lower case, and match_case decides which of the two is
  // compared. The trailing separator keeps C:\sitex\y from matching, and the directory itself,
  // named without the separator, matches only when the caller says it is a directory.
  Rule dir{u"C:\\site\\", u"c:\\site\\", true};
  struct Case {
    std::u16string name;
    bool is_dir, match_case, expected;
  } cases[] = {{u"C:\\site\\x.htm", false, false, true}, {u"C:\\site", true, false, true},
               {u"C:\\site", false, false, false},       {u"C:\\sitex\\y", false, false, false},
               {u"c:\\SITE\\x", false, false, true},     {u"c:\\SITE\\x", false, true, false}};
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches(dir, c.name, ascii_lower(c.name), c.is_dir, c.match_case), c.expected)
        << std::string(c.name.begin(), c.name.end());
}

TEST_F(DriverCoreTest, ConnectSlots) {
  auto p1 = std::make_shared<ScriptedPort>();
  auto p1b = std::make_shared<ScriptedPort>();
  auto p2 = std::make_shared<ScriptedPort>();
  EXPECT_EQ(connect(1, p1, 10), STATUS_SUCCESS);
  // There is one slot for each client type. While it is taken a second client of that type is
  // refused, whatever its process id; at the end of the test the same port gets in once the slot
  // is free.
  EXPECT_EQ(connect(1, p1b, 11), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(connect(2, p2, 12), STATUS_SUCCESS);
  EXPECT_EQ(core->is_client_process(12), 2);
  // Process events go to client 2 while it is connected and fall back to client 1 when it leaves,
  // as the check after the disconnect shows.
  EXPECT_EQ(core->process_event_client(), 2);
  Bytes reg = make_command(PORT_CMD_REGISTER_PROCESS, 2);
  wr64(reg.data() + 16, 4242);
  EXPECT_EQ(command(reg), STATUS_SUCCESS);
  // The failed registration must leave the earlier one in place, so client 2 still has 4242
  // afterwards. Registrations outlast their own client's disconnect and are cleared when the last
  // client goes.
  wr64(reg.data() + 16, 4243);
  EXPECT_EQ(command(reg), STATUS_INVALID_PARAMETER);  // the lookup's status
  EXPECT_EQ(core->registered_process(2), 4242u);
  core->on_port_disconnect(2);
  EXPECT_TRUE(p2->closed);
  EXPECT_EQ(core->process_event_client(), 1);
  EXPECT_EQ(core->registered_process(2), 4242u);  // client 1 is still there
  core->on_port_disconnect(1);
  EXPECT_EQ(core->registered_process(2), 0u);
  EXPECT_EQ(connect(1, p1b, 11), STATUS_SUCCESS);
}

TEST_F(DriverCoreTest, RepliesThatCountAsNoAnswer) {
  auto port = std::make_shared<ScriptedPort>();
  ASSERT_EQ(connect(1, port), STATUS_SUCCESS);
  // Takes the reply by value, so the shared redirect reply stays intact for the cases after it.
  auto with = [](Bytes b, std::function<void(Bytes&)> f) {
    f(b);
    return b;
  };
  // The name has 12 characters, so its slot is (12 + 1) * 2 = 26 bytes and the reply 156 + 26 =
  // 182. Total and slot length must agree exactly: one extra byte, or a slot changed to 2, turns
  // the redirect into no answer.
  Bytes redirect = reply_of(PORT_VERDICT_REDIRECT, u"/srv/alt.htm");  // slot 26, length 182
  struct Case {
    const char* what;
    std::uint32_t event;
    Bytes reply;
    std::uint32_t verdict;
  } cases[] = {
      {"allow", DRV_EVT_PRE_RENAME, reply_of(2), 2},
      {"deny", DRV_EVT_PRE_CREATE, reply_of(4), 4},
      {"size field 155", DRV_EVT_PRE_CREATE, with(reply_of(4), [](Bytes& b) { wr32(b.data() + 8, 155); }), 8},
      {"155 bytes", DRV_EVT_PRE_CREATE, with(reply_of(4), [](Bytes& b) { b.pop_back(); }), 8},
      {"wrong magic", DRV_EVT_PRE_CREATE, with(reply_of(4), [](Bytes& b) { b[0] ^= 1; }), 8},
      {"verdict 0", DRV_EVT_PRE_CREATE, reply_of(0), 8},
      {"verdict 1", DRV_EVT_PRE_CREATE, reply_of(1), 8},
      {"not found to a create", DRV_EVT_POST_CREATE, reply_of(5), 5},
      {"not found to a rename", DRV_EVT_PRE_RENAME, reply_of(5), 8},
      {"redirect to a rename", DRV_EVT_PRE_RENAME, redirect, 8},
      {"redirect", DRV_EVT_PRE_CREATE, redirect, 6},
      {"redirect slot 2", DRV_EVT_PRE_CREATE, with(redirect, [](Bytes& b) { wr16(b.data() + 16, 2); }), 8},
      {"redirect length off", DRV_EVT_PRE_CREATE, with(redirect, [](Bytes& b) { b.push_back(0); }), 8},
  };
  // A refused reply gives verdict 8, the same as a client that is not there. Whether a verdict is
  // accepted also depends on the event: 5 and 6 are taken for creates but not for a rename.
  for (auto& c : cases) {
    port->answers = {c.reply};
    EventMessage m;
    m.header.event_code = c.event;
    m.name1 = u"/srv/www/a.htm";
    AskResult r = core->ask_user_mode(1, m);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    if (r.verdict == PORT_VERDICT_REDIRECT) {
      EXPECT_EQ(r.redirect_name, u"/srv/alt.htm");
    }
  }
  // Buffers: a create event offers 65,692 bytes for a name; others their size.
  ASSERT_GE(port->sent.size(), 2u);
  // Index 1 is the second case, a pre-create: 65692 is the 156-byte header plus 65536 bytes for
  // the name. Index 0 is the rename, which cannot be redirected and so needs no such room.
  EXPECT_EQ(port->capacities[1], 65692u);
  EXPECT_EQ(port->capacities[0], port->sent[0].size());
  EXPECT_EQ(port->timeouts[0], 30000ms);
  EXPECT_NE(report_text().find("Status Code= -1073741811(DEC),0xc000000d h(HEX)"), std::string::npos);
}

// The keep byte counts only on an allow or pass of a post-create; command 26
// drops one file's kept verdicts or all, every other setting command all.
TEST_F(DriverCoreTest, KeptVerdictsOfReadsAndTheirDrops) {
  auto port = std::make_shared<ScriptedPort>();
  std::vector<std::optional<std::u16string>> drops;
  // The hook gets a null pointer when everything is dropped. That is kept as an empty optional, so
  // dropping all can be told from dropping one name. It is set before the connect so that the drop
  // caused by the connect is counted too.
  core->set_kept_hook([&](const std::u16string* name) {
    drops.push_back(name ? std::optional<std::u16string>(*name) : std::nullopt);
  });
  ASSERT_EQ(connect(1, port), STATUS_SUCCESS);
  EXPECT_EQ(drops.size(), 1u) << "a connect drops all";
  auto keeping = [](std::uint32_t verdict) {
    Bytes b = reply_of(verdict);
    b[kReplyKeepOffset] = 1;
    return b;
  };
  struct Case {
    const char* what;
    std::uint32_t event;
    Bytes reply;
    bool keep;
  } cases[] = {
      {"allow of a post-create", DRV_EVT_POST_CREATE, keeping(2), true},
      {"pass of a post-create", DRV_EVT_POST_CREATE, keeping(3), true},
      {"without the byte", DRV_EVT_POST_CREATE, reply_of(2), false},
      {"deny", DRV_EVT_POST_CREATE, keeping(4), false},
      {"pre-create", DRV_EVT_PRE_CREATE, keeping(2), false},
      {"rename", DRV_EVT_PRE_RENAME, keeping(2), false},
  };
  for (auto& c : cases) {
    port->answers = {c.reply};
    EventMessage m;
    m.header.event_code = c.event;
    m.name1 = u"/srv/www/a.htm";
    EXPECT_EQ(core->ask_user_mode(1, m).keep, c.keep) << c.what;
  }
  // Of the six commands that follow, three reach the hook: the drop by name, the drop of all and
  // the new reply time-out. The version query, the process name switch and the drop refused for
  // its missing name must not.
  drops.clear();
  Bytes one = make_command(PORT_CMD_DROP_KEPT_VERDICTS, 1);
  put_utf16z(one.data() + kCommandDataOffset, u"/srv/www/a.htm");
  EXPECT_EQ(command(one), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_DROP_KEPT_VERDICTS, 0)), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_GET_VERSION)), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_SET_PROCESS_NAMES, 1)), STATUS_SUCCESS);  // no verdict hangs on it
  EXPECT_EQ(command(make_command(PORT_CMD_SET_REPLY_TIMEOUT, 5000)), STATUS_SUCCESS);
  EXPECT_NE(command(make_command(PORT_CMD_DROP_KEPT_VERDICTS, 1)), STATUS_SUCCESS) << "a drop without a name";
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0], std::optional<std::u16string>(u"/srv/www/a.htm"));
  EXPECT_EQ(drops[1], std::nullopt);
  EXPECT_EQ(drops[2], std::nullopt) << "a setting command drops all";

  // Files put back: their reads kept, and nothing else kept is dropped.
  std::vector<std::u16string> restored;
  core->set_restored_hook([&](const std::u16string& name) { restored.push_back(name); });
  // Packs the names one after the other, each with its NUL, so the next starts 2 * (length + 1)
  // bytes further on. The count is passed separately so that a test can claim more names than it
  // packs.
  auto keep = [&](std::uint32_t count, std::initializer_list<std::u16string> names) {
    Bytes m = make_command(PORT_CMD_KEEP_RESTORED_READS, count);
    std::size_t at = kCommandDataOffset;
    for (const auto& name : names) {
      put_utf16z(m.data() + at, name);
      at += 2 * (name.size() + 1);
    }
    return command(m);
  };
  EXPECT_EQ(keep(2, {u"/srv/www/a.htm", u"/srv/www/b.htm"}), STATUS_SUCCESS);
  EXPECT_EQ(keep(0, {u"/srv/www/a.htm"}), STATUS_INVALID_PARAMETER) << "a count of 0";
  EXPECT_EQ(keep(3, {u"/srv/www/c.htm", u"/srv/www/d.htm"}), STATUS_INVALID_PARAMETER) << "a name missing";
  Bytes full_of_letters = make_command(PORT_CMD_KEEP_RESTORED_READS, 1);
  std::fill(full_of_letters.begin() + kCommandDataOffset, full_of_letters.end(), 'a');
  EXPECT_EQ(command(full_of_letters), STATUS_INVALID_PARAMETER) << "a name without its end";
  // The command with a count of 3 had two good names before the missing one. Neither was passed
  // on, so all names are checked before the hook hears of the first.
  EXPECT_EQ(restored, (std::vector<std::u16string>{u"/srv/www/a.htm", u"/srv/www/b.htm"}))
      << "a refused command told some of its names";
  EXPECT_EQ(drops.size(), 3u) << "command 28 dropped kept verdicts";
  // Both hooks refer to local variables of this test, while the core belongs to the fixture and
  // lives longer. They are taken off before those variables go out of scope.
  core->set_restored_hook(nullptr);
  core->set_kept_hook(nullptr);
}

TEST_F(DriverCoreTest, WriteDataCapAndNotices) {
  auto port = std::make_shared<ScriptedPort>();
  ASSERT_EQ(connect(1, port), STATUS_SUCCESS);
  EXPECT_EQ(command(make_command(PORT_CMD_SET_WRITE_DATA_MAX, 10)), STATUS_SUCCESS);
  EventMessage m;
  m.header.event_code = DRV_EVT_PRE_WRITE;
  // The event holds 100 bytes, but only the first 10 may be sent under the limit just set. The cut
  // must also correct the length in the message, otherwise decode_event would refuse it.
  m.data.assign(100, 7);
  port->answers = {reply_of(2)};
  core->ask_user_mode(1, m);
  ASSERT_EQ(port->sent.size(), 1u);
  auto sent = decode_event(port->sent.back().data(), port->sent.back().size());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data.size(), 10u);
  // A registry notice wants no reply and waits at most 500 ms.
  m = EventMessage();
  m.header.event_code = DRV_EVT_REGISTRY;
  m.name1 = u"\\REGISTRY\\MACHINE\\SYSTEM";
  // The registry event is sent without a reply buffer, so the result says only that it was
  // delivered. Its wait is capped at 500 ms although the reply time-out in force is 30 seconds.
  EXPECT_EQ(core->ask_user_mode(1, m).verdict, PORT_RESULT_NOTICE_DELIVERED);
  ASSERT_EQ(port->sent.size(), 2u);
  EXPECT_EQ(port->capacities.back(), 0u);
  EXPECT_EQ(port->timeouts.back(), 500ms);
  // An absent client gets nothing and the answer is 8.
  EXPECT_EQ(core->ask_user_mode(2, m).verdict, PORT_VERDICT_UNDECIDED);
}

TEST_F(DriverCoreTest, NetRulesAndRedirectTable) {
  NetRule good;
  good.protocol = 6;
  NetRule bad;
  bad.tag = 1;
  // Both loads succeed, since a wrong tag is not reported through the status. The difference shows
  // only after the commit, when the list holds one rule.
  for (const NetRule& r : {good, bad}) {
    Bytes m = make_command(PORT_CMD_NET_RULES_LOAD, 3);
    encode_net_rule(r, m.data() + 16);
    EXPECT_EQ(command(m), STATUS_SUCCESS);
  }
  EXPECT_FALSE(core->active_net_rules(3));
  EXPECT_EQ(command(make_command(PORT_CMD_NET_RULES_COMMIT, 3)), STATUS_SUCCESS);
  ASSERT_TRUE(core->active_net_rules(3));
  ASSERT_EQ(core->active_net_rules(3)->size(), 1u);  // the wrongly tagged rule was ignored
  EXPECT_TRUE((*core->active_net_rules(3))[0] == good);

  auto table = [](std::uint32_t count) {
    Bytes m = make_command(PORT_CMD_SET_PORT_REDIRECTS, count);
    // The count field takes the number asked for, but at most 512 entries are written, as many as
    // the message is used for here. That lets a count of 513 be sent without writing past the end
    // of the buffer.
    for (std::uint32_t i = 0; i < std::min(count, 512u); ++i) {
      PortRedirectEntry e;
      e.public_port = static_cast<std::uint16_t>(80 + i);
      e.private_port = 8080;
      encode_port_redirect(e, m.data() + 20 + i * kPortRedirectEntrySize);
    }
    return m;
  };
  EXPECT_EQ(command(table(2)), STATUS_SUCCESS);
  ASSERT_TRUE(core->port_redirects());
  EXPECT_EQ(core->port_redirects()->size(), 2u);
  EXPECT_EQ((*core->port_redirects())[1].public_port, 81);
  EXPECT_EQ(command(table(513)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core->port_redirects()->size(), 2u);  // the old table stays
  EXPECT_EQ(command(table(512)), STATUS_SUCCESS);
  EXPECT_EQ(core->port_redirects()->size(), 512u);
  EXPECT_EQ(command(table(0)), STATUS_SUCCESS);
  // A count of 0 takes the table away altogether: the pointer is null, as it was before the first
  // table, and does not lead to an empty table.
  EXPECT_FALSE(core->port_redirects());
}

// Listen rules are taken whole or not at all: a malformed record anywhere
// leaves the rules in force, and a record carries every list at its limit.
TEST_F(DriverCoreTest, ListenRulesAreTakenWholeOrNotAtAll) {
  ListenRule full;
  full.kind = LISTEN_RULE_UNLESS;
  full.conditions = LISTEN_COND_ALL;
  // Every list is filled to its limit with entries that differ from each other, so an entry lost,
  // swapped or cut off on the way breaks the comparison with the rule taken over.
  for (std::uint16_t i = 0; i < kMaxListenPorts; ++i) full.ports.emplace_back(i, i + 1);
  for (std::uint32_t i = 0; i < kMaxListenV4; ++i) full.ipv4.push_back(0x0100007F + (i << 24));
  for (std::uint8_t i = 0; i < kMaxListenV6; ++i) full.ipv6.push_back({0xfe, 0x80, 15, i});
  // The values are shifted beyond 32 bits on purpose. For i = 1 the pair is 2^40 and 2^40 + 7, and
  // a field stored in 32 bits would come back as 0 and 7.
  for (std::uint64_t i = 0; i < kMaxListenPids; ++i) full.pids.emplace_back(i << 40, (i << 40) + 7);
  for (std::uint32_t i = 0; i < kMaxListenUids; ++i) {
    full.uids.push_back(1000 + i);
    full.thread_uids.push_back(i);
  }
  for (std::uint64_t i = 0; i < kMaxListenPrograms; ++i)
    full.programs.emplace_back((8ull << 20) | i, 1ull << (33 + i));
  ASSERT_EQ(command(make_listen_rules_command(kListenChecksOn, {full, ListenRule{}})), STATUS_SUCCESS);
  // Keeps the object now in force. The comparison further down is between pointers, so it fails
  // even if a refused command installed an equal copy.
  auto taken = core->listen_rules();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->flags, kListenChecksOn);
  ASSERT_EQ(taken->rules.size(), 2u);
  EXPECT_TRUE(taken->rules[0] == full);

  // Each malformed second record: the command fails and the rules stay.
  const std::vector<std::pair<std::size_t, std::uint8_t>> bad = {
      {0, 4},                    // no such kind
      {1, 0x40},                 // an unknown condition
      {2, kMaxListenPorts + 1},  // more ports than a rule holds
      {3, kMaxListenV4 + 1},
      {4, kMaxListenV6 + 1},
      {5, kMaxListenPids + 1},
      {6, kMaxListenUids + 1},
      {7, kMaxListenUids + 1},
      {8, kMaxListenPrograms + 1},
  };
  for (auto [offset, value] : bad) {
    Bytes m = make_listen_rules_command(0, {ListenRule{}, ListenRule{}});
    // Skips the 4 bytes before the records and the whole first record, so the damage is in the
    // second one. A parser that applied records while reading would already have taken over the
    // good first one.
    m[kCommandDataOffset + 4 + kListenRuleSize + offset] = value;
    EXPECT_EQ(command(m), STATUS_INVALID_PARAMETER) << "byte " << offset << " = " << int{value};
  }
  ListenRule reversed;
  reversed.ports = {{90, 80}};
  EXPECT_EQ(command(make_listen_rules_command(0, {ListenRule{}, reversed})), STATUS_INVALID_PARAMETER);
  Bytes too_many = make_command(PORT_CMD_SET_LISTEN_RULES, kMaxListenRules + 1);
  EXPECT_EQ(command(too_many), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core->listen_rules(), taken);

  // An empty set is a valid set: it replaces the old rules and clears the flags, but
  // listen_rules() still returns an object. This differs from the redirect table, where a count of
  // 0 leaves a null pointer.
  EXPECT_EQ(command(make_listen_rules_command(0, {})), STATUS_SUCCESS);
  EXPECT_EQ(core->listen_rules()->flags, 0u);
  EXPECT_TRUE(core->listen_rules()->rules.empty());
}

// Whatever the net state is made of tells the net hook when it changes, and
// nothing else does: a staged rule is nothing yet.
TEST_F(DriverCoreTest, TheNetHookHearsOfEveryChangeOfTheNetState) {
  int told = 0;
  core->set_net_hook([&] { ++told; });
  auto port = std::make_shared<ScriptedPort>();
  // The order matters: the disconnect needs the connect before it, and the release ends the core's
  // work and so comes last. The commit has nothing staged and the redirect table is already empty,
  // so the hook is told of each accepted command, even if the resulting state is the same.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"connect", [&] { ASSERT_EQ(connect(1, port), STATUS_SUCCESS); }},
      {"rule mode", [&] { command(make_command(PORT_CMD_SET_RULE_MODE, 2)); }},
      {"commit", [&] { command(make_command(PORT_CMD_NET_RULES_COMMIT, 3)); }},
      {"redirects", [&] { command(make_command(PORT_CMD_SET_PORT_REDIRECTS, 0)); }},
      {"listen rules", [&] { command(make_listen_rules_command(kListenChecksOn, {})); }},
      {"disconnect", [&] { core->on_port_disconnect(1); }},
      {"unload", [&] { core->release(); }},
  };
  for (const auto& [what, change] : changes) {
    const int before = told;
    change();
    EXPECT_EQ(told, before + 1) << what;
  }
  // Clearing and loading touch only staged rules, and mode 9 is refused, so none of the three may
  // call the hook.
  const int before = told;
  command(make_command(PORT_CMD_NET_RULES_CLEAR, 3));
  Bytes load = make_command(PORT_CMD_NET_RULES_LOAD, 3);
  encode_net_rule(NetRule{}, load.data() + 16);
  command(load);
  command(make_command(PORT_CMD_SET_RULE_MODE, 9));  // refused
  EXPECT_EQ(told, before);
}

// A reply time-out beyond a day is refused and the one in force stays: any
// 64-bit value would overflow the time arithmetic of every wait for a verdict.
TEST_F(DriverCoreTest, AnOutOfRangeReplyTimeOutIsRefused) {
  // The values cover different mistakes: 86400001 is one above the limit, 0x100000001 would pass
  // as 1 ms if cut to 32 bits, and the last two have the top bit set, which makes them negative
  // when read as signed.
  for (std::uint64_t ms : {86400001ull, 0x100000001ull, 1ull << 63, ~0ull}) {
    Bytes m = make_command(PORT_CMD_SET_REPLY_TIMEOUT, 0);
    wr64(m.data() + 12, ms);
    EXPECT_EQ(command(m), STATUS_INVALID_PARAMETER) << ms;
    EXPECT_EQ(core->switches().reply_timeout_ms, 30000u) << ms;
  }
  EXPECT_NE(report_text().find("Error occoured at: " + std::to_string(PLACE_REPLY_TIMEOUT_RANGE)),
            std::string::npos);
  // A question waits the time-out in force.
  auto port = std::make_shared<ScriptedPort>();
  ASSERT_EQ(connect(1, port), STATUS_SUCCESS);
  EventMessage ev;
  ev.header.event_code = DRV_EVT_PRE_CREATE;
  // No answer is queued, so the question fails at once. Only the time-out passed to the port is of
  // interest: it must be the default and not one of the refused values.
  core->ask_user_mode(1, ev);
  ASSERT_FALSE(port->timeouts.empty());
  EXPECT_EQ(port->timeouts.back(), std::chrono::milliseconds(30000));
}

// The net state of a system older than code 6 is never taken down: its unload
// is refused, mandatory or not. On Linux the code is that of a current system.
TEST(DriverUnload, RefusedOnAnOldSystemWithItsNetStateUp) {
  for (std::uint32_t os : {3u, kOsVersionLinux}) {
    DriverEnv env;
    env.clock = std::make_shared<ManualClock>();
    std::string reports;
    env.debug_out = [&](const std::string& t) { reports += t; };
    env.process_lookup = [](std::uint64_t) { return STATUS_SUCCESS; };
    env.os_version = os;
    CFilterDriver sim(env);
    // Code 3 lies below the limit of 6 and the Linux code does not. The three checks belong
    // together: a refused unload leaves the driver running and writes its own report, and a
    // successful one writes no such report.
    const bool old = os < 6;
    EXPECT_EQ(sim.unload(true), old ? STATUS_ACCESS_DENIED : STATUS_SUCCESS) << os;
    EXPECT_EQ(sim.core().unloading(), !old) << os;
    EXPECT_EQ(reports.find("Error occoured at: " + std::to_string(PLACE_UNLOAD_OLD_SYSTEM)) != std::string::npos,
              old)
        << os;
  }
}

TEST_F(DriverCoreTest, UnloadAsksTheClientsUnlessMandatory) {
  auto port = std::make_shared<ScriptedPort>();
  ASSERT_EQ(connect(1, port), STATUS_SUCCESS);
  port->answers = {reply_of(PORT_VERDICT_DENY)};
  // The client's deny stops a voluntary unload and must leave the driver fully at work, so
  // unloading() is false and the same core can be unloaded again. The mandatory unload then
  // succeeds with no answer queued.
  EXPECT_EQ(core->unload(false), STATUS_ACCESS_DENIED);
  ASSERT_FALSE(port->sent.empty()) << "the unload asked nothing";
  auto asked = decode_event(port->sent.back().data(), port->sent.back().size());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->header.event_code, DRV_EVT_UNLOAD_QUERY);
  EXPECT_FALSE(core->unloading());
  EXPECT_EQ(core->unload(true), STATUS_SUCCESS);
  EXPECT_TRUE(core->unloading());
  EXPECT_TRUE(port->closed);
}

TEST(PortCodec, NoticeBatchRoundTripAndRefusals) {
  NoticeBatch b;
  b.stream = NOTICE_STREAM_AFTER;
  b.sequence = 0x0102030405060708ull;
  EventMessage m;
  m.header.event_code = DRV_EVT_PRE_CLEANUP;
  m.name1 = u"/srv/www/a.htm";
  // The empty event in the middle checks that a length of 0 is carried as an entry of its own. It
  // adds only its length field to the size, so the expected size counts three events but the bytes
  // of two.
  b.events = {encode_event(m), Bytes{}, encode_event(m)};
  const Bytes wire = encode_notice_batch(b);
  ASSERT_EQ(wire.size(), notice_batch_size(3, 2 * b.events[0].size()));
  EXPECT_EQ(rd64(wire.data()), kNoticeBatchMagic);
  EXPECT_EQ(rd32(wire.data() + 8), 3u);
  EXPECT_EQ(rd32(wire.data() + 12), NOTICE_STREAM_AFTER);
  EXPECT_EQ(rd64(wire.data() + 16), b.sequence);
  EXPECT_EQ(rd32(wire.data() + kNoticeBatchHeaderSize), b.events[0].size());
  auto back = decode_notice_batch(wire.data(), wire.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream, b.stream);
  EXPECT_EQ(back->sequence, b.sequence);
  EXPECT_EQ(back->events, b.events);
  EXPECT_FALSE(is_notice_batch(encode_event(m).data(), encode_event(m).size()));
  // Cut anywhere, or a count or length that claims more than is there: refused.
  for (std::size_t cut = 0; cut < wire.size(); ++cut)
    EXPECT_FALSE(decode_notice_batch(wire.data(), cut)) << "cut at " << cut;
  // Raises first the number of events and then the length of the first event, by one and then to
  // the largest 32-bit value. The large value would slip through a check whose sum of offset and
  // length wraps around.
  for (std::size_t at : {std::size_t{8}, kNoticeBatchHeaderSize}) {
    Bytes bad = wire;
    wr32(bad.data() + at, rd32(bad.data() + at) + 1);
    EXPECT_FALSE(decode_notice_batch(bad.data(), bad.size())) << "field at " << at;
    wr32(bad.data() + at, 0xFFFFFFFFu);
    EXPECT_FALSE(decode_notice_batch(bad.data(), bad.size())) << "field at " << at;
  }
  Bytes longer = wire;
  // Bytes left over after the last event are refused too: a batch must fill its frame exactly.
  longer.push_back(0);
  EXPECT_FALSE(decode_notice_batch(longer.data(), longer.size()));
}

// The process reports of the notice batches a port was sent, in order.
std::vector<EventMessage> reports_in(const std::vector<Bytes>& sent, std::vector<std::uint64_t>* sequences = nullptr) {
  std::vector<EventMessage> out;
  for (const auto& frame : sent) {
    auto batch = decode_notice_batch(frame.data(), frame.size());
    EXPECT_TRUE(batch) << "a frame that is not a notice batch";
    // The ASSERT macros of GoogleTest need a function returning void. This one returns the
    // reports, so it notes the failure with EXPECT and skips the frame, without touching an empty
    // optional.
    if (!batch) continue;
    EXPECT_EQ(batch->stream, NOTICE_STREAM_PROCESS);
    if (sequences) sequences->push_back(batch->sequence);
    for (const auto& e : batch->events) {
      auto m = decode_event(e.data(), e.size());
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
    }
  }
  return out;
}

std::shared_ptr<ScriptedPort> connect_client2(CFilterDriver& sim) {
  auto port = std::make_shared<ScriptedPort>();
  ConnectContext c;
  c.client_type = 2;
  Bytes ctx = encode_connect_context(c);
  std::uint32_t cookie = 0;
  EXPECT_EQ(sim.port_connect(port, ctx.data(), ctx.size(), 77, cookie), STATUS_SUCCESS);
  return port;
}

TEST(ProcessReports, QueueOnlyWithAClientAndBatchedAfterTheInterval) {
  auto clock = std::make_shared<ManualClock>();
  DriverEnv env;
  env.clock = clock;
  CFilterDriver sim(env);
  // Nobody is connected yet, so notify() returns before it queues anything. This start must not
  // turn up later, which is why the client expects two reports and not three.
  sim.process_created(5, 1, 1, 9, u"/usr/bin/true", u"true");
  EXPECT_EQ(sim.process_reports().queued(), 0u);

  // No answers scripted: the reports are notices, none waits for a reply.
  auto port = connect_client2(sim);
  sim.process_created(5, 1, 2, 9, u"/usr/bin/true", u"true -x");
  sim.process_exited(5);
  EXPECT_EQ(sim.process_reports().queued(), 2u);
  // Nothing goes before the batch is due; then both in one notice.
  clock->await_waiters(1);
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    EXPECT_TRUE(port->sent.empty());
  }
  // The test uses the default interval of 200 ms and so relies on the driver being built with the
  // default batching.
  clock->advance(ProcessBatching{}.interval);
  std::vector<Bytes> sent;
  ASSERT_TRUE(vorn::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(port->mutex);
    sent = port->sent;
    return !sent.empty();
  })) << "the reports did not arrive";
  ASSERT_EQ(sent.size(), 1u);
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    EXPECT_EQ(port->capacities, (std::vector<std::size_t>{0}));
    // A hung client holds a batch as long as an awaited event: failures come no faster.
    EXPECT_EQ(port->timeouts, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30000)}));
  }
  const auto reports = reports_in(sent);
  ASSERT_EQ(reports.size(), 2u);
  const auto& start = reports[0];
  const auto& exit = reports[1];
  EXPECT_EQ(start.header.event_code, DRV_EVT_PROCESS_CREATE);
  // The header names the process that acted: the creator, 2, for a start, and the ending process
  // itself, 5, for an exit. The process concerned is in the process area in both cases.
  EXPECT_EQ(start.header.process_id, 2u);  // the creator
  EXPECT_EQ(*start.name1, u"/usr/bin/true");
  EXPECT_EQ(*start.name2, u"true -x");
  EXPECT_EQ(get_process_area(start.header).pid, 5u);
  EXPECT_EQ(get_process_area(start.header).creator_tid, 9u);
  EXPECT_EQ(exit.header.event_code, DRV_EVT_PROCESS_EXIT);
  EXPECT_EQ(exit.header.process_id, 5u);
  EXPECT_EQ(get_process_area(exit.header).exit, 1);
  EXPECT_EQ(get_process_area(exit.header).pid, 5u);
  EXPECT_FALSE(exit.name1);
}

TEST(ProcessReports, FullBatchesGoAtOnceAndNothingIsLostOrReordered) {
  auto clock = std::make_shared<ManualClock>();
  DriverEnv env;
  env.clock = clock;
  CFilterDriver sim(env);
  auto port = connect_client2(sim);
  const std::size_t full = ProcessBatching{}.batch_reports;
  // Two full batches and a part: the full ones without the clock moving.
  const std::size_t total = 2 * full + full / 3;
  for (std::size_t i = 1; i <= total; ++i) {
    if (i % 2)
      sim.process_created(i, 1, 1, 0, u"/usr/bin/x", std::u16string(i % 7 * 1000, u'a'));
    else
      sim.process_exited(i - 1);
  }
  auto sent_count = [&] {
    std::lock_guard<std::mutex> lock(port->mutex);
    return port->sent.size();
  };
  // The clock has not moved, so only a full queue can have released a batch. The worker takes 64
  // reports at a time and must stop at the last 21, which do not fill another batch.
  ASSERT_TRUE(vorn::testing::eventually([&] { return sim.process_reports().queued() == total - 2 * full; }))
      << "full batches waited for the clock";
  // The rest waits for its time.
  clock->await_waiters(1);
  EXPECT_EQ(sim.process_reports().queued(), total - 2 * full);
  // Reports leave the queue before they are sent, so the queue length alone does not prove that
  // the second batch has arrived. The frames are counted only after the worker is back in its
  // timed wait, when its sends are done.
  const std::size_t frames = sent_count();
  clock->advance(ProcessBatching{}.interval);
  // Both conditions are needed: the queue is already empty when the worker begins to send, and the
  // new frame shows that something has arrived at the port.
  ASSERT_TRUE(vorn::testing::eventually([&] { return sim.process_reports().queued() == 0 && sent_count() > frames; }))
      << "the last part never went";
  std::vector<std::uint64_t> sequences;
  std::vector<Bytes> sent;
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    sent = port->sent;
  }
  const auto reports = reports_in(sent, &sequences);
  // Numbered without a gap (a batch past the client's buffer is split).
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
  for (const auto& frame : sent) EXPECT_LE(frame.size(), kMaxNoticeBatchSize);
  ASSERT_EQ(reports.size(), total);
  for (std::size_t i = 1; i <= total; ++i) {
    const auto& r = reports[i - 1];
    EXPECT_EQ(r.header.event_code, i % 2 ? DRV_EVT_PROCESS_CREATE : DRV_EVT_PROCESS_EXIT) << i;
    // Reports must come in the order of the loop: number 3 is the start of process 3 and number 4
    // its exit.
    EXPECT_EQ(get_process_area(r.header).pid, i % 2 ? i : i - 1) << i;
  }
  EXPECT_EQ(sim.process_reports().dropped(), 0u);
}

// A client that takes nothing until released.
class HungPort : public CClientPort {
 public:
  NTSTATUS send_message(const Bytes& message, Bytes*, std::size_t, std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex);
    // Counted before the wait, so the test can tell that the worker is inside the send. The one
    // condition variable serves both directions, hence notify_all here and in release(). Once
    // released, later sends pass straight through.
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    sent.push_back(message);
    return STATUS_SUCCESS;
  }
  void close() override {}
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  std::vector<Bytes> sent;
};

TEST(ProcessReports, AHungClientNeverHoldsTheReporterAndDropsAreReported) {
  auto clock = std::make_shared<ManualClock>();
  // The dropped reports are written by the worker thread, so the text needs its own lock. It is
  // declared before the core and the reporter, which use it until they are destroyed.
  std::mutex lines_mutex;
  std::string lines;
  DriverEnv env;
  env.clock = clock;
  env.debug_out = [&](const std::string& t) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines += t;
  };
  CDriverCore core(env);
  auto port = std::make_shared<HungPort>();
  ConnectContext c;
  // Only client 1 is connected, so the reports take the fallback path to it.
  c.client_type = 1;
  Bytes ctx = encode_connect_context(c);
  std::uint32_t cookie = 0;
  ASSERT_EQ(core.on_port_connect(port, ctx.data(), ctx.size(), 77, cookie), STATUS_SUCCESS);
  ProcessBatching batching;
  batching.batch_reports = 4;
  batching.queue_limit = 10;
  // Built directly on the core to get small limits. It keeps a reference to the core and is
  // declared after it, so its destructor joins the worker while the core still exists.
  CProcessReports reports(core, batching);
  reports.start();
  auto report = [&](std::uint64_t pid) {
    ProcessRecord r;
    r.exit = true;
    r.pid = pid;
    reports.notify(r);
  };
  // Four reports fill a batch, so the worker sends them without the clock moving and then hangs in
  // the port with the queue empty.
  for (std::uint64_t pid = 1; pid <= 4; ++pid) report(pid);
  {
    std::unique_lock<std::mutex> lock(port->mutex);
    ASSERT_TRUE(port->cv.wait_for(lock, 10s, [&] { return port->entered == 1; })) << "the first batch was not sent";
  }
  // The worker is held by the client; the reporter (the kernel's reader) is not.
  for (std::uint64_t pid = 5; pid <= 20; ++pid) report(pid);
  EXPECT_EQ(reports.queued(), 10u);
  EXPECT_EQ(reports.dropped(), 6u);
  port->release();
  // The first batch was taken before anything was dropped, so it carries no count. The worker
  // picks up the 6 with the second batch and reports them once that send has returned.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return lines.find("6 process reports dropped") != std::string::npos;
  })) << "the dropped reports were not reported: " << lines;
  // Two full batches go at once; the last two wait for their time.
  ASSERT_TRUE(vorn::testing::eventually([&] { return reports.queued() == 2; }));
  clock->await_waiters(1);
  clock->advance(batching.interval);
  ASSERT_TRUE(vorn::testing::eventually([&] { return reports.queued() == 0; }));
  // The queue is empty as soon as the worker has taken the last batch, perhaps before it is sent.
  // stop() joins the worker and so waits for that send; the call in the destructor then finds
  // nothing to do.
  reports.stop();
}

}  // namespace
