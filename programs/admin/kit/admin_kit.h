#pragma once
// The administration kit of the uninstaller and the user-interaction program:
// the start-up facts of the process, the administrator and elevation checks
// and the service functions with their waits. Every function reports a failed
// system call through the fatal-error trace (debugger output) with a place
// code of its own and the name involved, and returns false; none throws.
//
// Here an administrator is root or a direct member of the administrators'
// group (`sudo` unless the installation's settings name another), and full
// rights mean the effective uid 0.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/utility.h"
#include "winsys/service_manager.h"

namespace vorn::admin {

// Group names, initially as on a system without settings.
struct GroupNames {
  std::string administrators = "sudo";
  std::string users = "users";
  std::string guests = "nogroup";
};

struct ProcessFacts {
  bool collected = false;
  std::wstring computer_name;
  std::wstring user_name;
  // 12: the newest generation of the table the programs branch on (> 3).
  int os_generation = 0;
  bool server = false;
  bool server_2003_r2 = false;
  bool is_64bit_os = false;
  int boot_mode = 0;
  pid_t process_id = 0;
  pid_t session_id = 0;
  std::wstring program_path;
  // The program's directory, with its final separator.
  std::wstring program_dir;
  GroupNames groups;

  // Once per program; a second call returns true at once.
  bool collect();
};

// The process's facts (filled by collect()).
ProcessFacts& process_facts();

// The administrators' group named by <program dir>/cfg/a_cfg.xml
// (product.program.admin_group), else "sudo"; false, with why (the file and
// its line) when given, when that file cannot be read.
bool lookup_group_names(GroupNames& names, const std::wstring& program_dir, std::string* why = nullptr);

bool version_at_least(std::uint16_t major, std::uint16_t minor);
bool is_server_os();
bool is_admin_member();
bool has_full_rights();
// Starts the own program again through sudo with the parameters; true once
// the program path was known. child: the started copy's pid (0: none started).
bool relaunch_as_admin(const std::vector<std::string>& parameters, pid_t* child = nullptr);
// The elevation step at start; may end the process: a member of the
// administrators' group who is not root ends with the exit status of the
// copy started through sudo.
void try_trigger_uac(const std::vector<std::string>& relaunch_parameters);
bool set_dpi_aware();

// Service functions on the service manager. Waits go through the clock.
bool service_exists(const std::wstring& name);
bool query_service_state(const std::wstring& name, std::uint32_t& state);
// Polls until STOPPED (true) or a state other than STOP_PENDING (false), at
// most kServiceWaitMs; RUNNING / START_PENDING alike.
bool wait_service_stopped(winsys::SC_HANDLE service, CClock& clock);
bool wait_service_running(winsys::SC_HANDLE service, CClock& clock);
bool stop_service(const std::wstring& name, CClock& clock);
bool stop_and_delete_service(const std::wstring& name, CClock& clock);
bool start_service(const std::wstring& name, CClock& clock);

// The longest wait for a service to reach its state.
constexpr std::uint32_t kServiceWaitMs = 5000;

}  // namespace vorn::admin

namespace vorn::admin {

// The product as a deployment names it: the caption of the boxes and the
// name of the menu entries, and the console's address. The install key's
// values "DisplayName" and "ConsoleAddress" hold them; these defaults stand
// when they are absent.
struct ProductIdentity {
  std::wstring display_name = L"vorn";
  std::wstring console_address = L"https://localhost/";
};
ProductIdentity product_identity();

// The install key and its value (64-bit view).
inline const std::wstring kInstallKey = L"SYSTEM\\Marvolt\\VORN";
inline const std::wstring kInstallPathValue = L"InstallPath";

// A string value of a key under HKEY_LOCAL_MACHINE (UTF-8 bytes); false when
// the key or the value is missing.
bool read_string_value(const std::wstring& key, const std::wstring& name, std::wstring& out);

// The checks both programs begin with: the start-up facts (on failure the
// box with init_failure_caption), the elevation step (relaunching with the
// parameters), then administrator and full rights, each refused with its box
// under the product's caption. False when the program is to end.
bool pass_start_checks(const ProductIdentity& id, const wchar_t* init_failure_caption,
                       const std::vector<std::string>& relaunch_parameters);

// A text of the programs in the language the locale asks for, through the
// locale plug-in beside the program; English when it cannot be had.
std::wstring text(const std::string& english);

// Opens the address with the desktop's opener (xdg-open), not waiting.
bool open_address(const std::wstring& address);

}  // namespace vorn::admin
