// The README's "Protect your own site", followed as it stands on a fresh
// second site: both hosts installed from this build into a throw-away
// directory, the section's commands run in order with the directories and
// ports of this test in place of its first block: a tamper refused or put
// back from host B, the web-server module installed into the
// administrator's apache2 (a copy of Debian's configuration of its own)
// refusing a tampered page, each way of changing host B's trusted copy
// reaching host A, the module taken out again, both installations stopped
// and uninstalled, every process gone and nothing left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "demo_system.h"
#include "fakes/fakes.h"
#include "fakes/free_port.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "httpd_fixture.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;

namespace {

constexpr auto kScriptLimit = std::chrono::seconds(480);
constexpr auto kStopLimit = std::chrono::seconds(90);

struct Section {
  std::string names;                // the first block: the names the others use
  std::vector<std::string> blocks;  // the commands, in order
};

// The fenced sh blocks of one "## " section, each without the indentation
// its fence has (a block inside a list item is indented).
Section read_section(const fs::path& readme, const std::string& title) {
  std::ifstream in(readme);
  std::string line;
  bool inside = false, in_block = false;
  std::size_t indent = 0;
  std::vector<std::string> blocks;
  std::string block;
  while (std::getline(in, line)) {
    if (!in_block && line.rfind("## ", 0) == 0) {
      if (inside) break;
      inside = line == "## " + title;
      continue;
    }
    if (!inside) continue;
    const std::size_t first = line.find_first_not_of(' ');
    const std::string text = first == std::string::npos ? "" : line.substr(first);
    if (!in_block && text == "```sh") {
      in_block = true;
      indent = first;
      block.clear();
    } else if (in_block && text == "```") {
      in_block = false;
      blocks.push_back(block);
    } else if (in_block) {
      block += (line.size() >= indent ? line.substr(indent) : text) + "\n";
    }
  }
  Section s;
  if (blocks.empty()) return s;
  s.names = blocks.front();
  s.blocks.assign(blocks.begin() + 1, blocks.end());
  return s;
}

// Why the section cannot be followed here, or empty.
std::string missing_prerequisite_here() {
  if (::geteuid() != 0) return "needs root (the services, fanotify permission events)";
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fan < 0) return std::string("fanotify permission events refused here: ") + std::strerror(errno);
  ::close(fan);
  std::error_code ec;
  // There the install records the services with their units, and a start goes through systemd.
  if (fs::is_directory("/run/systemd/system", ec))
    return "systemd runs here: the section would start the services through their units";
  if (!fs::exists(fs::path(VORN_STAGE_DIR) / "vornservice")) return "the staged build is incomplete";
  return "";
}

// Why host A's web server cannot be played here, or empty.
std::string missing_web_server_here() {
  if (auto why = vorn::testing::httpd_missing(); !why.empty()) return why;
  for (const char* tool : {"/usr/sbin/apache2ctl", "/usr/sbin/a2enmod", "/usr/sbin/a2dismod"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (apt-get install apache2)";
  if (!fs::is_directory("/etc/apache2/mods-available"))
    return "/etc/apache2 is not Debian's apache2 configuration";
  if (!fs::exists(fs::path(VORN_STAGE_DIR) / "mod_vorn_2_4_x.so")) return "the httpd module is not built";
  return "";
}

// The administrator's apache2 serving the site, as Debian sets it up: a copy
// of /etc/apache2 (the system's is never touched) with its own port, run and
// log directories and one site, run by apache2ctl with APACHE_CONFDIR naming it.
class AdminApache {
 public:
  AdminApache(const fs::path& root, const fs::path& site)
      : conf_(root / "apache2"),
        modules_(root / "apache2-modules"),
        run_(root / "apache2-run"),
        port_(vorn::testing::distinct_free_loopback_ports(1)[0]) {
    const std::string p = std::to_string(port_);
    const std::string script =
        "set -e\n"
        "cp -a /etc/apache2 '" +
        conf_.string() +
        "'\n"
        "rm -f '" +
        conf_.string() +
        "'/sites-enabled/*\n"
        "mkdir -p '" +
        modules_.string() + "' '" + logs().string() +
        "'\n"
        "cat >> '" +
        conf_.string() +
        "/envvars' <<'EOF'\n"
        "export APACHE_PID_FILE=" +
        (run_ / "apache2.pid").string() +
        "\n"
        "export APACHE_RUN_DIR=" +
        run_.string() +
        "\n"
        "export APACHE_LOCK_DIR=" +
        (run_ / "lock").string() +
        "\n"
        "export APACHE_LOG_DIR=" +
        logs().string() +
        "\n"
        "EOF\n"
        "echo 'Listen 127.0.0.1:" +
        p + "' > '" + conf_.string() +
        "/ports.conf'\n"
        "cat > '" +
        conf_.string() +
        "/sites-enabled/shop.conf' <<'EOF'\n"
        "ServerName 127.0.0.1\n"
        "<VirtualHost 127.0.0.1:" +
        p +
        ">\n"
        "  DocumentRoot \"" +
        site.string() +
        "\"\n"
        "  <Directory \"" +
        site.string() +
        "\">\n"
        "    Require all granted\n"
        "  </Directory>\n"
        "</VirtualHost>\n"
        "EOF\n"
        "APACHE_CONFDIR='" +
        conf_.string() + "' apache2ctl start\n";
    const auto run = vorn::testing::run_program("/bin/bash", {"-c", script});
    started_ = run.exit_code == 0;
    failure_ = run.out;
  }
  ~AdminApache() { stop(); }
  AdminApache(const AdminApache&) = delete;
  AdminApache& operator=(const AdminApache&) = delete;

  // Why it did not start, with its error log; empty once it serves.
  std::string not_serving() {
    if (!started_) return "apache2ctl start failed: " + failure_;
    if (wait_until([&] { return !body_of("/").starts_with("no answer"); }, std::chrono::seconds(30)))
      return "";
    return "apache2 does not answer on port " + std::to_string(port_) + ": " +
           read_file(logs() / "error.log");
  }
  std::string body_of(const std::string& target) {
    try {
      return vorn::testing::http_request(port_, "GET", target).body;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    const int pid = std::atoi(read_file(run_ / "apache2.pid").c_str());
    vorn::testing::run_program("/usr/bin/env", {"APACHE_CONFDIR=" + conf_.string(), "apache2ctl", "stop"});
    if (pid > 0 && !wait_until([&] { return vorn::testing::process_ended(pid); }, std::chrono::seconds(30)))
      vorn::testing::signal_process(pid, SIGKILL);
  }
  // The pid of apache2's parent, 0 while its pid file names none.
  int parent() const { return std::atoi(read_file(run_ / "apache2.pid").c_str()); }
  // How many times it has started or reloaded and serves again.
  std::size_t resumed() const {
    const std::string log = read_file(logs() / "error.log");
    std::size_t n = 0;
    for (auto at = log.find("resuming normal operations"); at != std::string::npos;
         at = log.find("resuming normal operations", at + 1))
      ++n;
    return n;
  }
  const fs::path& conf() const { return conf_; }
  const fs::path& modules() const { return modules_; }
  fs::path logs() const { return run_ / "log"; }

 private:
  fs::path conf_, modules_, run_;
  std::uint16_t port_;
  bool started_ = false;
  std::string failure_;
};

// Why nginx cannot be played here, or empty.
std::string missing_nginx_here() {
  if (::access("/usr/sbin/nginx", X_OK) != 0)
    return "/usr/sbin/nginx is missing (apt-get install nginx-light)";
  return "";
}

// The same site served by nginx as well (Debian's nginx-light, with its own
// prefix, port and logs): a web server without the module.
class SiteNginx {
 public:
  SiteNginx(const fs::path& root, const fs::path& site)
      : dir_(root / "nginx"), port_(vorn::testing::distinct_free_loopback_ports(1)[0]) {
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "user www-data;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
        << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root \"" << site.string() << "\"; }\n}\n";
    const auto run = vorn::testing::run_program("/usr/sbin/nginx", args({}));
    started_ = run.exit_code == 0;
    failure_ = run.out;
  }
  ~SiteNginx() { stop(); }
  SiteNginx(const SiteNginx&) = delete;
  SiteNginx& operator=(const SiteNginx&) = delete;

  std::string not_serving() {
    if (!started_) return "nginx did not start: " + failure_;
    if (wait_until([&] { return get("/").status != 0; }, std::chrono::seconds(30))) return "";
    return "nginx does not answer: " + read_file(dir_ / "error.log");
  }
  vorn::testing::HttpResponse get(const std::string& target) {
    try {
      return vorn::testing::http_request(port_, "GET", target);
    } catch (const std::exception&) {
      return {};
    }
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    const int pid = std::atoi(read_file(dir_ / "nginx.pid").c_str());
    vorn::testing::run_program("/usr/sbin/nginx", args({"-s", "stop"}));
    if (pid > 0 && !wait_until([&] { return vorn::testing::process_ended(pid); }, std::chrono::seconds(30)))
      vorn::testing::signal_process(pid, SIGKILL);
  }

 private:
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a{
        "-p", dir_.string(), "-e", (dir_ / "error.log").string(), "-c", (dir_ / "nginx.conf").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fs::path dir_;
  std::uint16_t port_;
  bool started_ = false;
  std::string failure_;
};

// What a web server without the module served around one tamper: polled every
// 10 ms from the tamper until the page is host B's again.
struct TamperWindow {
  int good = 0, defaced = 0, missing = 0, refused = 0;
  double last_defaced_ms = 0, back_ms = -1;
};

TamperWindow watch_tamper(SiteNginx& nginx, const std::string& target, const fs::path& page,
                          const std::string& good, const std::function<void()>& tamper) {
  TamperWindow w;
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  tamper();
  const auto deadline = start + std::chrono::seconds(60);
  int good_in_a_row = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = nginx.get(target);
    if (answer.status == 200 && answer.body == good) {
      ++w.good;
      if (w.back_ms < 0) w.back_ms = since();
      // Back, and still so on the disk a few polls later.
      if (++good_in_a_row >= 5 && read_file(page) == good) break;
    } else {
      good_in_a_row = 0;
      w.back_ms = -1;
      if (answer.status == 404)
        ++w.missing;
      else if (answer.status == 200)
        ++w.defaced, w.last_defaced_ms = since();
      else
        ++w.refused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return w;
}

std::string figures(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  std::ostringstream os;
  os.precision(0);
  os << std::fixed << "min " << values.front() << " ms, median " << values[values.size() / 2] << " ms, max "
     << values.back() << " ms";
  return os.str();
}

class ProtectSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite_here(); !why.empty()) GTEST_SKIP() << why;
    std::string tmpl = (fs::temp_directory_path() / "vorn-protect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    if (root_.empty()) return;
    // Whatever the section left running, as its last step would stop it.
    for (const char* host : {"a", "b"}) {
      if (!fs::exists(root_ / host / "vornservice")) continue;
      vorn::testing::run_program("/usr/bin/env",
                                 {"VORN_STATE_DIR=" + (root_ / (std::string(host) + "-state")).string(),
                                  (root_ / host / "vornservice").string(), "stop"});
    }
    const bool gone = wait_until([&] { return processes_under(root_).empty(); }, kStopLimit);
    for (int pid : processes_under(root_)) vorn::testing::signal_process(pid, SIGKILL);
    EXPECT_TRUE(gone) << "processes of the installation still ran after the stop";
    std::error_code ec;
    fs::remove_all(root_, ec);
    EXPECT_FALSE(fs::exists(root_)) << "left behind: " << root_;
  }

  fs::path root_;
};

TEST_F(ProtectSiteTest, FollowingTheReadmeProtectsASecondSite) {
  if (const auto why = missing_web_server_here(); !why.empty())
    GTEST_SKIP() << "the section installs the web-server module into apache2: " << why;
  const Section section = read_section(fs::path(VORN_SOURCE_DIR) / "README.md", "Protect your own site");
  ASSERT_GE(section.blocks.size(), 5u)
      << "README.md has no section \"Protect your own site\" with its commands";
  // The section runs up to the module's block, the test looks at the web
  // server, then the section goes on.
  std::size_t module_block = 0;
  while (module_block < section.blocks.size() &&
         section.blocks[module_block].find("a2enmod vorn") == std::string::npos)
    ++module_block;
  ASSERT_LT(module_block, section.blocks.size()) << "the section does not install the web-server module";

  // A fresh site of its own, unlike the demo's, at paths with a blank.
  const fs::path site = root_ / "www" / "my shop";
  fs::create_directories(site / "img");
  std::ofstream(site / "index.html") << "<html><body>Shop front</body></html>\n";
  std::ofstream(site / "contact.html") << "<html><body>Write to us</body></html>\n";
  std::ofstream(site / "img" / "logo.txt") << "logo\n";
  // The web server's workers (www-data) reach the site.
  ::chmod(root_.c_str(), 0711);
  AdminApache apache(root_, site);
  ASSERT_EQ(apache.not_serving(), "");
  ASSERT_EQ(apache.body_of("/index.html"), "<html><body>Shop front</body></html>\n");
  // The same site served by nginx too, which has no module.
  std::optional<SiteNginx> nginx;
  if (missing_nginx_here().empty()) {
    nginx.emplace(root_, site);
    ASSERT_EQ(nginx->not_serving(), "");
  }

  // The first block's names, each given this test's value; a name the test
  // does not know would be a step it cannot place in its own directory.
  const auto ports = vorn::testing::distinct_free_loopback_ports(3);
  const std::map<std::string, std::string> names{
      {"BUILD", VORN_BUILD_DIR},
      {"A", (root_ / "a").string()},
      {"B", (root_ / "b").string()},
      {"A_STATE", (root_ / "a-state").string()},
      {"B_STATE", (root_ / "b-state").string()},
      {"A_NAME", "shop-web"},
      {"B_NAME", "shop-trust"},
      {"B_ADDR", "127.0.0.1"},
      {"B_PORT", std::to_string(ports[0])},
      {"IPC_A_PORT", std::to_string(ports[1])},
      {"IPC_B_PORT", std::to_string(ports[2])},
      {"SITE", site.string()},
      {"TRUSTED", (root_ / "trusted" / "my shop").string()},
      {"POLICY", "shop"},
      {"APACHE_CONF", apache.conf().string()},
      {"APACHE_MODULES", apache.modules().string()},
  };
  std::istringstream first(section.names);
  std::string line, prelude = "set -euo pipefail\n";
  while (std::getline(first, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    ASSERT_TRUE(names.count(name)) << "the README names " << name << ", which this test does not set";
    prelude += name + "='" + names.at(name) + "'\n";
  }
  const fs::path work_dir = root_ / "work dir";
  fs::create_directories(work_dir);
  // Runs blocks [from, to) after the names; their output.
  auto follow = [&](std::size_t from, std::size_t to, const std::string& part) {
    std::string script = prelude;
    for (std::size_t i = from; i < to; ++i) script += section.blocks[i];
    const fs::path script_file = root_ / (part + ".sh"), out_file = root_ / (part + ".out");
    std::ofstream(script_file) << script;
    // From a directory of its own: the section writes nothing where it is run.
    const int pid = vorn::testing::spawn_program(
        "/usr/bin/env", {"TMPDIR=" + root_.string(), "bash", script_file.string()}, work_dir, out_file);
    EXPECT_GT(pid, 0);
    const int rc = pid > 0 ? vorn::testing::wait_program(pid, kScriptLimit) : -1;
    if (rc == -1 && pid > 0) vorn::testing::signal_process(pid, SIGKILL);
    const std::string out = read_file(out_file);
    EXPECT_EQ(rc, 0) << "the section's commands failed:\n"
                     << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    return rc == 0 ? out : std::string();
  };
  std::string out = follow(0, module_block + 1, "protect");
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.find("web module loaded"), std::string::npos) << out;
  const std::string front = "<html><body>Shop front</body></html>\n";

  // The module's step again, twice, as after a change of host A's
  // configuration: hookfitter runs over the module apache2 has loaded and
  // apache2 reloads, after which it must answer (a module written over in
  // place crashed apache2's parent at the reload).
  for (int again = 1; again <= 2; ++again) {
    SCOPED_TRACE("the module's step run again, time " + std::to_string(again));
    const int parent = apache.parent();
    const std::size_t resumed = apache.resumed();
    ASSERT_GT(parent, 0);
    ASSERT_FALSE(follow(module_block, module_block + 1, "module-again-" + std::to_string(again)).empty());
    EXPECT_TRUE(wait_until([&] { return apache.resumed() > resumed || vorn::testing::process_ended(parent); },
                           std::chrono::seconds(60)))
        << "apache2 neither reloaded nor ended:\n"
        << read_file(apache.logs() / "error.log");
    EXPECT_FALSE(vorn::testing::process_ended(parent))
        << "apache2's parent ended at the reload:\n"
        << read_file(apache.logs() / "error.log");
    EXPECT_TRUE(wait_until([&] { return apache.body_of("/index.html") == front; }, std::chrono::seconds(30)))
        << apache.body_of("/index.html");
  }
  ASSERT_FALSE(HasFailure());

  // apache2 now asks host A before it serves a page (the restart has loaded
  // the module once its log is open). A page written over is put back within
  // moments; asked for at once, apache2 answers it with the deny page, never
  // with what was written, and serves it again once it is back, as it serves
  // the page the section wrote over above.
  const fs::path page = site / "contact.html";
  const std::string good = "<html><body>Write to us</body></html>\n";
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(apache.logs() / "wcm_apache.log"); }, std::chrono::seconds(60)))
      << read_file(apache.logs() / "error.log");
  EXPECT_EQ(apache.body_of("/contact.html"), good);
  int writes = 0;
  std::string tampered;
  const bool refused = wait_until(
      [&] {
        const std::string text = "defaced " + std::to_string(++writes) + "\n";
        // Refused as it is opened while the page is being put back: the next round tries again.
        std::ofstream(page, std::ios::trunc) << text;
        const std::string body = apache.body_of("/contact.html");
        if (body.starts_with("defaced")) tampered = body;
        return body.find("Site is being maintained.") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(refused) << "no tampered page was refused in " << writes << " writes; the module's log:\n"
                       << read_file(apache.logs() / "wcm_apache.log") << "apache2's:\n"
                       << read_file(apache.logs() / "error.log") << "the module's settings:\n"
                       << read_file(apache.modules() / "wcm_install" / "a_tunables.xml").substr(0, 3000);
  EXPECT_EQ(tampered, "") << "apache2 served a tampered page";
  EXPECT_NE(read_file(apache.logs() / "wcm_apache.log").find("[Intercept]"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return apache.body_of("/contact.html") == good; }, std::chrono::seconds(120)))
      << apache.body_of("/contact.html") << "; the page holds: " << read_file(page);
  EXPECT_TRUE(wait_until([&] { return apache.body_of("/index.html") == front; }, std::chrono::seconds(60)))
      << apache.body_of("/index.html") << "; the page holds: " << read_file(site / "index.html");
  // The section turns the SQL-injection rules on, as the demo has them.
  EXPECT_NE(apache.body_of("/index.html?id=1%27%20OR%20%271%27%3D%271").find("Site is being maintained."),
            std::string::npos);
  // The written-over copies went to evidence, their rows naming this process
  // as the writer, as the driver reported it.
  const std::string writer =
      std::to_string(::getpid()) + "|" + fs::read_symlink("/proc/self/exe").string() + "|root";
  std::string rows;
  EXPECT_TRUE(wait_until(
      [&] {
        rows = vorn::testing::run_program(
                   "/usr/bin/sqlite3", {(root_ / "a" / "cfg" / "evidence" / "shop.db").string(),
                                        "SELECT writer_pid, writer_program, writer_user FROM evidence_log"})
                   .out;
        return rows.find(writer) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "no evidence row names " << writer << ":\n"
      << rows;

  // nginx, without the module, serves what was written until host B's copy
  // is back; the page is never missing meanwhile for a tamper that leaves
  // one (only a removal leaves none until it is put back). Figures printed
  // for the README's section on such sites.
  if (nginx) {
    const fs::path front_page = site / "index.html";
    struct Kind {
      const char* name;
      bool leaves_a_page;
      std::function<void()> tamper;
    };
    const std::vector<Kind> kinds{
        {"a write in place", true, [&] { std::ofstream(front_page, std::ios::trunc) << "defaced\n"; }},
        {"a rename over it", true,
         [&] {
           // Made beside the site: a new file in it is refused as it is opened.
           std::ofstream(root_ / ".index.html.swp") << "defaced by an editor\n";
           fs::rename(root_ / ".index.html.swp", front_page);
         }},
        {"an append", true, [&] { std::ofstream(front_page, std::ios::app) << "<p>defaced</p>\n"; }},
        {"a truncate", true, [&] { fs::resize_file(front_page, 0); }},
        {"a mode change", true,
         [&] { fs::permissions(front_page, fs::perms::owner_read | fs::perms::owner_write); }},
        {"a removal", false, [&] { fs::remove(front_page); }},
    };
    // VORN_NGINX_ROUNDS: more rounds for the figures (5 by default).
    const char* rounds_asked = std::getenv("VORN_NGINX_ROUNDS");
    const int rounds = rounds_asked && std::atoi(rounds_asked) > 0 ? std::atoi(rounds_asked) : 5;
    std::map<std::string, std::vector<double>> back, last_defaced, defaced_answers;
    std::map<std::string, TamperWindow> totals;
    for (int round = 0; round < rounds; ++round) {
      for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const TamperWindow w = watch_tamper(*nginx, "/index.html", front_page, front, kind.tamper);
        ASSERT_GE(w.back_ms, 0) << "the page did not come back; it holds: " << read_file(front_page);
        auto& t = totals[kind.name];
        t.good += w.good, t.defaced += w.defaced, t.missing += w.missing, t.refused += w.refused;
        back[kind.name].push_back(w.back_ms);
        defaced_answers[kind.name].push_back(w.defaced);
        if (w.defaced) last_defaced[kind.name].push_back(w.last_defaced_ms);
        if (kind.leaves_a_page) EXPECT_EQ(w.missing, 0) << "nginx answered 404 while the page was put back";
      }
    }
    std::cout << "load average: " << read_file("/proc/loadavg");
    for (const auto& kind : kinds) {
      const auto& t = totals[kind.name];
      auto answers = defaced_answers[kind.name];
      std::sort(answers.begin(), answers.end());
      std::cout << "nginx, " << kind.name << " x" << rounds << ": " << t.defaced << " defaced, " << t.missing
                << " x 404, " << t.refused << " refused (403) answers in "
                << (t.good + t.defaced + t.missing + t.refused) << " polls; defaced answers per tamper: min "
                << answers.front() << ", median " << answers[answers.size() / 2] << ", max " << answers.back()
                << "; last defaced answer after the tamper: " << figures(last_defaced[kind.name])
                << "; host B's page served again after: " << figures(back[kind.name]) << "\n";
    }
    // Over every tamper that leaves a page: how long the changed one was still served.
    std::vector<double> last;
    int tampers = 0, missing = 0;
    for (const auto& kind : kinds) {
      if (!kind.leaves_a_page || std::string(kind.name) == "a mode change") continue;
      tampers += rounds;
      missing += totals[kind.name].missing;
      // A tamper whose changed page was never served counts as 0 ms.
      auto l = last_defaced[kind.name];
      l.resize(rounds, 0.0);
      last.insert(last.end(), l.begin(), l.end());
    }
    std::sort(last.begin(), last.end());
    const std::size_t p99 = (last.size() * 99 + 99) / 100 - 1;
    std::ostringstream os;
    os.precision(0);
    os << std::fixed << "nginx, " << tampers << " tampers that change the content: last defaced answer after the "
       << "tamper: p99 " << last[p99] << " ms, max " << last.back() << " ms; " << missing << " x 404\n";
    std::cout << os.str();
  }

  out += follow(module_block + 1, section.blocks.size(), "protect-rest");
  ASSERT_FALSE(HasFailure());
  // The module is out of apache2 again, which serves the site as before.
  EXPECT_FALSE(fs::exists(apache.conf() / "mods-enabled" / "vorn.load"));
  EXPECT_FALSE(fs::exists(apache.modules() / "wcm_install"));
  EXPECT_TRUE(wait_until([&] { return apache.body_of("/index.html") == front; }, std::chrono::seconds(30)));
  apache.stop();
  if (nginx) nginx->stop();
  EXPECT_TRUE(fs::is_empty(work_dir)) << "the section wrote into the directory it was run from: "
                                      << vorn::testing::run_program("/usr/bin/find", {work_dir.string()}).out;

  EXPECT_NE(out.find("protected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("policy shop: protecting\n"), std::string::npos) << out;
  EXPECT_NE(out.find("the page is host B's again"), std::string::npos) << out;
  EXPECT_NE(out.find("its mode is host B's again"), std::string::npos) << out;
  // Each way of changing the trusted copy on host B reached host A.
  for (const char* published :
       {"new page published", "edit published", "write published", "removal published"})
    EXPECT_NE(out.find(published), std::string::npos) << published << "\n" << out;
  EXPECT_FALSE(fs::exists(site / "hours.html")) << "the page removed on host B stayed on host A";
  EXPECT_EQ(read_file(site / "index.html"), "<html><body>Shop front</body></html>\n");
  // The section stopped every service of both hosts, and the uninstaller
  // found each installation the install recorded and removed it.
  EXPECT_TRUE(wait_until([&] { return processes_under(root_).empty(); }, kStopLimit))
      << "the section's stop left processes running";
  for (const char* host : {"a", "b"}) {
    EXPECT_TRUE(wait_until([&] { return !fs::exists(root_ / host); }, kStopLimit))
        << "the uninstaller left the program directory " << host << ":"
        << vorn::testing::run_program("/usr/bin/find", {(root_ / host).string()}).out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / (std::string(host) + "-state") / "services", ec))
      EXPECT_NE(e.path().extension(), ".svc") << "a service record left: " << e.path();
  }
  EXPECT_NE(out.find("deleted: QEL_VORN"), std::string::npos) << out;
  EXPECT_EQ(out.find("is not installed on this computer"), std::string::npos)
      << "an installation was taken for none:\n"
      << out;
  EXPECT_TRUE(fs::exists(root_ / "trusted" / "my shop" / "index.html")) << "the trusted copy stays";
}

// The recipe of docs/configuration.md for moving host A to another host B,
// with the new host B's policy lacking the match_a entry for host A's: host A
// restarts with the HDB it kept from the earlier host B, which must not make
// it "protecting". Its status exits 150 from the start and names match_a as
// soon as host B has answered (at once, not at the policy's first interval,
// here a minute); once the entry is there, status exits 0 only when host A
// holds the new host B's HDB.
TEST_F(ProtectSiteTest, AHostBThatServesNothingForThePolicyIsNotProtecting) {
  const fs::path a = root_ / "a", b = root_ / "b", site = root_ / "www", trusted = root_ / "trusted";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<html>shop</html>\n";
  fs::create_directories(trusted);
  fs::copy(site, trusted, fs::copy_options::recursive);
  const auto ports = vorn::testing::distinct_free_loopback_ports(3);
  const std::string b_port = std::to_string(ports[0]), ipc = "<ipc><a_port>" + std::to_string(ports[1]) +
                                                             "</a_port><b_port>" + std::to_string(ports[2]) +
                                                             "</b_port></ipc>";
  auto on = [&](const char* host, const std::string& commands) {
    return vorn::testing::run_program("/usr/bin/env",
                                      {"VORN_STATE_DIR=" + (root_ / (std::string(host) + "-state")).string(),
                                       "TMPDIR=" + root_.string(), "bash", "-c", commands},
                                      VORN_SOURCE_DIR);
  };
  for (const char* host : {"a", "b"}) {
    const auto install = on(host, "set -e; VORN_SKIP_SETUP=1 cmake --install " VORN_BUILD_DIR " --prefix " +
                                      (root_ / host).string() + " >/dev/null");
    ASSERT_EQ(install.exit_code, 0) << install.out;
  }
  ASSERT_EQ(on("b", b.string() + "/vornservice register --no-systemd").exit_code, 0);
  ASSERT_EQ(on("a", a.string() + "/vornsetup --host-name shop-web").exit_code, 0);
  ASSERT_EQ(on("b", b.string() + "/vornsetup --host-name shop-trust --ca-dir " + (a / "cfg" / "ca").string()).exit_code,
            0);
  fs::remove(b / "cfg" / "a_cfg.xml");
  std::ofstream(b / "cfg" / "b_cfg.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><host_role>B</host_role><host_name>shop-trust</host_name>"
         "<peers><a_hosts>shop-web</a_hosts></peers><net><server_port>"
      << b_port << "</server_port></net>" << ipc << "</program></product>\n";
  std::ofstream(a / "cfg" / "a_cfg.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><host_role>A</host_role><host_name>shop-web</host_name>"
         "<peers><b_hosts>shop-trust</b_hosts></peers>"
      << ipc << "</program></product>\n";
  auto tunables = [&](const fs::path& host, const std::string& role, const std::string& item) {
    std::string text = read_file(host / "cfg" / "tunables.xml");
    text.insert(text.find("<monitor>") + 9, item);
    std::ofstream(host / "cfg" / (role + "_tunables.xml")) << text;
  };
  // Host B's policy, with the entry that pairs it with host A's or without.
  auto b_policy = [&](bool paired) {
    const std::string entry = on("b", b.string() + "/vorn_svc --match-a shop").out;
    tunables(b, "b",
             "<item><ab_flag>2</ab_flag><plc_name>shop</plc_name><active>1</active>" +
                 (paired ? "<match_a>" + entry.substr(0, entry.find('\n')) + "</match_a>" : std::string()) +
                 "<dir>" + trusted.string() +
                 "</dir><dir_update_method>2</dir_update_method><interval_task_frequence>5000"
                 "</interval_task_frequence></item>");
  };
  // As the template's example has it: host A compares with host B once a minute.
  tunables(a, "a",
           "<item><ab_flag>1</ab_flag><plc_name>shop</plc_name><active>1</active><dir>" + site.string() +
               "</dir><dir_update_method>2</dir_update_method><b_addr>127.0.0.1</b_addr><b_port>" + b_port +
               "</b_port><interval_task_frequence>60000</interval_task_frequence></item>");
  const std::string status = a.string() + "/vornservice status";
  auto wait_for_status = [&](int code, std::vector<int>* seen = nullptr) {
    vorn::testing::RunResult r;
    const bool reached = wait_until(
        [&] {
          r = on("a", status);
          if (seen) seen->push_back(r.exit_code);
          return r.exit_code == code;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(reached) << "status never exited " << code << ":\n" << r.out;
    return r;
  };

  // The earlier host B: host A protects with its HDB and keeps it.
  b_policy(true);
  ASSERT_EQ(on("b", b.string() + "/vornservice start").exit_code, 0);
  // Host B has signed its first HDB: host A's first question gets it.
  ASSERT_TRUE(wait_until([&] { return fs::exists(b / "cfg" / "print_vault" / "shop.hdb"); },
                         std::chrono::seconds(60)))
      << read_file(b / "log" / "vorn.log");
  ASSERT_EQ(on("a", a.string() + "/vornservice start").exit_code, 0);
  wait_for_status(0);
  ASSERT_EQ(on("a", a.string() + "/vornservice stop").exit_code, 0);
  const std::string kept_hdb = read_file(a / "cfg" / "print_vault" / "shop.hdb");
  ASSERT_FALSE(kept_hdb.empty());

  // The new host B holds another site, and its policy lacks the entry.
  ASSERT_EQ(on("b", b.string() + "/vornservice stop").exit_code, 0);
  std::ofstream(trusted / "hours.html") << "<p>9 to 5</p>\n";
  b_policy(false);
  ASSERT_EQ(on("b", b.string() + "/vornservice start").exit_code, 0);
  ASSERT_EQ(on("a", a.string() + "/vornservice start").exit_code, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string unpaired = "policy shop: not protecting: host B 127.0.0.1:" + b_port +
                               " serves no HDB for this policy: no B policy there names it in match_a "
                               "(vorn_svc --match-a shop prints the entry)";
  std::vector<int> codes;
  vorn::testing::RunResult r;
  EXPECT_TRUE(wait_until(
      [&] {
        r = on("a", status);
        codes.push_back(r.exit_code);
        return r.out.find(unpaired) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << r.out;
  const double named_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "host B without match_a named by status " << named_after << " s after host A's start (exit "
            << r.exit_code << "):\n"
            << r.out;
  EXPECT_EQ(r.exit_code, 150) << r.out;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 0) << "status said protecting with the kept HDB";
  EXPECT_EQ(read_file(a / "cfg" / "print_vault" / "shop.hdb"), kept_hdb);

  // The entry added, host B restarted: status exits 0 only once host A holds
  // the new host B's HDB.
  b_policy(true);
  ASSERT_EQ(on("b", b.string() + "/vornservice restart").exit_code, 0);
  codes.clear();
  const auto done = wait_for_status(0, &codes);
  EXPECT_NE(done.out.find("policy shop: protecting"), std::string::npos) << done.out;
  EXPECT_EQ(read_file(a / "cfg" / "print_vault" / "shop.hdb"), read_file(b / "cfg" / "print_vault" / "shop.hdb"));
  EXPECT_NE(read_file(a / "cfg" / "print_vault" / "shop.hdb"), kept_hdb);
  EXPECT_TRUE(wait_until([&] { return fs::exists(site / "hours.html"); }, std::chrono::seconds(60)));
}

// An administrator's mistakes, on a host A installed as the section installs
// it. Misspelled keys of the main configuration and of the tunables file, a
// policy with a key no policy knows and one whose directory appears only
// after the start: the product starts, names each, status exits 150 naming each
// policy that does not protect and why, and the late directory is protected
// once it appears. A configuration that does not parse (an end tag that does
// not match), or a failed policy where the administrator asked for every one,
// stops the start with the reason.
TEST_F(ProtectSiteTest, AMistakeIsLoud) {
  const fs::path a = root_ / "a", site = root_ / "www", late = root_ / "mounted-later" / "www";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<html></html>\n";
  const auto ports = vorn::testing::distinct_free_loopback_ports(2);
  const std::string unreachable_b = std::to_string(ports[1]);
  auto sh = [&](const std::string& commands) {
    return vorn::testing::run_program("/usr/bin/env",
                                      {"VORN_STATE_DIR=" + (root_ / "a-state").string(),
                                       "TMPDIR=" + root_.string(), "bash", "-c", commands},
                                      VORN_SOURCE_DIR);
  };
  auto install = sh("set -e; VORN_SKIP_SETUP=1 cmake --install " VORN_BUILD_DIR " --prefix " + a.string() +
                    " >/dev/null; " + a.string() + "/vornsetup --host-name shop-web >/dev/null");
  ASSERT_EQ(install.exit_code, 0) << install.out;
  std::ofstream(a / "cfg" / "a_cfg.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><host_role>A</host_role><host_name>shop-web</host_name>"
         "<exit_delay>1</exit_delay><peers><b_hosts>shop-trust</b_hosts></peers><ipc><a_port>"
      << ports[0]
      << "</a_port><max_conections_per_user>8</max_conections_per_user></ipc></program></product>\n";
  auto policies = [&](const std::string& items, const std::string& program = "") {
    std::ifstream in(a / "cfg" / "tunables.xml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.insert(text.find("<monitor>") + 9, items);
    text.insert(text.find("<program>") + 9, program);
    std::ofstream(a / "cfg" / "a_tunables.xml") << text;
  };
  auto item = [&](const std::string& name, const std::string& keys) {
    return "<item><ab_flag>1</ab_flag><plc_name>" + name + "</plc_name><active>1</active>" + keys +
           "<b_addr>127.0.0.1</b_addr><b_port>" + unreachable_b +
           "</b_port><interval_task_frequence>3000</interval_task_frequence></item>";
  };
  // The line of the template's <monitor>, after which the items go (on that same line).
  auto line_of_monitor = [&] {
    const std::string text = read_file(a / "cfg" / "tunables.xml");
    return 1 + std::count(text.begin(), text.begin() + text.find("<monitor>"), '\n');
  };
  const std::string service = a.string() + "/vornservice";
  const std::string items =
      item("shop", "<dir>" + site.string() +
                       "</dir><dir_update_method>2</dir_update_method>"
                       "<rescan_when_strat>1</rescan_when_strat>") +
      item("late", "<dir>" + late.string() + "</dir><dir_update_method>1</dir_update_method>");

  policies(items, "<use_kern_brdge>1</use_kern_brdge>");
  const auto start = sh(service + " start");
  ASSERT_EQ(start.exit_code, 0) << start.out;
  EXPECT_NE(start.out.find("QEL_VORN: running"), std::string::npos) << start.out;
  const std::string said = read_file(root_ / "a-state" / "services" / "qel_vorn.out");
  const std::string missing = "Monitor dir NOT exist=" + late.string();
  for (const auto& [on_stderr, in_log] :
       {std::pair<std::string, std::string>{"Policy shop: unknown setting(s) rescan_when_strat ignored",
                                            "Policy shop: unknown setting(s) rescan_when_strat ignored"},
        {"Policy late cannot be loaded: " + missing, missing + " [policy]=late"},
        {"Main configuration " + (a / "cfg" / "a_cfg.xml").string() +
             ": unknown setting(s) product.program.exit_delay, product.program.ipc.max_conections_per_user "
             "ignored",
         "unknown setting(s) product.program.exit_delay, product.program.ipc.max_conections_per_user "
         "ignored"},
        {"a_tunables.xml: unknown setting(s) product.program.use_kern_brdge ignored",
         "a_tunables.xml: unknown setting(s) product.program.use_kern_brdge ignored"}}) {
    EXPECT_NE(said.find(on_stderr), std::string::npos) << on_stderr << " not on the start's stderr:\n"
                                                       << said;
    EXPECT_NE(start.out.find(on_stderr), std::string::npos) << on_stderr << " not shown by the start:\n"
                                                            << start.out;
    EXPECT_NE(read_file(a / "log" / "vorn.log").find(in_log), std::string::npos)
        << in_log << " not in vorn.log";
  }
  vorn::testing::RunResult status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = sh(service + " status");
        return status.out.find("policy shop: not protecting: host B 127.0.0.1:" + unreachable_b +
                               " cannot be reached") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status.out;
  EXPECT_EQ(status.exit_code, 150) << status.out;
  EXPECT_EQ(status.out.find("QEL_ALERT: stopped"), std::string::npos)
      << "an optional service shown as down:\n"
      << status.out;
  EXPECT_NE(status.out.find("policy late: not loaded: Monitor dir NOT exist=" + late.string() +
                            " (the policy is loaded once the directory appears)"),
            std::string::npos)
      << status.out;
  EXPECT_NE(read_file(a / "log" / "vorn.log").find("Host B cannot be reached: "), std::string::npos);

  // The volume is mounted: the watcher loads the policy, and its RW-Switch
  // refuses a write there.
  fs::create_directories(late);
  std::ofstream(late / "index.html") << "<html>late</html>\n";
  EXPECT_TRUE(wait_until(
      [&] {
        status = sh(service + " status");
        return status.out.find("policy late: not protecting: host B") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status.out;
  bool refused = false;
  EXPECT_TRUE(wait_until(
      [&] {
        const int fd = ::open((late / "index.html").c_str(), O_WRONLY | O_TRUNC);
        refused = fd < 0 && errno == EPERM;
        if (fd >= 0) ::close(fd);
        return refused;
      },
      std::chrono::seconds(60)))
      << read_file(a / "log" / "vornshield.log");
  EXPECT_EQ(read_file(late / "index.html"), "<html>late</html>\n");
  EXPECT_EQ(read_file(a / "log" / "vorn.log").find("Policy shop: unknown setting(s)", 0),
            read_file(a / "log" / "vorn.log").rfind("Policy shop: unknown setting(s)"))
      << "the unknown key was named again when the late policy loaded";
  sh(service + " stop");

  // A mistake that stops the start: the reason on its output and in the log.
  struct Mistake {
    const char* what;
    std::string items, program, reason;
  };
  const Mistake mistakes[] = {
      {"an end tag that does not match", item("shop", "<dir>" + site.string() + "</dri>"), "",
       "a_tunables.xml, line " + std::to_string(line_of_monitor()) + ": mismatched tag"},
      {"a failed policy where every one is needed",
       item("shop", "<dir>" + site.string() + "</dir><dir_update_method>7</dir_update_method>"),
       "<start_needs_every_policy>1</start_needs_every_policy>",
       "bad dir_update_method val: dir_update_method is \"7\""},
  };
  for (const auto& m : mistakes) {
    policies(m.items, m.program);
    const auto failed = sh(service + " start");
    EXPECT_NE(failed.exit_code, 0) << m.what << ": " << failed.out;
    EXPECT_NE(failed.out.find(m.reason), std::string::npos) << m.what << ": " << failed.out;
    EXPECT_EQ(failed.out.find("QEL_VORN: running"), std::string::npos) << m.what << ": " << failed.out;
    EXPECT_NE(read_file(a / "log" / "vorn.log").rfind(m.reason), std::string::npos) << m.what;
    sh(service + " stop");
  }

  // A port another program holds (here the server port host A opens for the
  // console side): the start fails naming the setting and the holder, and
  // what it started ends with it (the helpers, the driver stand-in), so
  // nothing is left to start the product again by itself.
  policies(items);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_size = sizeof at;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &at_size), 0);
  const std::string held_port = std::to_string(ntohs(at.sin_port));
  std::ofstream(a / "cfg" / "a_cfg.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><host_role>A</host_role><host_name>shop-web</host_name>"
         "<peers><b_hosts>shop-trust</b_hosts></peers><cs_enabled>1</cs_enabled><net><server_addr>127.0.0.1"
         "</server_addr><server_port>"
      << held_port << "</server_port></net><ipc><a_port>" << ports[0]
      << "</a_port></ipc><exit_delay_s>0</exit_delay_s></program></product>\n";
  std::string comm = read_file("/proc/self/comm");
  comm.erase(comm.find_last_not_of('\n') + 1);
  const auto held = sh(service + " start");
  EXPECT_EQ(held.exit_code, 1) << held.out;
  EXPECT_NE(held.out.find("(net.server_port " + held_port + ", held by pid " + std::to_string(::getpid()) +
                          " (" + comm + "))"),
            std::string::npos)
      << held.out;
  EXPECT_NE(held.out.find("vornshield: stopped again (the start failed)"), std::string::npos) << held.out;
  EXPECT_TRUE(wait_until([&] { return processes_under(root_).empty(); }, std::chrono::seconds(60)))
      << "the failed start left processes running:\n"
      << [&] {
           std::string list;
           for (int pid : processes_under(root_)) {
             std::error_code ec;
             list += std::to_string(pid) + " " +
                     fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() + "\n";
           }
           return list;
         }();
  status = sh(service + " status");
  EXPECT_EQ(status.exit_code, 3) << status.out;
  EXPECT_NE(status.out.find("QEL_VORN: stopped\n"), std::string::npos) << status.out;
  ::close(holder);
}

// A typo in the tunables, then a restart: the restart is refused before it
// stops anything, naming the file, line and column, and protection never
// lapses meanwhile: every write into a page of an RW-Switch policy, before,
// during and after the restart, is refused, and the same processes run on.
TEST_F(ProtectSiteTest, ARestartWithATypoNeverTakesProtectionDown) {
  const fs::path a = root_ / "a", site = root_ / "www";
  fs::create_directories(site);
  const fs::path page = site / "index.html";
  std::ofstream(page) << "<html>shop</html>\n";
  const auto ports = vorn::testing::distinct_free_loopback_ports(2);
  auto sh = [&](const std::string& commands) {
    return vorn::testing::run_program("/usr/bin/env",
                                      {"VORN_STATE_DIR=" + (root_ / "a-state").string(),
                                       "TMPDIR=" + root_.string(), "bash", "-c", commands},
                                      VORN_SOURCE_DIR);
  };
  auto install = sh("set -e; VORN_SKIP_SETUP=1 cmake --install " VORN_BUILD_DIR " --prefix " + a.string() +
                    " >/dev/null; " + a.string() + "/vornsetup --host-name shop-web >/dev/null");
  ASSERT_EQ(install.exit_code, 0) << install.out;
  std::ofstream(a / "cfg" / "a_cfg.xml")
      << "<?xml version=\"1.0\"?>\n<product><program><host_role>A</host_role><host_name>shop-web</host_name>"
         "<peers><b_hosts>shop-trust</b_hosts></peers><ipc><a_port>"
      << ports[0] << "</a_port></ipc></program></product>\n";
  std::string tunables = read_file(a / "cfg" / "tunables.xml");
  // One item on a line of its own, so that the typo's line is known.
  tunables.insert(tunables.find("<monitor>") + 9,
                  "\n<item><ab_flag>1</ab_flag><plc_name>shop</plc_name><active>1</active><dir>" + site.string() +
                      "</dir><dir_update_method>1</dir_update_method><b_addr>127.0.0.1</b_addr><b_port>" +
                      std::to_string(ports[1]) + "</b_port></item>\n");
  const fs::path file = a / "cfg" / "a_tunables.xml";
  std::ofstream(file) << tunables;
  const std::string service = a.string() + "/vornservice";
  const auto start = sh(service + " start");
  ASSERT_EQ(start.exit_code, 0) << start.out;

  auto refused = [&] {
    const int fd = ::open(page.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool no = fd < 0 && errno == EPERM;
    if (fd >= 0) {
      vorn::write_all(fd, "defaced", 7);
      ::close(fd);
    }
    return no;
  };
  ASSERT_TRUE(wait_until(refused, std::chrono::seconds(60))) << read_file(a / "log" / "vornshield.log");
  const std::vector<int> running = processes_under(root_);
  ASSERT_FALSE(running.empty());

  std::string typo = tunables;
  const std::size_t at = typo.find("</plc_name>");
  typo.replace(at, 11, "</plc_nam>");
  std::ofstream(file, std::ios::trunc) << typo;
  const auto line = 1 + std::count(typo.begin(), typo.begin() + static_cast<std::ptrdiff_t>(at), '\n');

  std::atomic<bool> restarted{false};
  vorn::testing::RunResult restart;
  std::thread restarting([&] {
    // Bounded, so that the writes below end too.
    restart = sh("timeout 120 " + service + " restart");
    restarted = true;
  });
  int tries = 0, let_through = 0, during = 0;
  while (!restarted || tries < 10) {
    ++tries;
    if (!restarted) ++during;
    if (!refused()) ++let_through;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  restarting.join();
  EXPECT_EQ(let_through, 0) << "of " << tries << " writes (" << during << " while the restart ran)";
  EXPECT_EQ(read_file(page), "<html>shop</html>\n");
  EXPECT_NE(restart.exit_code, 124) << "the restart did not end within 120 s:\n" << restart.out;
  EXPECT_EQ(restart.exit_code, 1) << restart.out;
  EXPECT_NE(restart.out.find("fault: " + file.string() + ", line " + std::to_string(line) + ": mismatched tag"),
            std::string::npos)
      << restart.out;
  EXPECT_NE(restart.out.find(" at column "), std::string::npos) << restart.out;
  EXPECT_NE(restart.out.find("vornservice: restart refused: nothing was stopped or started"), std::string::npos)
      << restart.out;
  for (int pid : running)
    EXPECT_TRUE(vorn::testing::process_exists(pid))
        << "process " << pid << " of the product ended: "
        << read_file("/proc/" + std::to_string(pid) + "/cmdline");
  const auto status = sh(service + " status");
  EXPECT_NE(status.out.find("QEL_VORN: running"), std::string::npos) << status.out;
  sh(service + " stop");
}

}  // namespace
