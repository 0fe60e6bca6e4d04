#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/proc_file.h"
#include "vorn/write_all.h"
#include "winsys/base.h"
#include "winsys/service_records.h"

namespace fs = std::filesystem;

namespace winsys::records {

namespace {

// Values are one line each: '%', CR and LF are escaped.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "%25";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::uint64_t to_u64(const std::string& s) {
  try {
    return std::stoull(s);
  } catch (...) {
    return 0;
  }
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool valid_name(const std::wstring& name) {
  bool ok = !name.empty() && name.size() <= 256 && name != L"." && name != L".." &&
            name.find_first_of(L"/\\") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
  if (!ok) SetLastError(ERROR_INVALID_NAME);
  return ok;
}

fs::path dir() {
  return state_dir() / "services";
}

// Service names are case-insensitive, as the manager's are.
fs::path file_of(const std::wstring& name) {
  return dir() / (lower_ascii(narrow(name)) + ".svc");
}

bool locked(const std::function<bool()>& fn) {
  std::error_code ec;
  fs::create_directories(dir(), ec);
  int fd = ::open((dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool result = fn();
  std::uint32_t err = GetLastError();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  SetLastError(err);
  return result;
}

bool load(const std::wstring& name, ServiceRecord& out) {
  std::ifstream in(file_of(name), std::ios::binary);
  if (!in) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  ServiceRecord r;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = unescape(line.substr(eq + 1));
    if (key == "name")
      r.name = widen(value);
    else if (key == "type")
      r.type = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "start_type")
      r.start_type = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "executable")
      r.executable = widen(value);
    else if (key == "arg")
      r.arguments.push_back(widen(value));
    else if (key == "unit")
      r.unit = widen(value);
    else if (key == "state")
      r.state = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "pid")
      r.pid = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "pid_start")
      r.pid_start = to_u64(value);
    else if (key == "start_requested")
      r.start_requested = to_u64(value);
    else if (key == "controls")
      r.controls_accepted = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "checkpoint")
      r.checkpoint = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "wait_hint")
      r.wait_hint = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "exit_code")
      r.exit_code = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "stopped_pid")
      r.stopped_pid = static_cast<std::uint32_t>(to_u64(value));
    else if (key == "stopped_pid_start")
      r.stopped_pid_start = to_u64(value);
  }
  if (r.name.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  out = std::move(r);
  return true;
}

bool store(const ServiceRecord& r) {
  if (!valid_name(r.name)) return false;
  std::ostringstream os;
  os << "name=" << escape(narrow(r.name)) << "\n"
     << "type=" << r.type << "\n"
     << "start_type=" << r.start_type << "\n"
     << "executable=" << escape(narrow(r.executable)) << "\n";
  for (const auto& a : r.arguments) os << "arg=" << escape(narrow(a)) << "\n";
  os << "unit=" << escape(narrow(r.unit)) << "\n"
     << "state=" << r.state << "\n"
     << "pid=" << r.pid << "\n"
     << "pid_start=" << r.pid_start << "\n"
     << "start_requested=" << r.start_requested << "\n"
     << "controls=" << r.controls_accepted << "\n"
     << "checkpoint=" << r.checkpoint << "\n"
     << "wait_hint=" << r.wait_hint << "\n"
     << "exit_code=" << r.exit_code << "\n"
     << "stopped_pid=" << r.stopped_pid << "\n"
     << "stopped_pid_start=" << r.stopped_pid_start << "\n";
  std::error_code ec;
  fs::create_directories(dir(), ec);
  const fs::path target = file_of(r.name);
  fs::path tmp = target;
  tmp += ".tmp";
  // A full disk or a failing device is told as what it is, and leaves no
  // half-written copy behind.
  const std::string text = os.str();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  int err = vorn::write_all(fd, text.data(), text.size()) ? 0 : errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    SetLastError(win32_from_errno(err));
    return false;
  }
  return true;
}

std::uint64_t process_start_ticks(std::uint32_t pid) {
  std::string stat;
  if (vorn::read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096) != 0) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X")) return 0;
    if (i == 22) return to_u64(field);
  }
  return 0;
}

void refresh(ServiceRecord& r) {
  if (r.state == SERVICE_STOPPED) return;
  bool alive;
  if (r.pid == 0) {
    // A start through systemd has no process until the service reports; one
    // that has not reported within a minute has failed.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    alive = !r.unit.empty() && r.state == SERVICE_START_PENDING && now < r.start_requested + 60;
  } else {
    std::uint64_t ticks = process_start_ticks(r.pid);
    alive = ticks != 0 && (r.pid_start == 0 || ticks == r.pid_start);
  }
  if (alive) return;
  r.state = SERVICE_STOPPED;
  r.pid = 0;
  r.pid_start = 0;
  r.controls_accepted = 0;
  r.checkpoint = 0;
  r.wait_hint = 0;
  std::uint32_t err = GetLastError();
  store(r);
  SetLastError(err);
}

}  // namespace winsys::records
