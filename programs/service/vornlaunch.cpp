// Launcher without options: loads main beside itself and runs the product
// until it exits; a failure is shown in a message box.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "launch_until_exit.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "winsys/base.h"

int main(int argc, char** argv) {
  const char usage[] = "usage: vornlaunch\n  runs the product beside this program until it ends; it takes no options\n";
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(usage);
  if (argc > 1) return vorn::command_line::usage_error("vornlaunch", std::string("unknown argument ") + argv[1], usage);
  std::ostringstream err;
  int status = 0;
  try {
    std::wstring program_path;
    if (winsys::GetModuleFileName(nullptr, program_path) == 0) {
      std::ostringstream text;
      text << "[WM]GMFN,Error=" << winsys::GetLastError() << "\n";
      throw std::runtime_error(text.str());
    }
    // Closing the program (SIGINT, SIGTERM) asks the product to exit.
    if (!launch_until_exit(program_path)) status = 1;
  } catch (...) {
    err.str("");
    err << vorn::current_exception_text("WM-exe");
    status = 1;
  }
  if (!err.str().empty())
    winsys::MessageBox(nullptr, winsys::widen(err.str()), L"Exception", winsys::MB_OK | winsys::MB_ICONERROR);
  std::fflush(nullptr);
  std::_Exit(status);
}
