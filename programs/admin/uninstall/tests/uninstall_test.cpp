// The uninstaller on a staged installation under a throw-away root: the
// service and registry stand-ins in its state directory, a home with menu
// entries, a program directory of its own. Answers are scripted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/arg_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/service_standin.h"
#include "fakes/signals.h"
#include "vorn/marks_sysctl.h"
#include "winsys/base.h"
#include "winsys/registry.h"
#include "winsys/service_manager.h"

namespace fs = std::filesystem;
using namespace winsys;
using namespace vorn::testing;

namespace {

const std::wstring kInstallKey = L"SYSTEM\\Marvolt\\VORN";
const std::vector<std::wstring> kOtherKeys = {
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\QEL_VORN",
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\QEL_VORN",
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEL_VORN",
};
// A running product: the command that stops it (there is no console to send
// the user to), with the state directory the uninstaller was run with.
std::string still_running(const fs::path& program, const fs::path& state) {
  return "[MessageBox:vorn] Stop this product first, then uninstall it:\n  VORN_STATE_DIR=" + state.string() +
         " " + (program / "vornservice").string() + " stop\n";
}
const std::string kNotConfirmed =
    "[MessageBox:vorn] Nothing was removed: not confirmed (answer y, or run it with --yes).\n";
const std::string kNotInstalled =
    "[MessageBox:vorn] This product is not installed on this computer: nothing to uninstall.\n";

// The question, No unless answered otherwise.
std::string confirm(const fs::path& program) {
  return "[MessageBox:vorn] Uninstall this product?\n" + program.string() + "\n[y/N] ";
}

bool key_exists(const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

void create_key(const std::wstring& key) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &k, nullptr), 0);
  RegCloseKey(k);
}

void set_text(const std::wstring& key, const std::wstring& name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &k, nullptr), 0);
  ASSERT_EQ(RegSetValueEx(k, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(value.data()),
                          static_cast<std::uint32_t>(value.size())),
            0);
  RegCloseKey(k);
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the uninstaller runs only as root";
    set_state_dir(state());
    setenv("VORN_STATE_DIR", state().c_str(), 1);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (root_.path() / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    fs::create_directories(bin_);
    fs::create_symlink(ARG_RECORDER, bin_ / "xdg-open");
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }
  void TearDown() override {
    if (!manager_) return;
    if (driver_pid_ > 0) {
      vorn::testing::signal_process(driver_pid_, SIGKILL);
      ::waitpid(driver_pid_, nullptr, 0);
    }
    CloseServiceHandle(manager_);
    setenv("HOME", old_home_.c_str(), 1);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VORN_STATE_DIR");
    set_state_dir({});
  }
  fs::path state() const { return root_.path() / "var" / "lib" / "vorn"; }

  // An installation as the installer leaves it: the program directory, its
  // registry keys, the menu entries, the services (stopped) and the driver
  // service running.
  void stage_installation(const fs::path& program) {
    install_dir_ = program;
    fs::create_directories(program / "cfg" / "evidence" / "site");
    fs::create_directories(program / "cfg" / "ca");
    fs::create_directories(program / "update");
    fs::create_directories(program / "log");
    std::ofstream(program / "vorn_svc") << "program";
    std::ofstream(program / "update" / "patchrunner") << "program";
    std::ofstream(program / "cfg" / "a_cfg.xml") << "<product/>";
    std::ofstream(program / "cfg" / "a_cfg.xml.default") << "<product/>";
    std::ofstream(program / "cfg" / "ca" / "ca.key") << "key";
    std::ofstream(program / "cfg" / "evidence" / "site" / "x.php") << "evidence";
    std::ofstream(program / "cfg" / "evidence" / "site.db") << "rows";
    std::ofstream(program / "log" / "vorn.log") << "log";
    std::ofstream(program / "install_manifest.txt")
        << "vorn_svc\nupdate/patchrunner\ncfg/a_cfg.xml.default\n../outside\n/etc/passwd\n";
    std::ofstream(program.parent_path() / "outside") << "not ours";
    // A protected directory with the transfer directory the product left there.
    fs::create_directories(site() / ".vorn-partial" / "d");
    std::ofstream(site() / "index.html") << "page";
    std::ofstream(site() / ".vorn-partial" / "d" / "page.html.nftcache") << "part";
    std::ofstream(program / "cfg" / "a_tunables.xml")
        << "<product><monitor><item><plc_name>site</plc_name><dir>" << site().string()
        << "</dir></item></monitor></product>";
    set_text(kInstallKey, L"InstallPath", program.string());
    for (const auto& k : kOtherKeys) create_key(k);
    create_key(kOtherKeys[0] + L"\\Enum");
    fs::create_directories(menu_folder());
    std::ofstream(menu_folder() / "vorn.desktop") << "[Desktop Entry]";
    fs::create_directories(desktop_file().parent_path());
    std::ofstream(desktop_file()) << "[Desktop Entry]";
    for (const wchar_t* n : {L"QEL_VORN", L"QEL_ALERT", L"QEL_EVENTGLASS"}) install(n, SERVICE_WIN32_OWN_PROCESS);
    install(L"vornshield", SERVICE_KERNEL_DRIVER);
    SC_HANDLE h = OpenService(manager_, L"vornshield", SERVICE_START);
    ASSERT_TRUE(StartService(h, 0, nullptr));
    CloseServiceHandle(h);
    ServiceRecord r;
    ASSERT_TRUE(read_service_record(L"vornshield", r));
    driver_pid_ = static_cast<pid_t>(r.pid);
  }
  void install(const wchar_t* name, std::uint32_t type) { install_service(manager_, name, type); }
  bool service_exists(const wchar_t* name) {
    SC_HANDLE h = OpenService(manager_, name, SERVICE_QUERY_STATUS);
    if (h) CloseServiceHandle(h);
    return h != nullptr;
  }
  bool driver_running() { return driver_pid_ > 0 && ::waitpid(driver_pid_, nullptr, WNOHANG) == 0; }
  fs::path site() const { return root_.path() / "www"; }
  fs::path menu_folder() const { return root_.path() / "home" / ".local" / "share" / "applications" / "vorn"; }
  fs::path desktop_file() const { return root_.path() / "home" / "Desktop" / "vorn.desktop"; }

  RunResult run(const std::string& answers, const std::vector<std::string>& args = {}) {
    return run_program_with_input(fs::path(VORN_STAGE_DIR) / "uninstall", args, answers, root_.path());
  }
  // Nothing of the installation was touched.
  void expect_untouched() {
    EXPECT_TRUE(fs::exists(install_dir_ / "vorn_svc"));
    EXPECT_TRUE(key_exists(kInstallKey));
    for (const auto& k : kOtherKeys) EXPECT_TRUE(key_exists(k));
    EXPECT_TRUE(fs::exists(menu_folder() / "vorn.desktop"));
    EXPECT_TRUE(fs::exists(desktop_file()));
    for (const wchar_t* n : {L"QEL_VORN", L"QEL_ALERT", L"QEL_EVENTGLASS", L"vornshield"})
      EXPECT_TRUE(service_exists(n));
  }

  TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  fs::path install_dir_;
  std::string old_home_, old_path_;
  SC_HANDLE manager_ = nullptr;
  pid_t driver_pid_ = 0;
};

TEST_F(UninstallTest, RemovesWhatTheInstallLaidDownAndSaysWhatItKept) {
  // A name a shell would act on stays one path.
  const fs::path program = root_.path() / ("opt/vorn $(touch " + (root_.path() / "x").string() + ") `id`'\"");
  stage_installation(program);
  // Another program's file in the same directory.
  std::ofstream(program / "other_program") << "not ours";
  const RunResult r = run("y\n");
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> steps = {
      confirm(program),
      "[uninstall] stopping: vornshield",
      "[uninstall] stopped: vornshield",
      "[uninstall] deleted: QEL_VORN",
      "[uninstall] deleted: QEL_ALERT",
      "[uninstall] deleted: QEL_EVENTGLASS",
      "[uninstall] deleted: vornshield",
      "[MessageBox:Uninstall finished] The product was uninstalled.\n"
      "Kept (delete them by hand when no longer needed, or remove them with the command below):\n  " +
          (program / "cfg").string() + "\n  " + (program / "log").string() + "\n  " +
          (program / "other_program").string(),
  };
  std::size_t at = 0;
  for (const auto& s : steps) {
    const auto found = r.out.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << "\n" << r.out;
    at = found + s.size();
  }
  EXPECT_EQ(r.out.find("Error occoured"), std::string::npos) << r.out;
  EXPECT_FALSE(driver_running());
  for (const wchar_t* n : {L"QEL_VORN", L"QEL_ALERT", L"QEL_EVENTGLASS", L"vornshield"})
    EXPECT_FALSE(service_exists(n)) << vorn::to_utf8(n);
  EXPECT_FALSE(key_exists(kInstallKey));
  for (const auto& k : kOtherKeys) EXPECT_FALSE(key_exists(k)) << vorn::to_utf8(k);
  // No key is left empty behind them.
  for (const wchar_t* k : {L"SYSTEM\\Marvolt", L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot", L"SOFTWARE"})
    EXPECT_FALSE(key_exists(k)) << vorn::to_utf8(k);
  EXPECT_FALSE(fs::exists(menu_folder()));
  EXPECT_FALSE(fs::exists(desktop_file()));
  // The install's files and the directories they leave empty go; the
  // configuration, keys, evidence and logs stay, and so does what is not ours.
  EXPECT_FALSE(fs::exists(program / "vorn_svc"));
  EXPECT_FALSE(fs::exists(program / "update"));
  EXPECT_FALSE(fs::exists(program / "install_manifest.txt"));
  for (const char* kept : {"cfg/a_cfg.xml", "cfg/a_cfg.xml.default", "cfg/ca/ca.key",
                           "cfg/evidence/site/x.php", "log/vorn.log", "other_program"})
    EXPECT_TRUE(fs::exists(program / kept)) << kept;
  EXPECT_TRUE(fs::exists(program.parent_path() / "outside"));
  EXPECT_FALSE(fs::exists(site() / ".vorn-partial"));
  EXPECT_TRUE(fs::exists(site() / "index.html"));
  EXPECT_FALSE(fs::exists(root_.path() / "x"));
  EXPECT_FALSE(fs::exists(state() / "uninstall.lck")) << "no lock file is left";
}

// --purge --yes: nothing asked; the configuration, keys, evidence and logs go
// as well, and the program directory once empty, but never what is not ours
// in the prefix (here an installation straight into /opt beside another program).
TEST_F(UninstallTest, PurgeRemovesTheKeptPlacesAndNothingElse) {
  const fs::path program = root_.path() / "opt";
  fs::create_directories(program / "other" / "bin");
  std::ofstream(program / "other" / "bin" / "tool") << "not ours";
  stage_installation(program);
  const RunResult r = run("", {"--yes", "--purge"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Removed as well (--purge):\n  " + (program / "cfg").string() + "\n  " +
                       (program / "log").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "Kept (delete them by hand when no longer needed, or remove them with the command below):\n  " +
          (program / "other").string()),
      std::string::npos)
      << r.out;
  for (const char* gone : {"vorn_svc", "update", "cfg", "log", "install_manifest.txt"})
    EXPECT_FALSE(fs::exists(program / gone)) << gone;
  EXPECT_TRUE(fs::exists(program / "other" / "bin" / "tool"));
  EXPECT_FALSE(fs::exists(site() / ".vorn-partial"));
  EXPECT_TRUE(fs::exists(site() / "index.html"));
  EXPECT_FALSE(key_exists(kInstallKey));

  // Alone in its directory, the installation leaves nothing behind.
  fs::remove_all(program / "other");
  const fs::path alone = root_.path() / "srv" / "vorn";
  stage_installation(alone);
  const RunResult second = run("", {"--purge", "-y"});
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_FALSE(fs::exists(alone));
  EXPECT_TRUE(fs::exists(alone.parent_path()));
}

// --help and a bad option act on nothing; in a Chinese locale the texts are Chinese.
TEST_F(UninstallTest, HelpBadOptionAndLocale) {
  stage_installation(root_.path() / "opt" / "vorn");
  const RunResult help = run("y\n", {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: uninstall [--yes] [--purge]\n", 0), 0u) << help.out;
  expect_untouched();
  const RunResult bad = run("y\n", {"--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out.rfind("uninstall: unknown argument --bogus\nusage: uninstall", 0), 0u) << bad.out;
  expect_untouched();
  setenv("LANG", "zh_CN.UTF-8", 1);
  const char* all = getenv("LC_ALL");
  const std::string saved_all = all ? all : "";
  unsetenv("LC_ALL");
  const RunResult zh = run("n\n");
  setenv("LANG", "C.UTF-8", 1);
  if (all) setenv("LC_ALL", saved_all.c_str(), 1);
  EXPECT_EQ(zh.out, "[MessageBox:vorn] 是否卸载本产品?\n" + (root_.path() / "opt" / "vorn").string() +
                        "\n[y/N] [MessageBox:vorn] 未删除任何内容：未经确认（回答 y，或加 --yes 运行）。\n")
      << zh.out;
  expect_untouched();
}

TEST_F(UninstallTest, NoAndARunningProductChangeNothing) {
  stage_installation(root_.path() / "opt" / "vorn");
  // No, Enter (the default) and no answer at all are no: nothing done, a
  // failed run that says how to confirm.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--purge"}}) {
    for (const char* answer : {"n\n", "\n", ""}) {
      const RunResult r = run(answer, args);
      EXPECT_EQ(r.out, confirm(install_dir_) + kNotConfirmed) << r.out;
      EXPECT_EQ(r.exit_code, 1);
      expect_untouched();
      EXPECT_TRUE(driver_running());
    }
  }
  // A service of the product running: the user is told the command that
  // stops it, the uninstall fails, and the driver keeps running.
  SC_HANDLE h = OpenService(manager_, L"QEL_EVENTGLASS", SERVICE_START);
  ASSERT_TRUE(StartService(h, 0, nullptr));
  CloseServiceHandle(h);
  ServiceRecord record;
  ASSERT_TRUE(read_service_record(L"QEL_EVENTGLASS", record));
  const pid_t event_pid = static_cast<pid_t>(record.pid);
  const RunResult r = run("y\n");
  EXPECT_EQ(r.out, confirm(install_dir_) + still_running(install_dir_, state()));
  EXPECT_NE(r.exit_code, 0);
  expect_untouched();
  EXPECT_TRUE(driver_running());
  EXPECT_TRUE(recorded_runs(root_.path() / "xdg-open").empty()) << "no console is opened";
  vorn::testing::signal_process(event_pid, SIGKILL);
  ::waitpid(event_pid, nullptr, 0);
}

TEST_F(UninstallTest, RefusesWithoutAnInstallationOrBesideAnotherUninstaller) {
  {
    const RunResult r = run("y\n");
    EXPECT_EQ(r.out, kNotInstalled) << r.out;
  }
  // The key without its path is no installation either.
  create_key(kInstallKey);
  {
    const RunResult r = run("y\n");
    EXPECT_EQ(r.out, kNotInstalled) << r.out;
  }
  stage_installation(root_.path() / "opt" / "vorn");
  const int lock = ::open(state().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const RunResult r = run("y\n");
  EXPECT_EQ(r.out, "[MessageBox:vorn] Another uninstaller is running on this machine.\n") << r.out;
  ::close(lock);
  expect_untouched();
  // Another user than root is told so, and the run fails: nothing was removed.
  const RunResult other =
      run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       (fs::path(VORN_STAGE_DIR) / "uninstall").string(), "--yes"});
  EXPECT_EQ(other.exit_code, 1) << other.out;
  EXPECT_NE(other.out.find("You must run this program as"), std::string::npos) << other.out;
  expect_untouched();
}

TEST_F(UninstallTest, AnInstallPathThatIsNotAFullPathIsNeverRemoved) {
  // Relative to wherever the uninstaller runs, it would name another place.
  stage_installation(root_.path() / "opt" / "vorn");
  set_text(kInstallKey, L"InstallPath", "opt/vorn");
  const RunResult r = run("y\n");
  EXPECT_NE(r.out.find("Error occoured at: 8328"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AppendData: opt/vorn"), std::string::npos) << r.out;
  EXPECT_FALSE(key_exists(kInstallKey));
  EXPECT_FALSE(service_exists(L"QEL_VORN"));
  EXPECT_TRUE(fs::exists(root_.path() / "opt" / "vorn" / "vorn_svc"));
}

// An installation as cmake --install lays it down (keys made, services and
// install key recorded in a state directory of the test's), protecting a site
// whose evidence directory it shares with an administrator's backup, and with
// an administrator's note among its configuration. Whichever road the
// uninstall takes, a plain one and the purge it names later, or a purge at
// once, the product's files go, nothing foreign does, the state directory is
// left clean and no missing key is reported as an error.
TEST(UninstallRoads, EachRoadRemovesOnlyWhatTheProductMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install records services and the uninstaller runs only as root";
  struct Step {
    std::vector<std::string> args;
    std::string answers;
    int exit_code = 0;
  };
  struct Road {
    const char* name;
    std::vector<Step> steps;
  } roads[] = {
      {"plain, then the purge it names", {{{"--yes"}, ""}, {{"--purge", "--yes"}, ""}}},
      // Standard input closed: no consent, nothing removed, a failed run that says how to confirm.
      {"plain, then a purge not confirmed, then one answered yes",
       {{{"--yes"}, ""}, {{"--purge"}, "", 1}, {{"--purge"}, "y\n"}}},
      {"purge at once", {{{"--yes", "--purge"}, ""}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TempDir root;
    const fs::path prefix = root.path() / "vorn", state = root.path() / "state", site = root.path() / "www",
                   evidence = root.path() / "shared-evidence";
    const fs::path sysctl_dir = root.path() / "sysctl.d";
    fs::create_directories(sysctl_dir);
    const std::vector<std::string> env = {"VORN_STATE_DIR=" + state.string(),
                                          "HOME=" + (root.path() / "home").string(),
                                          "VORN_SYSCTL_DIR=" + sysctl_dir.string()};
    auto run_env = [&](const std::vector<std::string>& args, const std::string& input = "") {
      std::vector<std::string> all = env;
      all.insert(all.end(), args.begin(), args.end());
      return run_program_with_input("/usr/bin/env", all, input, root.path());
    };
    const RunResult install = run_env({VORN_CMAKE, "--install", VORN_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.exit_code, 0) << install.out;
    ASSERT_TRUE(fs::exists(prefix / "cfg" / "ca" / "ca.key")) << install.out;
    ASSERT_TRUE(fs::exists(state / "services" / "qel_vorn.svc")) << install.out;
    // The installation's own sysctl file of the marks' limit, with the limit in force; a purge removes it
    // (checked with what is left below).
    const fs::path sysctl = sysctl_dir / vorn::marks_sysctl_file(prefix).filename();
    if (fs::exists(vorn::kMarksLimitProc)) {
      std::string limit = read_file(vorn::kMarksLimitProc);
      limit.erase(limit.find_last_not_of('\n') + 1);
      EXPECT_NE(read_file(sysctl).find("\nfs.fanotify.max_user_marks = " + limit + "\n"), std::string::npos)
          << install.out;
    }

    // What the product made while it ran, and what others put beside it.
    fs::create_directories(site);
    std::ofstream(site / "index.html") << "page";
    fs::create_directories(evidence / "shop" / "img");
    std::ofstream(evidence / "shop" / "img" / "x.php") << "illegal";
    std::ofstream(evidence / "shop.db") << "rows";
    std::ofstream(evidence / "foreign-backup.tar") << "someone else's";
    fs::create_directories(root.path() / ".vorn-quarantine-shop");
    std::ofstream(prefix / "cfg" / "a_tunables.xml")
        << "<product><program><evidence><active>1</active><dir>" << evidence.string()
        << "</dir></evidence></program><monitor><item><plc_name>shop</plc_name><dir>" << site.string()
        << "</dir></item></monitor></product>\n";
    std::ofstream(prefix / "cfg" / "a_tunables.xml.ori") << "<product/>";
    std::ofstream(prefix / "cfg" / "admin-notes.txt") << "the administrator's";
    fs::create_directories(prefix / "cfg" / "print_vault");
    std::ofstream(prefix / "cfg" / "print_vault" / "shop.hdb") << "hdb";
    std::ofstream(prefix / "cfg" / "print_vault" / "shop.hdb.candidate") << "host B's next HDB";
    fs::create_directories(prefix / "cfg" / "print_vault" / ".vorn-partial");
    std::ofstream(prefix / "cfg" / "print_vault" / ".vorn-partial" / "shop.hdb.candidate") << "part";
    fs::create_directories(prefix / "log");
    for (const char* log : {"vorn.log", "vorn.log.1", "native_err.log", "policies.status", "marks.status",
                            "illegal_exit.mark", "main.lck", "sysglean_a.log"})
      std::ofstream(prefix / "log" / log) << "x";
    std::ofstream(state / "services" / "qel_vorn.out") << "a start's output";
    // Others' files where the product keeps its own, named like the product's.
    const std::vector<fs::path> foreign = {evidence / "billing.db",
                                           evidence / "photos.db",
                                           evidence / "photos" / "cat.jpg",
                                           prefix / "cfg" / "ca" / "old-ca.pem",
                                           prefix / "cfg" / "ssl" / "www.pem",
                                           prefix / "cfg" / "hdb_sign" / "notes.txt",
                                           prefix / "cfg" / "print_vault" / "mirror.tar",
                                           prefix / "log" / "apache.log",
                                           prefix / "log" / "backup.out",
                                           prefix / "log" / "cron.lck"};
    for (const auto& f : foreign) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "someone else's";
    }
    // What a run of the product leaves in the state directory: the event
    // log and its lock, registry values, the driver port's socket.
    fs::create_directories(state / "eventlog");
    for (const char* f : {"Application.evt", "Application.lck"}) std::ofstream(state / "eventlog" / f) << "x";
    fs::create_directories(state / "registry" / "HKLM" / "SOFTWARE" / "QEL_VORN");
    std::ofstream(state / "registry" / "HKLM" / "SOFTWARE" / "QEL_VORN" / "RunState.val") << "x";
    fs::create_directories(state / "ports");
    {
      const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un at{};
      at.sun_family = AF_UNIX;
      const std::string port = (state / "ports" / "vornshield_port").string();
      ASSERT_LT(port.size(), sizeof at.sun_path);
      std::memcpy(at.sun_path, port.c_str(), port.size());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
      ::close(sock);
    }

    std::string said;
    for (std::size_t i = 0; i < road.steps.size(); ++i) {
      const Step& step = road.steps[i];
      std::vector<std::string> command = {(prefix / "uninstall").string()};
      command.insert(command.end(), step.args.begin(), step.args.end());
      const RunResult r = run_env(command, step.answers);
      EXPECT_EQ(r.exit_code, step.exit_code) << r.out;
      said += r.out;
      EXPECT_EQ(r.out.find("Error occoured"), std::string::npos) << r.out;
      if (step.exit_code != 0) {
        EXPECT_NE(r.out.find("[y/N] [MessageBox:vorn] Nothing was removed: not confirmed (answer y, or run it "
                             "with --yes).\n"),
                  std::string::npos)
            << r.out;
        for (const char* kept : {"uninstall", "cfg/ca/ca.key", "log/vorn.log"})
          EXPECT_TRUE(fs::exists(prefix / kept)) << kept;
      } else if (i + 1 < road.steps.size()) {
        // The plain uninstall: the product's programs and records are gone,
        // what it kept named with the command that removes it.
        EXPECT_NE(r.out.find("To remove them as well:\n  " + (prefix / "uninstall").string() + " --purge"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(prefix / "vorn_svc"));
        for (const char* kept : {"uninstall", "cfg/ca/ca.key", "cfg/admin-notes.txt", "log/vorn.log"})
          EXPECT_TRUE(fs::exists(prefix / kept)) << kept;
        EXPECT_TRUE(fs::exists(evidence / "shop.db"));
        EXPECT_TRUE(fs::exists(sysctl)) << "a plain uninstall keeps the raised limit for a re-install";
        EXPECT_NE(r.out.find(evidence.string()), std::string::npos) << r.out;
      }
      // No record, key, lock file or empty key directory stays in the state directory.
      EXPECT_FALSE(fs::exists(state)) << vorn::testing::run_program("/usr/bin/find", {state.string()}).out;
    }
    // The product's files are gone, and nothing else.
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator();
         ++it)
      if (!it->is_directory()) left.push_back(it->path().lexically_relative(root.path()).string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"shared-evidence/foreign-backup.tar", "vorn/cfg/admin-notes.txt",
                                         "www/index.html"};
    for (const auto& f : foreign) expected.push_back(f.lexically_relative(root.path()).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << said;
    EXPECT_FALSE(fs::exists(root.path() / ".vorn-quarantine-shop"));
    const auto kept = said.find("Kept, as the product did not make them:\n");
    ASSERT_NE(kept, std::string::npos) << said;
    for (const auto& f :
         {evidence / "foreign-backup.tar", prefix / "cfg" / "admin-notes.txt", evidence / "photos",
          prefix / "cfg" / "ssl" / "www.pem", prefix / "log" / "cron.lck"})
      EXPECT_NE(said.find("\n  " + f.string() + "\n", kept), std::string::npos) << f << " not named:\n"
                                                                                << said;
  }
}

}  // namespace
