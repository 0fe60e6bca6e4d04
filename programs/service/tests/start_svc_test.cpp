// The start_svc command, as a program and step by step on the stand-in.
#include "start_svc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/small_file_system.h"
#include "winsys/base.h"

using namespace std::chrono_literals;
using namespace winsys;
using vorn::testing::await_or_exit;
using vorn::testing::ManualClock;
using vorn::testing::TempDir;
using vorn::testing::TempProgramDir;

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(StartSvcProgram, WithoutServiceRecordsTracesTheMissingServices) {
  TempDir state;
  TempProgramDir program;
  setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  for (const char* arg : {"start_svc", "START_SVC", "Start_Svc"}) {
    auto run = vorn::testing::run_program(program / "vorn_svc", {arg});
    EXPECT_EQ(run.exit_code, 0) << arg;
    // vornshield and QEL_VORN to be started, then QEL_VORN for the refresh control.
    EXPECT_EQ(count_of(run.out, std::string(62, '=')), 3) << arg << run.out;
    EXPECT_EQ(count_of(run.out, "Error occoured at: 57345\r\n"), 3) << arg;
    EXPECT_EQ(count_of(run.out, "Error Code= 1060(DEC),0x00000424 h(HEX)\r\n"), 3) << arg;
    EXPECT_EQ(count_of(run.out, "AppendData: vornshield\r\n"), 1) << arg;
    EXPECT_EQ(count_of(run.out, "AppendData: QEL_VORN\r\n"), 2) << arg;
    EXPECT_EQ(run.out.find("QEL_ALERT"), std::string::npos) << arg;
  }
  // Not the command: the program tries to be a service and, not being one, ends quietly.
  auto run = vorn::testing::run_program(program / "vorn_svc", {"start_svcx"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  unsetenv("VORN_STATE_DIR");
}

TEST(StartSvcProgram, RunsFromADirectoryNamedOutsideAscii) {
  TempDir state;
  TempProgramDir program("\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge");
  setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  setenv("LC_ALL", "C", 1);
  auto run = vorn::testing::run_program(program / "vorn_svc", {"start_svc"});
  unsetenv("LC_ALL");
  unsetenv("VORN_STATE_DIR");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(count_of(run.out, "AppendData: QEL_VORN\r\n"), 2) << run.out;
}

// The product's service that the start command (masterwatch's relaunch)
// cannot start: the cause told once in vorn.log however often the command
// runs, named by vornservice status while no record came after it, and
// forgotten once the product runs again.
TEST(StartSvcProgram, AProductThatCannotStartIsToldOnceAndNamedByTheStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "vornservice status and a file system of its own need root";
  TempProgramDir program;
  TempDir root;
  vorn::testing::SmallFileSystem small(root.path() / "state", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const std::filesystem::path state = root.path() / "state";
  const std::filesystem::path product = program / "product_standin";
  const std::string state_env = "VORN_STATE_DIR=" + state.string();
  const auto run = [&](const std::filesystem::path& exe, const std::string& arg) {
    return vorn::testing::run_program("/usr/bin/env", {state_env, exe.string(), arg});
  };
  set_state_dir(state);
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  for (const wchar_t* name : {L"vornshield", L"QEL_VORN"}) {
    ServiceRecord r;
    r.name = name;
    r.type = SERVICE_KERNEL_DRIVER;
    r.executable = name == std::wstring(L"QEL_VORN") ? product.wstring() : L"/bin/sleep";
    r.arguments = {L"600"};
    SC_HANDLE h = CreateService(manager, r, SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr) << GetLastError();
    CloseServiceHandle(h);
  }
  CloseServiceHandle(manager);
  struct Cleanup {
    ~Cleanup() {
      // Each service's live process only (a query marks an ended one stopped).
      SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
      for (const wchar_t* name : {L"vornshield", L"QEL_VORN"}) {
        SC_HANDLE h = manager ? OpenService(manager, name, SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS_PROCESS st{};
        std::uint32_t needed = 0;
        if (h && QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&st), sizeof st,
                                      &needed) &&
            st.dwCurrentState != SERVICE_STOPPED && st.dwProcessId > 0)
          vorn::testing::signal_process(static_cast<pid_t>(st.dwProcessId), SIGKILL);
        if (h) CloseServiceHandle(h);
      }
      if (manager) CloseServiceHandle(manager);
      set_state_dir({});
    }
  } cleanup;

  const std::string told = "[CRITICAL] [0x10001] vorn_svc: The product's service QEL_VORN cannot start: ";
  const struct {
    const char* what;
    bool fill;
    std::string line;    // in vorn.log after `told`
    std::string status;  // on QEL_VORN's status line
  } cases[] = {
      {"its program is not there", false, "error 2 (The system cannot find the file specified)\n",
       "QEL_VORN: stopped (cannot start: error 2 (The system cannot find the file specified))\n"},
      {"the state directory is full", true,
       "error 112 (There is not enough space on the disk); the state directory " + state.string() +
           " has no space left\n",
       "QEL_VORN: stopped (it cannot start: the state directory " + state.string() + " has no space left)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(product);
    if (c.fill) {
      // Its program is there now: the record it cannot write is what stops it.
      // (The start command's refresh control, SIGUSR1, ends a plain sleep.)
      std::ofstream(product) << "#!/bin/sh\ntrap '' USR1\nexec sleep \"$@\"\n";
      ::chmod(product.c_str(), 0755);
      small.fill(state / "filler");
    }
    std::filesystem::remove(program / "log" / "vorn.log");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(program / "vorn_svc", "start_svc").exit_code, 0);
    const std::string log = program.read("log/vorn.log");
    EXPECT_EQ(count_of(log, told), 1) << log;
    EXPECT_NE(log.find(told + c.line), std::string::npos) << log;
    const auto status = run(program / "vornservice", "status");
    EXPECT_NE(status.out.find(c.status), std::string::npos) << status.out;
  }
  std::filesystem::remove(state / "filler");
  EXPECT_EQ(run(program / "vorn_svc", "start_svc").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(program / "log" / kStartFailureFile)) << "a cause kept after the product ran";
  // (The stand-in may have met the refresh control before its trap: running or not, no cause is named.)
  const auto status = run(program / "vornservice", "status");
  EXPECT_EQ(status.out.find("cannot start"), std::string::npos) << status.out;
  EXPECT_EQ(count_of(program.read("log/vorn.log"), told), 1);
}

class StartSvcSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    set_state_dir(state_.path());
    set_debug_sink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      debug_ += t;
    });
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }
  void TearDown() override {
    for (pid_t pid : children()) {
      vorn::testing::signal_process(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    CloseServiceHandle(manager_);
    set_debug_sink(nullptr);
    set_state_dir({});
  }

  // A service whose process is a long sleep: drivers count as running at once,
  // an own-process service stays start-pending since it never reports.
  void install(const wchar_t* name, std::uint32_t type, std::uint32_t start_type = SERVICE_DEMAND_START) {
    ServiceRecord r;
    r.name = name;
    r.type = type;
    r.start_type = start_type;
    r.executable = L"/bin/sleep";
    r.arguments = {L"600"};
    SC_HANDLE h = CreateService(manager_, r, SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr) << GetLastError();
    CloseServiceHandle(h);
  }
  // The service's live process (a query marks ended ones stopped), or 0.
  pid_t pid_of(const wchar_t* name) {
    SC_HANDLE h = OpenService(manager_, name, SERVICE_QUERY_STATUS);
    if (!h) return 0;
    SERVICE_STATUS_PROCESS s{};
    std::uint32_t needed = 0;
    QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&s), sizeof s, &needed);
    CloseServiceHandle(h);
    return static_cast<pid_t>(s.dwProcessId);
  }
  std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    for (const wchar_t* n : {L"vornshield", L"QEL_VORN", L"QEL_ALERT"})
      if (pid_t p = pid_of(n); p > 0) pids.push_back(p);
    return pids;
  }
  std::string debug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }

  TempDir state_;
  SC_HANDLE manager_ = nullptr;
  ManualClock clock_;

 private:
  std::mutex mutex_;
  std::string debug_;
};

TEST_F(StartSvcSteps, StartsAStoppedServiceAndTakesARunningOneAsStarted) {
  install(L"vornshield", SERVICE_KERNEL_DRIVER);
  EXPECT_TRUE(start_service_by_name(L"vornshield", clock_));
  pid_t pid = pid_of(L"vornshield");
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(start_service_by_name(L"vornshield", clock_));
  EXPECT_EQ(pid_of(L"vornshield"), pid);
  EXPECT_EQ(debug(), "");
}

TEST_F(StartSvcSteps, AStartThatStaysPendingIsGivenUpAfterFiveSeconds) {
  install(L"QEL_VORN", SERVICE_WIN32_OWN_PROCESS);
  auto result = std::async(std::launch::async, [&] { return start_service_by_name(L"QEL_VORN", clock_); });
  // The manager's wait hint is 2 s: the wait polls at 2, 4 and 6 s and gives up.
  int rounds = 0;
  await_or_exit(
      [&] {
        if (result.wait_for(0ms) == std::future_status::ready) return true;
        if (clock_.waits_started() > rounds) {
          clock_.advance(2000ms);
          ++rounds;
        }
        return false;
      },
      "the pending start never gave up");
  EXPECT_FALSE(result.get());
  EXPECT_EQ(rounds, 3);
  EXPECT_NE(debug().find("Error occoured at: 68792\r\n"), std::string::npos) << debug();
  EXPECT_NE(debug().find("Error occoured at: 66733462\r\n"), std::string::npos);
  EXPECT_NE(debug().find("AppendData: QEL_VORN\r\n"), std::string::npos);
}

TEST_F(StartSvcSteps, StartCommandStartsEveryServiceAndSendsTheRefreshControl) {
  install(L"vornshield", SERVICE_KERNEL_DRIVER);
  // A driver-type record runs at once, so the control can be delivered to it.
  install(L"QEL_VORN", SERVICE_KERNEL_DRIVER);
  EXPECT_FALSE(is_alert_service_installed());
  EXPECT_EQ(debug(), "");
  install(L"QEL_ALERT", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START);
  EXPECT_TRUE(is_alert_service_installed());

  run_start_command(clock_);
  EXPECT_GT(pid_of(L"vornshield"), 0);
  EXPECT_GT(pid_of(L"QEL_ALERT"), 0);
  // Control 180 arrives as SIGUSR1, which ends a plain sleep (our child, so its
  // pid stays ours until it is waited for).
  ServiceRecord record;
  ASSERT_TRUE(read_service_record(L"QEL_VORN", record));
  auto vorn = static_cast<pid_t>(record.pid);
  ASSERT_GT(vorn, 0);
  int status = 0;
  ASSERT_EQ(waitpid(vorn, &status, 0), vorn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
  EXPECT_EQ(debug(), "");
}

// An optional alert service (started on demand, when named) hosts a main of
// its own that a running product's instance lock ends: a start of the
// product, masterwatch's each time the master went away, leaves it as it is.
TEST_F(StartSvcSteps, StartCommandLeavesAnOptionalAlertServiceAsItIs) {
  install(L"vornshield", SERVICE_KERNEL_DRIVER);
  install(L"QEL_VORN", SERVICE_KERNEL_DRIVER);
  install(L"QEL_ALERT", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START);
  const auto start_and_end_product = [&] {
    run_start_command(clock_);
    ServiceRecord record;
    ASSERT_TRUE(read_service_record(L"QEL_VORN", record));
    ASSERT_GT(record.pid, 0u);
    waitpid(static_cast<pid_t>(record.pid), nullptr, 0);
  };
  start_and_end_product();
  EXPECT_GT(pid_of(L"vornshield"), 0);
  EXPECT_EQ(pid_of(L"QEL_ALERT"), 0) << "an optional service started";

  // Named and running: the next start leaves its process be.
  ASSERT_TRUE(start_service_by_name(L"QEL_ALERT", clock_));
  const pid_t alert = pid_of(L"QEL_ALERT");
  ASSERT_GT(alert, 0);
  start_and_end_product();
  EXPECT_EQ(pid_of(L"QEL_ALERT"), alert);
  EXPECT_TRUE(vorn::testing::process_exists(alert));
  EXPECT_EQ(debug(), "");
}

TEST_F(StartSvcSteps, RefreshControlToAServiceNotRunningIsTraced) {
  EXPECT_FALSE(send_refresh_control());
  install(L"QEL_VORN", SERVICE_WIN32_OWN_PROCESS);
  EXPECT_FALSE(send_refresh_control());
  std::string d = debug();
  EXPECT_NE(d.find("Error occoured at: 57345\r\nError Code= 1060(DEC)"), std::string::npos) << d;
  EXPECT_NE(d.find("Error occoured at: 6234214\r\nError Code= 1062(DEC)"), std::string::npos) << d;
}

}  // namespace
