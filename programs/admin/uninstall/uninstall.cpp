// The uninstaller: after the checks and the user's consent, stops and deletes
// the product's services and driver service, its registry keys and menu
// entries, and removes what the install laid down in the program directory.
//   uninstall [--yes] [--purge]
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin_kit.h"
#include "uninstall_steps.h"
#include "vorn/command_line.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

namespace fs = std::filesystem;
using namespace winsys;
using namespace vorn::admin;
using namespace vorn::admin::uninstall;

namespace {

const char kUsage[] =
    "usage: uninstall [--yes] [--purge]\n"
    "  removes the installation this program belongs to: its services, records and the files the install\n"
    "  laid down; the configuration, keys, evidence and logs are kept and named, and so is this program,\n"
    "  whose --purge removes them later\n"
    "  -y, --yes   do not ask for consent\n"
    "  --purge     remove what the product made in its configuration, evidence and log directories as\n"
    "              well (a file it did not make stays)\n"
    "  -h, --help  print this help\n";

// One uninstaller on the machine at a time: the state directory is locked
// until the process ends (no lock file is left behind). Without a state
// directory there is no installation to race for.
bool first_instance() {
  const int fd = ::open(state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// No consent (No, Enter, or no answer at all): nothing was removed, which a
// script must not take for done; the user is told how to confirm.
int not_confirmed(const wchar_t* caption) {
  MessageBox(nullptr, text("Nothing was removed: not confirmed (answer y, or run it with --yes)."), caption,
             MB_ICONINFORMATION);
  return 1;
}

// The directory this program lies in; empty when it cannot be told.
fs::path own_directory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = vorn::command_line::words_of(argc, argv);
  if (vorn::command_line::asks_help(words)) return vorn::command_line::print_help(kUsage);
  bool yes = false, purge = false;
  for (const auto& w : words) {
    if (w == "--yes" || w == "-y")
      yes = true;
    else if (w == "--purge")
      purge = true;
    else
      return vorn::command_line::usage_error("uninstall", "unknown argument " + w, kUsage);
  }
  const ProductIdentity id = product_identity();
  const wchar_t* caption = id.display_name.c_str();
  std::string error;
  try {
    // Nothing was removed: a script must not take that for done.
    if (!pass_start_checks(id, text("Notice").c_str(), words)) return 1;
    if (!first_instance()) {
      MessageBox(nullptr, text("Another uninstaller is running on this machine."), caption, MB_ICONWARNING);
      return 1;
    }
    Places places;
    if (install_key_present() && read_install_path(places.install_path)) {
      places.menu_folder = folder_path(2);
      if (!places.menu_folder.empty()) places.menu_folder /= vorn::to_fs_path(id.display_name);
      places.desktop_shortcut = folder_path(16);
      if (!places.desktop_shortcut.empty()) places.desktop_shortcut /= vorn::to_fs_path(shortcut_name(id.display_name));
      // Consent is asked for, No unless answered otherwise.
      if (!yes && MessageBox(nullptr, text("Uninstall this product?") + L"\n" + places.install_path, caption,
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return not_confirmed(caption);
      CRealClock clock;
      uninstall_product(id, places, clock, purge);
    } else if (const fs::path own = own_directory(); !own.empty() && removed_installation(own)) {
      // What a plain uninstall kept: its own purge, as dpkg --purge after a remove.
      const std::wstring command = vorn::from_fs_path(own / kUninstallerName) + L" --purge";
      if (!purge) {
        MessageBox(
            nullptr,
            text("The product was uninstalled; its configuration, keys, evidence and logs were kept in") +
                L"\n  " + vorn::from_fs_path(own) + L"\n" + text("To remove them as well:") + L"\n  " +
                command,
            caption, MB_ICONINFORMATION);
      } else if (yes ||
                 MessageBox(nullptr,
                            text("Remove the configuration, keys, evidence and logs the uninstalled product "
                                 "kept?") +
                                L"\n" + vorn::from_fs_path(own),
                            caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
        purge_removed_installation(own);
      } else {
        return not_confirmed(caption);
      }
    } else {
      MessageBox(nullptr, text("This product is not installed on this computer: nothing to uninstall."), caption,
                 MB_ICONINFORMATION);
    }
  } catch (const std::exception& e) {
    error = std::string("[uninstall,STDE] info=") + e.what();
  } catch (...) {
    error = "[uninstall,OTHE]";
  }
  if (!error.empty()) {
    MessageBox(nullptr, vorn::from_utf8(error), caption, MB_ICONERROR);
    return 1;
  }
  return 0;
}
