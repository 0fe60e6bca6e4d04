// Launcher without options: loads main beside itself and runs the product
// until it exits; a failure is shown in a message box.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "launch_until_exit.h"
#include "vorn/exc_text.h"
#include "winsys/base.h"

int main() {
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
