// The service program: run by the service manager it hosts the product as the
// service QEL_VORN; run with "start_svc" it starts the product's services.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "service_main.h"
#include "start_svc.h"
#include "vorn/heap_setup.h"
#include "vorn/real_clock.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace {

// Debugger output also goes to log/vorn_svc_debug.log beside the program when
// that directory can be had.
void keep_debug_log() {
  std::wstring path;
  if (winsys::GetModuleFileName(nullptr, path) == 0) return;
  std::filesystem::path dir = vorn::to_fs_path(path).parent_path() / "log";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) winsys::set_debug_log_file(dir / "vorn_svc_debug.log");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every arena is made under it.
  vorn::set_up_heap();
  keep_debug_log();
  int status = 0;
  bool start_command = false;
  for (int i = 1; i < argc; ++i) start_command = start_command || strcasecmp(argv[i], "start_svc") == 0;
  if (start_command) {
    CRealClock clock;
    run_start_command(clock);
  } else {
    const winsys::SERVICE_TABLE_ENTRY table[] = {{L"", service_main}, {nullptr, nullptr}};
    winsys::StartServiceCtrlDispatcher(table);
    status = service_exit_status();
  }
  // The product's threads may still run; leave without tearing down under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
