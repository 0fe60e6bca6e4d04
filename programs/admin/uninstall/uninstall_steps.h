#pragma once
// The uninstaller's steps: the checks before it removes anything, the
// removal of the services, the driver service, the registry keys and the
// menu entries, and the removal of the program directory after the process
// has ended.
#include <filesystem>
#include <string>

#include "admin_kit.h"

namespace vorn::admin::uninstall {

inline const std::wstring kMainService = L"QEL_VORN";
inline const std::wstring kAlertService = L"QEL_ALERT";
inline const std::wstring kEventService = L"QEL_EVENTGLASS";
// The relay's service, which the install records beside the product's.
inline const std::wstring kTunnelService = L"QEL_TUNNELRUN";
inline const std::wstring kDriverService = L"vornshield";
inline const std::wstring kSafeBootMinimal = L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\QEL_VORN";
inline const std::wstring kSafeBootNetwork = L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\QEL_VORN";
inline const std::wstring kUninstallEntry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEL_VORN";
// The program that removes the program directory once this one has ended.
inline const std::filesystem::path kRemover = "/bin/rm";
// The menu entry's file ending (".lnk" on the platform it was made for).
inline const std::wstring kShortcutSuffix = L".desktop";

struct Places {
  std::wstring install_path;
  std::filesystem::path menu_folder;
  std::filesystem::path desktop_shortcut;
};

bool install_key_present();
// False for a missing or empty value.
bool read_install_path(std::wstring& out);
// The folder of the applications menu (id 2) or the desktop (id 16), with
// its final separator; empty when the home directory is unknown.
std::filesystem::path folder_path(int id);
std::wstring shortcut_name(const std::wstring& display_name);
// Throws (path, CR LF, system text) when the file cannot be opened for reading.
void check_readable(const std::filesystem::path& path);
// A key and every key below it (64-bit view); the registry's error number.
std::int32_t delete_key_64(const std::wstring& key);
bool delete_safeboot_key(const std::wstring& key);
bool delete_folder_tree(const std::filesystem::path& path);

// The product's services must be stopped (the driver is stopped here); a
// running one sends the user to the console and ends the process.
void ensure_services_stopped(const ProductIdentity& id, CClock& clock);
[[noreturn]] void ask_to_stop_in_console(const ProductIdentity& id);
bool unload_minifilter(CClock& clock);
void remove_driver(CClock& clock);
// Every removal step; ends with the done box and self_delete.
void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock);
// Starts a detached child that waits until this process has ended and then
// removes the path (a folder with everything in it); ends the process.
[[noreturn]] void self_delete(const std::wstring& path);

}  // namespace vorn::admin::uninstall
