#pragma once
// Starting a program in a terminal session, as CreateProcessAsUser with the
// session's user token does on Windows. The command line is split into an
// argument vector by the Windows rules (no shell sees it); the program runs
// as the session's user, with that user's HOME, USER, LOGNAME and
// XDG_RUNTIME_DIR and the session's id in VORN_SESSION_ID, the rest of the
// environment inherited. It is not waited for (a thread reaps it).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace winsys {

// CommandLineToArgvW's rules: the first element ends at the next space or
// tab, or at the closing quote when it starts with one; in the others,
// quotes group, 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and a literal quote, other backslashes stand as they are, and
// "" inside quotes is a literal quote.
std::vector<std::string> CommandLineToArgv(std::string_view command_line);

// false with the last error set: ERROR_NO_TOKEN when the session or its
// user is unknown, ERROR_ACCESS_DENIED when starting as another user needs
// root, ERROR_INVALID_PARAMETER for an empty command line, else the error of
// the failed start. application, when not empty, is the program to run.
bool CreateProcessInSession(std::uint32_t session, const std::string& application,
                            const std::string& command_line, std::uint32_t& pid);

}  // namespace winsys
