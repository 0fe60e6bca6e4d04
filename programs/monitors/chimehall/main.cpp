// chimehall_svc: the sound-alert service QEL_ALERT. Outside the service
// manager the dispatcher refuses it and it ends at once.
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
  vorn::chimehall::set_program_arguments(std::move(args));
  const winsys::SERVICE_TABLE_ENTRY table[] = {{L"", vorn::chimehall::service_main}, {nullptr, nullptr}};
  winsys::StartServiceCtrlDispatcher(table);
  // The product hosted here may still run its threads: leave without tearing down under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
