// The installation's records in a throw-away state directory: what the
// uninstaller and the service manager then find, what a second installation
// and a re-install keep, the waits of a start and a stop, and what a
// restart of vornservice starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "install_records.h"
#include "uninstall_steps.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/registry.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"

namespace fs = std::filesystem;
using namespace winsys;
using namespace vorn::admin;
using namespace vorn::admin::install;

namespace {

// The stream is a temporary, so the file is closed before chmod and before anything executes it;
// Linux refuses to execute a file still open for writing. The default script ends at once with
// status 0, which does for tests that only need the program to be present and also serves as a
// service that quits early.
void write_program(const fs::path& file, const std::string& script = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << script;
  ::chmod(file.c_str(), 0755);
}

// A program directory holding the programs of the given services.
fs::path installation(const fs::path& dir, std::initializer_list<const char*> programs) {
  for (const char* p : programs) write_program(dir / p);
  return dir;
}

// Uses EXPECT because a function that returns a value cannot hold an ASSERT: a missing record
// marks the test failed, and the caller goes on with a default-constructed one.
ServiceRecord record_of(const std::wstring& name) {
  ServiceRecord r;
  EXPECT_TRUE(read_service_record(name, r)) << vorn::to_utf8(name);
  return r;
}

// Gives each test its own state directory for the calls made inside the test process. Programs
// started as separate processes do not see set_state_dir and need VORN_STATE_DIR in their
// environment. TearDown clears the setting before the directories' members are destroyed.
class InstallRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_state_dir(state_.path()); }
  void TearDown() override { set_state_dir({}); }
  vorn::testing::TempDir state_;
  vorn::testing::TempDir root_;
};

TEST_F(InstallRecordsTest, UninstallerAndServiceManagerFindTheInstallation) {
  // QEL_TUNNELRUN's program is left out on purpose; the last check relies on that.
  const fs::path dir = installation(root_ / "vorn", {"vorn_svc", "vornshield", "chimehall_svc"});
  EXPECT_FALSE(uninstall::install_key_present());
  write_records(dir, true);

  std::wstring path;
  ASSERT_TRUE(uninstall::install_key_present());
  ASSERT_TRUE(uninstall::read_install_path(path));
  EXPECT_EQ(vorn::to_fs_path(path), dir);
  const ProductIdentity id = product_identity();
  EXPECT_EQ(id.display_name, L"vorn");
  EXPECT_EQ(id.console_address, L"https://localhost/");

  struct Expected {
    const wchar_t* name;
    const char* program;
    const wchar_t* unit;
    std::uint32_t type;
  };
  // Service, program and unit names differ and must not be derived from one another: QEL_VORN runs
  // vorn_svc and belongs to vorn.service.
  for (const Expected& e : {Expected{L"vornshield", "vornshield", L"vornshield.service", SERVICE_KERNEL_DRIVER},
                            Expected{L"QEL_VORN", "vorn_svc", L"vorn.service", SERVICE_WIN32_OWN_PROCESS},
                            Expected{L"QEL_ALERT", "chimehall_svc", L"chimehall.service", SERVICE_WIN32_OWN_PROCESS}}) {
    const ServiceRecord r = record_of(e.name);
    EXPECT_EQ(vorn::to_fs_path(r.executable), dir / e.program) << vorn::to_utf8(e.name);
    EXPECT_EQ(r.unit, e.unit);
    EXPECT_EQ(r.type, e.type);
    // Registering only writes records and starts nothing, so a service with a record reads as
    // stopped.
    EXPECT_EQ(state_text(e.name), "stopped");
  }
  // No program, no service.
  EXPECT_EQ(state_text(L"QEL_TUNNELRUN"), "not installed");
}

// The steps build on each other: each write_records call meets the key and records the previous
// ones left, so their order is part of the test.
TEST_F(InstallRecordsTest, AnotherInstallationIsKeptAStaleOneReplacedAndNamesSurviveAReinstall) {
  const fs::path first = installation(root_ / "vorn", {"vorn_svc", "vornshield"});
  const fs::path second = installation(root_ / "vorn-b", {"vorn_svc", "vornshield"});
  write_records(first, false);
  {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_ALL_ACCESS, &k), 0);
    const std::string name = "shop guard";
    // The value is written as the narrow string's bytes without a terminating null, here 10 bytes
    // for "shop guard".
    RegSetValueEx(k, L"DisplayName", REG_SZ, reinterpret_cast<const std::uint8_t*>(name.data()),
                  static_cast<std::uint32_t>(name.size()));
    RegCloseKey(k);
  }

  // A second program directory beside a present one takes nothing from it.
  const auto lines = write_records(second, false);
  std::wstring path;
  ASSERT_TRUE(uninstall::read_install_path(path));
  EXPECT_EQ(vorn::to_fs_path(path), first);
  EXPECT_EQ(vorn::to_fs_path(record_of(L"QEL_VORN").executable), first / "vorn_svc");
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(lines.front().rfind("Kept: ", 0), 0u) << lines.front();

  // A re-install of the first keeps the name a deployment gave it, and the
  // records follow a switch to systemd.
  write_records(first, true);
  EXPECT_EQ(product_identity().display_name, L"shop guard");
  EXPECT_EQ(record_of(L"QEL_VORN").unit, L"vorn.service");

  // Once the first is gone, the second is the installation.
  fs::remove_all(first);
  // The same call as before, with the opposite outcome: only the presence of the first directory
  // has changed.
  write_records(second, false);
  ASSERT_TRUE(uninstall::read_install_path(path));
  EXPECT_EQ(vorn::to_fs_path(path), second);
  EXPECT_EQ(vorn::to_fs_path(record_of(L"vornshield").executable), second / "vornshield");
  // The first installation's records were last written with systemd; replacing them without it
  // must leave no unit behind, or vornservice would refuse to start the service and point to
  // systemctl.
  EXPECT_TRUE(record_of(L"vornshield").unit.empty());
}

TEST_F(InstallRecordsTest, StartWaitsForRunningAndStopForStoppedAndAnEarlyEndIsAFailure) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  ServiceRecord daemon;
  daemon.name = L"TESTDRV";
  daemon.type = SERVICE_KERNEL_DRIVER;
  daemon.executable = vorn::from_fs_path(root_ / "daemon");
  // exec replaces the shell with sleep, so the started process is the sleep itself and a signal to
  // it leaves no child behind. 600 seconds far outlasts the 30-second waits.
  write_program(root_ / "daemon", "#!/bin/sh\nexec sleep 600\n");
  ServiceRecord quitter;
  quitter.name = L"TESTQUIT";
  quitter.executable = vorn::from_fs_path(root_ / "quitter");
  // Exits with status 0, so the failure expected below comes from ending too early and not from an
  // error status.
  write_program(root_ / "quitter");
  for (const auto& r : {daemon, quitter}) {
    SC_HANDLE s = CreateService(manager, r, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);

  std::string why;
  ASSERT_TRUE(start_and_wait(L"TESTDRV", std::chrono::seconds(30), why)) << why;
  ASSERT_NE(record_of(L"TESTDRV").pid, 0u);
  EXPECT_TRUE(start_and_wait(L"TESTDRV", std::chrono::seconds(30), why)) << "a running service counts as started";
  ASSERT_TRUE(stop_and_wait(L"TESTDRV", std::chrono::seconds(30), why)) << why;
  EXPECT_EQ(state_text(L"TESTDRV"), "stopped");
  EXPECT_TRUE(stop_and_wait(L"TESTDRV", std::chrono::seconds(30), why)) << "a stopped service counts as stopped";

  // A service that takes no stop control, as the product: it gets the
  // shutdown control (SIGTERM), which a plain shell script ends on.
  ServiceRecord product = daemon;
  product.name = L"TESTPRODUCT";
  product.type = SERVICE_WIN32_OWN_PROCESS;
  ASSERT_TRUE(records::locked([&] { return records::store(product); }));
  ASSERT_TRUE(start_and_wait(L"TESTDRV", std::chrono::seconds(30), why)) << why;
  // Copies TESTDRV's live record, process id included, under the product's name, so two records
  // name one process. Reading and storing happen under one lock, so no other change made under it
  // can fall between them.
  ASSERT_TRUE(records::locked([&] {
    ServiceRecord r = record_of(L"TESTDRV");
    r.name = L"TESTPRODUCT";
    r.type = SERVICE_WIN32_OWN_PROCESS;
    r.controls_accepted = SERVICE_ACCEPT_SHUTDOWN;
    return records::store(r);
  }));
  ASSERT_TRUE(stop_and_wait(L"TESTPRODUCT", std::chrono::seconds(30), why)) << why;
  EXPECT_EQ(state_text(L"TESTPRODUCT"), "stopped");
  // TESTDRV was not stopped by name; its state follows the process its record shares with
  // TESTPRODUCT.
  EXPECT_EQ(state_text(L"TESTDRV"), "stopped") << "the same process ended";

  EXPECT_FALSE(start_and_wait(L"TESTQUIT", std::chrono::seconds(30), why));
  EXPECT_NE(why.find("ended while it started"), std::string::npos) << why;
  // A name without a record must fail for that reason, which the text in why tells apart from a
  // wait that ran out.
  EXPECT_FALSE(start_and_wait(L"NOSUCH", std::chrono::seconds(1), why));
  EXPECT_NE(why.find("not installed"), std::string::npos) << why;
}

// vornservice restart starts again what ran: the default services and an
// optional one started by hand, but not an optional one that was not running.
TEST_F(InstallRecordsTest, RestartStartsAgainWhatRan) {
  if (::geteuid() != 0) GTEST_SKIP() << "vornservice starts and stops services only as root";
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // Every service is created, the optional ones too, so that QEL_TUNNELRUN is installed but never
  // started. All get the type TESTDRV has above, with which a plain sleeping script counts as
  // running.
  for (const auto& entry : services()) {
    ServiceRecord r;
    r.name = entry.name;
    r.type = SERVICE_KERNEL_DRIVER;
    r.executable = vorn::from_fs_path(root_ / entry.program);
    write_program(root_ / entry.program, "#!/bin/sh\nexec sleep 600\n");
    SC_HANDLE s = CreateService(manager, r, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);
  std::string why;
  for (const wchar_t* name : {L"vornshield", L"QEL_VORN", L"QEL_ALERT"})
    ASSERT_TRUE(start_and_wait(name, std::chrono::seconds(30), why)) << why;
  const auto alert_before = record_of(L"QEL_ALERT").pid;

  const auto r = vorn::testing::run_program(
      "/usr/bin/env", {"VORN_STATE_DIR=" + state_.path().string(), std::string(VORN_STAGE_DIR) + "/vornservice",
                       "restart"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("QEL_ALERT: stopped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QEL_TUNNELRUN"), std::string::npos) << "it never ran: nothing to list\n" << r.out;
  // One unbroken string checks the start order as well, and that no start had output to report:
  // that would add "; its start said:" after "running".
  EXPECT_NE(r.out.find("vornshield: running\nQEL_VORN: running\nQEL_ALERT: running\n"), std::string::npos) << r.out;
  for (const wchar_t* name : {L"vornshield", L"QEL_VORN", L"QEL_ALERT"})
    EXPECT_EQ(state_text(name), "running") << vorn::to_utf8(name);
  EXPECT_NE(record_of(L"QEL_ALERT").pid, alert_before) << "started again, not left running";
  EXPECT_EQ(state_text(L"QEL_TUNNELRUN"), "stopped") << "not running before: not started";
  for (const auto& entry : services()) EXPECT_TRUE(stop_and_wait(entry.name, std::chrono::seconds(30), why)) << why;
}

// Processes of the installation that no service record names (a start or a
// stop that a full disk kept from its record) are found and ended, the
// watchdog before the driver stand-in; another directory's are left alone.
TEST_F(InstallRecordsTest, ProcessesNoRecordKnowsAreFoundAndEndedAndOthersLeftAlone) {
  using namespace std::chrono_literals;
  const fs::path dir = root_ / "vorn";
  const fs::path other = root_ / "other";
  std::vector<int> pids, other_pids;
  ::setenv("VORN_STATE_DIR", state_.path().c_str(), 1);
  // The children inherit VORN_STATE_DIR, which ties them to this installation's state directory;
  // it is unset again once all four are started.
  for (const fs::path& d : {dir, other}) {
    fs::create_directories(d);
    for (const char* program : {"vornshield", "masterwatch"}) {
      // A copied binary is used because a script would run as its interpreter, and the process's
      // executable would then be the shell instead of a file in this directory.
      fs::copy_file("/bin/sleep", d / program);
      const int pid = vorn::testing::spawn_program(d / program, {"60"}, root_.path(), d / (program + std::string(".out")));
      (d == dir ? pids : other_pids).push_back(pid);
    }
  }
  ::unsetenv("VORN_STATE_DIR");
  // An ASSERT that fails returns from the test at once; the destructor still ends and reaps the
  // other directory's processes. The first directory's are not listed, since ending them is what
  // the test is about.
  struct Reap {
    std::vector<int> pids;
    ~Reap() {
      for (const int pid : pids) {
        vorn::testing::signal_process(pid, SIGKILL);
        vorn::testing::wait_program(pid, 5s);
      }
    }
  } reap{other_pids};
  // A spawned process may take a moment to show as its program, hence the polling. Waiting for
  // both directories also fixes the count of 2 that the last check compares with.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return unrecorded_processes(dir).size() == 2 && unrecorded_processes(other).size() == 2;
  })) << "the programs started do not show as the installations' processes";
  for (const auto& p : unrecorded_processes(dir))
    EXPECT_NE(std::find(pids.begin(), pids.end(), p.pid), pids.end()) << p.program << " " << p.pid;

  std::vector<std::string> lines;
  std::string why;
  ASSERT_TRUE(end_product_processes(dir, 5s, lines, why)) << why;
  ASSERT_EQ(lines.size(), 2u);
  // vornshield was spawned first, so masterwatch on the first line shows that the order comes from
  // the ending rule and not from the order of starting.
  EXPECT_EQ(lines[0].rfind("masterwatch (pid ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("vornshield (pid ", 0), 0u) << lines[1];
  for (const int pid : pids) {
    int status = 0;
    // The processes are children of this test and stay as zombies until waited for. With WNOHANG,
    // waitpid returns 0 while one still runs, and its pid, with status filled in, once it has
    // ended.
    EXPECT_TRUE(vorn::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
        << "process " << pid << " runs on";
    // sleep does not handle SIGTERM and dies of it, so SIGKILL as the ending signal would mean the
    // polite request was skipped.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "process " << pid << " was not asked first";
  }
  EXPECT_EQ(unrecorded_processes(other).size(), 2u) << "another installation's processes were ended";
}

}  // namespace
