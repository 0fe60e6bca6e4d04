#pragma once
// Terminal sessions, Windows-shaped, from the login records (utmp): a session
// is one login, its id the login process's id; a session with a remote host
// is remote, the console session is the first local login on a terminal.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace winsys {

constexpr std::uint32_t WTSUserName = 5;
constexpr std::uint32_t WTSClientName = 10;
constexpr std::uint32_t WTSClientAddress = 14;
// Address families as the client address gives them.
constexpr std::uint32_t WTS_AF_UNSPEC = 0;
constexpr std::uint32_t WTS_AF_INET = 2;
constexpr std::uint32_t WTS_AF_INET6 = 23;
constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFF;

// The address starts at byte 2 of Address, in network order.
struct WTS_CLIENT_ADDRESS {
  std::uint32_t AddressFamily = WTS_AF_UNSPEC;
  std::uint8_t Address[20] = {};
};

std::uint32_t WTSGetActiveConsoleSessionId();
// The ids of the current sessions, in increasing order.
std::vector<std::uint32_t> WTSEnumerateSessionIds();
// User name (5) or client name (10) of a session; false (last error set) when
// the session is unknown or the class is not one of these.
bool WTSQuerySessionInformation(void* server, std::uint32_t session, std::uint32_t info_class,
                                std::wstring& out);
bool WTSQueryClientAddress(void* server, std::uint32_t session, WTS_CLIENT_ADDRESS& out);

// One record of a login-records file (utmp, wtmp, btmp), in the C library's layout.
struct LoginRecord {
  std::int16_t type = 0;  // ut_type: USER_PROCESS, LOGIN_PROCESS, ...
  std::int32_t pid = 0;
  std::string user, host, line;
  std::uint32_t addr[4] = {};
  std::int64_t time_s = 0;
};
// The whole records of the file from record number first (0-based) on; a
// torn last record is left out. Empty when the file cannot be read.
std::vector<LoginRecord> read_login_records(const std::filesystem::path& file, std::size_t first = 0);
constexpr std::size_t kLoginRecordSize = 384;

// The login records file: VORN_UTMP when set, else the system's (tests point
// it at their own).
void set_utmp_path(const std::filesystem::path& path);
std::filesystem::path utmp_path();

// Session changes seen in the login records: fn(event type, session id) for
// every login that appears (connect, then logon) or ends (logoff, then
// disconnect). One watch per process; stop_session_watch ends it.
bool start_session_watch(std::function<void(std::uint32_t event_type, std::uint32_t session)> fn);
void stop_session_watch();

}  // namespace winsys
