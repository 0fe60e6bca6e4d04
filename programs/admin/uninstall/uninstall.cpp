// The uninstaller: after the checks and the user's consent, stops and deletes
// the product's services and driver service, its registry keys and menu
// entries, and has the program directory removed once it has ended.
#include <sys/file.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "admin_kit.h"
#include "uninstall_steps.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

using namespace winsys;
using namespace vorn::admin;
using namespace vorn::admin::uninstall;

namespace {

// One uninstaller on the machine at a time: the lock is held until the
// process ends.
bool first_instance() {
  std::error_code ec;
  std::filesystem::create_directories(state_dir(), ec);
  const std::string lock = (state_dir() / "uninstall.lck").string();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ProductIdentity id = product_identity();
  const wchar_t* caption = id.display_name.c_str();
  std::string error;
  try {
    if (!pass_start_checks(id, L"提示", std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
      return 0;
    if (!first_instance()) {
      MessageBox(nullptr, L"当前操作系统的某个会话中,已经运行一个本程序!", caption, MB_ICONWARNING);
      return 0;
    }
    Places places;
    if (install_key_present() && read_install_path(places.install_path)) {
      places.menu_folder = folder_path(2);
      if (!places.menu_folder.empty()) places.menu_folder /= vorn::to_fs_path(id.display_name);
      places.desktop_shortcut = folder_path(16);
      if (!places.desktop_shortcut.empty()) places.desktop_shortcut /= vorn::to_fs_path(shortcut_name(id.display_name));
      if (MessageBox(nullptr, L"是否卸载本产品?", caption, MB_YESNO | MB_ICONQUESTION) == IDYES) {
        CRealClock clock;
        uninstall_product(id, places, clock);
      }
    } else {
      MessageBox(nullptr, L"当前计算机没有安装本产品，无需卸载。", caption, MB_ICONINFORMATION);
    }
  } catch (const std::exception& e) {
    error = std::string("[uninstall,STDE] info=") + e.what();
  } catch (...) {
    error = "[uninstall,OTHE]";
  }
  if (!error.empty()) MessageBox(nullptr, vorn::from_utf8(error), caption, MB_ICONERROR);
  return 0;
}
