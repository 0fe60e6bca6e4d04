// chimehall_svc: the sound-alert service QEL_ALERT. Outside the service
// manager the dispatcher refuses it: then only a --play runs (the alert
// handler starts it so in every login session), anything else ends at once.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sound_alert.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  std::wstring self;
  args.push_back(winsys::GetModuleFileName(nullptr, self) ? self : vorn::from_utf8(argc ? argv[0] : ""));
  for (int i = 1; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
  if (const int status = vorn::chimehall::check_command_line(args); status >= 0) return status;
  vorn::chimehall::set_program_arguments(args);
  const winsys::SERVICE_TABLE_ENTRY table[] = {{L"", vorn::chimehall::service_main}, {nullptr, nullptr}};
  if (!winsys::StartServiceCtrlDispatcher(table) &&
      winsys::GetLastError() == winsys::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && vorn::chimehall::asks_to_play(args))
    std::make_shared<vorn::chimehall::CSoundAlertKernel>()->start(args);
  // The product hosted here may still run its threads: leave without tearing down under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
