// vorn_svc run as the service QEL_VORN on the service-manager stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/service_fixture.h"
#include "fakes/signals.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

using namespace std::chrono_literals;
using namespace winsys;
using vorn::testing::read_file;

namespace {

class ServiceRun : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    program_.write_cfg("<exit_delay_s>0</exit_delay_s>");
    ServiceRecord record;
    record.name = L"QEL_VORN";
    record.type = SERVICE_WIN32_OWN_PROCESS;
    record.start_type = SERVICE_AUTO_START;
    install(record, "vorn_svc");
  }

  // Starts the service and waits until the product is working (a start on a
  // loaded machine, every plug-in loaded and every helper started, may take
  // a while: the limit is generous, the wait ends at the event).
  void start() {
    ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(vorn::testing::eventually([&] { return query().dwCurrentState == SERVICE_RUNNING; }, 90s))
        << read_file(service_output_file(L"QEL_VORN"));
    pid_ = static_cast<pid_t>(query().dwProcessId);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(vorn::testing::eventually(
        [&] { return log().find("The process is working.") != std::string::npos; }, 90s))
        << log() << read_file(service_output_file(L"QEL_VORN"));
  }

  // True when the process has ended within the limit.
  bool ended_within(std::chrono::milliseconds limit) {
    return vorn::testing::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
  }

  std::string log() { return read_file(program_ / "log" / "vorn.log"); }

};

// A SIGTERM while the system runs on (systemctl stop, vornservice stop) is a
// stop of the service: said so, with who asked, never as the system's shutdown.
TEST_F(ServiceRun, ASigtermStopsTheProductWithItsRealReason) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(query().dwControlsAccepted, 0xCCu);

  ASSERT_EQ(vorn::testing::signal_process(pid_, SIGTERM), 0);
  // The product's own stop wait is ten seconds; the process must be gone by then.
  ASSERT_TRUE(ended_within(10s)) << log();
  pid_ = -1;

  std::string text = log();
  auto asked = text.find("The service is asked to stop by pid " + std::to_string(::getpid()) + " (");
  auto need_exit = text.find("Process need exit because of the service was stopped(5)");
  auto exiting = text.find("Process is exiting.");
  ASSERT_NE(asked, std::string::npos) << text;
  ASSERT_NE(need_exit, std::string::npos) << text;
  ASSERT_NE(exiting, std::string::npos) << text;
  EXPECT_LT(asked, need_exit);
  EXPECT_LT(need_exit, exiting);
  EXPECT_EQ(text.find("shutting down"), std::string::npos) << text;

  SERVICE_STATUS_PROCESS status = query();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwProcessId, 0u);
  ServiceRecord record;
  ASSERT_TRUE(read_service_record(L"QEL_VORN", record));
  EXPECT_EQ(record.state, SERVICE_STOPPED);
}

TEST_F(ServiceRun, StopIsRefusedWhileControlsStillReachTheService) {
  ASSERT_NO_FATAL_FAILURE(start());
  SERVICE_STATUS status;
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(ControlService(service_, SERVICE_USER_CONTROL_RELOAD, &status)) << GetLastError();
  EXPECT_FALSE(StartService(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_FALSE(ended_within(200ms));
  EXPECT_EQ(query().dwCurrentState, SERVICE_RUNNING);
}

// A product killed in a test leaves its helpers running, and masterwatch
// starts the master again every minute for as long as it runs: the test's
// program directory takes every program started from it along.
TEST_F(ServiceRun, AKilledProductsHelpersEndWithItsProgramDirectory) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto running_from_dir = [&] {
    std::vector<std::string> names;
    for (pid_t pid : vorn::testing::processes_running_from(program_.path())) {
      std::error_code ec;
      names.push_back(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string());
    }
    return names;
  };
  ASSERT_TRUE(vorn::testing::eventually([&] {
    const auto names = running_from_dir();
    return std::find(names.begin(), names.end(), "masterwatch") != names.end();
  })) << log();
  ASSERT_EQ(vorn::testing::signal_process(pid_, SIGKILL), 0);
  ASSERT_TRUE(ended_within(10s));
  pid_ = -1;
  EXPECT_FALSE(running_from_dir().empty()) << "the helpers outlive the killed product";

  EXPECT_TRUE(vorn::testing::end_programs_of(program_.path()).empty()) << "programs still ran after being killed";
  EXPECT_TRUE(running_from_dir().empty()) << running_from_dir().size() << " still running";
}

}  // namespace

// As systemd runs it: a product that cannot start ends the process with a
// failure status, so the unit shows "failed" and its restart rule applies. The
// reason is in log/vorn.log, the log the administrator reads first, also when
// the main configuration itself is at fault.
TEST_F(ServiceRun, AProductThatCannotStartEndsWithAFailureStatus) {
  struct Case {
    const char* file;
    std::string text;
    std::string said;
  } cases[] = {
      {"a_tunables.xml", "<product>\n<program>\n<unclosed></program></product>\n",
       "a_tunables.xml, line 3: "},
      {"a_cfg.xml", "<product>\n<program><host_name>web-a</host_nam></program></product>\n",
       "a_cfg.xml, line 2: mismatched tag"},
      {"a_cfg.xml", "<product><program><ipc><a_port>70000</a_port></ipc></program></product>\n",
       "a_cfg.xml: program.ipc.a_port is 70000, which is not a whole number from 0 to 65535"},
  };
  const std::string a_cfg = read_file(program_ / "cfg" / "a_cfg.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::error_code ec;
    std::filesystem::remove(program_ / "log" / "vorn.log", ec);
    const std::filesystem::path file = program_ / "cfg" / c.file;
    const std::string kept = read_file(file);
    std::ofstream(file) << c.text;
    auto run =
        vorn::testing::run_program("/usr/bin/env",
                                   {"VORN_SERVICE_NAME=QEL_VORN", "VORN_STATE_DIR=" + state_.path().string(),
                                    (program_ / "vorn_svc").string()},
                                   program_.path());
    std::ofstream(file) << kept;
    EXPECT_EQ(run.exit_code, 1) << run.out << read_file(program_ / "log" / "native_err.log");
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    const std::string logged = log();
    EXPECT_NE(logged.find("[CRITICAL]"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.said), std::string::npos) << logged;
  }
  EXPECT_EQ(read_file(program_ / "cfg" / "a_cfg.xml"), a_cfg);
}

namespace {

// A configured policy that cannot be loaded leaves the product running with
// the others, and says so: its output names the policy and why, and the status
// shows it not loaded. With start_needs_every_policy the service never shows
// as running instead.
TEST_F(ServiceRun, APolicyThatCannotBeLoadedIsNamedAndTheOthersRun) {
  const std::string missing = (program_.path() / "no-such-site").string();
  auto tunables = [&](const std::string& program) {
    std::ofstream(program_ / "cfg" / "a_tunables.xml")
        << "<?xml version=\"1.0\"?>\n<product><program><ring3_mon_check_obj/><enum_dir_helper_taskcrew/>"
           "<restore_taskcrew/>"
        << program
        << "</program><monitor><item><plc_name>shop</plc_name><dir>" << missing
        << "</dir><dir_update_method>2</dir_update_method></item></monitor></product>\n";
  };
  tunables("");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string status = read_file(program_ / "log" / "policies.status");
  EXPECT_NE(status.find("\nshop\tnot loaded\tMonitor dir NOT exist=" + missing), std::string::npos) << status;
  EXPECT_NE(
      log().find("1 configured policy cannot be loaded (shop: Monitor dir NOT exist=" + missing +
                 " (the policy is loaded once the directory appears)); the product runs with the others"),
      std::string::npos)
      << log();
  EXPECT_NE(read_file(service_output_file(L"QEL_VORN"))
                .find("Policy shop cannot be loaded: Monitor dir NOT exist="),
            std::string::npos);
  ASSERT_EQ(vorn::testing::signal_process(pid_, SIGTERM), 0);
  ASSERT_TRUE(ended_within(10s)) << log();
  pid_ = -1;

  tunables("<start_needs_every_policy>1</start_needs_every_policy>");
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  bool seen_running = false;
  ASSERT_TRUE(vorn::testing::eventually(
      [&] {
        const auto state = query().dwCurrentState;
        seen_running = seen_running || state == SERVICE_RUNNING;
        return state == SERVICE_STOPPED;
      },
      60s))
      << log();
  EXPECT_FALSE(seen_running) << "a start that waits for running would have taken it for started";
  EXPECT_NE(log().find("The product does not start (start_needs_every_policy is 1)"), std::string::npos)
      << log();
}

}  // namespace

namespace {

// The socket systemd gives a Type=notify service, played by the test: each
// datagram the service sends is one message.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string variable() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // Every message so far, waiting up to limit for one that holds fragment.
  std::vector<std::string> until(const std::string& fragment, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& m : messages_)
        if (m.find(fragment) != std::string::npos) return messages_;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return messages_;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) take();
    }
  }
  // What arrived until now (a service that has ended sends nothing more).
  std::vector<std::string> all() {
    take();
    return messages_;
  }

 private:
  void take() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) messages_.emplace_back(buf, static_cast<std::size_t>(n));
  }
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (auto& m : messages) out += "[" + m + "]";
  return out;
}

}  // namespace

// Under systemd (Type=notify): ready is said once the product has started,
// stopping at a stop; a start that fails says why and never says ready.
TEST_F(ServiceRun, SystemdHearsReadyOnlyOnceTheProductHasStarted) {
  NotifySocket notify(state_.path() / "notify");
  ASSERT_TRUE(notify.bound()) << std::strerror(errno);
  const std::vector<std::string> as_systemd = {notify.variable(), "VORN_SERVICE_NAME=QEL_VORN",
                                               "VORN_STATE_DIR=" + state_.path().string(),
                                               (program_ / "vorn_svc").string()};
  pid_ = vorn::testing::spawn_program("/usr/bin/env", as_systemd, program_.path(), state_.path() / "svc.out");
  ASSERT_GT(pid_, 0);
  auto heard = notify.until("policies protecting", 60s);
  ASSERT_NE(joined(heard).find("[READY=1\nSTATUS=running][STATUS=0 of 0 policies protecting]"),
            std::string::npos)
      << joined(heard) << log() << read_file(state_.path() / "svc.out");
  // Logged once every policy is loaded, before the product hands itself over.
  EXPECT_NE(log().find("The process is working."), std::string::npos) << log();
  ASSERT_EQ(vorn::testing::signal_process(pid_, SIGTERM), 0);
  heard = notify.until("STOPPING=1", 30s);
  EXPECT_NE(joined(heard).find("STOPPING=1"), std::string::npos) << joined(heard);
  EXPECT_EQ(vorn::testing::wait_program(pid_, 30s), 0) << read_file(state_.path() / "svc.out");
  pid_ = -1;

  const std::string missing = (program_.path() / "no-such-site").string();
  std::ofstream(program_ / "cfg" / "a_tunables.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><ring3_mon_check_obj/><enum_dir_helper_taskcrew/>"
         "<restore_taskcrew/><start_needs_every_policy>1</start_needs_every_policy></program><monitor><item>"
         "<plc_name>shop</plc_name><dir>"
      << missing << "</dir><dir_update_method>2</dir_update_method></item></monitor></product>\n";
  NotifySocket failed(state_.path() / "notify-failed");
  ASSERT_TRUE(failed.bound()) << std::strerror(errno);
  auto args = as_systemd;
  args[0] = failed.variable();
  auto run = vorn::testing::run_program("/usr/bin/env", args, program_.path());
  EXPECT_EQ(run.exit_code, 1) << run.out;
  heard = failed.all();
  EXPECT_EQ(joined(heard).find("READY=1"), std::string::npos) << joined(heard);
  bool said_why = false;
  for (auto& m : heard)
    said_why = said_why || (m.rfind("STATUS=", 0) == 0 && m.find('\n') == std::string::npos &&
                            m.find("cannot be loaded (shop: Monitor dir NOT exist=" + missing) != std::string::npos);
  EXPECT_TRUE(said_why) << joined(heard);
}
