// logind's signals on a bus of the test's own with the logind stand-in:
// sleep and resume, shutdown, a session's lock and unlock named by its
// leader, told once per change; no bus and no logind are said once.
#include "linuxsys/logind.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/logind_standin.h"

using vorn::testing::LogindStandin;

namespace {

class Told {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits for n events; all told by then.
  std::vector<std::string> await(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }
  linuxsys::LogindEvents events() {
    return {[this](bool sleep) { add(sleep ? "sleep" : "resume"); }, [this] { add("shutdown"); },
            [this](std::uint32_t session, bool locked) {
              add((locked ? "lock " : "unlock ") + std::to_string(session));
            }};
  }
  std::vector<std::string> notes;
  // The watch's lines, for a watch whose thread writes them while the test reads.
  std::function<void(const std::string&)> note_taker() {
    return [this](const std::string& n) {
      std::lock_guard<std::mutex> lock(mutex_);
      notes.push_back(n);
    };
  }
  std::vector<std::string> notes_now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

struct BusAddress {
  explicit BusAddress(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~BusAddress() {
    linuxsys::stop_logind_watch();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

TEST(Logind, SignalsBecomeEventsAndALockIsToldOncePerChange) {
  if (auto why = LogindStandin::missing(); !why.empty()) GTEST_SKIP() << why;
  LogindStandin logind;
  logind.add_session("2", 1000, "alice", 4242);
  BusAddress bus(logind.address());
  Told told;
  ASSERT_TRUE(
      linuxsys::start_logind_watch(told.events(), [&](const std::string& n) { told.notes.push_back(n); }));
  EXPECT_TRUE(told.notes.empty()) << told.notes[0];
  logind.emit("PrepareForSleep", true);
  logind.emit("PrepareForSleep", false);
  logind.session_call("2", "Lock");
  logind.session_call("2", "SetLockedHint", true);  // the locker confirms: no second lock
  logind.session_call("2", "Unlock");
  logind.session_call("2", "SetLockedHint", false);
  logind.session_call("2", "SetLockedHint", true);  // a locker alone
  logind.emit("PrepareForShutdown", false);         // a shutdown called off tells nothing
  logind.emit("PrepareForShutdown", true);
  EXPECT_EQ(told.await(6), (std::vector<std::string>{"sleep", "resume", "lock 4242", "unlock 4242",
                                                     "lock 4242", "shutdown"}));
}

// Any user may send a signal to one connection alone, claiming any path and
// interface: such a shutdown is not logind's, and says so once.
TEST(Logind, ASignalSentToThisConnectionAloneIsNotLogindsAndIsSaidOnce) {
  if (auto why = LogindStandin::missing(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  LogindStandin logind;
  BusAddress bus(logind.address());
  Told told;
  ASSERT_TRUE(linuxsys::start_logind_watch(told.events(), told.note_taker()));
  ASSERT_EQ(logind.forge(65534, "PrepareForShutdown", true), "");
  logind.emit("PrepareForSleep", true);  // logind's own comes after it
  EXPECT_EQ(told.await(1), std::vector<std::string>{"sleep"});
  ASSERT_TRUE(vorn::testing::eventually([&] { return !told.notes_now().empty(); }, std::chrono::seconds(20)));
  const auto said = told.notes_now();
  ASSERT_EQ(said.size(), 1u) << said[1];
  EXPECT_NE(said[0].find("PrepareForShutdown not sent by logind"), std::string::npos) << said[0];
}

TEST(Logind, NoBusOrNoLogindIsSaidOnce) {
  if (auto why = LogindStandin::missing(); !why.empty()) GTEST_SKIP() << why;
  {
    BusAddress bus("unix:path=/nonexistent/vorn-test-bus");
    Told told;
    EXPECT_FALSE(
        linuxsys::start_logind_watch(told.events(), [&](const std::string& n) { told.notes.push_back(n); }));
    ASSERT_EQ(told.notes.size(), 1u);
    EXPECT_NE(told.notes[0].find("No system bus"), std::string::npos) << told.notes[0];
    // No bus socket at all: none is expected, and the line is information.
    std::vector<std::string> info;
    told.notes.clear();
    EXPECT_FALSE(linuxsys::start_logind_watch(
        told.events(), [&](const std::string& n) { told.notes.push_back(n); },
        [&](const std::string& n) { info.push_back(n); }));
    EXPECT_TRUE(told.notes.empty()) << told.notes[0];
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("No system bus (No such file or directory)"), std::string::npos) << info[0];
  }
  LogindStandin bare(false);
  BusAddress bus(bare.address());
  Told told;
  EXPECT_TRUE(
      linuxsys::start_logind_watch(told.events(), [&](const std::string& n) { told.notes.push_back(n); }));
  ASSERT_EQ(told.notes.size(), 1u);
  EXPECT_NE(told.notes[0].find("logind does not run"), std::string::npos) << told.notes[0];
}

// The bus ending (a restart of the bus or a crash) is said once; the watch
// connects again on its own, says so, and logind's signals come again.
TEST(Logind, ABusThatWentAwayIsSaidOnceAndItsSignalsComeAgainOnceItIsBack) {
  if (auto why = LogindStandin::missing(); !why.empty()) GTEST_SKIP() << why;
  LogindStandin logind;
  BusAddress bus(logind.address());
  Told told;
  ASSERT_TRUE(linuxsys::start_logind_watch(told.events(), told.note_taker()));
  logind.emit("PrepareForSleep", true);
  ASSERT_EQ(told.await(1), std::vector<std::string>{"sleep"});
  logind.restart();
  auto notes = [&] { return told.notes_now(); };
  ASSERT_TRUE(vorn::testing::eventually([&] { return notes().size() >= 2; }, std::chrono::seconds(60)))
      << (notes().empty() ? "nothing said" : notes()[0]);
  logind.emit("PrepareForSleep", false);
  EXPECT_EQ(told.await(2), (std::vector<std::string>{"sleep", "resume"}));
  const auto said = notes();
  ASSERT_EQ(said.size(), 2u) << said[2];
  EXPECT_NE(said[0].find("The system bus went away"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("The system bus is back"), std::string::npos) << said[1];
}

}  // namespace
