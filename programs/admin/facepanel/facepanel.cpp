// The user-interaction program: brings the product up by hand and offers to
// open its console. It talks through message boxes only.
#include <string>

#include "admin_kit.h"
#include "start_product.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

using namespace winsys;
using namespace vorn::admin;

int main(int argc, char** argv) {
  const char usage[] =
      "usage: facepanel\n  starts the product's services and offers to open the console; it takes no options\n";
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(usage);
  // The one word it passes itself when it starts again with rights.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) != "DO_NOT_OPEN_WEB")
      return vorn::command_line::usage_error("facepanel", std::string("unknown argument ") + argv[i], usage);
  const ProductIdentity id = product_identity();
  const wchar_t* caption = id.display_name.c_str();
  std::string error;
  bool started = false;
  try {
    // Nothing was started: a script must not take that for done.
    if (!pass_start_checks(id, caption, {"DO_NOT_OPEN_WEB"})) return 1;
    CRealClock clock;
    started = start_product(clock);
    const std::uint32_t type = MB_YESNO | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST |
                               (started ? MB_ICONQUESTION : MB_ICONEXCLAMATION);
    const int answer =
        MessageBox(nullptr,
                   started ? text("The product started. Open the console web page?")
                           : text("The product did not start properly. Open the console web page?"),
                   caption, type);
    if (answer == IDYES) open_address(id.console_address);
  } catch (...) {
    error = vorn::current_exception_text("WM-um");
  }
  if (!error.empty()) MessageBox(nullptr, vorn::from_utf8(error), text("Exception").c_str(), MB_ICONERROR);
  // A product that did not start is a failure, whatever the answer.
  return started && error.empty() ? 0 : 1;
}
