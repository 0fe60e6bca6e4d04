#pragma once
// Services on the service manager's stand-in for tests: a record whose
// process is a long sleep unless another program is named. Tests that use it
// link vorn_winsys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/program_dir.h"

#include "fakes/signals.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace vorn::testing {

// Drivers run as soon as their process does; an own-process service stays
// start-pending, since it never reports.
inline void install_service(winsys::SC_HANDLE manager, const std::wstring& name, std::uint32_t type,
                            const std::wstring& executable = L"/bin/sleep",
                            const std::vector<std::wstring>& arguments = {L"600"}) {
  winsys::ServiceRecord r;
  r.name = name;
  r.type = type;
  r.executable = executable;
  r.arguments = arguments;
  winsys::SC_HANDLE h = winsys::CreateService(manager, r, winsys::SERVICE_ALL_ACCESS);
  ASSERT_NE(h, nullptr) << winsys::GetLastError();
  winsys::CloseServiceHandle(h);
}

// A service database of the test's own, the debugger output collected, and
// the processes the test started ended afterwards.
class ServiceStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsys::set_state_dir(state_.path());
    winsys::set_debug_sink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      debug_ += t;
    });
    manager_ = winsys::OpenSCManager(nullptr, nullptr, winsys::SC_MANAGER_ALL_ACCESS);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    winsys::CloseServiceHandle(manager_);
    winsys::set_debug_sink(nullptr);
    winsys::set_state_dir({});
  }
  std::string debug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }

  TempDir state_;
  winsys::SC_HANDLE manager_ = nullptr;
  std::vector<pid_t> started_;

 private:
  std::mutex mutex_;
  std::string debug_;
};

}  // namespace vorn::testing
