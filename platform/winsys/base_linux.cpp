// Linux side of the base stand-in.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "vorn/log_file.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/message_text.h"
#include "winsys/dialogs.h"

namespace winsys {

namespace {

thread_local std::uint32_t t_last_error = 0;

struct Outputs {
  std::mutex mutex;
  std::filesystem::path debug_log;
  DebugSink debug_sink;
  MessageBoxSink box_sink;
  std::filesystem::path state_dir;
};

Outputs& outputs() {
  // Never destroyed: threads may still write while the process ends.
  static Outputs* o = new Outputs;
  return *o;
}

void write_default(const std::string& text) {
  Outputs& o = outputs();
  std::filesystem::path log;
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    log = o.debug_log;
  }
  std::cerr << text << std::flush;
  if (!log.empty()) {
    std::lock_guard<std::mutex> lock(o.mutex);
    vorn::prepare_log_file(log);
    std::ofstream(log, std::ios::app | std::ios::binary) << text;
  }
}

}  // namespace

std::uint32_t GetLastError() {
  return t_last_error;
}
void SetLastError(std::uint32_t code) {
  t_last_error = code;
}

std::uint32_t win32_from_errno(int err) {
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    // Its number is ERROR_ACCESS_DENIED's: passed through it would read as a refusal.
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      // Passed through, unless the system table reads its number otherwise.
      return system_message_text(static_cast<std::uint32_t>(err), nullptr, 0)
                 ? kErrnoMark | static_cast<std::uint32_t>(err)
                 : static_cast<std::uint32_t>(err);
  }
}

std::uint32_t set_last_error_from_errno() {
  std::uint32_t code = win32_from_errno(errno);
  SetLastError(code);
  return code;
}

void OutputDebugStringUtf8(std::string_view text) {
  DebugSink sink;
  {
    std::lock_guard<std::mutex> lock(outputs().mutex);
    sink = outputs().debug_sink;
  }
  if (sink) {
    sink(std::string(text));
  } else {
    // A debugger shows each output as a line of its own.
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    write_default(line);
  }
}

void OutputDebugInfoUtf8(std::string_view text) {
  Outputs& o = outputs();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (o.debug_log.empty()) return;
  vorn::prepare_log_file(o.debug_log);
  std::ofstream(o.debug_log, std::ios::app | std::ios::binary) << "[info] " << text << '\n';
}

void OutputDebugString(std::wstring_view text) {
  OutputDebugStringUtf8(narrow(text));
}

int MessageBox(void*, std::wstring_view text, const wchar_t* caption, std::uint32_t type) {
  // No caption of its own means the system's default one.
  std::string cap = caption ? narrow(caption) : "Error";
  MessageBoxSink sink;
  {
    std::lock_guard<std::mutex> lock(outputs().mutex);
    sink = outputs().box_sink;
  }
  if (sink)
    sink(cap, narrow(text), type);
  else
    write_default("[MessageBox:" + cap + "] " + narrow(text) + "\n");
  return read_box_answer(type);
}

void set_debug_log_file(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(outputs().mutex);
  outputs().debug_log = file;
}

void set_debug_sink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(outputs().mutex);
  outputs().debug_sink = std::move(sink);
}

void set_message_box_sink(MessageBoxSink sink) {
  std::lock_guard<std::mutex> lock(outputs().mutex);
  outputs().box_sink = std::move(sink);
}

std::uint32_t GetModuleFileName(void*, std::wstring& out) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    return 0;
  }
  out = vorn::from_fs_path(exe);
  return static_cast<std::uint32_t>(out.size());
}

std::filesystem::path state_dir() {
  {
    std::lock_guard<std::mutex> lock(outputs().mutex);
    if (!outputs().state_dir.empty()) return outputs().state_dir;
  }
  const char* env = std::getenv("VORN_STATE_DIR");
  if (env && *env) return env;
  return kDefaultStateDir;
}

void set_state_dir(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(outputs().mutex);
  outputs().state_dir = dir;
}

// Names travel through the port as UTF-16; a file name's stand-in byte must
// survive the trip or the name stops naming its file.
std::u16string to_u16(std::wstring_view w) {
  return vorn::to_utf16(std::wstring(w));
}
std::wstring from_u16(std::u16string_view s) {
  return vorn::from_utf16(s);
}

std::string narrow(std::wstring_view w) {
  return vorn::to_utf8(std::wstring(w));
}
std::wstring widen(std::string_view s) {
  return vorn::from_utf8(std::string(s));
}

}  // namespace winsys
