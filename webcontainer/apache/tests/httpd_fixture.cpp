/*
 * Starts a private apache2 on a free loopback port for a test, stops it again, and sends it plain
 * HTTP/1.1 requests over a raw socket. The constructor writes the configuration under the server
 * root, spawns httpd, and returns once a connection to the port succeeds; otherwise it throws with
 * the server's logs in the message. The child's process id is the shared state: it is -1 once the
 * child has been reaped, which makes stopping twice harmless. Calling the availability check first
 * lets a test learn why the server cannot run here.
 */
#include "httpd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "engine_dir.h"
#include "fakes/signals.h"
#include "vorn/unique_fd.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vorn::testing {

namespace {

constexpr const char* kHttpd = "/usr/sbin/apache2";
constexpr const char* kSystemModules = "/usr/lib/apache2/modules";

// Returns a connected socket owned by the caller, or throws. Reads time out after 30 seconds
// unless the caller sets another limit, as http_request does.
vorn::UniqueFd connect_loopback(std::uint16_t port) {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Read and search rights for others on dir and its parents up to the
// temporary directory.
void open_to_workers(const fs::path& dir) {
  const fs::path top = fs::temp_directory_path();
  // Bits are only added, and the temporary directory itself is left alone: with /tmp as top,
  // /tmp/a/b changes b, then a. Errors go into ec and are dropped, so a directory that can't be
  // changed doesn't end the walk.
  for (fs::path p = dir; !p.empty() && p != p.root_path() && p != top; p = p.parent_path()) {
    std::error_code ec;
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::add, ec);
  }
}

}  // namespace

// Reports the first obstacle found; when the binary and the MPM module are both present, the
// answer is whatever loopback_problem returns.
std::string httpd_missing() {
  if (::access(kHttpd, X_OK) != 0) return std::string(kHttpd) + " is not installed (apt-get install apache2)";
  if (!fs::exists(fs::path(kSystemModules) / "mod_mpm_event.so")) return "httpd's MPM module is missing";
  return loopback_problem();
}

Httpd::Httpd(const fs::path& server_root, const HttpdSettings& settings) : root_(server_root) {
  for (const char* dir : {"conf", "logs", "modules"}) fs::create_directories(root_ / dir);
  // The children run as www-data when httpd starts as root: they read both trees.
  open_to_workers(root_);
  open_to_workers(settings.document_root);
  port_ = free_loopback_port();
  {
    // The inner scope closes the stream, so the whole file is written out before httpd is spawned
    // and reads it.
    std::ofstream conf(root_ / "conf" / "httpd.conf");
    // Relative paths such as logs/error.log resolve against ServerRoot. One child process holds
    // all the workers, so settings.threads is the total concurrency: 4 gives one process serving 4
    // requests at once.
    conf << "ServerRoot \"" << root_.string() << "\"\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "PidFile logs/httpd.pid\n"
         << "DefaultRuntimeDir logs\n"
         << "ErrorLog logs/error.log\n"
         << "LogLevel warn\n"
         << "LoadModule mpm_event_module " << kSystemModules << "/mod_mpm_event.so\n"
         << "LoadModule authz_core_module " << kSystemModules << "/mod_authz_core.so\n"
         << "LoadModule mime_module " << kSystemModules << "/mod_mime.so\n"
         << "LoadModule dir_module " << kSystemModules << "/mod_dir.so\n"
         << "TypesConfig /etc/mime.types\n"
         << "DirectoryIndex index.html\n"
         << "StartServers 1\nServerLimit 1\nThreadsPerChild " << settings.threads << "\nMaxRequestWorkers "
         << settings.threads << "\nMinSpareThreads 1\nMaxSpareThreads " << settings.threads << "\n"
         << "KeepAlive On\n";
    if (::geteuid() == 0) conf << "User www-data\nGroup www-data\n";
    conf << "DocumentRoot \"" << settings.document_root.string() << "\"\n"
         << "<Directory \"" << settings.document_root.string() << "\">\n  Require all granted\n  AllowOverride None\n</Directory>\n";
    // Extra lines come last, outside the Directory block, so they apply at server level and can
    // rely on the modules loaded above.
    for (const auto& line : settings.extra_lines) conf << line << "\n";
  }

  const std::string root = root_.string();
  // FOREGROUND keeps httpd from detaching, so pid_ stays the server's own process and waitpid can
  // watch it.
  std::vector<std::string> args = {kHttpd, "-d", root, "-f", "conf/httpd.conf", "-DFOREGROUND"};
  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay unchanged until the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (root_ / "logs" / "console.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawn(&pid_, kHttpd, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start apache2: ") + std::strerror(rc));

  bool exited = false;
  const bool up = eventually([&] {
    int status = 0;
    // An early exit also ends the wait, so a bad configuration fails at once. This waitpid reaps
    // the child, so its id must not be signalled afterwards.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
      return true;
    }
    try {
      connect_loopback(port_);
      return true;
    } catch (...) {
      return false;
    }
  });
  if (exited || !up) {
    // The destructor doesn't run when a constructor throws, so a child that is still alive must be
    // stopped here.
    if (!exited) stop();
    pid_ = -1;
    throw std::runtime_error("apache2 did not come up: " + read_file(root_ / "logs" / "console.log") +
                             error_log());
  }
}

Httpd::~Httpd() { stop(); }

std::string Httpd::error_log() const { return read_file(root_ / "logs" / "error.log"); }

// Returns true if the server ended after SIGTERM or was already gone, false if it took SIGKILL.
// Either way the child is reaped.
bool Httpd::stop() {
  if (pid_ < 0) return true;
  vorn::testing::signal_process(pid_, SIGTERM);
  const bool ended = eventually([&] {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  });
  if (!ended) {
    vorn::testing::signal_process(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return ended;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& host) {
  auto fd = connect_loopback(port);
  // A worker that never answers fails the request instead of the test runner's time-out.
  const timeval answer_wait{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait);
  // Connection: close makes the server end the connection after its answer, which is how the read
  // loop knows the response is complete.
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("send failed");
  HttpResponse r;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      throw std::runtime_error("no answer within 60 s to " + method + " " + target.substr(0, 200));
    if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    if (n == 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = r.raw.find("\r\n\r\n");
  if (r.raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
    throw std::runtime_error("not an HTTP response: " + r.raw);
  r.status = std::stoi(r.raw.substr(9, 3));
  // Headers start after the status line. The last header's line break sits at end, so pos then
  // becomes end + 2 and the loop stops.
  std::size_t pos = r.raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = r.raw.find("\r\n", pos);
    const std::string line = r.raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case, so look them up that way; a repeated header keeps only its
      // last value.
      r.headers[name] = value;
    }
    pos = eol + 2;
  }
  // The body is kept as received, with any transfer coding still in place.
  r.body = r.raw.substr(end + 4);
  return r;
}

}  // namespace vorn::testing
