#pragma once
// The small Windows-shaped base every stand-in shares: the thread's last-error
// word, Win32 error numbers, debugger output and message boxes (standard error
// and a log file), the program's own path and the stand-ins' state directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace winsys {

// Win32 error numbers the stand-ins produce.
constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t NO_ERROR = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_INVALID_DATA = 13;
constexpr std::uint32_t ERROR_NOT_READY = 21;
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_MORE_DATA = 234;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr std::uint32_t ERROR_NO_TOKEN = 1008;
constexpr std::uint32_t ERROR_IO_DEVICE = 1117;
constexpr std::uint32_t ERROR_KEY_DELETED = 1018;
constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr std::uint32_t ERROR_SERVICE_NO_THREAD = 1054;
constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr std::uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr std::uint32_t E_INVALIDARG = 0x80070057u;

// The calling thread's last-error word.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// The Win32 number closest to an errno value (the errno itself when none is,
// marked with kErrnoMark where the system table reads that number otherwise).
std::uint32_t win32_from_errno(int err);
// SetLastError(win32_from_errno(errno)); returns the code set.
std::uint32_t set_last_error_from_errno();

// Debugger output: standard error, and the debug log file when one is set.
void OutputDebugString(std::wstring_view text);
void OutputDebugStringUtf8(std::string_view text);
// A line of information, no sign of trouble: the debug log file alone (when one
// is set), marked "[info]", never standard error, where a service's output is
// read for what went wrong at its start.
void OutputDebugInfoUtf8(std::string_view text);

// Message box: the caption and text go where debugger output goes; a box with
// OK alone answers OK (1) at once, one with Yes and No reads its answer as
// dialogs.h says. Type bits as on Windows (0x10 error icon, 0x40 information).
constexpr std::uint32_t MB_OK = 0;
constexpr std::uint32_t MB_ICONERROR = 0x10;
constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
int MessageBox(void* owner, std::wstring_view text, const wchar_t* caption, std::uint32_t type);

// Appends debugger output and message boxes to this file as well (empty: none).
void set_debug_log_file(const std::filesystem::path& file);

// Seams for tests: replace where debugger output / message boxes go. An empty
// function restores the default. The text arrives in UTF-8.
using DebugSink = std::function<void(const std::string& text)>;
using MessageBoxSink =
    std::function<void(const std::string& caption, const std::string& text, std::uint32_t type)>;
void set_debug_sink(DebugSink sink);
void set_message_box_sink(MessageBoxSink sink);

// Full path of the running program; 0 and a last error when it cannot be read.
std::uint32_t GetModuleFileName(void* module, std::wstring& out);

// Where the stand-ins keep their state (service records, registry): the
// override when set, else $VORN_STATE_DIR, else /var/lib/vorn.
constexpr const char* kDefaultStateDir = "/var/lib/vorn";
std::filesystem::path state_dir();
void set_state_dir(const std::filesystem::path& dir);

// UTF-16 <-> wide helpers used by the stand-ins.
std::u16string to_u16(std::wstring_view w);
std::wstring from_u16(std::u16string_view s);
std::string narrow(std::wstring_view w);
std::wstring widen(std::string_view s);

}  // namespace winsys
