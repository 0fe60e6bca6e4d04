#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "winsys/base.h"
#include "winsys/session_process.h"
#include "winsys/sessions.h"

extern char** environ;

namespace winsys {

namespace {

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
  std::vector<gid_t> groups;
};

bool session_user(std::uint32_t session, SessionUser& out) {
  std::wstring user;
  if (!WTSQuerySessionInformation(nullptr, session, WTSUserName, user) || user.empty()) return false;
  out.name = narrow(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(out.name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 64;
  out.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(out.name.c_str(), out.gid, out.groups.data(), &count) < 0) {
    out.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(out.name.c_str(), out.gid, out.groups.data(), &count);
  }
  out.groups.resize(static_cast<std::size_t>(count));
  return true;
}

// The inherited environment with the session's user and id put in.
std::vector<std::string> session_environment(const SessionUser& user, std::uint32_t session) {
  const std::vector<std::string> own = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid),
      "VORN_SESSION_ID=" + std::to_string(session),
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : own)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Another user's program: fork, take the user's groups and ids, exec. The
// child reports a failed exec's errno through a pipe that closes on success.
int start_as(const SessionUser& user, const std::string& program, char* const* argv, char* const* envp,
             pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  if (pid == 0) {
    ::close(fds[0]);
    int err = 0;
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      err = errno;
    } else {
      if (::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) {
        // the working directory stays where it was
      }
      ::execve(program.c_str(), argv, envp);
      err = errno;
    }
    while (::write(fds[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(fds[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  return 0;
}

}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program name: no backslash rules.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(i)) first += line[i++];
  }
  if (line.empty()) return args;
  args.push_back(first);
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool CreateProcessInSession(std::uint32_t session, const std::string& application,
                            const std::string& command_line, std::uint32_t& pid_out) {
  pid_out = 0;
  std::vector<std::string> args = CommandLineToArgv(command_line);
  if (args.empty() || (args.front().empty() && application.empty())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SessionUser user;
  if (!session_user(session, user)) {
    SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  const bool same_user = ::geteuid() == user.uid;
  if (!same_user && ::geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const std::string program = application.empty() ? args.front() : application;
  std::vector<std::string> env = session_environment(user, session);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  int err = same_user ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data())
                      : start_as(user, program, argv.data(), envp.data(), pid);
  if (err != 0) {
    SetLastError(win32_from_errno(err));
    return false;
  }
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  pid_out = static_cast<std::uint32_t>(pid);
  return true;
}

}  // namespace winsys
