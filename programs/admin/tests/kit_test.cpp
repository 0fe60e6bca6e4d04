// The administration kit's service functions and checks on the service stand-in.
#include "admin_kit.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fakes/service_standin.h"
#include "winsys/base.h"
#include "winsys/service_records.h"

using namespace std::chrono_literals;
using namespace winsys;
using namespace vorn::admin;
using vorn::testing::await_or_exit;
using vorn::testing::ManualClock;
using vorn::testing::TempDir;

namespace {

class KitTest : public vorn::testing::ServiceStandinTest {
 protected:
  void install(const wchar_t* name, std::uint32_t type) { vorn::testing::install_service(manager_, name, type); }
  pid_t pid_of(const wchar_t* name) {
    ServiceRecord r;
    return read_service_record(name, r) ? static_cast<pid_t>(r.pid) : 0;
  }
  // A record as a service in the middle of a change would leave it, its
  // process this test's own (alive for as long as the test runs).
  void put_state(const wchar_t* name, std::uint32_t state, std::uint32_t wait_hint) {
    install(name, SERVICE_WIN32_OWN_PROCESS);
    ServiceRecord r;
    ASSERT_TRUE(read_service_record(name, r));
    r.state = state;
    r.wait_hint = wait_hint;
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_start = 0;
    ASSERT_TRUE(records::store(r));
  }
  ManualClock clock_;
};

TEST_F(KitTest, StartStopAndDeleteADriverService) {
  EXPECT_FALSE(service_exists(L"vornshield"));
  // A missing service is a normal false for the existence check only.
  EXPECT_EQ(debug(), "");
  EXPECT_FALSE(start_service(L"vornshield", clock_));
  EXPECT_NE(debug().find("Error occoured at: 57345\r\nError Code= 1060(DEC)"), std::string::npos) << debug();

  install(L"vornshield", SERVICE_KERNEL_DRIVER);
  EXPECT_TRUE(service_exists(L"vornshield"));
  ASSERT_TRUE(start_service(L"vornshield", clock_));
  const pid_t pid = pid_of(L"vornshield");
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  // Running already: started, the same process.
  EXPECT_TRUE(start_service(L"vornshield", clock_));
  EXPECT_EQ(pid_of(L"vornshield"), pid);

  std::uint32_t state = 0;
  ASSERT_TRUE(query_service_state(L"vornshield", state));
  EXPECT_EQ(state, SERVICE_RUNNING);
  auto deleted = std::async(std::launch::async, [&] { return stop_and_delete_service(L"vornshield", clock_); });
  // The stop's polls run on the test's clock, the driver's exit in real time:
  // the clock moves on only once the process has ended (a zombie, this test's
  // child), so the stop's five seconds cannot pass before the exit.
  auto ended = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  await_or_exit(
      [&] {
        if (deleted.wait_for(0ms) == std::future_status::ready) return true;
        if (clock_.waiters() > 0 && ended()) clock_.advance(100ms);
        return false;
      },
      "the driver's stop never ended");
  EXPECT_TRUE(deleted.get()) << debug();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  started_.clear();
  EXPECT_FALSE(service_exists(L"vornshield"));
}

TEST_F(KitTest, WaitsGiveUpAfterFiveSecondsAndOnAnyOtherState) {
  constexpr std::uint32_t kPaused = 7;
  struct Case {
    const wchar_t* name;
    std::uint32_t state, wait_hint;
    bool stopped_wait;  // else the running wait
    int sleeps;
    const char* place;
  } cases[] = {
      // Polled by its hint, at most 5 s: queried again after 5 s, then given up.
      {L"s1", SERVICE_STOP_PENDING, 30000, true, 1, "68793"},
      {L"s2", SERVICE_STOP_PENDING, 2000, true, 3, "68793"},
      {L"s3", SERVICE_START_PENDING, 30000, false, 1, "68792"},
      // Neither the state waited for nor its pending state: false at once.
      {L"s4", kPaused, 0, true, 0, nullptr},
      {L"s5", SERVICE_RUNNING, 0, true, 0, nullptr},
      {L"s6", SERVICE_STOP_PENDING, 0, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    put_state(c.name, c.state, c.wait_hint);
    SC_HANDLE h = OpenService(manager_, c.name, SERVICE_QUERY_STATUS);
    ASSERT_NE(h, nullptr);
    const int before = clock_.waits_started();
    auto result = std::async(std::launch::async, [&] {
      return c.stopped_wait ? wait_service_stopped(h, clock_) : wait_service_running(h, clock_);
    });
    int seen = before;
    await_or_exit(
        [&] {
          if (result.wait_for(0ms) == std::future_status::ready) return true;
          if (clock_.waits_started() > seen && clock_.waiters() > 0) {
            clock_.advance(std::chrono::milliseconds(std::min<std::uint32_t>(c.wait_hint, 5000)));
            ++seen;
          }
          return false;
        },
        "a service wait never ended");
    EXPECT_FALSE(result.get());
    EXPECT_EQ(clock_.waits_started() - before, c.sleeps) << vorn::to_utf8(c.name);
    if (c.place) {
      EXPECT_NE(debug().find(std::string("Error occoured at: ") + c.place), std::string::npos);
    }
    CloseServiceHandle(h);
  }
}

TEST_F(KitTest, AServiceThatCannotStopIsNotDeleted) {
  // An own-process service that never reported cannot take the stop control.
  install(L"QEL_VORN", SERVICE_WIN32_OWN_PROCESS);
  SC_HANDLE h = OpenService(manager_, L"QEL_VORN", SERVICE_START);
  ASSERT_TRUE(StartService(h, 0, nullptr));
  CloseServiceHandle(h);
  started_.push_back(pid_of(L"QEL_VORN"));
  EXPECT_FALSE(stop_and_delete_service(L"QEL_VORN", clock_));
  EXPECT_TRUE(service_exists(L"QEL_VORN"));
  EXPECT_NE(debug().find("Error occoured at: 6234215\r\nError Code= 1061(DEC)"), std::string::npos) << debug();
}

TEST_F(KitTest, AdministratorsAreRootOrTheConfiguredGroup) {
  // This test runs as root where it runs at all as the suite expects.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(is_admin_member());
  EXPECT_TRUE(has_full_rights());

  TempDir program;
  GroupNames names;
  EXPECT_TRUE(lookup_group_names(names, vorn::from_utf8(program.path().string())));
  EXPECT_EQ(names.administrators, "sudo");
  std::filesystem::create_directories(program.path() / "cfg");
  std::ofstream(program.path() / "cfg" / "a_cfg.xml")
      << "<product><program><admin_group>wheel</admin_group></program></product>";
  EXPECT_TRUE(lookup_group_names(names, vorn::from_utf8(program.path().string())));
  EXPECT_EQ(names.administrators, "wheel");
  std::ofstream(program.path() / "cfg" / "a_cfg.xml") << "<product><program>";
  GroupNames unread;
  EXPECT_FALSE(lookup_group_names(unread, vorn::from_utf8(program.path().string())));
  EXPECT_EQ(unread.administrators, "sudo");
}

// The programs as a user who is neither root nor in the administrators'
// group, or sent where that user cannot write: the refusal or the real cause
// (the system's reason and the path), and a failed run (nothing was done).
// The product's service and the services' status need root as well, and say
// so rather than report nothing. The assistant tool ends with status 0 on
// every path, as its failures are told by its lines.
TEST(AdminPrograms, TellOtherUsersTheRealCauseAndFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as another user";
  TempDir state, closed;
  // An installation as the install and its set-up leave it: its programs run
  // by anyone, its keys root's alone (no log directory yet).
  vorn::testing::TempProgramDir program("vorn");
  for (const auto& dir : {program.path().parent_path(), program.path(), program / "cfg"})
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::filesystem::create_directories(program / "cfg" / "ca");
  std::filesystem::permissions(program / "cfg" / "ca", std::filesystem::perms(0700));
  std::filesystem::remove_all(program / "log");
  const std::string not_admin =
      "Not Admins user,skip try trigger UAC...\n[MessageBox:vorn] You must run this program as an "
      "administrator "
      "of the system.\n";
  const std::string modules = (closed.path() / "modules").string();
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string said;
    int status;
    bool whole = true;  // said is the whole output, else a line of it
  } cases[] = {
      {std::string(VORN_STAGE_DIR) + "/facepanel", {}, not_admin, 1},
      {std::string(VORN_STAGE_DIR) + "/uninstall", {}, not_admin, 1},
      {std::string(VORN_STAGE_DIR) + "/uninstall", {"--purge"}, not_admin, 1},
      {std::string(VORN_STAGE_DIR) + "/vornservice", {"status"}, "vornservice: status needs root\n", 1},
      {std::string(VORN_STAGE_DIR) + "/vornservice", {"check"}, "vornservice: check needs root\n", 1},
      {std::string(VORN_STAGE_DIR) + "/vorn_svc", {}, "vorn_svc: needs root\n", 1},
      {std::string(VORN_STAGE_DIR) + "/hookfitter",
       {"--i", "--p=" + modules},
       " [reason]: Cannot reach the directory \"" + modules + "/wcm_install\": Permission denied\n",
       1,
       false},
      {(program / "fixwright").string(),
       {"--stop_prdt", "--stop_prdt_p7_file=/x"},
       "[fxw,STDE] info=You MUST run as root or administrator!\n",
       1,
       false},
      {(program / "vornsetup").string(),
       {},
       "[vornsetup,STDE] info=\"" + (program / "cfg" / "ca" / "ca.pem").string() +
           "\": Permission denied (status); vornsetup sets up the installation as root, as the install runs it\n",
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.arguments.empty() ? "" : " " + c.arguments[0]));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setenv("VORN_STATE_DIR", state.path().c_str(), 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(c.program.c_str())};
      for (const auto& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(c.program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 127) << "the program cannot be run as nobody";
    EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
    // English: the test's locale does not ask for Chinese.
    if (c.whole)
      EXPECT_EQ(text, c.said);
    else
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
  // Nothing was started or written.
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
  EXPECT_TRUE(std::filesystem::is_empty(closed.path()));
  EXPECT_TRUE(std::filesystem::is_empty(program / "cfg" / "ca"));
}

}  // namespace
