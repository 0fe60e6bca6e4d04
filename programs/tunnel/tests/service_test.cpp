// tunnelrun_svc as the service QEL_TUNNELRUN on the service-manager stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "fakes/service_fixture.h"
#include "link_protocol.h"
#include "tunnel_testing.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace fs = std::filesystem;
using namespace winsys;
using tunnel_testing::closed_by_peer;
using tunnel_testing::dial;
using tunnel_testing::free_port;
using vorn::testing::eventually;
using vorn::testing::read_file;

namespace {

// Runs tunnelrun_svc through service-manager calls and checks the state it reports, what it logs
// and what becomes of its connections. SetUp registers the program, and each test then writes a
// configuration or leaves it out before start() launches the process and records its pid_. ended()
// waits on that pid_, so it needs a successful start() first. The log is read from files under
// program_, so it can still be searched after the process has gone.
class TunnelService : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    const std::string problem = vorn::testing::loopback_problem();
    // Skipping returns from SetUp at once, so nothing is installed and the test body does not run.
    if (!problem.empty()) GTEST_SKIP() << problem;
    ServiceFixture::SetUp();
    ServiceRecord record;
    record.name = L"QEL_TUNNELRUN";
    install(record, "tunnelrun_svc");
  }

  void start() {
    ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
    // A pid_ of 0 would break ended(): waitpid with WNOHANG returns 0 while a child still runs,
    // which would then compare equal.
    ASSERT_TRUE(eventually([&] { return query().dwProcessId != 0; }));
    pid_ = static_cast<pid_t>(query().dwProcessId);
  }
  bool ended() {
    // The exit status is discarded, so a crash counts as ended too. Once the child is reaped its
    // number may be reused, hence the reset to -1.
    return eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }) && (pid_ = -1, true);
  }
  // Everything the runs of the service logged.
  std::string log() {
    std::string all;
    std::error_code ec;
    // With the error code, a log directory that does not exist yet yields no entries instead of
    // throwing, which matters because logged() polls from the start.
    for (auto& e : fs::directory_iterator(program_ / "log", ec)) all += read_file(e.path());
    return all;
  }
  bool logged(const std::string& fragment) {
    return eventually([&] { return log().find(fragment) != std::string::npos; });
  }

};

TEST_F(TunnelService, WithoutItsConfigurationItLogsTheFailureAndStopsByItself) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(logged("[sak,STDE] info=[ndc,i,STDE] info=Config file NOT found: ")) << log();
  ASSERT_TRUE(ended());
  const auto status = query();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The failed start still reports 0, so only the log line tells it from an ordinary stop.
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwProcessId, 0u);
}

TEST_F(TunnelService, RunsUntilStoppedAndEndsItsRelaysWithTheProcess) {
  const std::uint16_t front = free_port(), back = free_port();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service starts.
  std::ofstream(program_ / "tunnelrun.xml")
      << "<product><net_data_redirect><server><active>1</active><cfg_group><item><name>svc</name>"
         "<front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>"
      << front << "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" << back
      << "</back_bind_port><front_ipc><active>1</active><magic_words>svc phrase</magic_words></front_ipc>"
         "</item></cfg_group></server></net_data_redirect></product>";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return query().dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_EQ(query().dwControlsAccepted, 205u);
  ASSERT_TRUE(logged("Net data redirector program is working.")) << log();
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  // A master and a user: the user waits in the relay when the service stops.
  CIpcLinkPtr master = tunnel_testing::keyed_peer(front, "svc phrase");
  ASSERT_TRUE(eventually([&] { return master->ipc_link_peer_count() == 1; }));
  tunnel_testing::send_login(master, TUNNELRUN_CMD_MASTER_LOGIN, "svc phrase");
  ASSERT_TRUE(logged("Server master Front-End client login success."));
  auto user = dial(back);
  ASSERT_GE(user.get(), 0);
  // This master never answers the request, so the user is still unpaired when the stop arrives.
  ASSERT_TRUE(logged("ask client to create more connections..."));

  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(ended());
  EXPECT_EQ(query().dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(closed_by_peer(user.get()));
  EXPECT_TRUE(eventually([&] { return master->ipc_link_peer_count() == 0; }));
  master->ipc_link_close();
}

TEST_F(TunnelService, TheMastersExitStopsTheServiceAndAPromptStartDoesNothing) {
  const std::uint16_t front = free_port();
  // Written before the prompt run as well, so a missing configuration cannot be why that run does
  // nothing.
  std::ofstream(program_ / "tunnelrun.xml")
      << "<product><net_data_redirect><server><active>1</active><cfg_group><item><name>svc</name>"
         "<front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>"
      << front << "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" << free_port()
      << "</back_bind_port><front_ipc><active>1</active><magic_words>svc phrase</magic_words></front_ipc>"
         "</item></cfg_group></server></net_data_redirect></product>";

  // Not started by the service manager: nothing is done.
  const auto prompt = vorn::testing::run_program(program_ / "tunnelrun_svc", {});
  EXPECT_EQ(prompt.exit_code, 0);
  // Must precede start(), whose run creates the log directory.
  EXPECT_FALSE(fs::exists(program_ / "log"));

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(logged("Net data redirector program is working.")) << log();
  CIpcLinkPtr master = tunnel_testing::keyed_peer(front, "svc phrase");
  ASSERT_TRUE(eventually([&] { return master->ipc_link_peer_count() == 1; }));
  tunnel_testing::send_login(master, TUNNELRUN_CMD_MASTER_LOGIN, "svc phrase");
  // Follows the login on the same link, since an exit from a peer that has not logged in is
  // ignored.
  master->ipc_link_send(TUNNELRUN_CMD_EXIT, nullptr, 0);
  ASSERT_TRUE(ended()) << log();
  EXPECT_TRUE(logged("Net data redirector program exit."));
  EXPECT_EQ(query().dwCurrentState, SERVICE_STOPPED);
  master->ipc_link_close();
}

}  // namespace
