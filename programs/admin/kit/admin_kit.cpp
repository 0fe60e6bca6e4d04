/*
 * Takes an administration program from its start to the point where it may act: facts about the
 * process are gathered, the account is checked for administrator membership, and the program is
 * run again through sudo when a member lacks root rights. pass_start_checks() drives that path,
 * and collect() has to come first in it, because the membership check reads the group name kept in
 * the shared process_facts() object. Functions that take a service name open their own handle for
 * the length of the call, and starting and stopping share one polling wait on the caller's clock.
 * The rest reads registry strings, translates messages and opens an address.
 */
#include "admin_kit.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "vorn/config_xml.h"
#include "vorn/locale.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/trace.h"
#include "winsys/base.h"
#include "winsys/registry.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace winsys;

namespace vorn::admin {

namespace {

void report(std::uint32_t place, const std::wstring& name = {}) {
  report_error(place, TRACE_TO_DEBUGGER, name.empty() ? nullptr : name.c_str());
}

// Empty on failure, with the last error set for the caller's report. getpwuid_r returns 0 with a
// null result when the uid has no entry, so both conditions are tested.
std::wstring user_name_of(uid_t uid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    SetLastError(ERROR_NO_TOKEN);
    return {};
  }
  return vorn::from_utf8(found->pw_name);
}

// A service handle with the access asked for, closed when it goes.
class ServiceHandle {
 public:
  // A failed open leaves get() null, which callers must test before use. missing_is_normal
  // silences the report for a service that does not exist; other open errors are still reported.
  ServiceHandle(const std::wstring& name, std::uint32_t access, std::uint32_t open_place,
                bool missing_is_normal = false) {
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager_) {
      report(234531, name);
      return;
    }
    service_ = OpenService(manager_, name.c_str(), access);
    if (!service_ && !(missing_is_normal && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST))
      report(open_place, name);
  }
  ~ServiceHandle() {
    // The service handle is closed before the manager it was opened from. Each is tested
    // separately, since the manager may be open while the service is not.
    if (service_ && !CloseServiceHandle(service_)) report(5327);
    if (manager_ && !CloseServiceHandle(manager_)) report(6327);
  }
  // A copy would close the same two handles a second time.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return service_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

bool query_status(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  std::uint32_t needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&status),
                              sizeof status, &needed);
}

// Shared by both waits: polls by the wait hint (at most the limit) until the
// wanted state; any state but the pending one ends the wait at once.
bool wait_for_state(SC_HANDLE service, CClock& clock, std::uint32_t wanted, std::uint32_t pending,
                    std::uint32_t query_place, std::uint32_t late_place) {
  const auto limit = std::chrono::milliseconds(kServiceWaitMs);
  const auto start = clock.steady_now();
  for (;;) {
    SERVICE_STATUS_PROCESS status;
    if (!query_status(service, status)) {
      report(query_place);
      return false;
    }
    // Tested before the time limit, so a state reached during the last sleep still counts as
    // success.
    if (status.dwCurrentState == wanted) return true;
    // Not reported: stop_opened() relies on this quick false to learn that a service is still
    // running and needs a stop request.
    if (status.dwCurrentState != pending) return false;
    if (clock.steady_now() - start >= limit) {
      report(late_place);
      return false;
    }
    // The limit is compared only between sleeps. With a hint of 3000 ms and the limit of 5000, the
    // polls fall at about 0, 3000 and 6000 ms, and the third gives up if the state is still
    // pending.
    clock.sleep_for(std::min(std::chrono::milliseconds(status.dwWaitHint), limit));
  }
}

}  // namespace

ProcessFacts& process_facts() {
  static ProcessFacts facts;
  return facts;
}

bool lookup_group_names(GroupNames& names, const std::wstring& program_dir, std::string* why) {
  const fs::path cfg = vorn::to_fs_path(program_dir) / "cfg" / "a_cfg.xml";
  std::error_code ec;
  // No settings file is a normal case: the names keep their defaults and the result is true.
  if (!fs::exists(cfg, ec)) return true;
  try {
    boost::property_tree::ptree tree;
    tree = vorn::read_config_xml_file(cfg);
    // An absent element yields the empty default instead of throwing, and an empty name leaves the
    // group as it was.
    const std::string group = tree.get<std::string>("product.program.admin_group", "");
    if (!group.empty()) names.administrators = group;
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
}

bool ProcessFacts::collect() {
  // The flag is set at the very end, so a call that failed midway is done again in full next time.
  if (collected) return true;
  std::wstring path;
  if (GetModuleFileName(nullptr, path) == 0) {
    report(4523);
    return false;
  }
  program_path = path;
  // "/opt/app/bin/tool" gives "/opt/app/bin/". Without a slash, npos + 1 wraps to 0 and the
  // directory is empty.
  program_dir = path.substr(0, path.find_last_of(L'/') + 1);
  std::string why;
  // Unreadable settings do not fail the collection; the group name stays at its earlier value and
  // the start goes on.
  if (!lookup_group_names(groups, program_dir, &why)) {
    report(4524, program_dir);
    // The trace gives a code: the file and the line it could not read are
    // what the administrator mends.
    OutputDebugStringUtf8("The configuration cannot be read: " + why + " (the administrators' group is taken as \"" +
                          groups.administrators + "\")");
  }

  // gethostname may leave a truncated name unterminated. The array is zeroed and its last byte
  // withheld from the call, so a terminator remains.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    set_last_error_from_errno();
    report(4525);
    return false;
  }
  computer_name = vorn::from_utf8(host);
  user_name = user_name_of(::geteuid());
  if (user_name.empty()) {
    report(4526);
    return false;
  }
  process_id = ::getpid();
  session_id = ::getsid(0);
  server_2003_r2 = false;
  boot_mode = 0;
  is_64bit_os = sizeof(void*) == 8;
  server = is_server_os();
  os_generation = 12;
  collected = true;
  return true;
}

// True up to 10.0 and false above it: (6, 0) and (10, 0) pass, (10, 1) and (11, 0) do not.
bool version_at_least(std::uint16_t major, std::uint16_t minor) {
  // Every Linux this builds for is newer than the oldest generation asked for.
  return major < 10 || (major == 10 && minor == 0);
}

bool is_server_os() { return true; }

// An account that has the group merely as its primary group, without being in the member list, is
// not counted.
bool is_admin_member() {
  if (::geteuid() == 0) return true;
  const std::wstring user = user_name_of(::geteuid());
  if (user.empty()) {
    report(4527);
    return false;
  }
  if (vorn::to_utf8(user) == "root") return true;
  group gr{}, *found = nullptr;
  std::vector<char> buf(65536);
  const std::string& wanted = process_facts().groups.administrators;
  if (getgrnam_r(wanted.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    SetLastError(ERROR_NO_TOKEN);
    report(4528, vorn::from_utf8(wanted));
    return false;
  }
  // Direct members by account name only, as the group lists them.
  const std::string name = vorn::to_utf8(user);
  for (char** m = found->gr_mem; m && *m; ++m)
    if (name == *m) return true;
  return false;
}

// Stricter than is_admin_member(): a group member with uid 1000 passes that test and fails this
// one, which is the case try_trigger_uac() relaunches.
bool has_full_rights() { return ::geteuid() == 0; }

bool relaunch_as_admin(const std::vector<std::string>& parameters, pid_t* child) {
  if (child) *child = 0;
  std::wstring self;
  if (GetModuleFileName(nullptr, self) == 0) {
    report(4529);
    return false;
  }
  std::vector<std::string> args{"sudo", "--", vorn::to_utf8(self)};
  args.insert(args.end(), parameters.begin(), parameters.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not be changed or destroyed before
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number, hence the copy into errno before the conversion. A
  // failed start still ends in true; the caller recognises it by the child pid staying 0.
  if (const int error = posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ); error != 0) {
    errno = error;
    set_last_error_from_errno();
    report(4530, self);
    std::cerr << "Cannot start sudo: " << std::strerror(error) << std::endl;
  } else if (child) {
    *child = pid;
  }
  return true;
}

void try_trigger_uac(const std::vector<std::string>& relaunch_parameters) {
  if (!version_at_least(6, 0)) return;
  if (!is_admin_member()) {
    OutputDebugStringUtf8("Not Admins user,skip try trigger UAC...");
    return;
  }
  // Also what ends the chain: the copy started through sudo runs as uid 0 and returns here instead
  // of relaunching again.
  if (has_full_rights()) return;
  pid_t child = 0;
  relaunch_as_admin(relaunch_parameters, &child);
  OutputDebugStringUtf8("Try trigger UAC...");
  std::cout << "Try trigger UAC..." << std::endl;
  // The copy with rights does the work: its outcome is this run's (sudo
  // asks for the password on this terminal, which stays this run's).
  int status = 0;
  // A signal may interrupt the wait, which is then resumed. With no child started, the loop is
  // skipped.
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A copy that exits with 3 makes this run exit with 3; one killed by a signal, or never started,
  // gives 1.
  std::exit(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool set_dpi_aware() { return true; }

bool service_exists(const std::wstring& name) {
  ServiceHandle h(name, SERVICE_QUERY_STATUS, 57346, true);
  return h.get() != nullptr;
}

// state is written on success only.
bool query_service_state(const std::wstring& name, std::uint32_t& state) {
  ServiceHandle h(name, SERVICE_QUERY_STATUS, 57347);
  if (!h.get()) return false;
  SERVICE_STATUS_PROCESS status;
  if (!query_status(h.get(), status)) {
    report(203435, name);
    return false;
  }
  state = status.dwCurrentState;
  return true;
}

bool wait_service_stopped(SC_HANDLE service, CClock& clock) {
  return wait_for_state(service, clock, SERVICE_STOPPED, SERVICE_STOP_PENDING, 203436, 68793);
}

bool wait_service_running(SC_HANDLE service, CClock& clock) {
  return wait_for_state(service, clock, SERVICE_RUNNING, SERVICE_START_PENDING, 203437, 68792);
}

namespace {

bool stop_opened(SC_HANDLE service, const std::wstring& name, CClock& clock) {
  // Covers a service already stopped or on its way there, so no second stop request is sent to it.
  // A running one falls through at once.
  if (wait_service_stopped(service, clock)) return true;
  SERVICE_STATUS status;
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    report(6234215, name);
    return false;
  }
  if (!wait_service_stopped(service, clock)) {
    report(66733463, name);
    return false;
  }
  return true;
}

}  // namespace

bool stop_service(const std::wstring& name, CClock& clock) {
  ServiceHandle h(name, SERVICE_STOP | SERVICE_QUERY_STATUS, 57348);
  return h.get() && stop_opened(h.get(), name, clock);
}

bool stop_and_delete_service(const std::wstring& name, CClock& clock) {
  // Opened before the stop, so that a caller without the right to delete does not leave the
  // service stopped but installed.
  ServiceHandle h(name, DELETE_ACCESS, 57349);
  if (!h.get()) return false;
  // A service that does not stop stays installed.
  if (!stop_service(name, clock)) return false;
  if (!DeleteService(h.get())) {
    report(7342, name);
    return false;
  }
  return true;
}

bool start_service(const std::wstring& name, CClock& clock) {
  ServiceHandle h(name, SERVICE_START | SERVICE_QUERY_STATUS, 57345);
  if (!h.get()) return false;
  SERVICE_STATUS_PROCESS status;
  if (!query_status(h.get(), status)) {
    report(203434, name);
    return false;
  }
  if (status.dwCurrentState == SERVICE_RUNNING) return true;
  // The service may have been started by someone else since the query; that is no error, and the
  // wait below decides the outcome.
  if (!StartService(h.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    report(852343, name);
    return false;
  }
  if (!wait_service_running(h.get(), clock)) {
    report(66733462, name);
    return false;
  }
  return true;
}

bool read_string_value(const std::wstring& key, const std::wstring& name, std::wstring& out) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != 0) return false;
  std::uint32_t type = 0, size = 0;
  // The first call asks for type and size alone; values that are not strings are refused. out
  // stays untouched unless both calls succeed.
  bool ok = RegQueryValueEx(k, name, &type, nullptr, &size) == 0 && (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    std::string bytes(size, '\0');
    ok = RegQueryValueEx(k, name, &type, reinterpret_cast<std::uint8_t*>(bytes.data()), &size) == 0;
    // Cut to the size the second call reports, then stripped of stored terminators: the four bytes
    // "abc\0" become "abc".
    bytes.resize(std::min<std::size_t>(size, bytes.size()));
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    if (ok) out = vorn::from_utf8(bytes);
  }
  RegCloseKey(k);
  return ok;
}

ProductIdentity product_identity() {
  ProductIdentity id;
  std::wstring v;
  if (read_string_value(kInstallKey, L"DisplayName", v) && !v.empty()) id.display_name = v;
  if (read_string_value(kInstallKey, L"ConsoleAddress", v) && !v.empty()) id.console_address = v;
  return id;
}

std::wstring text(const std::string& english) {
  // The registry holds the plug-in's module: both live as long as the process.
  static const std::shared_ptr<CGlobalClsImp> registry = []() -> std::shared_ptr<CGlobalClsImp> {
    // Nothing may escape from here: a failure becomes a null registry, and since the initialiser
    // runs once, texts then stay English for the whole process.
    try {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return nullptr;
      auto r = create_global_object();
      r->get_program_dir() = vorn::from_fs_path(exe.parent_path());
      r->load_plugin("locale");
      return r;
    } catch (...) {
      return nullptr;
    }
  }();
  // Declared after the registry, so it is destroyed before it, while the plug-in's module is still
  // held.
  static const std::shared_ptr<CLocale> locale = registry ? registry->get_locale() : nullptr;
  return vorn::from_utf8(locale ? locale->locale_get_text(english) : english);
}

bool pass_start_checks(const ProductIdentity& id, const wchar_t* init_failure_caption,
                       const std::vector<std::string>& relaunch_parameters) {
  ProcessFacts& facts = process_facts();
  if (!facts.collect()) {
    MessageBox(nullptr, text("The start-up checks failed!"), init_failure_caption, MB_ICONERROR);
    return false;
  }
  if (facts.os_generation > 3) set_dpi_aware();
  // Control returns for uid 0 or for an account that is not a member; the membership check below
  // refuses the latter with a box.
  try_trigger_uac(relaunch_parameters);
  const wchar_t* caption = id.display_name.c_str();
  if (!is_admin_member()) {
    MessageBox(nullptr, text("You must run this program as an administrator of the system."), caption,
               MB_ICONINFORMATION);
    return false;
  }
  if (!has_full_rights()) {
    MessageBox(nullptr, text("You must run this program as root."), caption, MB_ICONINFORMATION);
    return false;
  }
  return true;
}

bool open_address(const std::wstring& address) {
  std::string target = vorn::to_utf8(address);
  std::string opener = "xdg-open";
  // The address travels as one argument without a shell, so spaces or "&" in it need no quoting.
  // True means that the opener was started, not that a page was shown.
  char* argv[] = {opener.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    set_last_error_from_errno();
    report(9341, address);
    return false;
  }
  return true;
}

}  // namespace vorn::admin
