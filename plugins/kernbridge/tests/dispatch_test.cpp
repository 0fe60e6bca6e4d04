// One event message in, one verdict reply out: the record the judgement sees
// and the exact bytes of the reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "deedbook_impl.h"
#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "port_link.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"

namespace vorn::testing {
namespace {

namespace drv = vorn::drv;

// Hands encoded messages straight to the link's callback, with no port in between. The deedhand is
// a fake that returns a preset result and keeps the records it was given, so a test can check both
// the record built from the message and the reply built from the result. GoogleTest makes a new
// fixture for each test, so the judged records start from nothing each time.
class DispatchTest : public ::testing::Test {
 protected:
  // The fixture's own objects are set after publish_all, so that the link works with the very
  // instances the tests change and read.
  DispatchTest() {
    publish_all(registry);
    registry->set_utility(utility);
    registry->set_cfg(cfg);
    registry->set_log(log);
    registry->set_deedhand(deedhand);
    registry->set_deedbook(book);
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    registry->set_locale(locale);
  }

  // Sets exactly one of the two roles, and does so before the link is made. The configuration is
  // shared, so a second call also changes what an earlier link would read from it.
  std::shared_ptr<CWinDriverInteract> link_for(bool host_b) {
    cfg->host_a = !host_b;
    cfg->host_b = host_b;
    auto link = std::make_shared<CWinDriverInteract>(registry);
    // No process lookups: the event's own fields are what is tested.
    link->set_process_filler(nullptr);
    return link;
  }

  // An event with only its code, a process id and name 1 filled in; a test that needs flags or
  // other names builds its own message.
  static drv::Bytes event(std::uint32_t code, const std::u16string& name = u"/srv/www/a.html") {
    drv::EventMessage m;
    m.header.event_code = code;
    m.header.process_id = 4242;
    m.name1 = name;
    return drv::encode_event(m);
  }

  // Runs the callback on the calling thread, so the record is already in judged() when this
  // returns. A null result means that no reply is sent.
  static CBufPtr dispatch(CWinDriverInteract& link, const drv::Bytes& bytes) {
    return link.kernel_message_callback(bytes.data(), bytes.size());
  }

  // Members are built in the order they are declared, and the deedbook takes the registry in its
  // constructor, so the registry must stay above it.
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<FakeDeedhand> deedhand = std::make_shared<FakeDeedhand>();
  std::shared_ptr<CDeedbookImpl> book = std::make_shared<CDeedbookImpl>(registry);
};

TEST_F(DispatchTest, ReplyBytesAndVerdictByResult) {
  struct Case {
    std::uint32_t result;
    std::uint32_t client1;
    std::uint32_t client2;
  };
  // The two clients differ only for result 2: client 1 gets verdict 3, client 2 gets 7. Result 0
  // is answered with 8, like result 7. Result 5 is absent because it needs a name attached to the
  // record.
  const Case cases[] = {{1, 2, 2}, {2, 3, 7}, {3, 4, 4}, {4, 5, 5}, {6, 7, 7}, {7, 8, 8}, {0, 8, 8}};
  for (bool host_b : {false, true}) {
    auto link = link_for(host_b);
    EXPECT_EQ(link->client_type(), host_b ? 2u : 1u);
    for (auto& c : cases) {
      deedhand->handle_result = c.result;
      auto reply = dispatch(*link, event(0x2003));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->cbuf_size(), 156u);
      // Starting from zeros makes the comparison cover the whole reply: the magic at 0, the length
      // at 8, the verdict at 12, and nothing set in the other bytes.
      drv::Bytes expected(156, 0);
      drv::wr64(expected.data(), drv::kEventMagic);
      drv::wr32(expected.data() + 8, 156);
      drv::wr32(expected.data() + 12, host_b ? c.client2 : c.client1);
      EXPECT_EQ(drv::Bytes(reply->cbuf_data(), reply->cbuf_data() + 156), expected)
          << "result " << c.result << (host_b ? " client 2" : " client 1");
    }
  }
}

TEST_F(DispatchTest, DetailCodeAndPositionByEvent) {
  struct Case {
    std::uint32_t code;
    std::uint8_t is_dir, write, delete_on_close, create, delete_only;
    std::uint32_t sfop;
    std::uint32_t pos;
  };
  // One code can give several details, depending on the flags: 0x1001 gives 0x4000 with write,
  // 0x4001 with directory and create, and 0x401D with delete_only. The position can't be read off
  // the code's first digit either, since 0x100D expects 2 while 0x100E expects 1.
  const Case cases[] = {
      {0x1001, 0, 1, 0, 0, 0, 0x4000, 1}, {0x1001, 1, 0, 0, 1, 0, 0x4001, 1},
      {0x2001, 0, 0, 0, 0, 0, 0x4002, 2}, {0x1001, 0, 0, 0, 0, 1, 0x401D, 1},
      {0x2001, 1, 0, 0, 0, 1, 0x401C, 2}, {0x2002, 0, 0, 0, 0, 0, 0x4004, 2},
      {0x1008, 0, 0, 0, 0, 0, 0x400C, 1}, {0x2007, 0, 0, 0, 0, 0, 0x400C, 2},
      {0x2003, 0, 0, 0, 0, 0, 0x4007, 2}, {0x100D, 0, 0, 0, 0, 0, 0x4011, 2},
      {0x100D, 1, 0, 1, 0, 0, 0x4009, 2}, {0x100D, 0, 0, 1, 0, 0, 0x4008, 2},
      {0x100E, 0, 0, 0, 0, 0, 0x4012, 1}, {0x1011, 0, 0, 0, 0, 0, 0x4015, 1},
      {0x200B, 0, 0, 0, 0, 0, 0x4010, 2},
  };
  auto link = link_for(false);
  for (auto& c : cases) {
    drv::EventMessage m;
    m.header.event_code = c.code;
    m.header.is_directory = c.is_dir;
    m.header.write_access = c.write;
    m.header.delete_on_close = c.delete_on_close;
    m.header.create_or_replace = c.create;
    m.header.delete_only = c.delete_only;
    m.name1 = u"/srv/www/x";
    // Only the two codes that expect detail 0x400C are given a second name.
    if (c.code == 0x1008 || c.code == 0x2007) m.name2 = u"/srv/www/y";
    auto bytes = drv::encode_event(m);
    ASSERT_TRUE(dispatch(*link, bytes)) << std::hex << c.code;
    auto judged = deedhand->judged();
    ASSERT_FALSE(judged.empty());
    auto text = judged.back()->to_text();
    // The record's text holds the number in decimal, so 0x4000 is looked for as "[sfop]=16384 ".
    // The closing space keeps a longer number with the same first digits from matching.
    EXPECT_NE(text.find("[sfop]=" + std::to_string(c.sfop) + " "), std::string::npos)
        << std::hex << c.code << ": " << text;
    EXPECT_EQ(judged.back()->get_pos(), c.pos) << std::hex << c.code;
  }
}

TEST_F(DispatchTest, NamesSocketsAndProcesses) {
  auto link = link_for(true);
  // A failed directory query names what was asked for in name 3.
  drv::EventMessage query;
  query.header.event_code = 0x200C;
  query.name1 = u"/srv/www";
  query.name3 = u"/srv/www/missing.php";
  dispatch(*link, drv::encode_event(query));
  EXPECT_EQ(deedhand->judged().back()->get_obj_path_w(), L"/srv/www/missing.php");

  drv::EventMessage listen;
  listen.header.event_code = 0x1012;
  drv::ListenArea area;
  area.port = 8080;
  area.address = {127, 0, 0, 1};
  // The listen data travels inside the event header, so this event carries no names at all.
  drv::put_listen_area(listen.header, area);
  dispatch(*link, drv::encode_event(listen));
  auto r = deedhand->judged().back();
  EXPECT_EQ(r->get_fop(), ARP_FOP_SOCKET_LISTEN);
  EXPECT_EQ(r->get_socket_port(), 8080);
  EXPECT_EQ(r->get_socket_is_ipv6(), 0);

  drv::EventMessage start;
  start.header.event_code = 0x1014;
  drv::ProcessArea process;
  process.pid = 77;
  process.ppid = 1;
  process.creator_pid = 1;
  process.creator_tid = 9;
  drv::put_process_area(start.header, process);
  start.name1 = u"/usr/bin/cp";
  dispatch(*link, drv::encode_event(start));
  r = deedhand->judged().back();
  EXPECT_EQ(r->get_fop(), ARP_FOP_PROCESS_MONITOR);
  // The 77 comes from the process area; the header's own process id was left unset.
  EXPECT_EQ(r->get_pid(), 77u);
  EXPECT_EQ(r->get_creator_tid(), 9u);
  EXPECT_EQ(r->get_obj_path_w(), L"/usr/bin/cp");
  // With the process-monitor line off the start is still judged with its
  // ids, its names (which only that line shows) left out.
  auto loadgauge = std::make_shared<FakeLoadgaugeCfg>();
  loadgauge->process_monitor = false;
  // The link already exists when the setting is put in place and later switched back on, so the
  // test also requires that the link follows the current setting and doesn't keep the one it was
  // made with.
  cfg->loadgauge_cfg = loadgauge;
  start.name2 = u"cp -a x y";
  ASSERT_TRUE(dispatch(*link, drv::encode_event(start)));
  r = deedhand->judged().back();
  EXPECT_EQ(r->get_fop(), ARP_FOP_PROCESS_MONITOR);
  EXPECT_EQ(r->get_pid(), 77u);
  EXPECT_TRUE(r->get_obj_path_w().empty());
  EXPECT_TRUE(r->get_obj_path_new_w().empty());
  loadgauge->process_monitor = true;
  dispatch(*link, drv::encode_event(start));
  EXPECT_EQ(deedhand->judged().back()->get_obj_path_new_w(), L"cp -a x y");

  // The drive after "\DosDevices\".
  dispatch(*link, event(0x1016, u"\\DosDevices\\E:"));
  r = deedhand->judged().back();
  EXPECT_EQ(r->get_obj_path_w(), L"E:");
  EXPECT_EQ(r->get_fop(), ARP_FOP_CHANGE_DRIVE_LETTER);
  // A mount point stays whole.
  dispatch(*link, event(0x1016, u"/srv/site/www-locked"));
  EXPECT_EQ(deedhand->judged().back()->get_obj_path_w(), L"/srv/site/www-locked");
}

TEST_F(DispatchTest, RefusedMessagesGetNoReply) {
  auto link = link_for(false);
  struct Case {
    const char* name;
    drv::Bytes bytes;
    const char* line;
  };
  auto short_one = event(0x1001);
  // The fixed header takes 156 bytes, so this message is a single byte too short.
  short_one.resize(155);
  auto overrun = event(0x1001);
  drv::wr32(overrun.data() + 30, 4096);  // name 1 slot past the end
  auto unterminated = event(0x1001, u"ab");
  // The names start at byte 156 and "ab" fills four bytes, which puts its terminator at 160.
  unterminated[156 + 4] = 'x';  // the NUL of name 1
  const Case cases[] = {
      {"155 bytes", short_one, "[wdi,wdaokd,STDE] info=[wdi,wdaokd-1]bad size!"},
      {"slot past the end", overrun, "[wdi,wdaokd,STDE] info=[wdi,wdaokd-1]bad size!"},
      {"name without NUL", unterminated, "[wdi,wdaokd,STDE] info=[wdi,wdaokd-1]bad size!"},
      {"code below 0x1000", event(0x0FFF), "[wdi,wdaokd,STDE] info=[wdi,wdaokd-2] bad pos value!"},
      {"unknown code", event(0x1013), "[wdi,wdaokd,STDE] info=[wdi,wdaokd] Unknown pos value!"},
      {"unused code", event(0x1017), "[wdi,wdaokd,STDE] info=[wdi,wdaokd] Unknown pos value!"},
  };
  for (auto& c : cases) {
    // Clearing the log for each case makes the count of one below belong to that case alone.
    log->clear();
    EXPECT_FALSE(dispatch(*link, c.bytes)) << c.name;
    auto lines = log->find(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].id, log_id::KERNBRIDGE);
    EXPECT_EQ(lines[0].level, 2u);
  }
  // Checked after all the cases: a refused message must not reach the judgement, not merely go
  // without a reply.
  EXPECT_TRUE(deedhand->judged().empty());
}

TEST_F(DispatchTest, OplockIsAnsweredWithoutJudgement) {
  for (bool host_b : {false, true}) {
    auto link = link_for(host_b);
    drv::EventMessage m;
    m.header.event_code = 0x1001;
    m.header.write_access = 1;
    m.header.oplock = 1;
    m.name1 = u"/srv/www/a.html";
    auto reply = dispatch(*link, drv::encode_event(m));
    ASSERT_TRUE(reply);
    // These are the verdicts that result 2 gives each client in the table of
    // ReplyBytesAndVerdictByResult, reached here without asking the deedhand.
    EXPECT_EQ(drv::rd32(reply->cbuf_data() + 12), host_b ? 7u : 3u);
  }
  EXPECT_TRUE(deedhand->judged().empty());
  auto lines = log->find("[Ignore OPLock]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 7u);
}

TEST_F(DispatchTest, RedirectCarriesTheName) {
  auto link = link_for(false);
  // Result 5 needs a name attached to the record. With none there, the link logs the loss and
  // sends no reply.
  deedhand->handle_result = 5;
  EXPECT_FALSE(dispatch(*link, event(0x1001)));
  EXPECT_EQ(log->find("[wdi,wdaokd] lost context data!").size(), 1u);

  std::u16string target = u"0123456789";
  // Runs while the record is being judged, which is when the name has to be attached for the reply
  // to carry it.
  deedhand->on_handle = [&](const CARPPtr& record) {
    auto name = std::make_shared<CRedirectName>();
    // Ten UTF-16 units make 20 bytes, stored without a terminator.
    name->utf16.resize(target.size() * 2);
    for (std::size_t i = 0; i < target.size(); ++i) drv::wr16(name->utf16.data() + 2 * i, target[i]);
    record->set_aux_object(name);
  };
  auto reply = dispatch(*link, event(0x1001));
  ASSERT_TRUE(reply);
  // The name follows the 156-byte reply with a terminator added: 20 + 2 = 22 bytes, the length
  // also written at offset 16.
  ASSERT_EQ(reply->cbuf_size(), 156u + 22u);
  EXPECT_EQ(drv::rd32(reply->cbuf_data() + 12), 6u);
  EXPECT_EQ(drv::rd16(reply->cbuf_data() + 16), 22u);
  EXPECT_EQ(drv::get_utf16z(reply->cbuf_data() + 156, 11), target);
}

// Notices in batches: every event handled, in order, a bad one skipped with a
// line; a batch waits for the one numbered before it.
TEST_F(DispatchTest, NoticeBatchesAreHandledWholeAndInOrder) {
  auto link = link_for(false);
  auto batch = [&](std::uint64_t sequence, std::vector<drv::Bytes> events) {
    drv::NoticeBatch b;
    b.stream = drv::NOTICE_STREAM_AFTER;
    b.sequence = sequence;
    b.events = std::move(events);
    return drv::encode_notice_batch(b);
  };
  // The middle event is 40 bytes, shorter than an event header. The events on both sides of it
  // must still be judged, and the batch itself gets no reply.
  EXPECT_FALSE(dispatch(*link, batch(1, {event(0x100D, u"/srv/www/1a"), drv::Bytes(40, 0),
                                         event(0x100D, u"/srv/www/1b")})));
  auto lines = log->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) { return l.level == 2; }))
      << "the malformed event left no line";
  // Batch 3 needs a thread of its own, because its dispatch may block until batch 2 has been
  // handled. Whichever thread gets there first, the order checked below must be the same.
  std::thread later([&] { dispatch(*link, batch(3, {event(0x100D, u"/srv/www/3")})); });
  dispatch(*link, batch(2, {event(0x100D, u"/srv/www/2a"), event(0x2003, u"/srv/www/2b")}));
  // Joining before the records are read makes sure that batch 3 has been handled.
  later.join();
  std::vector<std::wstring> names;
  for (const auto& r : deedhand->judged()) names.push_back(r->get_obj_path_w());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"/srv/www/1a", L"/srv/www/1b", L"/srv/www/2a", L"/srv/www/2b",
                                              L"/srv/www/3"}));
  // A batch cut short is refused whole.
  const auto whole = batch(4, {event(0x100D)});
  EXPECT_FALSE(link->kernel_message_callback(whole.data(), whole.size() - 1));
  // Still the five records from before: the event in the cut batch was not judged, although only
  // the last byte is missing.
  EXPECT_EQ(deedhand->judged().size(), 5u);
}

}  // namespace
}  // namespace vorn::testing
