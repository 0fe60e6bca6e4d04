#pragma once
// Services on the service manager's stand-in for tests: a record whose
// process is a long sleep unless another program is named. Tests that use it
// link vorn_winsys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace vorn::testing
