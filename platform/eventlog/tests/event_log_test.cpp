// The event-log stand-in: records written and read back in the system's
// layout, reads by position, the bound on a log's size, change notification
// and message modules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "eventlog/event_log.h"
#include "eventlog/event_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "winsys/base.h"

using namespace winsys;
using vorn::testing::TempDir;

namespace {

// Each test gets a new fixture object and so its own temporary state directory, which keeps the
// logs one test writes out of the next one's counts and record numbers.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_state_dir(state_.path()); }
  // The limit and the directory are set through free functions and outlast the fixture, so both
  // are put back here; 8u << 20 is 8 MiB. Otherwise the 4096-byte limit of one test would still
  // hold in the tests after it.
  void TearDown() override {
    set_event_log_limit(8u << 20);
    set_state_dir({});
  }
  // Only the time and the strings vary. Records built with the same strings therefore have the
  // same length, which the buffer sizes below rely on.
  static eventlog::RecordInput input(std::uint32_t time, std::vector<std::wstring> strings = {L"a"}) {
    eventlog::RecordInput in;
    in.time_generated = time;
    in.event_id = 0x40001234;
    in.type = EVENTLOG_WARNING_TYPE;
    in.category = 7;
    in.source = L"src";
    in.computer = L"host";
    in.strings = std::move(strings);
    return in;
  }
  TempDir state_;
};

TEST_F(EventLogTest, RecordsReadBackInTheirLayoutSequentiallyAndBySeek) {
  // Times run from 101 to 103 while record numbers run from 1 to 3, so a reader that mixed the two
  // fields up would be caught.
  for (std::uint32_t t = 1; t <= 3; ++t) ASSERT_TRUE(eventlog::append_record(L"App", input(100 + t, {L"x", L"\u00e9"})));
  HANDLE log = OpenEventLog(nullptr, L"App");
  ASSERT_TRUE(log);
  std::uint32_t oldest = 0, count = 0;
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(oldest, 1u);
  EXPECT_EQ(count, 3u);

  // The fixed part of an EVENTLOGRECORD is 56 bytes, so a buffer of that size can't hold the
  // source, computer and strings behind it. The read has to fail and report the full length in
  // needed.
  std::vector<std::uint8_t> buf(56);
  std::uint32_t read = 0, needed = 0;
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(), 56, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, 56u);
  // All three records are equally long, so twice this length holds exactly two. The failed read
  // must not have moved the position, as the next one is expected to start at record 1.
  const std::uint32_t one = needed;
  buf.assign(one * 2, 0);
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                           static_cast<std::uint32_t>(buf.size()), &read, &needed));
  EXPECT_EQ(read, one * 2) << "two whole records fit";
  // The buffer holds two records here; parse_record is given all of it and must go by the first
  // record's own length.
  auto first = eventlog::parse_record(buf.data(), read);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_EQ(first->time_generated, 101u);
  EXPECT_EQ(first->event_id, 0x40001234u);
  EXPECT_EQ(first->type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(first->category, 7);
  EXPECT_EQ(first->source, L"src");
  EXPECT_EQ(first->strings, (std::vector<std::wstring>{L"x", L"\u00e9"}));

  // The sequential position now stands behind record 2, so this read returns record 3 alone
  // although there is room for two, and the read after it finds the end.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                           static_cast<std::uint32_t>(buf.size()), &read, &needed));
  EXPECT_EQ(eventlog::parse_record(buf.data(), read)->number, 3u);
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                            static_cast<std::uint32_t>(buf.size()), &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

  // A seek read takes a record number, not an index or a byte offset: 2 starts at the second
  // record, and 9 lies past the newest, which is 3.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buf.data(),
                           static_cast<std::uint32_t>(buf.size()), &read, &needed));
  EXPECT_EQ(eventlog::parse_record(buf.data(), read)->number, 2u);
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 9, buf.data(),
                            static_cast<std::uint32_t>(buf.size()), &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseEventLog(log);
  EXPECT_EQ(OpenEventLog(nullptr, L"../x"), nullptr) << "a log name is no path";
}

TEST_F(EventLogTest, ALogPastItsLimitDropsItsOldestRecordsAndTellsTheReaderOnce) {
  set_event_log_limit(4096);
  ASSERT_TRUE(eventlog::append_record(L"App", input(1)));
  HANDLE log = OpenEventLog(nullptr, L"App");
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint32_t read = 0, needed = 0;
  // This leaves the handle's position behind record 1, so the next sequential read wants record 2,
  // which the writes below push out.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(), 1 << 16, &read,
                           &needed));
  // A record takes at least 82 bytes: 56 fixed, 8 for the source, 10 for the computer, 4 for the
  // string and 4 for the closing length. Sixty of them need 4920, more than the 4096 allowed.
  for (std::uint32_t t = 2; t <= 60; ++t) ASSERT_TRUE(eventlog::append_record(L"App", input(t)));
  EXPECT_LE(std::filesystem::file_size(state_ / "eventlog" / "App.evt"), 4096u);
  std::uint32_t oldest = 0, count = 0;
  GetOldestEventLogRecord(log, &oldest);
  GetNumberOfEventLogRecords(log, &count);
  // Record 2 must be gone, or the reader would have lost nothing and the error expected below
  // would not be due.
  EXPECT_GT(oldest, 2u);
  EXPECT_EQ(oldest + count - 1, 60u) << "numbers go on";

  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(), 1 << 16, &read,
                            &needed));
  EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CHANGED);
  // The error is reported once; the same call then goes on from the oldest record still kept.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(), 1 << 16, &read,
                           &needed));
  EXPECT_EQ(eventlog::parse_record(buf.data(), read)->number, oldest);
  CloseEventLog(log);
}

// split_records finds each record by the length of the one before, so nothing after a damaged
// record can be placed.
TEST_F(EventLogTest, ADamagedRecordEndsTheLogThere) {
  for (std::uint32_t t = 1; t <= 3; ++t) ASSERT_TRUE(eventlog::append_record(L"App", input(t)));
  const auto file = state_ / "eventlog" / "App.evt";
  std::string bytes = vorn::testing::read_file(file);
  const auto spans = eventlog::split_records(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(spans.size(), 3u);
  // The second record's length, signature and closing length damaged in turn.
  for (std::size_t at : {spans[1].offset, spans[1].offset + 4, spans[1].offset + spans[1].size - 4}) {
    // Each round starts from the intact bytes, so just one field is wrong at a time.
    std::string damaged = bytes;
    // Flipping bits with a non-zero mask changes the byte whatever it held.
    damaged[at] ^= 0x5a;
    const auto s = eventlog::split_records(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size());
    EXPECT_EQ(s.size(), 1u) << "damage at " << at;
  }
  // Strings that claim more than the record holds are refused.
  std::string damaged = bytes.substr(spans[0].offset, spans[0].size);
  // Offset 26 follows six 4-byte fields and the 2-byte type. The record's lengths still agree, so
  // only the count, 50 against the one string present, can get it refused.
  damaged[26] = 50;  // NumStrings
  EXPECT_FALSE(eventlog::parse_record(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()));
}

TEST_F(EventLogTest, AWriteSignalsTheNotificationEvent) {
  HANDLE log = OpenEventLog(nullptr, L"System");
  HANDLE event = CreateEvent(nullptr, true, false, nullptr);
  ASSERT_TRUE(NotifyChangeEventLog(log, event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  HANDLE source = RegisterEventSource(nullptr, L"writer");
  ASSERT_TRUE(eventlog::append_record(L"Application", input(1))) << "another log does not count";
  ASSERT_TRUE(eventlog::append_record(L"System", input(1)));
  // The long time-out only bounds a failing run; a wait that succeeds returns as soon as the event
  // is set.
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, {L"t"}, nullptr, 0));
  DeregisterEventSource(source);
  CloseEventLog(log);
  CloseHandle(event);
}

TEST_F(EventLogTest, MessagesWithInserts) {
  std::map<std::uint32_t, std::wstring> table;
  // The two messages cover both forms of id, decimal and hexadecimal, and both line endings.
  ASSERT_TRUE(eventlog::parse_message_module("; note\r\nMessageId=7036\r\nThe %1 service entered the %2 state.\r\n.\r\n"
                                             "MessageId=0x40000001\nline one%nline two %3!s! 100%% %0\n.\n",
                                             table));
  EXPECT_EQ(table.at(7036), L"The %1 service entered the %2 state.\r\n");
  const std::vector<std::wstring> args{L"Print Spooler", L"running", L"x"};
  EXPECT_EQ(eventlog::insert_arguments(table.at(7036), &args), L"The Print Spooler service entered the running state.\r\n");
  // %n becomes CR LF, %3!s! takes the third argument and %% gives one percent sign. %0 drops the
  // line end after it but keeps the space before it.
  EXPECT_EQ(eventlog::insert_arguments(table.at(0x40000001), &args), L"line one\r\nline two x 100% ");
  EXPECT_EQ(eventlog::insert_arguments(L"%1 and %4", &args), L"Print Spooler and %4") << "a missing argument stays";
  EXPECT_EQ(eventlog::insert_arguments(L"%1", nullptr), L"%1");
  // In turn: a message without its closing dot line, a line of text before any MessageId, and an
  // id that is not a number.
  for (const char* bad : {"MessageId=7036\ntext without an end\n", "Text=1\n.\n", "MessageId=x\n.\n"}) {
    std::map<std::uint32_t, std::wstring> t;
    EXPECT_FALSE(eventlog::parse_message_module(bad, t)) << bad;
  }
}

}  // namespace
