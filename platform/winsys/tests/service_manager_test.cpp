// The service-manager stand-in: records, starts, controls and the dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include <utmp.h>

#include "fakes/signals.h"
#include "fakes/small_file_system.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_records.h"
#include "winsys/device_events.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"
#include "winsys/sessions.h"

using namespace winsys;
using vorn::testing::TempDir;

namespace {

// Each test has its own state directory and a manager handle with full access. Processes that a
// test starts are children of the test program, so the fixture has to end and reap them.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_state_dir(state_.path());
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    for (pid_t pid : spawned_) {
      vorn::testing::signal_process(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    CloseServiceHandle(manager_);
    set_state_dir({});
  }
  // The default program with its argument is a sleep of 600 seconds, long enough to count as a
  // running service until a test or TearDown ends it.
  SC_HANDLE install(const wchar_t* name, std::uint32_t type, const wchar_t* exe = L"/bin/sleep") {
    ServiceRecord r;
    r.name = name;
    r.type = type;
    r.executable = exe;
    r.arguments = {L"600"};
    SC_HANDLE h = CreateService(manager_, r, SERVICE_ALL_ACCESS);
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
  }
  // Also notes the process for TearDown, which knows of no others: a test that leaves a service
  // running must query it once while it runs.
  SERVICE_STATUS_PROCESS query(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS s{};
    std::uint32_t needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&s), sizeof s,
                                     &needed));
    if (s.dwProcessId) spawned_.push_back(static_cast<pid_t>(s.dwProcessId));
    return s;
  }

  TempDir state_;
  SC_HANDLE manager_ = nullptr;
  std::vector<pid_t> spawned_;
};

TEST_F(ServiceManagerTest, FailuresGiveTheirWin32Numbers) {
  SC_HANDLE driver = install(L"vornshield", SERVICE_KERNEL_DRIVER);
  SC_HANDLE query_only = OpenService(manager_, L"VORNSHIELD", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr) << "names are case-insensitive";
  std::uint8_t small[8];
  std::uint32_t needed = 0;
  SERVICE_STATUS status;
  ServiceRecord dup;
  dup.name = L"VornShield";
  // The cases run in the order of the table. The one that closes query_only has to be last, since
  // the start without access needs that handle open. Its first close succeeds, so the false result
  // and the error come from the second.
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::uint32_t error;
  } cases[] = {
      {"open a missing service",
       [&] { return OpenService(manager_, L"QEL_ALERT", SERVICE_QUERY_STATUS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open a name with a separator",
       [&] { return OpenService(manager_, L"../x", SERVICE_QUERY_STATUS) != nullptr; }, ERROR_INVALID_NAME},
      {"create a second of the same name",
       [&] { return CreateService(manager_, dup, SERVICE_ALL_ACCESS) != nullptr; }, ERROR_SERVICE_EXISTS},
      {"start without start access", [&] { return StartService(query_only, 0, nullptr); },
       ERROR_ACCESS_DENIED},
      {"query into a short buffer",
       [&] { return QueryServiceStatusEx(driver, 0, small, sizeof small, &needed); },
       ERROR_INSUFFICIENT_BUFFER},
      {"control a stopped service",
       [&] { return ControlService(driver, SERVICE_USER_CONTROL_RELOAD, &status); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"send the shutdown control", [&] { return ControlService(driver, SERVICE_CONTROL_SHUTDOWN, &status); },
       ERROR_INVALID_PARAMETER},
      {"close a handle twice",
       [&] { return CloseServiceHandle(query_only) && CloseServiceHandle(query_only); },
       ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Cleared first, so that an error left by the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Set by the short-buffer case: the nine 32-bit fields of SERVICE_STATUS_PROCESS take 36 bytes,
  // against the 8 offered.
  EXPECT_EQ(needed, 36u);

  ASSERT_TRUE(StartService(driver, 0, nullptr)) << GetLastError();
  EXPECT_EQ(query(driver).dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(StartService(driver, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // A service that does not accept stop keeps running.
  ServiceRecord record;
  ASSERT_TRUE(read_service_record(L"vornshield", record));
  // Kept from this copy, because the record is read anew after the stop and the wait below still
  // needs the number.
  const auto pid = static_cast<pid_t>(record.pid);
  record.controls_accepted = 0;
  // The accepted controls are taken from the stored record, so changing it there is enough to make
  // the running driver refuse a stop.
  ASSERT_TRUE(records::store(record));
  EXPECT_FALSE(ControlService(driver, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(query(driver).dwCurrentState, SERVICE_RUNNING);
  // A driver stops (unloads) when asked: stopping until its process has ended.
  record.controls_accepted = SERVICE_ACCEPT_STOP;
  ASSERT_TRUE(records::store(record));
  EXPECT_TRUE(ControlService(driver, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(read_service_record(L"vornshield", record));
  // Stopping, or already stopped when its process was quick to end.
  EXPECT_TRUE(record.state == SERVICE_STOP_PENDING || record.state == SERVICE_STOPPED) << record.state;
  int wstatus = 0;
  // The driver is a child of this test, so it has to be reaped here. Its exit status then shows
  // that the stop reached it as SIGINT, which sleep does not catch.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT);
  EXPECT_EQ(query(driver).dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(CloseServiceHandle(driver));
}

TEST_F(ServiceManagerTest, EndedOrForeignProcessesCountAsStopped) {
  // The program cannot be run, and the caller of the start must learn that from the call itself,
  // with the state left at stopped.
  SC_HANDLE missing = install(L"broken", SERVICE_KERNEL_DRIVER, L"/nonexistent/program");
  EXPECT_FALSE(StartService(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(missing).dwCurrentState, SERVICE_STOPPED);

  SC_HANDLE h = install(L"vornshield", SERVICE_KERNEL_DRIVER);
  ASSERT_TRUE(StartService(h, 0, nullptr));
  pid_t pid = static_cast<pid_t>(query(h).dwProcessId);
  vorn::testing::signal_process(pid, SIGKILL);
  // Reaping removes the process altogether; until then it would linger as a zombie under the same
  // pid.
  waitpid(pid, nullptr, 0);
  // The process is gone and its number may be given out again, so TearDown must not signal it.
  spawned_.clear();
  EXPECT_EQ(query(h).dwCurrentState, SERVICE_STOPPED);

  // A live pid that started at another time is not the service's process.
  ServiceRecord r;
  ASSERT_TRUE(read_service_record(L"vornshield", r));
  r.state = SERVICE_RUNNING;
  // The test's own pid is certain to be alive, while a start time of 1 does not fit it. Together
  // they look like a service's pid that was reused after the service ended.
  r.pid = static_cast<std::uint32_t>(getpid());
  r.pid_start = 1;
  ASSERT_TRUE(records::store(r));
  SERVICE_STATUS_PROCESS s = query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  // A pid of 0 also keeps query() from noting the test's own process as one for TearDown to kill.
  EXPECT_EQ(s.dwProcessId, 0u);
  EXPECT_TRUE(DeleteService(h));
  // The name is gone at once, although the handle h is still open.
  EXPECT_EQ(OpenService(manager_, L"vornshield", SERVICE_QUERY_STATUS), nullptr);
  CloseServiceHandle(h);
  CloseServiceHandle(missing);
}

// A process that reported its stop may still be ending (holding what its
// instance holds): a start begins the new one once it has ended.
TEST_F(ServiceManagerTest, AStartWaitsForTheProcessThatReportedTheStopToEnd) {
  TempDir dir;
  const pid_t old = fork();
  ASSERT_GE(old, 0);
  // The child becomes a one-second sleep. Should that fail, _exit leaves without running the test
  // program's own exit work a second time.
  if (old == 0) {
    execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Reaps the old process as soon as it ends, while the main thread is held inside StartService.
  // Unreaped, it would stay in /proc as a zombie.
  std::thread reaper([old] { waitpid(old, nullptr, 0); });
  // The new process says whether the old one still ran when it started.
  const std::string seen = (dir / "seen").string();
  ServiceRecord r;
  r.name = L"QEL_VORN";
  r.executable = L"/bin/sh";
  // The script reads the old process's stat line, where the state letter follows the name in
  // parentheses. Empty text (no such process) or state Z writes "gone"; any other state writes
  // "running".
  r.arguments = {L"-c", vorn::from_utf8("s=$(cat /proc/" + std::to_string(old) +
                                        "/stat 2>/dev/null); case \"$s\" in \"\"|*\") Z \"*) echo gone;; "
                                        "*) echo running;; esac > " + seen)};
  SC_HANDLE h = CreateService(manager_, r, SERVICE_ALL_ACCESS);
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(read_service_record(L"QEL_VORN", r));
  // Makes the old process the one that reported the stop. Its start time is read while it still
  // sleeps, and goes with the pid so that a reused number would not be taken for it.
  r.stopped_pid = static_cast<std::uint32_t>(old);
  r.stopped_pid_start = records::process_start_ticks(r.stopped_pid);
  ASSERT_TRUE(records::store(r));
  const bool started = StartService(h, 0, nullptr);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the whole program.
  reaper.join();
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_TRUE(read_service_record(L"QEL_VORN", r));
  // Once the shell has ended, its output file is complete and can be read.
  if (r.pid > 0) waitpid(static_cast<pid_t>(r.pid), nullptr, 0);
  EXPECT_EQ(vorn::testing::read_file(seen), "gone\n") << "the new process started beside the old one";
  CloseServiceHandle(h);
}

// A state directory on a full disk: the record of a start cannot be
// written, so the start fails with the disk's error, ends what it started and
// leaves no half-written copy; with room back the same start goes through.
TEST_F(ServiceManagerTest, AStartItsRecordCannotTellOfEndsWhatItStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a file system of its own to fill)";
  TempDir root;
  vorn::testing::SmallFileSystem small(root / "state", "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  set_state_dir(root / "state");
  // Installed while there is still room, so that the record of the start is the write that meets
  // the full disk.
  SC_HANDLE h = install(L"vornshield", SERVICE_KERNEL_DRIVER);
  ASSERT_NE(h, nullptr);
  small.fill(root / "state" / "fill");
  EXPECT_FALSE(StartService(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The start reaped its process: this test has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(query(h).dwCurrentState, SERVICE_STOPPED);
  for (const auto& e : std::filesystem::directory_iterator(records::dir()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  std::filesystem::remove(root / "state" / "fill");
  ASSERT_TRUE(StartService(h, 0, nullptr)) << GetLastError();
  // The query also notes the new process, so that TearDown ends it.
  EXPECT_EQ(query(h).dwCurrentState, SERVICE_RUNNING);
  CloseServiceHandle(h);
}

// ---- The service side, in this process ----

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> controls;
  std::uint32_t session = 0;
  ServiceRecord while_running;
  bool name_inherited = true;
};
Seen g_seen;

// The data is read as a session notification for that one control only; the reload posted below
// carries none.
std::uint32_t test_handler(std::uint32_t control, std::uint32_t, void* data, void*) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.controls.push_back(control);
  if (control == SERVICE_CONTROL_SESSIONCHANGE)
    g_seen.session = static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId;
  g_seen.changed.notify_all();
  return 0;
}

// One short service life: register, report running, post three controls to itself, wait for two,
// report stopped. Running is reported before the record is read, because that report is what
// writes it, and before the posts, because it also names the accepted controls.
void test_service_main(std::uint32_t, wchar_t**) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerEx(L"TESTSVC", test_handler, nullptr);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_SESSIONCHANGE, 0, 0, 0, 0};
  SetServiceStatus(handle, &status);
  read_service_record(L"TESTSVC", g_seen.while_running);
  g_seen.name_inherited = std::getenv("VORN_SERVICE_NAME") != nullptr;
  auto n = std::make_shared<WTSSESSION_NOTIFICATION>();
  n->dwSessionId = 42;
  post_service_control(SERVICE_CONTROL_SESSIONCHANGE, 5, n);
  // Power events are not accepted by this service: dropped.
  post_service_control(SERVICE_CONTROL_POWEREVENT, 4, nullptr);
  // Reload arrives although the status accepts session changes only: a user control needs no
  // accept bit.
  post_service_control(SERVICE_USER_CONTROL_RELOAD, 0, nullptr);
  {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    // Returns at once if both controls are already in. After 20 seconds it gives up, and the
    // test's comparison of the list then fails.
    g_seen.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_seen.controls.size() >= 2; });
  }
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  SetServiceStatus(handle, &status);
}

TEST_F(ServiceManagerTest, DispatcherDeliversAcceptedControlsAndRecordsTheStatus) {
  {
    // The global outlives a run of the test, so what an earlier run left is cleared.
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.controls.clear();
    g_seen.session = 0;
    g_seen.name_inherited = true;
  }
  TempDir logins;
  // The login records are read from a fresh directory, so the logins of the machine play no part.
  set_utmp_path(logins / "utmp");
  const SERVICE_TABLE_ENTRY table[] = {{L"", test_service_main}, {nullptr, nullptr}};
  unsetenv("VORN_SERVICE_NAME");
  // Without the service name in the environment the dispatcher refuses to run, and a control
  // posted then has nobody to take it.
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(post_service_control(SERVICE_USER_CONTROL_RELOAD, 0, nullptr));

  setenv("VORN_SERVICE_NAME", "TESTSVC", 1);
  // Blocks while the service main runs in this process, so its results can be read as soon as this
  // returns.
  EXPECT_TRUE(StartServiceCtrlDispatcher(table));
  unsetenv("VORN_SERVICE_NAME");
  set_utmp_path(_PATH_UTMP);

  // Comparing the whole list checks the order too, and that the power event was dropped.
  EXPECT_EQ(g_seen.controls,
            (std::vector<std::uint32_t>{SERVICE_CONTROL_SESSIONCHANGE, SERVICE_USER_CONTROL_RELOAD}));
  EXPECT_EQ(g_seen.session, 42u);
  // Programs the service starts do not take themselves for it.
  EXPECT_FALSE(g_seen.name_inherited);
  // A service started by someone else records itself.
  EXPECT_EQ(g_seen.while_running.state, SERVICE_RUNNING);
  EXPECT_EQ(g_seen.while_running.pid, static_cast<std::uint32_t>(getpid()));
  ServiceRecord after;
  ASSERT_TRUE(read_service_record(L"TESTSVC", after));
  EXPECT_EQ(after.state, SERVICE_STOPPED);
  EXPECT_EQ(after.pid, 0u);
  // The process that reported the stop, for a start to wait for.
  EXPECT_EQ(after.stopped_pid, static_cast<std::uint32_t>(getpid()));
}

}  // namespace
