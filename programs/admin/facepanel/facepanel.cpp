// The user-interaction program: brings the product up by hand and offers to
// open its console. It talks through message boxes only.
#include <string>

#include "admin_kit.h"
#include "start_product.h"
#include "vorn/exc_text.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

using namespace winsys;
using namespace vorn::admin;

int main() {
  const ProductIdentity id = product_identity();
  const wchar_t* caption = id.display_name.c_str();
  std::string error;
  try {
    if (!pass_start_checks(id, caption, {"DO_NOT_OPEN_WEB"})) return 0;
    CRealClock clock;
    const bool started = start_product(clock);
    const std::uint32_t type = MB_YESNO | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST |
                               (started ? MB_ICONQUESTION : MB_ICONEXCLAMATION);
    const int answer =
        MessageBox(nullptr,
                   started ? L"产品启动成功。是否打开控制端网页？" : L"产品启动出现异常！是否打开控制端网页？",
                   caption, type);
    if (answer == IDYES) open_address(id.console_address);
  } catch (...) {
    error = vorn::current_exception_text("WM-um");
  }
  if (!error.empty()) MessageBox(nullptr, vorn::from_utf8(error), L"Exception", MB_ICONERROR);
  return 0;
}
