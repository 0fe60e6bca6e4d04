#include "uninstall_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "vorn/text.h"
#include "vorn/trace.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"
#include "winsys/message_text.h"
#include "winsys/registry.h"

namespace fs = std::filesystem;
using namespace winsys;

namespace vorn::admin::uninstall {

namespace {

void report(std::uint32_t place, const std::wstring& name = {}) {
  report_error(place, TRACE_TO_DEBUGGER, name.empty() ? nullptr : name.c_str());
}

void step(const std::string& what, const std::wstring& name) {
  OutputDebugStringUtf8("[uninstall] " + what + ": " + vorn::to_utf8(name));
}

// The state counts as stopped only when it can be read and says so.
bool stopped(const std::wstring& name) {
  std::uint32_t state = 0;
  return query_service_state(name, state) && state == SERVICE_STOPPED;
}

}  // namespace

bool install_key_present() {
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

bool read_install_path(std::wstring& out) {
  return read_string_value(kInstallKey, kInstallPathValue, out) && !out.empty();
}

fs::path folder_path(int id) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  fs::path folder;
  if (id == 2) {
    const char* data = std::getenv("XDG_DATA_HOME");
    folder = (data && *data ? fs::path(data) : fs::path(home) / ".local" / "share") / "applications";
  } else {
    folder = fs::path(home) / "Desktop";
  }
  return folder / "";
}

std::wstring shortcut_name(const std::wstring& display_name) { return display_name + kShortcutSuffix; }

void check_readable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  char16_t text[512] = {};
  const std::uint32_t code = set_last_error_from_errno();
  if (!system_message_text(code, text, 512)) errno_message_text(code, text, 512);
  throw std::runtime_error(path.string() + "\r\n" + vorn::to_utf8(from_u16(text)));
}

std::int32_t delete_key_64(const std::wstring& key) {
  HKEY k = nullptr;
  std::int32_t rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &k);
  if (rc != 0) return rc;
  std::vector<std::wstring> children;
  rc = RegEnumSubKeys(k, children);
  RegCloseKey(k);
  if (rc != 0) return rc;
  for (const auto& child : children) {
    rc = delete_key_64(key + L"\\" + child);
    if (rc != 0) return rc;
  }
  return RegDeleteKey(HKEY_LOCAL_MACHINE, key);
}

bool delete_safeboot_key(const std::wstring& key) {
  const std::int32_t rc = delete_key_64(key);
  if (rc == 0) return true;
  SetLastError(static_cast<std::uint32_t>(rc));
  report(8323, key);
  return false;
}

bool delete_folder_tree(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) return true;
  fs::remove_all(path, ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8324, vorn::from_fs_path(path));
    return false;
  }
  return true;
}

void ask_to_stop_in_console(const ProductIdentity& id) {
  const int answer = MessageBox(nullptr,
                                L"您必须在控制中心中先停止本产品，然后才能继续。\r\n\r\n点击“是”前往控制中心。",
                                id.display_name.c_str(), MB_YESNO | MB_ICONINFORMATION);
  if (answer == IDYES) open_address(id.console_address);
  std::exit(0);
}

bool unload_minifilter(CClock& clock) {
  // The daemon is the filter: unloading it is stopping it. Not running
  // counts as unloaded, as a filter that is not loaded does.
  if (!service_exists(kDriverService) || stopped(kDriverService)) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  return stop_service(kDriverService, clock);
}

void ensure_services_stopped(const ProductIdentity& id, CClock& clock) {
  // Every service the user must stop is looked at before the driver is: one
  // still running ends the program with the protection still in place.
  for (const auto& name : {kMainService, kAlertService, kEventService})
    if (service_exists(name) && !stopped(name)) ask_to_stop_in_console(id);
  if (service_exists(kDriverService) && !stopped(kDriverService)) {
    step("stopping", kDriverService);
    stop_service(kDriverService, clock);
    unload_minifilter(clock);
    bool down = false;
    for (int i = 0; i < 11 && !down; ++i) {
      if (i > 0) clock.sleep_for(std::chrono::seconds(1));
      down = stopped(kDriverService);
    }
    if (!down) ask_to_stop_in_console(id);
    step("stopped", kDriverService);
  }
}

void remove_driver(CClock& clock) {
  if (!service_exists(kDriverService)) return;
  if (!unload_minifilter(clock)) {
    char16_t text[512] = {};
    if (system_message_text(GetLastError(), text, 512)) OutputDebugString(from_u16(text));
  }
  // What the driver's own uninstall does elsewhere: its service goes.
  if (stop_and_delete_service(kDriverService, clock)) step("deleted", kDriverService);
}

void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock) {
  check_readable(kRemover);
  ensure_services_stopped(id, clock);
  if (delete_safeboot_key(kSafeBootMinimal)) delete_safeboot_key(kSafeBootNetwork);
  for (const auto& name : {kMainService, kAlertService, kEventService, kTunnelService}) {
    if (!service_exists(name)) continue;
    if (stop_and_delete_service(name, clock)) step("deleted", name);
  }
  remove_driver(clock);
  if (const std::int32_t rc = delete_key_64(kUninstallEntry); rc != 0) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8325, kUninstallEntry);
  }
  delete_folder_tree(places.menu_folder);
  std::error_code ec;
  if (!places.desktop_shortcut.empty() && !fs::remove(places.desktop_shortcut, ec) && ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8326, vorn::from_fs_path(places.desktop_shortcut));
  }
  if (const std::int32_t rc = delete_key_64(kInstallKey); rc != 0) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8327, kInstallKey);
  }
  MessageBox(nullptr, L"卸载完毕,关闭消息框完成卸载.", L"卸载完毕", MB_ICONINFORMATION);
  self_delete(places.install_path);
}

void self_delete(const std::wstring& path) {
  const fs::path target = vorn::to_fs_path(path);
  // Only a full path below the root is ever removed.
  if (!target.is_absolute() || target.relative_path().empty()) {
    SetLastError(ERROR_BAD_PATHNAME);
    report(8328, path);
    std::exit(0);
  }
  std::error_code ec;
  const bool folder = fs::is_directory(fs::symlink_status(target, ec));
  const pid_t self = ::getpid();
  const int self_fd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
  std::cout.flush();
  std::cerr.flush();
  const pid_t first = ::fork();
  if (first == 0) {
    // A session of its own, then a second child that nobody waits for.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (self_fd >= 0) {
      pollfd p{self_fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      while (::kill(self, 0) == 0) ::usleep(10000);
    }
    std::string program = kRemover.string(), name = "rm", flags = folder ? "-rf" : "-f", end = "--";
    std::string victim = target.string();
    char* argv[] = {name.data(), flags.data(), end.data(), victim.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  if (first < 0) {
    set_last_error_from_errno();
    report(8329, path);
  } else {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::exit(0);
}

}  // namespace vorn::admin::uninstall
