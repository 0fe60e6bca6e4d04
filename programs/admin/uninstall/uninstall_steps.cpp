#include "uninstall_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "vorn/config_xml.h"
#include "vorn/partial_dir.h"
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

std::int32_t delete_key_and_empty_parents(const std::wstring& key) {
  if (const std::int32_t rc = delete_key_64(key); rc != 0) return rc;
  std::wstring parent = key;
  for (auto slash = parent.rfind(L'\\'); slash != std::wstring::npos; slash = parent.rfind(L'\\')) {
    parent.resize(slash);
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, parent, 0, KEY_READ | KEY_WOW64_64KEY, &k) != 0) break;
    std::vector<std::wstring> children;
    std::size_t values = 1;
    const bool empty =
        RegEnumSubKeys(k, children) == 0 && children.empty() && RegCountValues(k, values) == 0 && values == 0;
    RegCloseKey(k);
    if (!empty || RegDeleteKey(HKEY_LOCAL_MACHINE, parent) != 0) break;
  }
  return 0;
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
  const std::int32_t rc = delete_key_and_empty_parents(key);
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
  const int answer =
      MessageBox(nullptr, text("You must stop this product in the console first.\r\n\r\nChoose yes to open the console."),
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

namespace {

// rel names a place below dir that no link leads to: no "..", and every
// directory on the way a directory of its own.
bool plainly_below(const fs::path& dir, const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  fs::path at = dir;
  std::error_code ec;
  const auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (*it == ".." || *it == "." || it->empty()) return false;
    at /= *it;
    if (it != last && !fs::is_directory(fs::symlink_status(at, ec))) return false;
  }
  return true;
}

struct ConfiguredPlaces {
  std::vector<fs::path> sites;
  fs::path evidence;
};

// The protected directories and a moved evidence directory, as the role's
// configuration files name them.
ConfiguredPlaces configured_places(const fs::path& dir) {
  namespace pt = boost::property_tree;
  ConfiguredPlaces out;
  for (const char* name : {"a_tunables.xml", "b_tunables.xml", "tunables.xml"}) {
    pt::ptree tree;
    try {
      tree = vorn::read_config_xml_file(dir / "cfg" / name,
                                        pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
    } catch (...) {
      continue;
    }
    if (auto monitor = tree.get_child_optional("product.monitor"))
      for (const auto& [tag, item] : *monitor)
        if (tag == "item")
          if (auto site = item.get_optional<std::string>("dir"); site && fs::path(*site).is_absolute())
            out.sites.emplace_back(*site);
    if (auto evidence = tree.get_optional<std::string>("product.program.evidence.dir");
        evidence && fs::path(*evidence).is_absolute() && out.evidence.empty())
      out.evidence = *evidence;
  }
  return out;
}

void remove_tree(const fs::path& path, std::vector<fs::path>* record) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8324, vorn::from_fs_path(path));
  } else if (record) {
    record->push_back(path);
  }
}

}  // namespace

Removal remove_installation(const fs::path& dir, bool purge) {
  Removal removal;
  std::error_code ec;
  std::set<fs::path> parents;
  std::ifstream manifest(dir / kManifestName);
  removal.manifest_found = manifest.is_open();
  for (std::string line; std::getline(manifest, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const fs::path rel = fs::path(line).lexically_normal();
    if (line.empty() || !plainly_below(dir, rel)) continue;
    // The configuration's templates stay with the configuration.
    if (!purge && *rel.begin() == "cfg") continue;
    const fs::file_status st = fs::symlink_status(dir / rel, ec);
    if (fs::is_regular_file(st) || fs::is_symlink(st)) fs::remove(dir / rel, ec);
    for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path()) parents.insert(p);
  }

  const ConfiguredPlaces places = configured_places(dir);
  // The transfer directory is the product's own; nothing else of a site is touched.
  for (const auto& site : places.sites) remove_tree(site / vorn::kPartialDirName, nullptr);
  if (purge) {
    if (!places.evidence.empty() && places.evidence.has_relative_path() &&
        dir.lexically_relative(places.evidence).native().rfind("..", 0) == 0)
      remove_tree(places.evidence, &removal.purged);
    for (const char* name : {"cfg", "log"}) remove_tree(dir / name, &removal.purged);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lck" && it->is_regular_file(ec)) fs::remove(it->path(), ec);
  } else if (!places.evidence.empty() && fs::exists(places.evidence, ec)) {
    removal.kept.push_back(places.evidence);
  }
  if (removal.manifest_found) fs::remove(dir / kManifestName, ec);

  // The directories left empty, the deepest first, then the program directory.
  std::vector<fs::path> by_depth(parents.begin(), parents.end());
  std::sort(by_depth.begin(), by_depth.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& rel : by_depth)
    if (fs::is_directory(fs::symlink_status(dir / rel, ec)) && fs::is_empty(dir / rel, ec)) fs::remove(dir / rel, ec);
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) fs::remove(dir, ec);

  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  std::sort(left.begin(), left.end());
  removal.kept.insert(removal.kept.begin(), left.begin(), left.end());
  return removal;
}

void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock, bool purge) {
  ensure_services_stopped(id, clock);
  if (delete_safeboot_key(kSafeBootMinimal)) delete_safeboot_key(kSafeBootNetwork);
  for (const auto& name : {kMainService, kAlertService, kEventService, kTunnelService}) {
    if (!service_exists(name)) continue;
    if (stop_and_delete_service(name, clock)) step("deleted", name);
  }
  remove_driver(clock);
  if (const std::int32_t rc = delete_key_and_empty_parents(kUninstallEntry); rc != 0) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8325, kUninstallEntry);
  }
  delete_folder_tree(places.menu_folder);
  std::error_code ec;
  if (!places.desktop_shortcut.empty() && !fs::remove(places.desktop_shortcut, ec) && ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8326, vorn::from_fs_path(places.desktop_shortcut));
  }
  if (const std::int32_t rc = delete_key_and_empty_parents(kInstallKey); rc != 0) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8327, kInstallKey);
  }

  const fs::path dir = vorn::to_fs_path(places.install_path);
  std::wstring done = text("The product was uninstalled.");
  // Only a full path below the root is ever looked into.
  if (!dir.is_absolute() || dir.relative_path().empty()) {
    SetLastError(ERROR_BAD_PATHNAME);
    report(8328, places.install_path);
  } else {
    const Removal removal = remove_installation(dir, purge);
    if (!removal.manifest_found)
      done += L"\n" + vorn::from_utf8("No install manifest in " + dir.string() + ": none of its files was removed.");
    if (!removal.purged.empty()) {
      done += L"\n" + text("Removed as well (--purge):");
      for (const auto& p : removal.purged) done += L"\n  " + vorn::from_fs_path(p);
    }
    if (!removal.kept.empty()) {
      done += L"\n" + text("Kept (delete them by hand when no longer needed; uninstall --purge removes them):");
      for (const auto& p : removal.kept) done += L"\n  " + vorn::from_fs_path(p);
    }
  }
  MessageBox(nullptr, done, text("Uninstall finished").c_str(), MB_ICONINFORMATION);
}

}  // namespace vorn::admin::uninstall
