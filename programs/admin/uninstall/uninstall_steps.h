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
// line (written by the install). After a plain uninstall it names what is left
// of the install: the uninstaller, kept for a later purge.
inline const std::filesystem::path kManifestName = "install_manifest.txt";
inline const std::filesystem::path kUninstallerName = "uninstall";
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
// running one ends the process (status 1) naming the command that stops it.
void ensure_services_stopped(const ProductIdentity& id, const std::wstring& install_path, CClock& clock);
[[noreturn]] void ask_to_stop_first(const ProductIdentity& id, const std::wstring& install_path);
bool unload_minifilter(CClock& clock);
void remove_driver(CClock& clock);
struct Removal {
  bool manifest_found = false;
  // What is left of the installation, for the user to know where.
  std::vector<std::filesystem::path> kept;
  // What a purge removed beyond the install's own files.
  std::vector<std::filesystem::path> purged;
  // Files in the product's directories that the product did not make: kept.
  std::vector<std::filesystem::path> foreign;
  // The uninstaller kept for a later purge; empty when none was kept.
  std::filesystem::path purge_program;
};

// Whether the product makes an entry of that name at the top of its
// configuration directory (cfg/) or its log directory (log/).
bool made_in_cfg(const std::string& name);
bool made_in_log(const std::string& name);

// Removes from the program directory (a full path) the files its manifest
// names, never through a link, and the product's transfer directory in each
// protected directory its configuration names; with purge also what the
// product made in its configuration (cfg/), evidence and log (log/)
// directories, the quarantine beside each protected directory and the lock
// files; then the directories left empty. Nothing else: a file an
// administrator put into one of those directories stays. Without purge the
// uninstaller itself stays too, for a later purge.
Removal remove_installation(const std::filesystem::path& dir, bool purge);

// A program directory that a plain uninstall left: its manifest names nothing
// but the uninstaller.
bool removed_installation(const std::filesystem::path& dir);

// After the services and keys are gone: their outputs, and the stand-ins'
// lock files and empty key directories once no record or key is left
// (another installation's are never touched).
void tidy_state_dir(const std::vector<std::wstring>& deleted_services, bool purge);

// Every removal step; ends with the done box that says what was kept.
void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock, bool purge);

// The purge of what a plain uninstall kept (dir: where it left the uninstaller).
void purge_removed_installation(const std::filesystem::path& dir);

}  // namespace vorn::admin::uninstall
