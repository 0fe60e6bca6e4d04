#pragma once
// The uninstaller's steps: the checks before it removes anything, the
// removal of the services, the driver service, the registry keys and the
// menu entries, and the removal of what the install laid down in the
// program directory. As a package's remove does, a plain uninstall keeps the
// configuration, the keys, the evidence and the logs and says where they
// are; a purge removes them too.
#include <filesystem>
#include <string>
#include <vector>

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
// What the install laid down, one path relative to the program directory a
// line (written by the install).
inline const std::filesystem::path kManifestName = "install_manifest.txt";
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
// The same, then each key above it that is left with neither sub-keys nor
// values.
std::int32_t delete_key_and_empty_parents(const std::wstring& key);
bool delete_safeboot_key(const std::wstring& key);
bool delete_folder_tree(const std::filesystem::path& path);

// The product's services must be stopped (the driver is stopped here); a
// running one sends the user to the console and ends the process.
void ensure_services_stopped(const ProductIdentity& id, CClock& clock);
[[noreturn]] void ask_to_stop_in_console(const ProductIdentity& id);
bool unload_minifilter(CClock& clock);
void remove_driver(CClock& clock);
struct Removal {
  bool manifest_found = false;
  // What is left of the installation, for the user to know where.
  std::vector<std::filesystem::path> kept;
  // What a purge removed beyond the install's own files.
  std::vector<std::filesystem::path> purged;
};

// Removes from the program directory (a full path) the files its manifest
// names, never through a link, and the product's transfer directory in each
// protected directory its configuration names; with purge also the
// configuration and keys (cfg/), the evidence directory, the logs (log/) and
// the lock files; then the directories left empty. Nothing else.
Removal remove_installation(const std::filesystem::path& dir, bool purge);

// Every removal step; ends with the done box that says what was kept.
void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock, bool purge);

}  // namespace vorn::admin::uninstall
