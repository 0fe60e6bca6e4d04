#include <sys/inotify.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "dirchange/inotify_events.h"
#include "winsys/base.h"
#include "winsys/device_events.h"
#include "winsys/sessions.h"
#include "winsys/watch_thread.h"

namespace fs = std::filesystem;

namespace winsys {

namespace {

struct Session {
  std::wstring user;
  std::wstring host;
  std::string line;
  std::uint32_t addr[4] = {};
  bool remote() const { return !host.empty() && host[0] != L':'; }
};

// VORN_UTMP names another login-records file (a test's own sessions).
fs::path initial_utmp() {
  const char* file = std::getenv("VORN_UTMP");
  return file && *file ? fs::path(file) : fs::path(_PATH_UTMP);
}

struct State {
  std::mutex mutex;
  fs::path utmp = initial_utmp();
  // Sessions seen by the watch, ended ones included until the next change, so
  // that a logoff can still be described.
  std::map<std::uint32_t, Session> known;
  std::map<std::uint32_t, Session> current;
  std::function<void(std::uint32_t, std::uint32_t)> callback;
  WatchThread watch;
};

State& state() {
  static auto* s = new State;
  return *s;
}

std::string field(const char* p, std::size_t n) {
  return std::string(p, strnlen(p, n));
}

std::map<std::uint32_t, Session> read_sessions(const fs::path& file) {
  std::map<std::uint32_t, Session> out;
  for (const auto& r : read_login_records(file)) {
    if (r.type != USER_PROCESS || r.pid <= 0) continue;
    Session s;
    s.user = widen(r.user);
    s.host = widen(r.host);
    s.line = r.line;
    std::memcpy(s.addr, r.addr, sizeof s.addr);
    out[static_cast<std::uint32_t>(r.pid)] = s;
  }
  return out;
}

fs::path current_utmp() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().utmp;
}

bool find_session(std::uint32_t id, Session& out) {
  auto now = read_sessions(current_utmp());
  if (auto it = now.find(id); it != now.end()) {
    out = it->second;
    return true;
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  if (auto it = state().known.find(id); it != state().known.end()) {
    out = it->second;
    return true;
  }
  return false;
}

void on_change() {
  State& st = state();
  auto now = read_sessions(current_utmp());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
  std::function<void(std::uint32_t, std::uint32_t)> cb;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    for (const auto& [id, s] : now) {
      if (st.current.count(id)) continue;
      events.emplace_back(s.remote() ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT, id);
      events.emplace_back(WTS_SESSION_LOGON, id);
    }
    for (const auto& [id, s] : st.current) {
      if (now.count(id)) continue;
      events.emplace_back(WTS_SESSION_LOGOFF, id);
      events.emplace_back(s.remote() ? WTS_REMOTE_DISCONNECT : WTS_CONSOLE_DISCONNECT, id);
    }
    st.known = st.current;
    for (const auto& [id, s] : now) st.known[id] = s;
    st.current = std::move(now);
    cb = st.callback;
  }
  if (cb)
    for (auto [type, id] : events) cb(type, id);
}

}  // namespace

static_assert(sizeof(utmp) == kLoginRecordSize);

std::vector<LoginRecord> read_login_records(const fs::path& file, std::size_t first) {
  std::vector<LoginRecord> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(first * sizeof(utmp)));
  utmp u;
  while (in.read(reinterpret_cast<char*>(&u), sizeof u)) {
    LoginRecord r;
    r.type = u.ut_type;
    r.pid = u.ut_pid;
    r.user = field(u.ut_user, sizeof u.ut_user);
    r.host = field(u.ut_host, sizeof u.ut_host);
    r.line = field(u.ut_line, sizeof u.ut_line);
    std::memcpy(r.addr, u.ut_addr_v6, sizeof r.addr);
    r.time_s = u.ut_tv.tv_sec;
    out.push_back(std::move(r));
  }
  return out;
}

void set_utmp_path(const fs::path& path) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().utmp = path;
}

fs::path utmp_path() {
  return current_utmp();
}

std::uint32_t WTSGetActiveConsoleSessionId() {
  for (const auto& [id, s] : read_sessions(current_utmp()))
    if (!s.remote() && (s.line.rfind("tty", 0) == 0 || s.line.rfind("console", 0) == 0 || !s.host.empty()))
      return id;
  return NO_CONSOLE_SESSION;
}

std::vector<std::uint32_t> WTSEnumerateSessionIds() {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, s] : read_sessions(current_utmp())) ids.push_back(id);
  return ids;
}

bool WTSQuerySessionInformation(void*, std::uint32_t session, std::uint32_t info_class, std::wstring& out) {
  if (info_class != WTSUserName && info_class != WTSClientName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Session s;
  if (!find_session(session, s)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  out = info_class == WTSUserName ? s.user : (s.remote() ? s.host : L"");
  return true;
}

bool WTSQueryClientAddress(void*, std::uint32_t session, WTS_CLIENT_ADDRESS& out) {
  Session s;
  if (!find_session(session, s)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  out = WTS_CLIENT_ADDRESS{};
  bool any = s.addr[0] || s.addr[1] || s.addr[2] || s.addr[3];
  if (!any) return true;
  bool v4 = !s.addr[1] && !s.addr[2] && !s.addr[3];
  out.AddressFamily = v4 ? WTS_AF_INET : WTS_AF_INET6;
  std::memcpy(out.Address + 2, s.addr, v4 ? 4 : 16);
  return true;
}

bool start_session_watch(std::function<void(std::uint32_t, std::uint32_t)> fn) {
  State& st = state();
  fs::path file = current_utmp();
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  // The directory is watched, so that a file made or replaced later is seen too.
  if (::inotify_add_watch(fd, file.parent_path().c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    set_last_error_from_errno();
    ::close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.current = read_sessions(file);
    st.known = st.current;
    st.callback = std::move(fn);
  }
  std::string name = file.filename().string();
  return st.watch.start(fd, [name](int fd) {
    alignas(inotify_event) char buf[4096];
    bool relevant = false;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      vorn::platform::for_each_inotify_event(buf, static_cast<std::size_t>(n),
                                             [&](const vorn::platform::InotifyEvent& ev) {
                                               if (ev.name == name) relevant = true;
                                             });
    }
    if (relevant) on_change();
  });
}

void stop_session_watch() {
  state().watch.stop();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().callback = nullptr;
}

}  // namespace winsys
