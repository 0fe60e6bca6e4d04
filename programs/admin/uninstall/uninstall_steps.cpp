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
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "vorn/config_xml.h"
#include "vorn/marks_sysctl.h"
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
  // A key that is not there is gone already (no install here writes one).
  if (rc == 0 || rc == static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)) return true;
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

void ask_to_stop_first(const ProductIdentity& id, const std::wstring& install_path) {
  // The services are stopped with the installation's own command (it names
  // systemctl's where systemd runs them); nothing was removed.
  // Named as it must be typed: with the state directory this run was given,
  // and a path with blanks quoted.
  auto shell_word = [](const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+=:,@%") == std::string::npos)
      return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  std::string line;
  if (const char* state = std::getenv("VORN_STATE_DIR"); state && *state)
    line = "VORN_STATE_DIR=" + shell_word(state) + " ";
  line += shell_word((vorn::to_fs_path(install_path) / "vornservice").string()) + " stop";
  const std::wstring command = vorn::from_utf8(line);
  MessageBox(nullptr, text("Stop this product first, then uninstall it:") + L"\n  " + command,
             id.display_name.c_str(), MB_ICONINFORMATION);
  std::exit(1);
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

void ensure_services_stopped(const ProductIdentity& id, const std::wstring& install_path, CClock& clock) {
  // Every service the user must stop is looked at before the driver is: one
  // still running ends the program with the protection still in place.
  for (const auto& name : {kMainService, kAlertService, kEventService})
    if (service_exists(name) && !stopped(name)) ask_to_stop_first(id, install_path);
  if (service_exists(kDriverService) && !stopped(kDriverService)) {
    step("stopping", kDriverService);
    stop_service(kDriverService, clock);
    unload_minifilter(clock);
    bool down = false;
    for (int i = 0; i < 11 && !down; ++i) {
      if (i > 0) clock.sleep_for(std::chrono::seconds(1));
      down = stopped(kDriverService);
    }
    if (!down) ask_to_stop_first(id, install_path);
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
  // The A policies' names: their evidence and quarantine are named after them.
  std::vector<std::string> policies;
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
      for (const auto& [tag, item] : *monitor) {
        if (tag == "item")
          if (auto site = item.get_optional<std::string>("dir"); site && fs::path(*site).is_absolute())
            out.sites.emplace_back(*site);
        const std::string policy = item.get<std::string>("plc_name", "");
        // A name that could step out of the evidence directory names nothing there.
        if (!policy.empty() && policy.find('/') == std::string::npos && policy != "." && policy != ".." &&
            std::find(out.policies.begin(), out.policies.end(), policy) == out.policies.end())
          out.policies.push_back(policy);
      }
    if (auto evidence = tree.get_optional<std::string>("product.program.evidence.dir");
        evidence && fs::path(*evidence).is_absolute() && out.evidence.empty())
      out.evidence = *evidence;
  }
  return out;
}

bool remove_entry(const fs::path& path, std::vector<fs::path>* record) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return false;
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8324, vorn::from_fs_path(path));
    return false;
  }
  if (record) record->push_back(path);
  return true;
}

void remove_tree(const fs::path& path, std::vector<fs::path>* record) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) remove_entry(path, record);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// name is base followed by nothing or one of the endings the product gives
// the copies, journals and temporary forms of its files.
bool is_form_of(const std::string& name, const std::string& base) {
  static const char* const kEndings[] = {"",     ".default", ".ori", ".tmp",     ".new",    ".candidate",
                                         ".old", "-wal",     "-shm", "-journal", ".pending"};
  if (name.rfind(base, 0) != 0) return false;
  const std::string rest = name.substr(base.size());
  return std::find(std::begin(kEndings), std::end(kEndings), rest) != std::end(kEndings);
}

// In an evidence directory: a configured policy's moved objects (<policy>/)
// and its database (<policy>.db and the database's side files). Nothing else
// there is known to be the product's, whatever its name.
bool is_evidence_of_policy(const std::string& name, const std::vector<std::string>& policies) {
  for (const auto& policy : policies)
    if (name == policy || is_form_of(name, policy + ".db") || name == policy + ".db.pending.new") return true;
  return false;
}

// The product's entries of one of its directories go, the directory too once
// empty; what it did not make stays and is named.
// Entries named in handled were purged on their own and are left alone here.
void purge_directory(const fs::path& dir, const std::function<bool(const std::string&)>& made,
                     Removal& removal, const std::set<std::string>& handled = {}) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> removed;
  for (const auto& entry : entries) {
    if (handled.count(entry.filename().string())) continue;
    if (made(entry.filename().string()))
      remove_entry(entry, &removed);
    else
      removal.foreign.push_back(entry);
  }
  if (fs::is_empty(dir, ec) && !ec && fs::remove(dir, ec)) {
    removal.purged.push_back(dir);
  } else {
    removal.purged.insert(removal.purged.end(), removed.begin(), removed.end());
  }
}

}  // namespace

namespace {

// The files set-up makes in the key directories of cfg/ (the product's defaults).
const std::vector<std::pair<std::string, std::vector<std::string>>> kKeyDirectories = {
    {"ca", {"ca.pem", "ca.key"}},
    {"ssl", {"ca.pem", "host.pem", "host.key"}},
    {"hdb_sign", {"ca.pem", "cert.pem", "key.pem"}},
};

// A log the product writes: <stem>[_<instance>].log[.<n>], or a relay's run log.
bool is_product_log(const std::string& name) {
  static const char* const kStems[] = {
      "vorn",     "vornshield",  "native_err",       "patchrunner", "fixwright",     "shellsift",
      "sysglean", "masterwatch", "os_event_monitor", "update_tmp",  "vorn_svc_debug"};
  const auto dot_log = name.find(".log");
  if (dot_log == std::string::npos) return false;
  const std::string rest = name.substr(dot_log + 4);
  if (!rest.empty() &&
      (rest[0] != '.' || rest.size() == 1 || rest.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  const std::string stem = name.substr(0, dot_log);
  auto all_of = [](const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
  };
  for (const char* known : kStems) {
    const std::string k = known;
    if (stem == k) return true;
    if (stem.rfind(k + "_", 0) == 0 &&
        all_of(stem.substr(k.size() + 1), "abcdefghijklmnopqrstuvwxyz0123456789"))
      return true;
  }
  // YYYY-MM-DD_HH-MM-SS_tunnelrun
  const std::string run = "_tunnelrun";
  return stem.size() == 19 + run.size() && ends_with(stem, run) && all_of(stem.substr(0, 19), "0123456789-_");
}

}  // namespace

bool made_in_cfg(const std::string& name) {
  static const char* const kFiles[] = {
      "a_cfg.xml",     "b_cfg.xml",    "tunables.xml",   "a_tunables.xml", "b_tunables.xml", "data.key",
      "users.db",      "users.db.ori", "signed_stop.no", "nl_num",         "browse_off",     "alarm_only",
      "monitored_nic", "wnc.xml",      "lunc.xml",       "update_ca.pem",
  };
  // The evidence (purged on its own) and the overwritten copies of a sync.
  static const char* const kDirectories[] = {"evidence", "sync_overwrite_backup"};
  for (const char* dir : kDirectories)
    if (name == dir) return true;
  for (const char* file : kFiles)
    if (is_form_of(name, file)) return true;
  return false;
}

bool made_in_log(const std::string& name) {
  // Logs and their rotated copies, the lock and mark files, the policies' and the fanotify marks' status.
  if (is_product_log(name)) return true;
  for (const char* file :
       {"main.lck", "update_mtx.lck", "illegal_exit.mark", "update_dead_loop.txt", "vornshield.out"})
    if (name == file) return true;
  return is_form_of(name, "policies.status") || is_form_of(name, "marks.status");
}

bool removed_installation(const fs::path& dir) {
  std::ifstream manifest(dir / kManifestName);
  if (!manifest) return false;
  bool uninstaller = false;
  for (std::string line; std::getline(manifest, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (fs::path(line).lexically_normal() != kUninstallerName) return false;
    uninstaller = true;
  }
  return uninstaller;
}

Removal remove_installation(const fs::path& dir, bool purge) {
  Removal removal;
  std::error_code ec;
  std::set<fs::path> parents;
  std::ifstream manifest(dir / kManifestName);
  removal.manifest_found = manifest.is_open();
  bool uninstaller_kept = false;
  for (std::string line; std::getline(manifest, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const fs::path rel = fs::path(line).lexically_normal();
    if (line.empty() || !plainly_below(dir, rel)) continue;
    // The configuration's templates stay with the configuration.
    if (!purge && *rel.begin() == "cfg") continue;
    const fs::file_status st = fs::symlink_status(dir / rel, ec);
    // As a package's remove keeps what its purge needs: the uninstaller stays.
    if (!purge && rel == kUninstallerName && fs::is_regular_file(st)) {
      uninstaller_kept = true;
      continue;
    }
    if (fs::is_regular_file(st) || fs::is_symlink(st)) fs::remove(dir / rel, ec);
    for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path()) parents.insert(p);
  }
  manifest.close();

  const ConfiguredPlaces places = configured_places(dir);
  // The transfer directory is the product's own; nothing else of a site is touched.
  for (const auto& site : places.sites) remove_tree(site / vorn::kPartialDirName, nullptr);
  // What could not be put back into evidence lies beside the site, on its file system.
  std::vector<fs::path> quarantines;
  for (const auto& site : places.sites) {
    const fs::path normal = site.lexically_normal();
    const fs::path parent = (normal.has_filename() ? normal : normal.parent_path()).parent_path();
    for (const auto& policy : places.policies)
      if (fs::is_directory(fs::symlink_status(parent / (".vorn-quarantine-" + policy), ec)))
        quarantines.push_back(parent / (".vorn-quarantine-" + policy));
  }
  const bool moved_evidence = !places.evidence.empty() && places.evidence.has_relative_path() &&
                              dir.lexically_relative(places.evidence).native().rfind("..", 0) == 0;
  if (purge) {
    auto evidence_of = [&places](const std::string& name) {
      return is_evidence_of_policy(name, places.policies);
    };
    if (moved_evidence) purge_directory(places.evidence, evidence_of, removal);
    purge_directory(dir / "cfg" / "evidence", evidence_of, removal);
    for (const auto& quarantine : quarantines) remove_tree(quarantine, &removal.purged);
    // The key directories and the HDBs' hold the files the product makes there, and what else was put there
    // stays.
    std::set<std::string> handled{"evidence"};
    for (const auto& [name, files] : kKeyDirectories) {
      const std::vector<std::string> own(files.begin(), files.end());
      purge_directory(
          dir / "cfg" / name,
          [&own](const std::string& file) { return std::find(own.begin(), own.end(), file) != own.end(); },
          removal);
      handled.insert(name);
    }
    purge_directory(
        dir / "cfg" / "print_vault",
        [&places](const std::string& file) {
          // The transfer directory of the HDBs host B sends is the product's own.
          if (file == vorn::kPartialDirName) return true;
          for (const auto& policy : places.policies)
            for (const char* ending :
                 {"", ".p7s", ".tmp", ".tmp.p7s", ".sed", ".dff", ".candidate", ".candidate.p7s"})
              if (file == policy + ".hdb" + ending) return true;
          return false;
        },
        removal);
    handled.insert("print_vault");
    purge_directory(dir / "cfg", made_in_cfg, removal, handled);
    purge_directory(dir / "log", made_in_log, removal);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lck" && it->is_regular_file(ec)) fs::remove(it->path(), ec);
    // The limit raised for the site stays in force until a reboot, no longer kept.
    if (const fs::path sysctl = vorn::marks_sysctl_file(dir); fs::remove(sysctl, ec))
      removal.purged.push_back(sysctl);
  } else {
    if (moved_evidence && fs::exists(places.evidence, ec)) removal.kept.push_back(places.evidence);
    removal.kept.insert(removal.kept.end(), quarantines.begin(), quarantines.end());
  }
  if (removal.manifest_found) {
    if (uninstaller_kept) {
      std::ofstream(dir / kManifestName, std::ios::trunc) << kUninstallerName.string() << "\n";
      removal.purge_program = dir / kUninstallerName;
    } else {
      fs::remove(dir / kManifestName, ec);
    }
  }

  // The directories left empty, the deepest first, then the program directory.
  std::vector<fs::path> by_depth(parents.begin(), parents.end());
  std::sort(by_depth.begin(), by_depth.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& rel : by_depth)
    if (fs::is_directory(fs::symlink_status(dir / rel, ec)) && fs::is_empty(dir / rel, ec)) fs::remove(dir / rel, ec);
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) fs::remove(dir, ec);

  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!uninstaller_kept ||
        (it->path().filename() != kUninstallerName && it->path().filename() != kManifestName))
      left.push_back(it->path());
  std::sort(left.begin(), left.end());
  removal.kept.insert(removal.kept.begin(), left.begin(), left.end());
  // A directory purged whole is named, not what was in it.
  auto below = [](const fs::path& p, const fs::path& base) {
    const fs::path rel = p.lexically_relative(base);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
  };
  const std::vector<fs::path> purged = removal.purged;
  std::erase_if(removal.purged, [&](const fs::path& p) {
    return std::any_of(purged.begin(), purged.end(), [&](const fs::path& other) { return below(p, other); });
  });
  // Kept in a directory the purge emptied of the product's: named once, as not the product's.
  if (purge)
    std::erase_if(removal.kept, [&](const fs::path& p) {
      return std::any_of(removal.foreign.begin(), removal.foreign.end(),
                         [&](const fs::path& f) { return p == f || below(f, p); });
    });
  return removal;
}

namespace {

// A key directory of the registry stand-in that holds no value anywhere below.
bool holds_no_value(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) return false;
  return !ec;
}

bool holds_no_record(const fs::path& services) {
  std::error_code ec;
  for (fs::directory_iterator it(services, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".svc") return false;
  return !ec;
}

// Removes the entry when it is an empty directory or the named file.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
}

// The done box's text: what was removed as well, what was kept, and how to
// remove that too.
std::wstring done_text(const fs::path& dir, const Removal& removal, std::wstring done) {
  if (!removal.manifest_found)
    done += L"\n" +
            vorn::from_utf8("No install manifest in " + dir.string() + ": none of its files was removed.");
  if (!removal.purged.empty()) {
    done += L"\n" + text("Removed as well (--purge):");
    for (const auto& p : removal.purged) done += L"\n  " + vorn::from_fs_path(p);
  }
  if (!removal.foreign.empty()) {
    done += L"\n" + text("Kept, as the product did not make them:");
    for (const auto& p : removal.foreign) done += L"\n  " + vorn::from_fs_path(p);
  }
  if (!removal.kept.empty()) {
    done += L"\n" +
            text("Kept (delete them by hand when no longer needed, or remove them with the command below):");
    for (const auto& p : removal.kept) done += L"\n  " + vorn::from_fs_path(p);
    if (!removal.purge_program.empty())
      done += L"\n" + text("To remove them as well:") + L"\n  " + vorn::from_fs_path(removal.purge_program) +
              L" --purge";
  }
  return done;
}

}  // namespace

void tidy_state_dir(const std::vector<std::wstring>& deleted_services, bool purge) {
  const fs::path state = state_dir(), services = state / "services", registry = state / "registry";
  std::error_code ec;
  for (const auto& name : deleted_services) fs::remove(vorn::to_fs_path(service_output_file(name)), ec);
  const bool last_installation = !fs::is_directory(services, ec) || holds_no_record(services);
  if (fs::is_directory(services, ec) && holds_no_record(services)) {
    fs::remove(services / ".lock", ec);
    remove_if_empty(services);
  }
  if (fs::is_directory(registry / "HKLM", ec) && (last_installation || holds_no_value(registry / "HKLM"))) {
    fs::remove_all(registry / "HKLM", ec);
    std::vector<fs::path> left;
    for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path());
    if (left.size() == 1 && left[0].filename() == ".lock") fs::remove(left[0], ec);
    remove_if_empty(registry);
  }
  if (last_installation) {
    // The event-log stand-in's logs and their locks, the driver port's socket.
    for (fs::directory_iterator it(state / "eventlog", ec), end; !ec && it != end; it.increment(ec))
      if (const auto ext = it->path().extension(); (ext == ".evt" || ext == ".lck") && !it->is_directory(ec))
        fs::remove(it->path(), ec);
    remove_if_empty(state / "eventlog");
    for (fs::directory_iterator it(state / "ports", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_socket(ec)) fs::remove(it->path(), ec);
    remove_if_empty(state / "ports");
  }
  // The signing time of the last update list applied: the installation's.
  if (purge) fs::remove(state / "update_list_time", ec);
  remove_if_empty(state);
}

void uninstall_product(const ProductIdentity& id, const Places& places, CClock& clock, bool purge) {
  ensure_services_stopped(id, places.install_path, clock);
  if (delete_safeboot_key(kSafeBootMinimal)) delete_safeboot_key(kSafeBootNetwork);
  std::vector<std::wstring> deleted;
  for (const auto& name : {kMainService, kAlertService, kEventService, kTunnelService}) {
    if (!service_exists(name)) continue;
    if (stop_and_delete_service(name, clock)) {
      step("deleted", name);
      deleted.push_back(name);
    }
  }
  const bool driver = service_exists(kDriverService);
  remove_driver(clock);
  if (driver && !service_exists(kDriverService)) deleted.push_back(kDriverService);
  constexpr auto kNotThere = static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND);
  if (const std::int32_t rc = delete_key_and_empty_parents(kUninstallEntry); rc != 0 && rc != kNotThere) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8325, kUninstallEntry);
  }
  delete_folder_tree(places.menu_folder);
  std::error_code ec;
  if (!places.desktop_shortcut.empty() && !fs::remove(places.desktop_shortcut, ec) && ec) {
    SetLastError(win32_from_errno(ec.value()));
    report(8326, vorn::from_fs_path(places.desktop_shortcut));
  }
  if (const std::int32_t rc = delete_key_and_empty_parents(kInstallKey); rc != 0 && rc != kNotThere) {
    SetLastError(static_cast<std::uint32_t>(rc));
    report(8327, kInstallKey);
  }
  tidy_state_dir(deleted, purge);

  const fs::path dir = vorn::to_fs_path(places.install_path);
  std::wstring done = text("The product was uninstalled.");
  // Only a full path below the root is ever looked into.
  if (!dir.is_absolute() || dir.relative_path().empty()) {
    SetLastError(ERROR_BAD_PATHNAME);
    report(8328, places.install_path);
  } else {
    done = done_text(dir, remove_installation(dir, purge), done);
  }
  MessageBox(nullptr, done, text("Uninstall finished").c_str(), MB_ICONINFORMATION);
}

void purge_removed_installation(const fs::path& dir) {
  tidy_state_dir({}, true);
  const Removal removal = remove_installation(dir, true);
  MessageBox(nullptr, done_text(dir, removal, text("What the uninstalled product kept was removed.")),
             text("Uninstall finished").c_str(), MB_ICONINFORMATION);
}

}  // namespace vorn::admin::uninstall
