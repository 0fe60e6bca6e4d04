// The open path of a protected site as a user feels it, on the running demo
// with its shipped settings (vornshield, host B, host A and the demo's apache2
// with the connector module), demo/www holding 2,500 files. Each figure is
// paired within a repetition with the plainest tool doing the same:
//  - ab -k -c 8 of the demo's 4 KB index.html and of a 100 KB page: the
//    demo's apache2 with the module, and the same apache2 without it serving
//    the protected site, each against that apache2 serving an unprotected
//    copy of the site (the same configuration on both sides, file mapping
//    and sendfile included); Debian's own configuration (a copy of
//    /etc/apache2) with the module and without it on the protected site,
//    each against it without the module on the copy; and Debian's nginx (a
//    copy of /etc/nginx, private to loopback) on the protected site against
//    it on the copy;
//  - a read-only open of a protected file (one opened before and unchanged,
//    and one never opened since the demo started, a page and a script), and
//    the opens a second of 8 openers, against bare_open_responder answering
//    opens of the copy;
//  - ab -k -c 8 of the same two pages from Debian's nginx serving host A's
//    RW-Switch directory (www-locked), against it on the unprotected copy
//    and on a copy under bare_open_responder's marks; then the same under
//    wrk -t2 -c8 (the load loop a user runs by hand: connections kept, runs
//    seconds long), with the CPU vornshield and bare_open_responder spend
//    per request;
//  - a web request with host A stopped (kill -STOP): one, and 30 at once;
//  - the CPU of host A and vornshield while /bin/true is started 30 times a
//    second, in slices alternating with quiet ones;
//  - a refused write-intent open of a page of the RW-Switch directory and a
//    read-only open of another (answered from its kept verdict), in quiet
//    slices and in slices of two floods by nobody (process_flood, each in a
//    session of its own): 4,000 processes in chains 60 deep that each
//    opened a page, the last of each chain forking and reaping children
//    that exit at once, and 4 tracers attaching to children of theirs and
//    letting them go; each against the same opens of a copy under
//    bare_open_responder, with vornshield's CPU and the machine's process
//    starts a second;
//  - openat2 races against a page of the RW-Switch directory (write_caller
//    openat2-race): 400 as root, and 400 as nobody on a page nobody owns,
//    each an open for reading and writing whose flags a second thread turns
//    to read-only in memory 0.5 to 20 us later: how many got a descriptor
//    that can write.
// Each repetition prints the machine's load average.
// Needs root, fanotify, apache2, nginx (nginx-light), ab (apache2-utils) and wrk;
// a row whose tool is missing is skipped with the reason. OPEN_PATH_BENCH_STAGE runs the
// programs of another staged build (one made before a change, say); --load=N
// runs N busy processes of its own beside the measurements.
//   open_path_bench [--repetitions=N (5)] [--requests=N (5000)] [--opens=N (10000)] [--quick]
//                   [--only=GROUP[,GROUP...]] [--load=N]
//   groups: idle, opens, web, locked, stopped, floods, races
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "process_load.h"

using namespace vorn::system_test;
using vorn::testing::print_spread;
using vorn::testing::read_file;
using vorn::testing::spread;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSiteFiles = 2500;
// Files opened once each, per repetition: for the first-open row and for the
// requests with host A stopped.
constexpr int kFirstPerRep = 100;
constexpr int kColdPerRep = 31;
// Scripts opened once each, per repetition: the first open of a script.
constexpr int kFirstScriptsPerRep = 30;
constexpr int kMaxReps = 15;
constexpr int kStartsPerSecond = 30;
// The row groups --only may name.
constexpr const char* kGroups = "((idle|opens|web|locked|stopped|floods|races)(,|$))+";
constexpr const char* kDenyPage = "Site is being maintained.";
constexpr const char* kAb = "/usr/bin/ab";
constexpr const char* kWrk = "/usr/bin/wrk";
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kNginx = "/usr/sbin/nginx";
// The pages the web servers are asked for: the demo's own 4 KB page and one of 100 KB.
const std::string kSmallPage = "/index.html", kBigPage = "/big.html";

struct Options {
  int reps = 5;
  int requests = 5000;
  int opens = 10000;
  int slice_s = 10;
  int stop_reps = 3;
  int wrk_s = 5;  // each wrk run of the RW-Switch rows
  std::string only;  // the row groups, each between commas, or all when empty
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string page_text(const std::string& tag, std::size_t size) {
  std::string text = "<html><body>\n";
  while (text.size() < size) text += "a page of the open path benchmark, " + tag + "\n";
  text.resize(size - 15, '.');
  return text + "</body></html>\n";
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

fs::path first_file(const fs::path& www, int rep, int i) {
  return www / "first" / ("r" + std::to_string(rep)) / ("f" + std::to_string(i) + ".html");
}
fs::path first_script(const fs::path& www, int rep, int i) {
  return www / "first" / ("r" + std::to_string(rep)) / ("s" + std::to_string(i) + ".php");
}
std::string cold_target(int rep, int i) {
  return "/cold/r" + std::to_string(rep) + "/c" + std::to_string(i) + ".html";
}

// The demo site, pages to be opened once each, and small scripts up to
// kSiteFiles files in all; the same bytes wherever it is laid out.
// The demo site and the 100 KB page, for the RW-Switch directory.
void make_locked_site(const fs::path& www) {
  fs::create_directories(www);
  fs::copy(fs::path(VORN_SOURCE_DIR) / "demo" / "site", www, fs::copy_options::recursive);
  write_file(www / kBigPage.substr(1), page_text("big", 100 * 1024));
}

// A page of the RW-Switch directory that nobody owns (the races' page).
const std::string kRacePage = "race.html";

void make_site(const fs::path& www) {
  fs::create_directories(www);
  fs::copy(fs::path(VORN_SOURCE_DIR) / "demo" / "site", www, fs::copy_options::recursive);
  write_file(www / kBigPage.substr(1), page_text("big", 100 * 1024));
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(www))
    if (e.is_regular_file()) ++files;
  for (int r = 0; r < kMaxReps; ++r) {
    for (int i = 0; i < kFirstPerRep; ++i, ++files)
      write_file(first_file(www, r, i),
                 page_text("first " + std::to_string(r) + "/" + std::to_string(i), 4096));
    for (int i = 0; i < kFirstScriptsPerRep; ++i, ++files) {
      std::string body = "<?php // first " + std::to_string(r) + "/" + std::to_string(i) + "\n";
      body.resize(4096, '#');
      write_file(first_script(www, r, i), body);
    }
    for (int i = 0; i < kColdPerRep; ++i, ++files)
      write_file(www / cold_target(r, i).substr(1),
                 page_text("cold " + std::to_string(r) + "/" + std::to_string(i), 4096));
  }
  for (int i = 0; files < kSiteFiles; ++i, ++files) {
    std::string body = "<?php // script " + std::to_string(i) + "\n";
    body.resize(1024, '#');
    write_file(www / "pad" / ("d" + std::to_string(i / 100)) / ("p" + std::to_string(i) + ".php"), body);
  }
}

// ---- HTTP ----

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  double ms = 0;
};

// One request on a connection of its own, waited for up to two minutes.
Answer get(int port, const std::string& target) {
  Answer a;
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  a.ms = ms_since(t0);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) == 0 && head_end != std::string::npos) {
    a.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    a.body = raw.substr(head_end + 4);
  }
  return a;
}

// An apache2 of the bench's own: a configuration already written under
// server_root, started on its port (env: settings its configuration reads,
// NAME=value), until destroyed.
class Apache {
 public:
  Apache(const fs::path& server_root, const fs::path& conf, int port, const std::vector<std::string>& env,
         const std::string& what)
      : port_(port) {
    fs::create_directories(server_root / "logs");
    for (auto& e : fs::recursive_directory_iterator(server_root))
      if (!e.is_symlink())
        fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(server_root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // A session of its own: the prefork MPM (Debian's configuration) ends
    // its whole process group as it stops.
    std::vector<std::string> args = {"/usr/bin/env"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {kApache, "-d", server_root.string(), "-f", conf.string(), "-DFOREGROUND"});
    pid_ = vorn::testing::spawn_program("/usr/bin/setsid", args, server_root,
                                        server_root / "logs" / "console.out");
    if (!wait_until([&] { return get(port_, "/index.html").status == 200; }, std::chrono::seconds(30)))
      throw std::runtime_error(
          what + " did not serve /index.html: " + read_file(server_root / "logs" / "error.log") +
          read_file(server_root / "logs" / "console.out"));
  }
  ~Apache() {
    vorn::testing::signal_process(pid_, SIGTERM);
    if (vorn::testing::wait_program(pid_, std::chrono::seconds(30)) == -1) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Apache(const Apache&) = delete;
  Apache& operator=(const Apache&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int pid_ = -1;
};

// The demo's apache2 configuration without the module, on a port and
// ServerRoot of its own, serving document_root.
std::unique_ptr<Apache> demo_apache_without_module(const DemoSystem& demo, const fs::path& server_root,
                                                   const fs::path& document_root) {
  const std::string demo_conf = read_file(demo.root() / "httpd" / "conf" / "httpd.conf");
  if (demo_conf.empty()) throw std::runtime_error("the demo runs no apache2 (no httpd/conf/httpd.conf)");
  const int port = free_port();
  std::istringstream in(demo_conf);
  std::string conf, line;
  const std::string demo_root = demo.a_www().string();
  while (std::getline(in, line)) {
    if (line.find("vorn_module") != std::string::npos) continue;
    if (line.rfind("ServerRoot ", 0) == 0) line = "ServerRoot \"" + server_root.string() + "\"";
    if (line.rfind("Listen ", 0) == 0) line = "Listen 127.0.0.1:" + std::to_string(port);
    for (std::size_t at = 0; (at = line.find(demo_root, at)) != std::string::npos;
         at += document_root.string().size())
      line.replace(at, demo_root.size(), document_root.string());
    conf += line + "\n";
  }
  write_file(server_root / "conf" / "httpd.conf", conf);
  return std::make_unique<Apache>(server_root, "conf/httpd.conf", port, std::vector<std::string>{},
                                  "apache2 without the module on " + document_root.string());
}

// Replaces the first `from` in the file; throws when it is not there.
void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error(file.string() + " has no \"" + from + "\"");
  text.replace(at, from.size(), to);
  fs::remove(file);  // perhaps a link into the copy's -available directory: replaced by a file
  std::ofstream(file, std::ios::binary) << text;
}

constexpr const char* kStockConf = "/etc/apache2";

// Debian's own apache2 configuration as installed (a copy of /etc/apache2)
// with only its port and document root changed (the site's directory
// granted as /var/www/ is), and the paths its environment names moved into
// server_root; with the module loaded from the demo's installation when
// module is set.
std::unique_ptr<Apache> stock_apache(const DemoSystem& demo, const fs::path& server_root,
                                     const fs::path& document_root, bool module) {
  if (!fs::exists(fs::path(kStockConf) / "apache2.conf"))
    throw std::runtime_error(std::string("no stock configuration in ") + kStockConf);
  fs::create_directories(server_root);
  fs::copy(kStockConf, server_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const int port = free_port();
  replace_in(server_root / "ports.conf", "Listen 80\n", "Listen 127.0.0.1:" + std::to_string(port) + "\n");
  const fs::path site = server_root / "sites-available" / "000-default.conf";
  replace_in(site, "<VirtualHost *:80>", "<VirtualHost *:" + std::to_string(port) + ">");
  replace_in(site, "DocumentRoot /var/www/html", "DocumentRoot " + document_root.string());
  replace_in(server_root / "apache2.conf", "<Directory /var/www/>",
             "<Directory " + document_root.string() + "/>");
  if (module) {
    const fs::path so = demo.root() / "httpd" / "modules" / "wcm_install" / "mod_vorn_2_4_x.so";
    if (!fs::exists(so)) throw std::runtime_error("the demo installed no module at " + so.string());
    std::ofstream(server_root / "apache2.conf", std::ios::app)
        << "LoadModule vorn_module " << so.string() << "\n";
  }
  for (const char* dir : {"run", "lock", "log"}) fs::create_directories(server_root / dir);
  const std::vector<std::string> env = {"APACHE_RUN_USER=www-data",
                                        "APACHE_RUN_GROUP=www-data",
                                        "APACHE_PID_FILE=" + (server_root / "run" / "apache2.pid").string(),
                                        "APACHE_RUN_DIR=" + (server_root / "run").string(),
                                        "APACHE_LOCK_DIR=" + (server_root / "lock").string(),
                                        "APACHE_LOG_DIR=" + (server_root / "log").string(),
                                        "LANG=C"};
  return std::make_unique<Apache>(
      server_root, "apache2.conf", port, env,
      std::string("apache2 of Debian's configuration ") + (module ? "with" : "without") + " the module");
}

constexpr const char* kStockNginxConf = "/etc/nginx";

// Debian's nginx as installed (a copy of /etc/nginx, its includes naming
// the copy) with only its port (loopback alone), document root and the paths
// of its pid, logs and temporary files changed, so that it touches nothing
// of the system's nginx; started on its port until destroyed.
class Nginx {
 public:
  Nginx(const fs::path& server_root, const fs::path& document_root) {
    if (::access(kNginx, X_OK) != 0)
      throw std::runtime_error("nginx is not installed (apt-get install nginx-light)");
    if (!fs::exists(fs::path(kStockNginxConf) / "nginx.conf"))
      throw std::runtime_error(std::string("no stock configuration in ") + kStockNginxConf);
    const fs::path dir = server_root / "conf", logs = server_root / "logs", tmp = server_root / "tmp";
    fs::create_directories(server_root);
    fs::copy(kStockNginxConf, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(logs);
    fs::create_directories(tmp);
    port_ = free_port();
    const fs::path conf = dir / "nginx.conf";
    replace_in(conf, "pid /run/nginx.pid;", "pid " + (server_root / "nginx.pid").string() + ";");
    replace_in(conf, "error_log /var/log/nginx/error.log;",
               "error_log " + (logs / "error.log").string() + ";");
    replace_in(conf, "access_log /var/log/nginx/access.log;",
               "access_log " + (logs / "access.log").string() + ";");
    std::string temp_paths;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp_paths += std::string("\t") + kind + "_temp_path " + (tmp / kind).string() + ";\n";
    replace_in(conf, "http {\n", "http {\n" + temp_paths);
    std::string text = read_file(conf);
    for (std::size_t at = 0; (at = text.find("/etc/nginx/", at)) != std::string::npos;
         at += dir.string().size())
      text.replace(at, 11, dir.string() + "/");
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
    const fs::path site = dir / "sites-enabled" / "default";
    replace_in(site, "listen 80 default_server;",
               "listen 127.0.0.1:" + std::to_string(port_) + " default_server;");
    replace_in(site, "listen [::]:80 default_server;", "");
    replace_in(site, "root /var/www/html;", "root " + document_root.string() + ";");
    pid_ = vorn::testing::spawn_program(
        "/usr/bin/setsid",
        {kNginx, "-c", conf.string(), "-e", (logs / "error.log").string(), "-g", "daemon off;"}, server_root,
        logs / "console.out");
    if (!wait_until([&] { return get(port_, kSmallPage).status == 200; }, std::chrono::seconds(30))) {
      const std::string why = read_file(logs / "error.log") + read_file(logs / "console.out");
      stop();
      throw std::runtime_error("nginx did not serve " + kSmallPage + ": " + why);
    }
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    vorn::testing::signal_process(pid_, SIGTERM);
    if (vorn::testing::wait_program(pid_, std::chrono::seconds(30)) == -1) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  int port_ = 0;
  int pid_ = -1;
};

struct AbRun {
  double rps = 0;
  long failed = 0;  // failed or non-2xx answers
};

AbRun ab(int port, int requests, const std::string& target = kSmallPage) {
  const auto r = vorn::testing::run_program(kAb, {"-q", "-k", "-c", "8", "-n", std::to_string(requests),
                                                  "http://127.0.0.1:" + std::to_string(port) + target});
  if (r.exit_code != 0) throw std::runtime_error("ab failed: " + r.out);
  AbRun run;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests per second:\s+([0-9.]+))")))
    run.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Failed requests:\s+([0-9]+))")))
    run.failed += std::stol(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Non-2xx responses:\s+([0-9]+))")))
    run.failed += std::stol(m[1]);
  return run;
}

// wrk -t2 -c8 for `seconds`: the plain load loop a user runs by hand, its
// connections opened once and kept, two client threads as on two cores.
struct WrkRun {
  double rps = 0;
  long requests = 0;
  long failed = 0;  // socket errors and answers not 2xx or 3xx
};

WrkRun wrk(int port, int seconds, const std::string& target) {
  const auto r = vorn::testing::run_program(
      kWrk, {"-t2", "-c8", "-d" + std::to_string(seconds) + "s", "http://127.0.0.1:" + std::to_string(port) + target});
  if (r.exit_code != 0) throw std::runtime_error("wrk failed: " + r.out);
  WrkRun run;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) run.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(([0-9]+) requests in)"))) run.requests = std::stol(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    run.failed += std::stol(m[1]);
  if (std::regex_search(r.out, m,
                        std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
    for (int i = 1; i <= 4; ++i) run.failed += std::stol(m[i]);
  return run;
}

// ---- opens ----

double open_close_us(const fs::path& file) {
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  ::close(fd);
  return us;
}

// Microseconds per read-only open and close of file, count times.
double opens_us(const fs::path& file, int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
}

// Opens a second of `threads` openers of file, count opens in all.
double opens_per_second(const fs::path& file, int threads, int count) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const int each = std::max(1, count / threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < each; ++i) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  while (ready < threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  return each * threads / std::chrono::duration<double>(Clock::now() - t0).count();
}

// bare_open_responder (beside this program) on a tree, until destroyed.
class BareResponder {
 public:
  BareResponder(const fs::path& dir, const fs::path& out) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path program = self.parent_path() / "bare_open_responder";
    if (!fs::exists(program)) throw std::runtime_error(program.string() + " is not built");
    // A session of its own, as vornshield runs: the scheduler shares the
    // processors between sessions first.
    pid_ = vorn::testing::spawn_program("/usr/bin/setsid", {program.string(), dir.string()}, {}, out);
    if (!vorn::testing::wait_for_text(out, "ready", std::chrono::seconds(30)))
      throw std::runtime_error("bare_open_responder did not come up: " + read_file(out));
  }
  int pid() const { return pid_; }
  ~BareResponder() {
    vorn::testing::signal_process(pid_, SIGTERM);
    if (vorn::testing::wait_program(pid_, std::chrono::seconds(10)) == -1) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int pid_ = -1;
};

// ---- the table ----

struct Row {
  std::string what, figures;
};
std::vector<Row> g_table;

std::string triple(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "not measured";
  const auto s = spread(v);
  char buf[160];
  std::snprintf(buf, sizeof buf, (std::string(format) + " / **" + format + "** / " + format).c_str(), s.min,
                s.median, s.max);
  return buf;
}

void skipped(const std::string& what, const std::string& why) {
  std::printf("  skipped: %s\n", why.c_str());
  g_table.push_back({what, "skipped: " + why});
}

// ---- the rows ----

void idle_row(int host_a, int shield, const Options& o) {
  std::printf(
      "== idle CPU of host A + vornshield, %d files, quiet slices and slices starting /bin/true %d times a "
      "second (%d s each)\n",
      kSiteFiles, kStartsPerSecond, o.slice_s);
  std::vector<double> quiet, loaded, per_start, per_machine_start, quiet_rate, machine_rate;
  for (int i = 0; i < o.reps; ++i) {
    const double q0 = cpu_seconds(host_a) + cpu_seconds(shield);
    const auto quiet_forks0 = machine_forks();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.slice_s));
    const double quiet_wall = ms_since(t0) / 1000, quiet_cpu = cpu_seconds(host_a) + cpu_seconds(shield) - q0;
    quiet_rate.push_back(static_cast<double>(machine_forks() - quiet_forks0) / quiet_wall);
    const double l0 = cpu_seconds(host_a) + cpu_seconds(shield);
    const auto forks0 = machine_forks();
    t0 = Clock::now();
    long started;
    {
      StartLoad load(kStartsPerSecond);
      std::this_thread::sleep_for(std::chrono::seconds(o.slice_s));
      started = load.started();
    }
    // The reports of the last starts are let through before the slice ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = ms_since(t0) / 1000, cpu = cpu_seconds(host_a) + cpu_seconds(shield) - l0;
    if (quiet_cpu < 0 || cpu < 0) throw std::runtime_error("host A or vornshield ended");
    quiet.push_back(100 * quiet_cpu / quiet_wall);
    loaded.push_back(100 * cpu / wall);
    const auto forks = machine_forks() - forks0;
    machine_rate.push_back(static_cast<double>(forks) / wall);
    if (forks > 0) per_machine_start.push_back(1e6 * cpu / static_cast<double>(forks));
    if (started > 0) per_start.push_back(1e6 * (cpu - quiet_cpu * wall / quiet_wall) / started);
  }
  print_spread("quiet slices, % of a core", quiet, " %");
  print_spread("slices with the starts, % of a core", loaded, " %");
  print_spread("machine's process starts a second, quiet", quiet_rate);
  print_spread("machine's process starts a second, loaded", machine_rate);
  print_spread("CPU per /bin/true started, less quiet slice", per_start, " us");
  // Every start on the machine is reported, and the machine's own vary from
  // slice to slice: all the CPU of a loaded slice over all its starts is the
  // steadier figure (an upper bound, the idle share counted in).
  print_spread("all CPU per start of the machine, loaded", per_machine_start, " us");
  g_table.push_back(
      {"idle CPU of host A + vornshield, 2,500 files, ~30 process starts a second (% of a core)",
       triple(loaded, "%.2f")});
  g_table.push_back({"the same, CPU per process start of the machine, idle share counted in (µs)",
                     triple(per_machine_start, "%.0f")});
  g_table.push_back({"the same, CPU per /bin/true started, the quiet slice's share taken off (µs)",
                     triple(per_start, "%.0f")});
  g_table.push_back({"the same without the starts (% of a core)", triple(quiet, "%.2f")});
}

// Context switches of vornshield and of host A over the opens measured.
struct OpenSwitches {
  int pids[2];
  long seen[2] = {};
  double opens = 0;
  template <class Fn>
  double measure(Fn fn) {
    long s0[2];
    for (int i = 0; i < 2; ++i) s0[i] = context_switches(pids[i]);
    const double us = fn();
    for (int i = 0; i < 2; ++i) seen[i] += context_switches(pids[i]) - s0[i];
    ++opens;
    return us;
  }
  void print(const std::string& what) const {
    if (opens > 0)
      std::printf("%-44s vornshield %.1f, host A %.1f, both %.1f\n", what.c_str(), seen[0] / opens,
                  seen[1] / opens, (seen[0] + seen[1]) / opens);
  }
};

void open_rows(const DemoSystem& demo, const fs::path& plain_www, const Options& o) {
  std::printf("== read-only opens of a protected file in demo/www against bare_open_responder on its copy\n");
  std::unique_ptr<BareResponder> bare;
  try {
    bare = std::make_unique<BareResponder>(plain_www, demo.root() / "bare.out");
  } catch (const std::exception& e) {
    skipped("read-only opens", e.what());
    return;
  }
  const fs::path prot = demo.a_www() / "index.html", copy = plain_www / "index.html";
  std::vector<double> first_p, first_b, first_r, script_p, script_b, script_r, rep_p, rep_b, rep_r, eight_p,
      eight_b, eight_r, loads;
  OpenSwitches first_switches{{demo.pid_of("vornshield"), demo.pid_of("host A")}},
      script_switches{{demo.pid_of("vornshield"), demo.pid_of("host A")}};
  constexpr int kBlocks = 10;
  for (int r = 0; r < o.reps; ++r) {
    // Files nobody but host A has opened since the demo started, taken in
    // turns so that both sides meet the same moment of the machine.
    double p = 0, b = 0;
    for (int i = 0; i < kFirstPerRep; ++i) {
      if (i % 2) b += open_close_us(first_file(plain_www, r, i));
      p += first_switches.measure([&] { return open_close_us(first_file(demo.a_www(), r, i)); });
      if (i % 2 == 0) b += open_close_us(first_file(plain_www, r, i));
    }
    first_p.push_back(p / kFirstPerRep);
    first_b.push_back(b / kFirstPerRep);
    first_r.push_back(p / b);
    p = b = 0;
    for (int i = 0; i < kFirstScriptsPerRep; ++i) {
      if (i % 2) b += open_close_us(first_script(plain_www, r, i));
      p += script_switches.measure([&] { return open_close_us(first_script(demo.a_www(), r, i)); });
      if (i % 2 == 0) b += open_close_us(first_script(plain_www, r, i));
    }
    script_p.push_back(p / kFirstScriptsPerRep);
    script_b.push_back(b / kFirstScriptsPerRep);
    script_r.push_back(p / b);
    p = b = 0;
    for (int block = 0; block < kBlocks; ++block) {
      b += opens_us(copy, o.opens / kBlocks);
      p += opens_us(prot, o.opens / kBlocks);
    }
    rep_p.push_back(p / kBlocks);
    rep_b.push_back(b / kBlocks);
    rep_r.push_back(p / b);
    p = b = 0;
    for (int block = 0; block < 4; ++block) {
      b += opens_per_second(copy, 8, o.opens / 4);
      p += opens_per_second(prot, 8, o.opens / 4);
    }
    eight_p.push_back(p / 4);
    eight_b.push_back(b / 4);
    eight_r.push_back(p / b);
    loads.push_back(vorn::testing::load_average());
    std::printf(
        "  repetition %d (load average %.1f): first open %.1f x, of a script %.1f x, repeated %.1f x, 8 "
        "openers "
        "%.3f x\n",
        r + 1, loads.back(), first_r.back(), script_r.back(), rep_r.back(), eight_r.back());
    std::fflush(stdout);
  }
  std::printf(
      "  %d first opens of pages, %d of scripts and %d repeated opens per side and repetition, %d "
      "repetitions\n",
      kFirstPerRep, kFirstScriptsPerRep, o.opens, o.reps);
  print_spread("first open: protected", first_p, " us");
  print_spread("first open: bare responder", first_b, " us");
  print_spread("first open: protected / bare", first_r, " x");
  first_switches.print("first open: context switches per open");
  print_spread("first open of a script: protected", script_p, " us");
  print_spread("first open of a script: bare responder", script_b, " us");
  print_spread("first open of a script: protected / bare", script_r, " x");
  script_switches.print("first open of a script: context switches per open");
  print_spread("repeated open: protected", rep_p, " us");
  print_spread("repeated open: bare responder", rep_b, " us");
  print_spread("repeated open: protected / bare", rep_r, " x");
  print_spread("8 openers: protected, opens a second", eight_p);
  print_spread("8 openers: bare responder, opens a second", eight_b);
  print_spread("8 openers: protected / bare (opens a second)", eight_r, " x");
  g_table.push_back({"read-only open, 1 opener, a file opened before and unchanged, ÷ bare responder",
                     triple(rep_r, "%.1f")});
  g_table.push_back({"read-only open, 1 opener, a first open, ÷ bare responder", triple(first_r, "%.1f")});
  if (first_switches.opens > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "vornshield %.1f, host A %.1f",
                  first_switches.seen[0] / first_switches.opens,
                  first_switches.seen[1] / first_switches.opens);
    g_table.push_back({"the same, context switches per open", text});
  }
  g_table.push_back({"the same, a first open of a script (.php)", triple(script_r, "%.1f")});
  g_table.push_back({"8 openers, opens a second ÷ bare responder", triple(eight_r, "%.3f")});
  g_table.push_back({"the same repetitions' load average", triple(loads, "%.1f")});
}

// A directive's value in an apache2 configuration, or dflt when it is not set.
std::string directive(const std::string& conf, const std::string& name, const std::string& dflt) {
  std::smatch m;
  if (std::regex_search(conf, m, std::regex("(^|\n)[ \t]*" + name + "[ \t]+([A-Za-z]+)"))) return m[2];
  return dflt;
}

void web_rows(const DemoSystem& demo, const fs::path& plain_www, const Options& o) {
  const std::string demo_conf = read_file(demo.root() / "httpd" / "conf" / "httpd.conf");
  // httpd's defaults: files mapped, sendfile off.
  const std::string io = "EnableMMAP " + directive(demo_conf, "EnableMMAP", "On") + ", EnableSendfile " +
                         directive(demo_conf, "EnableSendfile", "Off");
  // The 100 KB page costs more a request: a fifth as many of it.
  const int big_requests = std::max(100, o.requests / 5);
  std::printf(
      "== ab -k -c 8 of the 4 KB %s (-n %d) and the 100 KB %s (-n %d): the demo's apache2 and module against "
      "the same apache2 without it on an unprotected copy (both as the demo's httpd.conf: %s), and without "
      "it "
      "on the protected site; Debian's own apache2 configuration with the module and without it on the "
      "protected site, against it on the copy; Debian's nginx on the protected site against it on the copy\n",
      kSmallPage.c_str(), o.requests, kBigPage.c_str(), big_requests, io.c_str());
  const std::string what1 =
      "ab -k -c 8, 4 KB page, apache2 + module ÷ apache2 on an unprotected copy (like for "
      "like: the demo's httpd.conf on both, " +
      io + ")";
  if (::access(kAb, X_OK) != 0) {
    skipped(what1, "ab is not installed (apt-get install apache2-utils)");
    return;
  }
  enum Server {
    kModule,
    kDemoProtected,
    kDemoCopy,
    kStockModule,
    kStockProtected,
    kStockCopy,
    kNginxProtected,
    kNginxCopy,
    kServers
  };
  const char* names[kServers] = {"apache2 + module",
                                 "apache2 alone on the protected site",
                                 "apache2 alone on the unprotected copy",
                                 "Debian's configuration + module",
                                 "Debian's configuration alone on the protected site",
                                 "Debian's configuration on the unprotected copy",
                                 "Debian's nginx on the protected site",
                                 "Debian's nginx on the unprotected copy"};
  int ports[kServers] = {demo.http_port()};
  std::unique_ptr<Apache> apaches[kServers];
  std::unique_ptr<Nginx> nginx[2];
  try {
    apaches[kDemoProtected] = demo_apache_without_module(demo, demo.root() / "httpd-protected", demo.a_www());
    apaches[kDemoCopy] = demo_apache_without_module(demo, demo.root() / "httpd-copy", plain_www);
  } catch (const std::exception& e) {
    skipped(what1, e.what());
    return;
  }
  try {
    apaches[kStockModule] = stock_apache(demo, demo.root() / "stock-module", demo.a_www(), true);
    apaches[kStockProtected] = stock_apache(demo, demo.root() / "stock-protected", demo.a_www(), false);
    apaches[kStockCopy] = stock_apache(demo, demo.root() / "stock-copy", plain_www, false);
  } catch (const std::exception& e) {
    std::printf("  Debian's apache2 configuration not measured: %s\n", e.what());
    for (int k : {kStockModule, kStockProtected, kStockCopy}) apaches[k].reset();
  }
  try {
    nginx[0] = std::make_unique<Nginx>(demo.root() / "nginx-protected", demo.a_www());
    nginx[1] = std::make_unique<Nginx>(demo.root() / "nginx-copy", plain_www);
  } catch (const std::exception& e) {
    std::printf("  Debian's nginx not measured: %s\n", e.what());
    nginx[0].reset();
    nginx[1].reset();
  }
  for (int k = kDemoProtected; k <= kStockCopy; ++k) ports[k] = apaches[k] ? apaches[k]->port() : 0;
  ports[kNginxProtected] = nginx[0] ? nginx[0]->port() : 0;
  ports[kNginxCopy] = nginx[1] ? nginx[1]->port() : 0;
  std::vector<int> servers;
  for (int k = 0; k < kServers; ++k)
    if (ports[k]) servers.push_back(k);

  // Each figure: a server on the protected site ÷ one on the unprotected copy.
  struct Pair {
    int num, den;
    std::string what, short_name;
  };
  const std::vector<Pair> pairs = {
      {kModule, kDemoCopy,
       "apache2 + module ÷ apache2 on an unprotected copy (like for like: the demo's httpd.conf on both, " +
           io + ")",
       "module / copy"},
      {kDemoProtected, kDemoCopy,
       "the demo's apache2 configuration without the module, the protected site ÷ the unprotected copy",
       "protected / copy"},
      {kStockModule, kStockCopy,
       "Debian's apache2 configuration (/etc/apache2, port and document root changed) + module ÷ the same "
       "without it on the unprotected copy",
       "Debian's with / without the module"},
      {kStockProtected, kStockCopy,
       "Debian's apache2 configuration without the module, the protected site ÷ the unprotected copy",
       "Debian's apache2 protected / copy"},
      {kNginxProtected, kNginxCopy,
       "Debian's nginx (nginx-light; /etc/nginx, port, root, pid, log and temporary paths changed), the "
       "protected site ÷ the unprotected copy",
       "nginx protected / copy"},
  };
  const std::string pages[2] = {kSmallPage, kBigPage};
  const int page_requests[2] = {o.requests, big_requests};
  const char* page_names[2] = {"4 KB page", "100 KB page"};
  // Warmed: the module loads its engine on a process's first request.
  for (int k : servers)
    for (int page = 0; page < 2; ++page) ab(ports[k], std::min(1000, page_requests[page]), pages[page]);
  std::vector<double> rps[kServers][2], ratios[5][2], loads;
  long failed[kServers][2] = {};
  // The requests of a repetition go in blocks, each server's block in turn,
  // so that every server meets the machine's moments alike.
  constexpr int kBlocks = 5;
  for (int r = 0; r < o.reps; ++r) {
    double seconds[kServers][2] = {}, got[kServers][2] = {};
    for (int block = 0; block < kBlocks; ++block)
      for (int page = 0; page < 2; ++page) {
        const int per_block = std::max(20, page_requests[page] / kBlocks);
        for (std::size_t k = 0; k < servers.size(); ++k) {
          // Each block starts with another of them.
          const int s = servers[(r + block + k) % servers.size()];
          const AbRun run = ab(ports[s], per_block, pages[page]);
          seconds[s][page] += run.rps > 0 ? per_block / run.rps : 0;
          failed[s][page] += run.failed;
        }
      }
    loads.push_back(vorn::testing::load_average());
    std::printf("  repetition %d (load average %.1f):", r + 1, loads.back());
    for (int page = 0; page < 2; ++page) {
      const int per_block = std::max(20, page_requests[page] / kBlocks);
      for (int s : servers) {
        got[s][page] = seconds[s][page] > 0 ? kBlocks * per_block / seconds[s][page] : 0;
        rps[s][page].push_back(got[s][page]);
      }
      std::printf("%s %s:", page ? ";" : "", page_names[page]);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!ports[pairs[i].num] || !ports[pairs[i].den] || got[pairs[i].den][page] <= 0) continue;
        ratios[i][page].push_back(got[pairs[i].num][page] / got[pairs[i].den][page]);
        std::printf(" %s %.2f%s", pairs[i].short_name.c_str(), ratios[i][page].back(),
                    i + 1 < pairs.size() ? "," : "");
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (int page = 0; page < 2; ++page)
    for (int k : servers)
      print_spread(std::string(names[k]) + ", " + page_names[page] + ", requests a second", rps[k][page]);
  for (int page = 0; page < 2; ++page)
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (!ratios[i][page].empty())
        print_spread(pairs[i].short_name + ", " + page_names[page], ratios[i][page], " x");
  print_spread("load average of the repetitions", loads);
  for (int k : servers)
    for (int page = 0; page < 2; ++page)
      if (failed[k][page])
        std::printf("  failed or not 2xx (ab), %s, %s: %ld\n", names[k], page_names[page], failed[k][page]);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (int page = 0; page < 2; ++page) {
      const std::string what = "ab -k -c 8, " + std::string(page_names[page]) + ", " + pairs[i].what;
      if (!ratios[i][page].empty())
        g_table.push_back({what, triple(ratios[i][page], "%.2f")});
      else
        g_table.push_back({what, "not measured (the server did not start; see above)"});
    }
  g_table.push_back({"the same repetitions' load average", triple(loads, "%.1f")});
}

// The same three servers under wrk, each run seconds long, each server first
// in turn; with the CPU vornshield and the bare group's responder spend per
// request meanwhile.
void locked_wrk_rows(const DemoSystem& demo, int locked_port, int copy_port, int bare_port, int bare_pid,
                     const Options& o) {
  std::printf(
      "== wrk -t2 -c8 -d%ds of the same pages and servers (as run by hand), with the CPU of vornshield and of "
      "bare_open_responder per request\n",
      o.wrk_s);
  const std::string what = "wrk -t2 -c8, nginx on the RW-Switch directory";
  if (::access(kWrk, X_OK) != 0) return skipped(what, "wrk is not installed (apt-get install wrk)");
  const int shield = demo.pid_of("vornshield");
  enum Server { kLocked, kCopy, kBare, kServers };
  const int ports[kServers] = {locked_port, copy_port, bare_port};
  const int daemon[kServers] = {shield, -1, bare_pid};
  const std::string pages[2] = {kSmallPage, kBigPage};
  const char* page_names[2] = {"4 KB page", "100 KB page"};
  for (int port : ports)
    for (const auto& page : pages) wrk(port, 1, page);
  std::vector<double> to_copy[2], to_bare[2], us_per_request[kServers][2], loads;
  long failed = 0;
  for (int r = 0; r < o.reps; ++r) {
    double rps[kServers][2] = {};
    for (int page = 0; page < 2; ++page)
      for (int k = 0; k < kServers; ++k) {
        const int s = (r + k) % kServers;
        const double cpu0 = daemon[s] > 0 ? cpu_seconds(daemon[s]) : 0;
        const WrkRun run = wrk(ports[s], o.wrk_s, pages[page]);
        if (daemon[s] > 0 && run.requests > 0)
          us_per_request[s][page].push_back(1e6 * (cpu_seconds(daemon[s]) - cpu0) / run.requests);
        rps[s][page] = run.rps;
        failed += run.failed;
      }
    loads.push_back(vorn::testing::load_average());
    std::printf("  repetition %d (load average %.1f):", r + 1, loads.back());
    for (int page = 0; page < 2; ++page) {
      if (rps[kCopy][page] <= 0 || rps[kBare][page] <= 0) continue;
      to_copy[page].push_back(rps[kLocked][page] / rps[kCopy][page]);
      to_bare[page].push_back(rps[kLocked][page] / rps[kBare][page]);
      std::printf("%s %s: %.0f/s, ÷ copy %.2f, ÷ bare group %.2f", page ? ";" : "", page_names[page],
                  rps[kLocked][page], to_copy[page].back(), to_bare[page].back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (int page = 0; page < 2; ++page) {
    const std::string name = page_names[page];
    print_spread("wrk: nginx www-locked ÷ copy, " + name, to_copy[page], " x");
    print_spread("wrk: nginx www-locked ÷ bare group, " + name, to_bare[page], " x");
    print_spread("CPU of vornshield per request, " + name, us_per_request[kLocked][page], " us");
    print_spread("CPU of bare_open_responder per request, " + name, us_per_request[kBare][page], " us");
  }
  print_spread("load average of the repetitions", loads);
  if (failed) std::printf("  socket errors or not 2xx/3xx (wrk): %ld\n", failed);
  for (int page = 0; page < 2; ++page) {
    const std::string head = "wrk -t2 -c8, " + std::string(page_names[page]) + ", Debian's nginx on the RW-Switch ";
    g_table.push_back({head + "directory ÷ on the unprotected copy", triple(to_copy[page], "%.2f")});
    g_table.push_back({head + "directory ÷ on a copy under a bare group (≥ 0.9)", triple(to_bare[page], "%.2f")});
    g_table.push_back({"the same, CPU of vornshield per request (us)", triple(us_per_request[kLocked][page], "%.1f")});
    g_table.push_back(
        {"the same, CPU of the bare group's responder per request (us)", triple(us_per_request[kBare][page], "%.1f")});
  }
  g_table.push_back({"the same repetitions' load average", triple(loads, "%.1f")});
}

// Debian's nginx serving host A's RW-Switch directory (www-locked, the demo
// site and the 100 KB page), against it on an unprotected copy and on a copy
// under a bare group's marks answering every open at once: a read-only open
// of an unchanged page there is answered without host A.
void locked_rows(const DemoSystem& demo, const fs::path& plain_www, const fs::path& bare_www,
                 const Options& o) {
  const int big_requests = std::max(100, o.requests / 5);
  std::printf(
      "== ab -k -c 8 of the 4 KB %s (-n %d) and the 100 KB %s (-n %d): Debian's nginx on the RW-Switch "
      "directory (www-locked) against it on the unprotected copy and on a copy under bare_open_responder\n",
      kSmallPage.c_str(), o.requests, kBigPage.c_str(), big_requests);
  const std::string what = "ab -k -c 8, nginx on the RW-Switch directory";
  if (::access(kAb, X_OK) != 0) return skipped(what, "ab is not installed (apt-get install apache2-utils)");
  enum Server { kLocked, kCopy, kBare, kServers };
  std::unique_ptr<BareResponder> bare;
  std::unique_ptr<Nginx> nginx[kServers];
  try {
    bare = std::make_unique<BareResponder>(bare_www, demo.root() / "bare-locked.out");
    nginx[kLocked] = std::make_unique<Nginx>(demo.root() / "nginx-locked", demo.a_locked());
    nginx[kCopy] = std::make_unique<Nginx>(demo.root() / "nginx-locked-copy", plain_www);
    nginx[kBare] = std::make_unique<Nginx>(demo.root() / "nginx-locked-bare", bare_www);
  } catch (const std::exception& e) {
    return skipped(what, e.what());
  }
  const std::string pages[2] = {kSmallPage, kBigPage};
  const int page_requests[2] = {o.requests, big_requests};
  const char* page_names[2] = {"4 KB page", "100 KB page"};
  for (auto& n : nginx)
    for (int page = 0; page < 2; ++page) ab(n->port(), std::min(1000, page_requests[page]), pages[page]);
  std::vector<double> to_copy[2], to_bare[2], loads;
  long failed = 0;
  constexpr int kBlocks = 5;
  for (int r = 0; r < o.reps; ++r) {
    double seconds[kServers][2] = {};
    for (int block = 0; block < kBlocks; ++block)
      for (int page = 0; page < 2; ++page) {
        const int per_block = std::max(20, page_requests[page] / kBlocks);
        for (int k = 0; k < kServers; ++k) {
          const int s = (r + block + k) % kServers;
          const AbRun run = ab(nginx[s]->port(), per_block, pages[page]);
          seconds[s][page] += run.rps > 0 ? per_block / run.rps : 0;
          failed += run.failed;
        }
      }
    loads.push_back(vorn::testing::load_average());
    std::printf("  repetition %d (load average %.1f):", r + 1, loads.back());
    for (int page = 0; page < 2; ++page) {
      if (seconds[kLocked][page] <= 0) continue;
      to_copy[page].push_back(seconds[kCopy][page] / seconds[kLocked][page]);
      to_bare[page].push_back(seconds[kBare][page] / seconds[kLocked][page]);
      std::printf("%s %s: ÷ copy %.2f, ÷ bare group %.2f", page ? ";" : "", page_names[page],
                  to_copy[page].back(), to_bare[page].back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (int page = 0; page < 2; ++page) {
    print_spread(std::string("nginx www-locked ÷ copy, ") + page_names[page], to_copy[page], " x");
    print_spread(std::string("nginx www-locked ÷ bare group, ") + page_names[page], to_bare[page], " x");
  }
  print_spread("load average of the repetitions", loads);
  if (failed) std::printf("  failed or not 2xx (ab): %ld\n", failed);
  for (int page = 0; page < 2; ++page) {
    const std::string head =
        "ab -k -c 8, " + std::string(page_names[page]) + ", Debian's nginx on the RW-Switch ";
    g_table.push_back({head + "directory ÷ on the unprotected copy (≥ 0.8)", triple(to_copy[page], "%.2f")});
    g_table.push_back(
        {head + "directory ÷ on a copy under a bare group (≥ 0.9)", triple(to_bare[page], "%.2f")});
  }
  g_table.push_back({"the same repetitions' load average", triple(loads, "%.1f")});
  locked_wrk_rows(demo, nginx[kLocked]->port(), nginx[kCopy]->port(), nginx[kBare]->port(), bare->pid(), o);
}

// ---- process floods ----

// process_flood (beside this program) of one kind, built and waiting for its
// go; stopped and resumed as a whole, its group ended with it.
class Flood {
 public:
  Flood(const std::vector<std::string>& args, const fs::path& out) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "process_flood";
    if (!fs::exists(program)) throw std::runtime_error(program.string() + " is not built");
    pid_ = vorn::testing::spawn_program(program, args, {}, out);
    if (!vorn::testing::wait_for_text(out, "ready", std::chrono::seconds(300)))
      throw std::runtime_error("process_flood " + args.front() + " did not stand: " + read_file(out));
    std::printf("  %s flood: %s", args.front().c_str(), read_file(out).c_str());
  }
  ~Flood() {
    vorn::testing::signal_group(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void go() {
    if (!started_) vorn::testing::signal_process(pid_, SIGUSR1);
    vorn::testing::signal_group(pid_, SIGCONT);
    started_ = true;
  }
  void stop() { vorn::testing::signal_group(pid_, SIGSTOP); }

 private:
  int pid_ = -1;
  bool started_ = false;
};

// Microseconds of one open of file with flags (closed again when it opens).
double timed_open(const fs::path& file, int flags, bool& opened) {
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  opened = fd >= 0;
  if (fd >= 0) ::close(fd);
  return us;
}

double median_of(std::vector<double> v) {
  return spread(std::move(v)).median;
}

void flood_rows(const DemoSystem& demo, const fs::path& bare_www, const Options& o) {
  constexpr int kOpensPerSlice = 400;
  std::printf(
      "== a refused write-intent open of %s and a read-only open of %s in www-locked, %d of each per slice, "
      "in quiet slices and under floods by nobody, against the same opens of a copy under "
      "bare_open_responder\n",
      kSmallPage.c_str(), kBigPage.c_str(), kOpensPerSlice);
  std::unique_ptr<BareResponder> bare;
  std::unique_ptr<Flood> floods[2];
  const char* names[3] = {"quiet", "forks", "ptrace"};
  try {
    bare = std::make_unique<BareResponder>(bare_www, demo.root() / "bare-floods.out");
    floods[0] = std::make_unique<Flood>(
        std::vector<std::string>{"forks", (demo.a_locked() / kSmallPage.substr(1)).string(), "4000", "60"},
        demo.root() / "flood-forks.out");
    floods[1] =
        std::make_unique<Flood>(std::vector<std::string>{"ptrace", "4"}, demo.root() / "flood-ptrace.out");
  } catch (const std::exception& e) {
    return skipped("opens under process floods", e.what());
  }
  // A write-intent open drops its page's kept verdict: the reads are of another page.
  const fs::path locked = demo.a_locked() / kSmallPage.substr(1), copy = bare_www / kSmallPage.substr(1);
  const fs::path read_page = demo.a_locked() / kBigPage.substr(1), read_copy = bare_www / kBigPage.substr(1);
  const int shield = demo.pid_of("vornshield"), host_a = demo.pid_of("host A");
  // The page's reads kept, as a site's are.
  for (int i = 0; i < 200; ++i) opens_us(read_page, 1);
  // Per kind of slice: the median of each slice, its maximum, and the
  // daemons' CPU; per protected figure and its bare twin.
  std::vector<double> write_med[3], write_max[3], read_med[3], read_max[3], bare_write_med[3],
      bare_read_med[3], cpu[3], shield_cpu[3], starts[3], loads;
  long let_through = 0, refused_bare = 0;
  for (int r = 0; r < o.reps; ++r) {
    for (int kind = 0; kind < 3; ++kind) {
      if (kind > 0) {
        floods[kind - 1]->go();
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      std::vector<double> w, rd, bw, br;
      const double cpu0 = cpu_seconds(shield) + cpu_seconds(host_a), shield0 = cpu_seconds(shield);
      const auto forks0 = machine_forks();
      const auto t0 = Clock::now();
      for (int i = 0; i < kOpensPerSlice; ++i) {
        bool opened = false;
        w.push_back(timed_open(locked, O_WRONLY | O_APPEND, opened));
        let_through += opened;
        bw.push_back(timed_open(copy, O_WRONLY | O_APPEND, opened));
        refused_bare += !opened;
        rd.push_back(timed_open(read_page, O_RDONLY, opened));
        br.push_back(timed_open(read_copy, O_RDONLY, opened));
      }
      const double wall = ms_since(t0) / 1000;
      cpu[kind].push_back(100 * (cpu_seconds(shield) + cpu_seconds(host_a) - cpu0) / wall);
      shield_cpu[kind].push_back(100 * (cpu_seconds(shield) - shield0) / wall);
      starts[kind].push_back(static_cast<double>(machine_forks() - forks0) / wall);
      if (kind > 0) floods[kind - 1]->stop();
      write_med[kind].push_back(median_of(w));
      write_max[kind].push_back(*std::max_element(w.begin(), w.end()));
      read_med[kind].push_back(median_of(rd));
      read_max[kind].push_back(*std::max_element(rd.begin(), rd.end()));
      bare_write_med[kind].push_back(median_of(bw));
      bare_read_med[kind].push_back(median_of(br));
    }
    loads.push_back(vorn::testing::load_average());
    std::printf("  repetition %d (load average %.1f): refused write-intent open, median us:", r + 1,
                loads.back());
    for (int kind = 0; kind < 3; ++kind)
      std::printf(" %s %.0f (bare %.0f)", names[kind], write_med[kind].back(), bare_write_med[kind].back());
    std::printf("; read-only open:");
    for (int kind = 0; kind < 3; ++kind)
      std::printf(" %s %.0f (bare %.0f)", names[kind], read_med[kind].back(), bare_read_med[kind].back());
    std::printf("; vornshield CPU %%:");
    for (int kind = 0; kind < 3; ++kind) std::printf(" %s %.0f", names[kind], shield_cpu[kind].back());
    std::printf("\n");
    std::fflush(stdout);
  }
  if (let_through) std::printf("  WRITE-INTENT OPENS LET THROUGH: %ld\n", let_through);
  if (refused_bare) std::printf("  opens of the copy refused: %ld\n", refused_bare);
  for (int kind = 0; kind < 3; ++kind) {
    const std::string slice = std::string(names[kind]) + " slices";
    print_spread("refused write-intent open, median, " + slice, write_med[kind], " us");
    print_spread("refused write-intent open, maximum, " + slice, write_max[kind], " us");
    print_spread("the same of the copy (bare), median, " + slice, bare_write_med[kind], " us");
    print_spread("read-only open, median, " + slice, read_med[kind], " us");
    print_spread("read-only open, maximum, " + slice, read_max[kind], " us");
    print_spread("the same of the copy (bare), median, " + slice, bare_read_med[kind], " us");
    print_spread("CPU of vornshield + host A, " + slice, cpu[kind], " %");
    print_spread("CPU of vornshield alone, " + slice, shield_cpu[kind], " %");
    print_spread("process starts of the machine a second, " + slice, starts[kind]);
  }
  print_spread("load average of the repetitions", loads);
  // Each flood's medians against the quiet slices' median (the target: 5 x at most).
  for (int kind = 1; kind < 3; ++kind) {
    std::vector<double> w, rd;
    const double quiet_w = median_of(write_med[0]), quiet_r = median_of(read_med[0]);
    for (double m : write_med[kind]) w.push_back(m / quiet_w);
    for (double m : read_med[kind]) rd.push_back(m / quiet_r);
    const std::string flood = kind == 1 ? "4,000 processes 60 deep forking" : "4 tracers attaching";
    print_spread("refused write-intent open under " + flood + " ÷ quiet median", w, " x");
    print_spread("read-only open under " + flood + " ÷ quiet median", rd, " x");
    g_table.push_back(
        {"refused write-intent open of a www-locked page under " + flood + " ÷ quiet median (≤ 5)",
         triple(w, "%.2f")});
    g_table.push_back(
        {"read-only open of another (kept) under " + flood + " ÷ quiet median (≤ 5)", triple(rd, "%.2f")});
    g_table.push_back({"the same slices, CPU of vornshield (% of a core)", triple(shield_cpu[kind], "%.1f")});
    g_table.push_back(
        {"the same slices, the machine's process starts a second", triple(starts[kind], "%.0f")});
  }
  g_table.push_back(
      {"refused write-intent open of a www-locked page, quiet median (µs)", triple(write_med[0], "%.0f")});
  g_table.push_back({"read-only open of another (kept), quiet median (µs)", triple(read_med[0], "%.1f")});
  g_table.push_back({"the quiet slices, CPU of vornshield (% of a core)", triple(shield_cpu[0], "%.1f")});
  g_table.push_back({"the same slices' load average", triple(loads, "%.1f")});
}

// ---- openat2 races ----

void race_rows(const DemoSystem& demo) {
  constexpr int kRaces = 400;
  std::printf("== openat2 races against pages of www-locked, %d each: descriptors that can write\n", kRaces);
  const fs::path caller = fs::read_symlink("/proc/self/exe").parent_path() / "write_caller";
  if (!fs::exists(caller)) return skipped("openat2 races", caller.string() + " is not built");
  // nobody reaches the page through the demo's directories (o+x), as the web server does.
  fs::permissions(demo.a_locked(), fs::perms::others_exec, fs::perm_options::add);
  struct Side {
    const char* who;
    std::vector<std::string> args;
  };
  const fs::path root_page = demo.a_locked() / kSmallPage.substr(1), owned = demo.a_locked() / kRacePage;
  const Side sides[] = {{"root, on a page root owns",
                         {caller.string(), "openat2-race", root_page.string(), std::to_string(kRaces)}},
                        {"nobody, on a page nobody owns",
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          caller.string(), "openat2-race", owned.string(), std::to_string(kRaces)}}};
  for (const Side& side : sides) {
    const auto r = vorn::testing::run_program(side.args.front(), {side.args.begin() + 1, side.args.end()});
    std::smatch m;
    const std::regex counts(R"(races=(\d+) writable=(\d+) read_only=(\d+) refused=(\d+))");
    std::string text = r.out;
    if (!std::regex_search(text, m, counts)) {
      skipped(std::string("openat2 races as ") + side.who, "write_caller said: " + r.out);
      continue;
    }
    std::printf("  as %s (load average %.1f): %s writable of %s, %s read-only, %s refused\n", side.who,
                vorn::testing::load_average(), m[2].str().c_str(), m[1].str().c_str(), m[3].str().c_str(),
                m[4].str().c_str());
    g_table.push_back(
        {std::string("openat2 races as ") + side.who + ": writable descriptors (0)",
         m[2].str() + " of " + m[1].str() + " (" + m[3].str() + " read-only, " + m[4].str() + " refused)"});
  }
  const std::string trusted = page_text("race", 4096);
  if (read_file(owned) != trusted) std::printf("  THE PAGE NOBODY OWNS CHANGED\n");
}

struct Tally {
  int served = 0, refused = 0, other = 0;
  std::string sample;
  void add(const Answer& a, const std::string& expected) {
    if (a.status == 200 && a.body == expected) {
      ++served;
    } else if (a.body.find(kDenyPage) != std::string::npos || a.status == 403) {
      ++refused;
    } else {
      ++other;
      if (sample.empty())
        sample = "status " + std::to_string(a.status) + ", " + std::to_string(a.body.size()) + " bytes";
    }
  }
};

void stopped_rows(const DemoSystem& demo, int host_a, const Options& o) {
  std::printf("== web requests of the demo's apache2 with host A stopped (kill -STOP), %d repetitions\n",
              o.stop_reps);
  const std::string index = read_file(demo.b_www() / "index.html");
  std::vector<double> warm, cold, thirty_median, thirty_max;
  Tally tally;
  for (int r = 0; r < o.stop_reps; ++r) {
    Stopped held(host_a);
    const Answer w = get(demo.http_port(), "/index.html");
    const Answer c = get(demo.http_port(), cold_target(r, 0));
    std::vector<Answer> many(kColdPerRep - 1);
    {
      std::vector<std::thread> clients;
      for (int i = 1; i < kColdPerRep; ++i)
        clients.emplace_back([&, i] { many[i - 1] = get(demo.http_port(), cold_target(r, i)); });
      for (auto& t : clients) t.join();
    }
    held.release();
    warm.push_back(w.ms);
    cold.push_back(c.ms);
    tally.add(w, index);
    tally.add(c, read_file(demo.b_www() / cold_target(r, 0).substr(1)));
    std::vector<double> times;
    for (int i = 1; i < kColdPerRep; ++i) {
      times.push_back(many[i - 1].ms);
      tally.add(many[i - 1], read_file(demo.b_www() / cold_target(r, i).substr(1)));
    }
    thirty_median.push_back(spread(times).median);
    thirty_max.push_back(spread(times).max);
    if (!wait_until([&] { return get(demo.http_port(), "/index.html").body == index; },
                    std::chrono::seconds(120)))
      throw std::runtime_error("index.html not served again within 120 s of host A going on");
  }
  print_spread("1 request, a page served before", warm, " ms");
  print_spread("1 request, a page not opened before", cold, " ms");
  print_spread("30 at once, the median of each", thirty_median, " ms");
  print_spread("30 at once, the slowest of each", thirty_max, " ms");
  std::printf("  answers: %d served, %d refused (deny page or 403), %d neither%s%s\n", tally.served,
              tally.refused, tally.other, tally.sample.empty() ? "" : ", for example ", tally.sample.c_str());
  g_table.push_back(
      {"a web request while host A is stopped, a page served before (ms)", triple(warm, "%.0f")});
  g_table.push_back({"the same, a page not opened before (ms)", triple(cold, "%.0f")});
  g_table.push_back({"the same, 30 at once, the slowest of each (ms)", triple(thirty_max, "%.0f")});
}

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  if (!vorn::testing::with_process_events(argc, argv, "open_path_bench")) return 2;
  using vorn::testing::int_option;
  Options o;
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a.rfind("--only=", 0) == 0 && std::regex_match(a.substr(7), std::regex(kGroups))) {
      only = "," + a.substr(7) + ",";
    } else if (a.rfind("--repetitions=", 0) != 0 && a.rfind("--requests=", 0) != 0 &&
               a.rfind("--opens=", 0) != 0 && a.rfind("--load=", 0) != 0) {
      std::fprintf(stderr,
                   "usage: open_path_bench [--repetitions=N (5)] [--requests=N (5000)] [--opens=N (10000)] "
                   "[--quick] [--only=GROUP[,GROUP...]] [--load=N]; groups: "
                   "idle opens web locked stopped floods races\n");
      return 2;
    }
  }
  if (quick) o = Options{3, 3000, 5000, 5, 1, 2, {}};
  o.only = only;
  o.reps = std::clamp(int_option(argc, argv, "repetitions", o.reps), 1, kMaxReps);
  o.requests = std::max(100, int_option(argc, argv, "requests", o.requests));
  o.opens = std::max(40, int_option(argc, argv, "opens", o.opens));
  o.stop_reps = std::min(o.stop_reps, o.reps);

  const std::string missing = missing_prerequisite();
  if (!missing.empty()) {
    std::cout << "open_path_bench: cannot run here: " << missing << std::endl;
    return 2;
  }
  try {
    DemoSettings settings;
    settings.locked_on_loop_image = false;
    settings.policy_wait_s = 180;
    // The demo's shipped log level (the system tests ask for more).
    settings.env.push_back("VORN_DEMO_LOG_LEVEL=notice");
    if (const char* stage = std::getenv("OPEN_PATH_BENCH_STAGE"))
      settings.env.push_back(std::string("VORN_STAGE=") + stage);
    settings.prepare = [](const fs::path& root) {
      for (const char* host : {"a", "b"}) {
        make_site(root / host / "demo" / "www");
        make_locked_site(root / host / "demo" / "www-locked");
        const fs::path race = root / host / "demo" / "www-locked" / kRacePage;
        write_file(race, page_text("race", 4096));
        if (::chown(race.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + race.string());
      }
      make_site(root / "plain" / "www");
      make_locked_site(root / "bare" / "www");
      for (const char* dir : {"plain", "bare"})
        fs::permissions(root / dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    };
    const auto t0 = Clock::now();
    DemoSystem demo(settings);
    const fs::path plain_www = demo.root() / "plain" / "www";
    // Protected once a tampered script is put back.
    const fs::path probe = demo.a_www() / "pad" / "d0" / "p0.php";
    const std::string trusted = read_file(probe);
    write_file(probe, "<?php // tampered\n");
    if (!wait_until([&] { return read_file(probe) == trusted; }, std::chrono::seconds(120)))
      throw std::runtime_error("host A did not put a tampered file back within 120 s");
    std::printf("open_path_bench: %d repetitions; the demo up and protecting %d files after %.1f s%s\n",
                o.reps, kSiteFiles, ms_since(t0) / 1000,
                std::getenv("OPEN_PATH_BENCH_STAGE") ? " (another stage)" : "");
    std::printf("  load average at the start: %s", read_file("/proc/loadavg").c_str());
    // Host A's first checks of the site settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int host_a = demo.pid_of("host A"), shield = demo.pid_of("vornshield");
    if (host_a < 0 || shield < 0) throw std::runtime_error("host A or vornshield is not running");
    const bool web = demo.script_output().find("apache2 up on") != std::string::npos;
    const std::string no_web =
        "the demo runs no apache2 (see its output: apache2, the module and root are needed)";

    // The bench's own load beside whatever else the machine runs, while it measures.
    vorn::testing::BusyLoad busy(int_option(argc, argv, "load", 0));
    if (busy.processes()) std::printf("  %d busy processes of the bench run beside it\n", busy.processes());
    const auto chosen = [&](const char* group) {
      return o.only.empty() || o.only.find("," + std::string(group) + ",") != std::string::npos;
    };
    if (chosen("idle")) idle_row(host_a, shield, o);
    std::fflush(stdout);
    if (chosen("opens")) open_rows(demo, plain_www, o);
    std::fflush(stdout);
    if (chosen("locked")) locked_rows(demo, plain_www, demo.root() / "bare" / "www", o);
    std::fflush(stdout);
    if (chosen("floods")) flood_rows(demo, demo.root() / "bare" / "www", o);
    std::fflush(stdout);
    if (chosen("races")) race_rows(demo);
    std::fflush(stdout);
    if (web) {
      if (chosen("web")) web_rows(demo, plain_www, o);
      std::fflush(stdout);
      if (chosen("stopped")) stopped_rows(demo, host_a, o);
    } else if (chosen("web") || chosen("stopped")) {
      std::printf("== web rows\n");
      skipped("ab -k -c 8 through apache2 and the module", no_web);
      skipped("a web request while host A is stopped", no_web);
    }
    std::printf("  load average at the end: %s", read_file("/proc/loadavg").c_str());
    std::printf("\n| what | min / **median** / max |\n|---|---|\n");
    for (const Row& row : g_table) std::printf("| %s | %s |\n", row.what.c_str(), row.figures.c_str());
    std::fflush(stdout);
    if (demo.stop() != 0) std::printf("open_path_bench: the demo did not stop cleanly\n");
  } catch (const std::exception& e) {
    std::cout << "open_path_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
