#pragma once
// A service of a staged program on the service-manager stand-in, with a state
// directory of its own. At the end the process the service started is killed
// when it still runs, reaped, and every handle closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace vorn::testing {

inline winsys::SERVICE_STATUS_PROCESS query_service(winsys::SC_HANDLE service) {
  winsys::SERVICE_STATUS_PROCESS status{};
  std::uint32_t needed = 0;
  EXPECT_TRUE(winsys::QueryServiceStatusEx(service, winsys::SC_STATUS_PROCESS_INFO,
                                           reinterpret_cast<std::uint8_t*>(&status), sizeof status, &needed));
  return status;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    winsys::set_state_dir(state_.path());
    manager_ = winsys::OpenSCManager(nullptr, nullptr, winsys::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    pid_t pid = pid_;
    if (pid <= 0 && service_) pid = static_cast<pid_t>(query_service(service_).dwProcessId);
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (service_) winsys::CloseServiceHandle(service_);
    if (manager_) winsys::CloseServiceHandle(manager_);
    winsys::set_state_dir({});
  }

  // Installs the record as the service; its executable is a program of the staged directory.
  void install(winsys::ServiceRecord record, const char* program) {
    record.executable = vorn::from_fs_path(program_ / program);
    service_ = winsys::CreateService(manager_, record, winsys::SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr) << winsys::GetLastError();
  }
  winsys::SERVICE_STATUS_PROCESS query() { return query_service(service_); }

  TempDir state_;
  TempProgramDir program_;
  winsys::SC_HANDLE manager_ = nullptr;
  winsys::SC_HANDLE service_ = nullptr;
  // The service's process once a test has learnt it; -1 when it has been reaped.
  pid_t pid_ = -1;
};

}  // namespace vorn::testing
