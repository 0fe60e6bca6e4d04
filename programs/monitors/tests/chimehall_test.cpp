// chimehall_svc on the service-manager stand-in, with SDL's dummy audio driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/signals.h"
#include "vorn/byte_order.h"
#include "fakes/program_dir.h"
#include "fakes/service_fixture.h"
#include "fakes/silent_wav.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace winsys;
using namespace vorn::testing;

namespace {

// Runs chimehall_svc in two ways, directly through run_program and as the service QEL_ALERT, and
// judges it by exit code, captured output and reported service state. The service tests call
// install with the arguments first, then StartService, and then poll, since the program works in a
// process of its own. Two of them wait for the service to stop by itself after one sound; the last
// keeps it running beside a FakeMaster until a signal ends it.
class ChimehallService : public vorn::testing::ServiceFixture {
 protected:
  // The driver is set before the base SetUp so that whatever is started from there on inherits it;
  // the final 1 replaces a value already in the environment.
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ServiceFixture::SetUp();
  }
  // The record's name must stay the one output() asks for, or the tests would read another
  // service's output. Callers wrap this in ASSERT_NO_FATAL_FAILURE because a fatal assertion in a
  // helper ends only the helper, not the test.
  void install(std::vector<std::wstring> arguments) {
    ServiceRecord record;
    record.name = L"QEL_ALERT";
    record.arguments = std::move(arguments);
    ServiceFixture::install(record, "chimehall_svc");
  }
  bool stopped() {
    return eventually([&] { return query().dwCurrentState == SERVICE_STOPPED; });
  }
  std::string output() { return read_file(service_output_file(L"QEL_ALERT")); }

};

// Outside the service manager only a --play runs (the alert handler's player
// in a login session); anything else ends at once.
TEST_F(ChimehallService, StartedOutsideTheServiceManagerItOnlyPlays) {
  auto r = run_program(program_ / "chimehall_svc", {"--port=1"}, program_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  write_silent_wav(program_ / "alert.wav", 0.2);
  r = run_program(program_ / "chimehall_svc", {"--play=" + (program_ / "alert.wav").string()}, program_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Sound played: \"" + (program_ / "alert.wav").string() + "\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[sak,"), std::string::npos) << r.out;

  // A missing file also exits with 0, so only the printed line tells this case from a sound that
  // was played.
  r = run_program(program_ / "chimehall_svc", {"--play=" + (program_ / "none.wav").string()}, program_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[sak,ps,STDE] info=File NOT exist: \"" + (program_ / "none.wav").string() + "\""),
            std::string::npos)
      << r.out;
}

TEST_F(ChimehallService, PlaysASoundFileOnceAndStops) {
  write_silent_wav(program_ / "alert.wav", 0.2);
  ASSERT_NO_FATAL_FAILURE(install({L"--play=" + vorn::from_fs_path(program_ / "alert.wav")}));
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(stopped()) << output();
  EXPECT_EQ(output().find("Couldn't"), std::string::npos) << output();
  EXPECT_EQ(output().find("[sak,"), std::string::npos) << output();
  EXPECT_NE(output().find("Sound played: "), std::string::npos) << output();
}

TEST_F(ChimehallService, AMissingSoundFileIsOneLineAndTheServiceStops) {
  ASSERT_NO_FATAL_FAILURE(install({L"--play=missing.wav"}));
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(stopped()) << output();
  // Relative to the service's own current directory.
  EXPECT_NE(output().find("[sak,ps,STDE] info=File NOT exist: \""), std::string::npos) << output();
  // The path printed is longer than the name given, so the start of the line and its end are
  // looked for separately.
  EXPECT_NE(output().find("missing.wav\""), std::string::npos) << output();
}

TEST_F(ChimehallService, HostsTheProductLinksToTheMasterRefusesAStopAndEndsAtShutdown) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  FakeMaster master;
  program_.write_cfg("<exit_delay_s>0</exit_delay_s>");
  ASSERT_NO_FATAL_FAILURE(install({L"--port=" + std::to_wstring(master.port())}));
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(eventually([&] { return query().dwCurrentState == SERVICE_RUNNING; })) << output();
  // Taken while the service runs: the hello is compared with it, and the signal and waitpid below
  // need it after the state has changed.
  const pid_t pid = static_cast<pid_t>(query().dwProcessId);
  // The product starts inside the service process before the link is made.
  ASSERT_TRUE(eventually([&] { return master.count(4103) > 0; }, 120s)) << output();
  // The hello's payload starts with the process id as eight big-endian bytes.
  EXPECT_EQ(vorn::read_be(master.messages(4103)[0].payload.data(), 8), static_cast<std::uint64_t>(pid));
  EXPECT_TRUE(eventually([&] { return output().find("Sound alert program is connected.") != std::string::npos; }));

  SERVICE_STATUS status;
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  // Read directly after the refused call, before another call can replace the error.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // The interrogation shows that the refused stop left the service running.
  EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  ASSERT_EQ(vorn::testing::signal_process(pid, SIGTERM), 0);
  // The hosted product's stop asks its helpers and waits for them: on a
  // loaded machine that takes a while, and the wait ends at the exit.
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 90s)) << output();
  EXPECT_EQ(query().dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
