// The reader of the Linux logs on log files of the test: numbered history,
// lines as they are written, a rotated log, a missing log, btmp records and
// kernel records.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <utmp.h>

#include <cstdio>

#include <cstring>
#include <fstream>
#include <future>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "linux_event_log.h"

namespace fs = std::filesystem;
using namespace vorn::eventglass;
using vorn::testing::eventually;
using vorn::testing::TempDir;

namespace {

// Drives CLinuxOSEventLog on files in a temporary directory. get_events_since hands back the
// numbered history at once, while monitor_new_events blocks on a thread of its own and passes new
// items to a Collector. The reader keeps its place between the two, so the tests read the history
// first, then start the monitor and append more. Each monitor has to be stopped before its thread
// can be joined, which stop() and Running see to.
void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// Appends one whole binary utmp record. The struct starts zeroed and the names used are shorter
// than their fields, so each string stays terminated.
void append_btmp(const fs::path& file, const char* user, const char* host) {
  utmp u{};
  u.ut_type = LOGIN_PROCESS;
  u.ut_pid = 42;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  std::strncpy(u.ut_line, "ssh:notty", sizeof u.ut_line);
  u.ut_tv.tv_sec = 1551949501;
  std::ofstream(file, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(&u), sizeof u);
}

// Gathers items from the monitor's thread under a lock. The callback holds this object's address,
// so a Collector must not be copied or moved, and must be declared before the Running that uses
// it, to be destroyed after the thread has ended.
struct Collector {
  std::mutex mutex;
  std::vector<EventItem> items;
  NewEventCallback callback = std::make_shared<std::function<void(const EventItemPtr&)>>([this](const EventItemPtr& i) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(*i);
  });
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
  // Leaves the list empty, so that a later wait on size() counts only items that came since.
  std::vector<EventItem> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(items, {});
  }
};

// A monitor running on its own thread. Ended when it goes out of scope, so that
// a test that fails before its stop reports the failure instead of waiting
// for the thread forever.
struct Running {
  CLinuxOSEventLog& reader;
  OS_EVENT_LOG_TYPE kind;
  std::future<void> done;
  // The stop has to come before the members are destroyed, because the destructor of a future from
  // std::async waits for its thread. After stop() has called get() the future is no longer valid,
  // and no second stop is asked.
  ~Running() {
    if (done.valid()) reader.stop_monitor(kind);
  }
};

class LinuxLogTest : public ::testing::Test {
 protected:
  LinuxLogTest() : reader_({dir_.path(), dir_ / "kmsg", false}) {
    reader_.set_note([this](OS_EVENT_LOG_TYPE kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.push_back(std::to_string(kind_index(kind)) + ":" + text);
    });
  }
  Running monitor(OS_EVENT_LOG_TYPE kind, Collector& c) {
    return {reader_, kind,
            std::async(std::launch::async, [this, kind, &c] { reader_.monitor_new_events(kind, c.callback); })};
  }
  // Waits with a limit first, since get() alone would block for as long as the monitor runs. get()
  // then rethrows whatever the thread threw.
  void stop(OS_EVENT_LOG_TYPE kind, Running& running) {
    reader_.stop_monitor(kind);
    ASSERT_EQ(running.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NO_THROW(running.done.get());
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  // Declared before reader_, whose constructor needs the directory's path: members are initialized
  // in this order.
  TempDir dir_;
  CLinuxOSEventLog reader_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

TEST_F(LinuxLogTest, NumberedHistoryThenEveryLineAsItIsWrittenAcrossARotation) {
  const fs::path log = dir_ / "auth.log";
  // Four complete lines, one of them ending in \r\n, and a fifth without its newline. From 3 on,
  // only l3 and l4 are given.
  append(log, "l1\nl2\r\nl3\nl4\nhalf");
  auto history = reader_.get_events_since(OS_EVENT_LOG_TYPE::secure, 3);
  ASSERT_EQ(history->size(), 2u) << "lines 3 and 4; a line still being written waits";
  EXPECT_EQ(history->front().value, 3u);
  EXPECT_EQ(history->front().text, "l3");
  EXPECT_EQ(reader_.get_events_since(OS_EVENT_LOG_TYPE::secure, 0)->front().text, "l1");

  Collector c;
  auto done = monitor(OS_EVENT_LOG_TYPE::secure, c);
  append(log, " line\nl6\n");
  ASSERT_TRUE(eventually([&] { return c.size() >= 2; }));
  auto items = c.take();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, 5u);
  EXPECT_EQ(items[0].text, "half line") << "the monitoring goes on where the history ended";
  EXPECT_EQ(items[1].value, 6u);

  // Rotated in one step, so that the name never misses: a log found missing,
  // even for a moment, rightly gives a "not found" note.
  append(dir_ / "auth.log.new", "fresh\n");
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "auth.log.new").c_str(), AT_FDCWD, log.c_str(), RENAME_EXCHANGE), 0);
  // After the exchange the old log bears the .new name; it moves on to the usual name of a rotated
  // log.
  fs::rename(dir_ / "auth.log.new", dir_ / "auth.log.1");
  ASSERT_TRUE(eventually([&] { return c.size() >= 1; }));
  items = c.take();
  ASSERT_EQ(items.size(), 1u);
  // The numbering starts again at 1 with the new file.
  EXPECT_EQ(items[0].value, 1u);
  EXPECT_EQ(items[0].text, "fresh");
  stop(OS_EVENT_LOG_TYPE::secure, done);
  EXPECT_TRUE(notes().empty());
}

TEST_F(LinuxLogTest, AMissingLogIsOneNoteAndIsReadWhenItAppears) {
  EXPECT_TRUE(reader_.get_events_since(OS_EVENT_LOG_TYPE::syslog, 0)->empty());
  Collector c;
  auto done = monitor(OS_EVENT_LOG_TYPE::syslog, c);
  // Asks for the missing log once more: the history is again empty, and the single note expected
  // at the end shows that repeated attempts add none.
  EXPECT_TRUE(reader_.get_events_since(OS_EVENT_LOG_TYPE::syslog, 0)->empty());
  append(dir_ / "syslog", "first\nsecond\n");
  ASSERT_TRUE(eventually([&] { return c.size() >= 2; }));
  auto items = c.take();
  EXPECT_EQ(items[0].text, "first");
  EXPECT_EQ(items[1].value, 2u);
  stop(OS_EVENT_LOG_TYPE::syslog, done);
  EXPECT_EQ(notes(), std::vector<std::string>{"8:Log NOT found, waiting for it: " + (dir_ / "syslog").string()});
}

TEST_F(LinuxLogTest, FailedLoginRecordsOfBtmp) {
  const fs::path btmp = dir_ / "btmp";
  append_btmp(btmp, "root", "10.0.0.9");
  auto history = reader_.get_events_since(OS_EVENT_LOG_TYPE::btmp, 0);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().value, 1u);
  // rfind from position 0 tests for a prefix. The comparison stops at "time=", so the way the time
  // is written out is not checked.
  EXPECT_EQ(history->front().text.rfind("Failed login: user=root host=10.0.0.9 line=ssh:notty time=", 0), 0u)
      << history->front().text;
  Collector c;
  auto done = monitor(OS_EVENT_LOG_TYPE::btmp, c);
  append_btmp(btmp, "admin", "10.0.0.7");
  ASSERT_TRUE(eventually([&] { return c.size() >= 1; }));
  auto items = c.take();
  EXPECT_EQ(items[0].value, 2u);
  EXPECT_NE(items[0].text.find("user=admin"), std::string::npos);
  stop(OS_EVENT_LOG_TYPE::btmp, done);
}

TEST_F(LinuxLogTest, KernelRecordsAreNumberedBySequence) {
  // A record's second field is its sequence, from 0, and its third the time in microseconds:
  // sequence 0 becomes value 1, and 1500000 becomes 1.500000 seconds. The line starting with a
  // space belongs to the record above it and yields no item.
  append(dir_ / "kmsg", "6,0,1500000,-;first record\n SUBSYSTEM=x\n4,1,2000001,-;second\n");
  auto history = reader_.get_events_since(OS_EVENT_LOG_TYPE::dmesg, 0);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->front().value, 1u);
  EXPECT_EQ(history->front().text, "[    1.500000] first record");
  EXPECT_EQ(history->back().value, 2u);
  Collector c;
  auto done = monitor(OS_EVENT_LOG_TYPE::dmesg, c);
  append(dir_ / "kmsg", "6,2,3000000,-;third\n");
  ASSERT_TRUE(eventually([&] { return c.size() >= 1; }));
  // Sequence 2 gives value 3.
  EXPECT_EQ(c.take()[0].value, 3u);
  stop(OS_EVENT_LOG_TYPE::dmesg, done);
}

}  // namespace
