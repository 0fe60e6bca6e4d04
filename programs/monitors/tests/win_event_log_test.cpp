// The Windows event-log reader on the event-log stand-in: history from a
// start time, live records, message modules with inserts, records larger
// than the first read buffer.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>

#include "eventlog/event_log.h"
#include "eventlog/event_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "win_event_log.h"
#include "winsys/base.h"
#include "winsys/registry.h"

using namespace vorn::eventglass;
using vorn::testing::eventually;
using vorn::testing::TempDir;

namespace {

// Runs each test on an event log of its own in state_, with the time zone held at UTC, because the
// expected texts contain local clock times that would otherwise change with the machine.
class WinEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsys::set_state_dir(state_.path());
    saved_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", saved_tz_.c_str(), 1);
    ::tzset();
    winsys::set_state_dir({});
  }
  // Appends one record to the named log. The ASSERT leaves only this helper: the test goes on,
  // though it is marked as failed. The default type 4 is the one the tests expect to read as
  // Informational.
  static void write(const std::wstring& log, std::uint32_t time, std::uint32_t id, std::vector<std::wstring> strings,
                    const std::wstring& source = L"Service Control Manager", std::uint16_t type = 4) {
    winsys::eventlog::RecordInput in;
    in.time_generated = time;
    in.event_id = id;
    in.type = type;
    in.source = source;
    in.computer = L"host";
    in.strings = std::move(strings);
    ASSERT_TRUE(winsys::eventlog::append_record(log, in));
  }
  // Registers the source's message modules (UTF-16, as the system stores the value).
  static void register_source(const std::wstring& log, const std::wstring& source, const std::wstring& files) {
    winsys::HKEY key = nullptr;
    ASSERT_EQ(winsys::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                     L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + L"\\" + source,
                                     winsys::KEY_ALL_ACCESS, &key, nullptr),
              0);
    std::u16string v = vorn::to_utf16(files);
    // The terminating zero belongs to the stored value and is counted in its length: "a.mc" is 4
    // units and the zero, so 10 bytes.
    v.push_back(0);
    ASSERT_EQ(winsys::RegSetValueEx(key, L"EventMessageFile", winsys::REG_EXPAND_SZ,
                                    reinterpret_cast<const std::uint8_t*>(v.data()),
                                    static_cast<std::uint32_t>(v.size() * 2)),
              0);
    winsys::RegCloseKey(key);
  }
  TempDir state_;
  std::string saved_tz_;
};

constexpr std::uint32_t kT = 1551949501;  // 2019-03-07 09:05:01 UTC

TEST_F(WinEventLogTest, HistoryFromTheStartSecondInTheRecordTextForm) {
  std::ofstream(state_ / "scm.mc") << "MessageId=7036\nThe %1 service entered the %2 state.\n.\n";
  // The module list begins with a path under an unset variable and an empty entry between the two
  // semicolons. The reader has to get past both to find scm.mc.
  register_source(L"System", L"Service Control Manager", L"%VORN_NO_SUCH_VAR%\\none.mc;;" +
                                                              vorn::from_fs_path(state_ / "scm.mc"));
  // The records at kT - 1 and kT lie on both sides of the start second: the start itself is
  // included, the second before is not.
  write(L"System", kT - 1, 7036, {L"a", L"b"});
  write(L"System", kT, 7036, {L"Print Spooler", L"running"});
  // No module is registered for this source, so the expected text is the inserts themselves, each
  // followed by a blank, with the lone "?" left out. The id 0x40000005 is expected as 5, its low
  // 16 bits, and type 0 as Error.
  write(L"System", kT + 5, 0x40000005, {L"one", L"?", L"two"}, L"unknown source", 0);
  write(L"Security", kT, 4625, {}, L"audit", 16);

  CWinOSEvenLog reader;
  auto list = reader.get_events_since(OS_EVENT_LOG_TYPE::System, kT);
  ASSERT_EQ(list->size(), 2u) << "a record of the second before is left out";
  EXPECT_EQ(list->front().value, kT);
  EXPECT_EQ(list->front().text,
            "3/7/2019 09:05:01 [Event id] = 7036 [Level] = Informational [Source] = Service Control Manager "
            "[Task Category] = 0 [Event message] = The Print Spooler service entered the running state.\r\n");
  EXPECT_EQ(list->back().text,
            "3/7/2019 09:05:06 [Event id] = 5 [Level] = Error [Source] = unknown source [Task Category] = 0 "
            "[Event message] = one two ");

  EXPECT_EQ(reader.get_events_since(OS_EVENT_LOG_TYPE::System, 0)->size(), 3u);
  // The largest possible start must match nothing. Taken as a signed number it would be -1 and
  // would let every record through.
  EXPECT_TRUE(reader.get_events_since(OS_EVENT_LOG_TYPE::System, ~0ull)->empty());
  auto security = reader.get_events_since(OS_EVENT_LOG_TYPE::Security, 0);
  ASSERT_EQ(security->size(), 1u);
  // A record of the Security log shows Keywords where the other logs show Level; type 16 is
  // expected as Audit Failure.
  EXPECT_NE(security->front().text.find("[Keywords] = Audit Failure [Source] = audit"), std::string::npos);
  EXPECT_NE(security->front().text.find("[Event message] = "), std::string::npos);
  // The label is 18 characters long, so this checks that the text ends right after it when a
  // record has neither strings nor a message module.
  EXPECT_EQ(security->front().text.substr(security->front().text.size() - 18), "[Event message] = ");
}

TEST_F(WinEventLogTest, ARecordLargerThanTheFirstBufferIsRead) {
  // 40000 characters are 80000 bytes in UTF-16. The small record behind it shows that reading goes
  // on at the right place after the large one.
  write(L"Application", kT, 1001, {std::wstring(40000, L'x')}, L"big");
  write(L"Application", kT, 1002, {L"small"}, L"big");
  CWinOSEvenLog reader;
  auto list = reader.get_events_since(OS_EVENT_LOG_TYPE::Application, 0);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NE(list->front().text.find(std::string(40000, 'x')), std::string::npos);
  EXPECT_NE(list->back().text.find("small"), std::string::npos);
}

TEST_F(WinEventLogTest, NewRecordsReachTheCallbackInOrderUntilStopped) {
  // Written before monitoring begins, so it must not show up among the three records counted
  // below.
  write(L"Application", kT, 1, {L"old"}, L"app");
  CWinOSEvenLog reader;
  // The second round uses the same reader, which shows that a stop does not carry over into the
  // next monitoring.
  for (int run = 0; run < 2; ++run) {
    std::mutex m;
    std::vector<std::string> seen;
    // The monitoring call runs on another thread than the checks, so both sides take the mutex
    // before they touch seen.
    auto cb = std::make_shared<std::function<void(const EventItemPtr&)>>([&](const EventItemPtr& item) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(item->text);
    });
    auto done = std::async(std::launch::async, [&] { reader.monitor_new_events(OS_EVENT_LOG_TYPE::Application, cb); });
    // The records may be written only once the monitor is registered; one written earlier could
    // pass for an old record and never be reported.
    ASSERT_TRUE(eventually([&] { return winsys::active_change_notifications() == 1; })) << "monitoring did not begin";
    for (int i = 0; i < 3; ++i) write(L"Application", kT, 20 + i, {L"new" + std::to_wstring(i)}, L"app");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return seen.size() >= 3;
    }));
    // monitor_new_events blocks its thread until this call. The wait after it has a limit, so a
    // stop that does not work fails the test there, and get() would rethrow what the thread threw.
    reader.stop_monitor(OS_EVENT_LOG_TYPE::Application);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NO_THROW(done.get()) << "a stop is no failure";
    EXPECT_EQ(winsys::active_change_notifications(), 0u);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 3u) << "only records written from now on, each once";
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(seen[i].find("[Event id] = " + std::to_string(20 + i)), std::string::npos) << seen[i];
      EXPECT_NE(seen[i].find("[Source] =app"), std::string::npos) << "new records: no blank after '='";
    }
  }
}

// An empty log has no last record to start behind, and monitoring must take that as a normal
// beginning and not as an error.
TEST_F(WinEventLogTest, MonitoringAnEmptyLogWaitsForItsFirstRecord) {
  CWinOSEvenLog reader;
  std::atomic<int> seen{0};
  auto cb = std::make_shared<std::function<void(const EventItemPtr&)>>([&](const EventItemPtr&) { ++seen; });
  auto done = std::async(std::launch::async, [&] { reader.monitor_new_events(OS_EVENT_LOG_TYPE::System, cb); });
  // The wait also ends when the call returns early, so a failure shows at once and not only after
  // the time limit.
  ASSERT_TRUE(eventually([&] {
    return winsys::active_change_notifications() == 1 ||
           done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // The text after << is evaluated only when the check fails. On success the future is therefore
  // still unread, and the get() at the end of the test is valid.
  ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "monitoring an empty log failed: " << vorn::testing::thrown_text([&] { done.get(); });
  write(L"System", kT, 1, {L"first"});
  ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
  reader.stop_monitor(OS_EVENT_LOG_TYPE::System);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
}

TEST_F(WinEventLogTest, KindsWithoutAWindowsLogFailWithTheirMessages) {
  CWinOSEvenLog reader;
  // The history call is held to its whole text, the live call below only to its beginning: rfind
  // with position 0 finds the prefix at the start or not at all.
  EXPECT_EQ(vorn::testing::thrown_text([&] { reader.get_events_since(OS_EVENT_LOG_TYPE::syslog, 0); }),
            "[CELIgelbt] info =OpenEventLog failed with 123");
  auto cb = std::make_shared<std::function<void(const EventItemPtr&)>>([](const EventItemPtr&) {});
  EXPECT_EQ(vorn::testing::thrown_text([&] { reader.monitor_new_events(OS_EVENT_LOG_TYPE::syslog, cb); })
                .rfind("[CELImnl] info = ", 0),
            0u);
}

}  // namespace
