// The module installer into the modules directory of a web server's tree of
// the test's own, which a real apache2 then runs with the printed LoadModule
// line; its removal; install paths that a shell would act on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "httpd_fixture.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

const char* const kModules[] = {"mod_vorn_2_4_x.so", "mod_vorn_2_2_x.so", "isapi_vorn.so", "webmoat.so",
                                "utility.so",        "winchore.so",       "crypto.so",     "ipc.so"};
const char* const kConfigs[] = {"a_cfg.xml", "a_tunables.xml"};

std::string quoted(const fs::path& p) {
  std::ostringstream os;
  os << std::quoted(p.string(), '"', '&');
  return os.str();
}

class HookfitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.port_text = std::to_string(master_.port());
    write_engine_config(program_ / "cfg", settings_);
  }
  RunResult run(const std::vector<std::string>& args) { return run_program(program_ / "hookfitter", args); }

  // What an install into target prints, for the objects present.
  std::string install_output(const fs::path& target) {
    std::string out = "Try installing WCM...\n[Begin] WCM installation path=" + quoted(target) + "\n";
    int n = 0;
    auto copy_line = [&](const fs::path& from, const std::string& name) {
      if (!fs::exists(from)) return;
      out += "[" + std::to_string(++n) + "]Copy WCM Kernel Object:\n\t[from]: " + quoted(from) +
             "\n\t[to]: " + quoted(target / name) + "\n";
    };
    for (const char* m : kModules) copy_line(program_ / m, m);
    for (const char* c : kConfigs) copy_line(program_ / "cfg" / c, c);
    const fs::path script = program_ / "add_lib_dir_to_system.sh";
    out += "[" + std::to_string(++n) + "]Adding VORN lib dir to system: " + quoted(script) + " " +
           quoted(program_ / "lib") + " " + quoted(target) + "\n";
    out += "No library directory to add for " + target.string() + "\n";
    // A line for each module there is, with its full path (httpd's ServerRoot
    // on Debian holds no modules).
    out += "[tips] Apache httpd.conf file directive: \n";
    for (const auto& [version, module] :
         {std::pair<std::string, std::string>{"2.4", "mod_vorn_2_4_x.so"}, {"2.2", "mod_vorn_2_2_x.so"}}) {
      std::ostringstream path;
      path << std::quoted((target / module).string(), '"', '\\');
      if (fs::exists(program_ / module))
        out += "\tFor Apache " + version + ".x: LoadModule vorn_module " + path.str() + "\n";
    }
    out +=
        "\tmod_vorn_x_x_x.* will write running infos into wcm_apache.log beside httpd's error log\n"
        "\nInstall WCM OK!\n";
    return out;
  }

  TempProgramDir program_;
  FakeMaster master_;
  WcmSettings settings_;
};

TEST_F(HookfitterTest, InstallsWhatApacheLoadsAndUninstallRemovesExactlyThat) {
  if (auto why = httpd_missing(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree;
  const fs::path modules = tree.path() / "modules";
  fs::create_directories(modules);
  std::ofstream(modules / "mod_other.so") << "another module";
  // A trailing separator is dropped.
  RunResult r = run({"--i", "--p=" + modules.string() + "/"});
  EXPECT_EQ(r.exit_code, 0);
  const fs::path target = modules / "wcm_install";
  EXPECT_EQ(r.out, install_output(target));
  for (const char* m : kModules) {
    if (fs::exists(program_ / m)) {
      EXPECT_EQ(read_file(target / m), read_file(program_ / m)) << m;
    }
  }
  for (const char* c : kConfigs) EXPECT_EQ(read_file(target / c), read_file(program_ / "cfg" / c)) << c;

  // The tips' line, as it stands, in httpd's configuration.
  const std::string marker = "\tFor Apache 2.4.x: ";
  const auto at = r.out.find(marker) + marker.size();
  const std::string load_module = r.out.substr(at, r.out.find('\n', at) - at);
  TempDir docroot;
  std::ofstream(docroot.path() / "page.html") << "<p>a page</p>";
  {
    Httpd httpd(tree.path(), HttpdSettings{docroot.path(), {load_module}});
    const auto page = http_request(httpd.port(), "GET", "/page.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>a page</p>");
    ASSERT_FALSE(master_.queries().empty()) << httpd.error_log();
    EXPECT_EQ(master_.queries().back().path, (docroot.path() / "page.html").string());
  }

  r = run({"--u", "--p=" + modules.string()});
  EXPECT_EQ(r.out, "Try uninstall WCM...\n[Begin] WCM installation path=" + quoted(target) +
                       "\n\nUninstall WCM OK!\n");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_file(modules / "mod_other.so"), "another module");
  r = run({"--u", "--p=" + modules.string()});
  EXPECT_EQ(r.out, "Try uninstall WCM...\n[Begin] WCM installation path=" + quoted(target) +
                       "\nUnInstall ignored because of WCM install path NOT exist! path=" + quoted(target) +
                       "\n\nUninstall WCM OK!\n");
}

TEST_F(HookfitterTest, InstallPathsAShellWouldActOnStayOnePath) {
  TempDir tmp;
  const std::string touch = "$(touch " + (tmp.path() / "x").string() + ")";
  for (const std::string& name : {touch, "`touch " + (tmp.path() / "y").string() + "`", std::string("a \"b' c;d&e")}) {
    const fs::path install = tmp.path() / name;
    const RunResult r = run({"--i", "--p=" + install.string()});
    EXPECT_EQ(r.out, install_output(install / "wcm_install")) << name;
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_TRUE(fs::exists(install / "wcm_install" / "webmoat.so")) << name;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "y"));
}

TEST_F(HookfitterTest, TheInstallPathComesFromTheExtendedConfigurationWhenNotGiven) {
  TempDir tmp;
  std::ofstream(program_ / "cfg" / "a_tunables.xml")
      << "<product><program><web_container_module><install_dir>" << (tmp.path() / "modules").string()
      << "/</install_dir></web_container_module></program></product>";
  // A missing object takes no number: the ones after it close the gap.
  fs::remove(program_ / "isapi_vorn.so");
  RunResult r = run({"--i", "--u"});
  EXPECT_EQ(r.out, install_output(tmp.path() / "modules" / "wcm_install"));
  EXPECT_FALSE(fs::exists(tmp.path() / "modules" / "wcm_install" / "isapi_vorn.so"));

  std::ofstream(program_ / "cfg" / "a_tunables.xml") << "<product><program/></product>";
  r = run({"--i"});
  EXPECT_EQ(r.out, "Try installing WCM...\n[ct,STDE] info=[wcmik] There is NO config WCM installation path in "
                   "configuration-ex file.\n");
  EXPECT_EQ(r.exit_code, 1);
}

// A re-install while a web server has the module loaded, as the README has
// it after a configuration change: each file is written beside its target
// and renamed over it, so the pages the server has mapped stay what they
// were (written in place, httpd's parent crashed at its next reload), and
// an uninstall only unlinks.
TEST_F(HookfitterTest, AReinstallNeverWritesIntoAnInstalledFile) {
  TempDir tree;
  const fs::path target = tree.path() / "wcm_install", module = target / "mod_vorn_2_4_x.so";
  ASSERT_EQ(run({"--i", "--p=" + tree.path().string()}).exit_code, 0);
  const std::string loaded = read_file(module);
  ASSERT_FALSE(loaded.empty());
  const int fd = ::open(module.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  void* mapped = ::mmap(nullptr, loaded.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto still_mapped = [&] { return std::string(static_cast<const char*>(mapped), loaded.size()); };

  // A newer build of the module (larger: an in-place write shows in the
  // mapping rather than cutting it short).
  const std::string newer(loaded.size() + 4096, 'n');
  fs::remove(program_ / "mod_vorn_2_4_x.so");
  std::ofstream(program_ / "mod_vorn_2_4_x.so", std::ios::binary) << newer;
  fs::permissions(program_ / "mod_vorn_2_4_x.so", fs::perms(0755));
  const RunResult again = run({"--i", "--p=" + tree.path().string()});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(read_file(module), newer);
  struct stat after {};
  ASSERT_EQ(::stat(module.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_TRUE(still_mapped() == loaded) << "the loaded module's pages changed under it";
  // Nothing but the installed files: no temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(target))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();

  ASSERT_EQ(run({"--u", "--p=" + tree.path().string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(still_mapped() == loaded);
  ::munmap(mapped, loaded.size());
  ::close(fd);
}

// An install that copies nothing says so with the reason and the path, once,
// and fails without running anything more: apache2 would otherwise be told to
// load a module that is not there, and its libraries would be made known.
TEST_F(HookfitterTest, AnInstallThatCannotCopyFailsWithTheReason) {
  TempDir tmp;
  std::ofstream(tmp.path() / "a-file") << "not a directory\n";
  const struct {
    fs::path install;
    std::string reason;
  } cases[] = {
      {tmp.path() / "a-file" / "modules",
       "Cannot reach the directory " + quoted(tmp.path() / "a-file" / "modules" / "wcm_install") +
           ": Not a directory"},
      // A place no directory can be made in.
      {"/proc/vorn-no-such-place", "Cannot make the directory " + quoted("/proc/vorn-no-such-place") +
                                       ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({"--i", "--p=" + c.install.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("Install WCM OK!"), std::string::npos) << r.out;
    const std::string closing =
        "\nInstall WCM stopped at a copy that failed; nothing after it was done:\n\t[error] Copy WCM Kernel Object "
        "failed! [from]: " +
        quoted(program_ / "mod_vorn_2_4_x.so") + " [to]: " + quoted(c.install / "wcm_install" / "mod_vorn_2_4_x.so") +
        " [reason]: " + c.reason + "\n";
    ASSERT_GE(r.out.size(), closing.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing) << "the output's last lines";
    EXPECT_EQ(r.out.find(c.reason), r.out.rfind(c.reason)) << "the reason said once:\n" << r.out;
    EXPECT_EQ(r.out.find("[2]"), std::string::npos) << "nothing after the failed copy:\n" << r.out;
    EXPECT_EQ(r.out.find("Adding VORN lib dir"), std::string::npos) << r.out;
  }
}

TEST_F(HookfitterTest, HelpAndBadCommandLines) {
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: hookfitter --i|--u [--p=PATH]\nWeb Container Module Installer Options:\n", 0), 0u)
      << help.out;
  EXPECT_NE(help.out.find("--p arg"), std::string::npos);
  // The option's own text; the table puts its second line under the first.
  const auto p_help = help.out.find("[Optional] User input WCM install path.\r\n");
  ASSERT_NE(p_help, std::string::npos) << help.out;
  const auto example = help.out.find("--p=/usr/local/apache2/modules\n", p_help);
  ASSERT_NE(example, std::string::npos) << help.out;
  EXPECT_EQ(help.out.find_first_not_of(' ', p_help + 41), example) << help.out;
  EXPECT_EQ(run({}).out, help.out);
  EXPECT_EQ(run({"--p=/x"}).out, help.out);
  for (const char* bad : {"--z", "--i=3"}) {
    const RunResult r = run({bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.out.rfind("hookfitter: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nusage: hookfitter"), std::string::npos) << r.out;
  }
}

}  // namespace
