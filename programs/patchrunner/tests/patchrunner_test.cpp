// The upgrade program's routine, run in a child process of its own (its
// plug-ins publish once per process) on a laid-out program directory, its
// waits on a clock a thousand times faster than real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/update_fixture.h"
#include "patchrunner_main.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

struct Keys {
  static Keys& get() {
    static Keys keys;
    return keys;
  }
  TestPki pki;
  TestCert sign_ca = pki.make_ca("update-sign-ca");
  TestCert signer = pki.make_cert(sign_ca, "update-signer");
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// A product directory with the upgrade program's directory below it.
class Product {
 public:
  Product() {
    fs::create_directories(update);
    for (const char* m : {"utility", "winchore", "crypto", "compress", "locale"})
      fs::create_symlink(fs::path(VORN_STAGE_DIR) / (std::string(m) + ".so"),
                         update / (std::string(m) + ".so"));
    write_text(dir / "cfg" / "update_ca.pem", read_file(Keys::get().sign_ca.cert));
    write_text(dir / "vorn_svc",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.tmp\"\n"
               "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(dir / "vorn_svc", fs::perms::owner_all);
  }

  // update.xml and its signature.
  void release(const std::vector<ReleaseEntry>& entries) {
    const std::string list = update_list_xml(entries);
    write_text(dir / "update.xml", list);
    write_text(dir / "update.xml.p7", sign_detached(Keys::get().pki, list, Keys::get().signer));
  }
  void package(const std::string& rel, const std::string& content) {
    write_text(dir / (rel + ".bin"), gzip_bytes(content));
  }
  void put(const std::string& rel, const std::string& content) { write_text(dir / rel, content); }
  std::string get(const std::string& rel) const { return read_file(dir / rel); }
  bool has(const std::string& rel) const { return fs::exists(dir / rel); }

  // The update plug-in's hand-over, its quotes included.
  std::vector<std::string> hand_over() const {
    return {"--r", "--u", "--p=\"" + dir.string() + "\"", "--e=\"" + (dir / "vorn_svc").string() + "\"",
            "--l=\"" + (dir / "log" / "main.lck").string() + "\""};
  }

  // The routine with these arguments in a child process; its output.
  // before_replace breaks the run; own_path is argv[0], taken from the product directory.
  RunResult run(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {},
                std::function<void(const std::wstring&)> before_replace = {},
                const std::string& own_path = {}) {
    const fs::path out = root / "out.txt";
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (!own_path.empty() && ::chdir(dir.c_str()) != 0) ::_exit(120);
      std::vector<std::wstring> w{own_path.empty() ? vorn::from_fs_path(update / "patchrunner")
                                                   : vorn::from_utf8(own_path)};
      for (const auto& a : args) w.push_back(vorn::from_utf8(a));
      vorn::patchrunner::Hooks hooks;
      hooks.utility_loaded = [](const CGlobalClsPtr& r) {
        r->get_utility()->util_set_clock(std::make_shared<QuickClock>());
      };
      hooks.before_replace = before_replace;
      const int rc = vorn::patchrunner::patchrunner_main(w, hooks);
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(rc);
    }
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the routine did not end; it printed:\n" << read_file(out);
    }
    return {WIFEXITED(status)     ? WEXITSTATUS(status)
            : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                  : -1,
            read_file(out)};
  }

  TempDir root;
  fs::path dir = root / "product";
  fs::path update = dir / "update";
};

ReleaseEntry entry(const std::string& name, const std::string& sub_dir, const std::string& content) {
  return release_entry(name, sub_dir, content);
}

// Holds a file lock the way a running process does.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(Patchrunner, UpgradeReplacesPluginsAndAProgramThenRelaunchesTheProduct) {
  Product p;
  p.put("crypto.so", "old crypto");
  p.put("sub/net.so", "old net");
  p.put("fixwright", "old fixwright");
  p.put("same.so", "same");
  p.put("log/main.lck", "");  // the product's lock file, free: it has exited
  p.release({entry("crypto.so", "", "new crypto"), entry("net.so", "sub", "new net"),
             entry("fixwright", "", "new fixwright"), entry("same.so", "", "same"),
             entry("utility.so", "update", "new utility")});
  p.package("crypto.so", "new crypto");
  p.package("sub/net.so", "new net");
  p.package("fixwright", "new fixwright");
  p.package("same.so", "same");
  p.package("stray", "not in the list");
  // The upgrade program's own directory is the update plug-in's to keep.
  p.package("update/utility.so", "new utility");

  const RunResult r = p.run(p.hand_over());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(p.get("crypto.so"), "new crypto");
  EXPECT_EQ(p.get("sub/net.so"), "new net");
  EXPECT_EQ(p.get("fixwright"), "new fixwright");
  EXPECT_EQ(p.get("crypto.so.old"), "old crypto");
  EXPECT_EQ(p.get("fixwright.old"), "old fixwright");
  EXPECT_FALSE(p.has("crypto.so.bin"));
  EXPECT_FALSE(p.has("fixwright.bin"));
  EXPECT_TRUE((fs::status(p.dir / "fixwright").permissions() & fs::perms::others_exec) != fs::perms::none);
  // An equal file keeps its package; one the list does not name is left alone.
  EXPECT_TRUE(p.has("same.so.bin"));
  EXPECT_FALSE(p.has("same.so.old"));
  EXPECT_TRUE(p.has("stray.bin"));
  EXPECT_TRUE(p.has("update/utility.so.bin"));
  EXPECT_EQ(count_of(r.out, "[Upgraded]["), 3u);
  EXPECT_NE(r.out.find("[Upgraded][3]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Enum finished."), std::string::npos);
  EXPECT_NE(r.out.find("Update finished.[Use Time]="), std::string::npos);
  EXPECT_NE(r.out.find("Launch program OK. [PID]="), std::string::npos);
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
  EXPECT_EQ(p.get("started.txt"), "start_svc\n");
  const std::string log = read_file(p.update / "log" / "patchrunner.log");
  EXPECT_NE(log.find("[Upgraded][3]"), std::string::npos);
  EXPECT_NE(log.find("[Skip] Already the same." + (p.dir / "same.so").string()), std::string::npos);
}

TEST(Patchrunner, ARunningProductMakesTheUpgradeWaitThenAbortWithNothingReplaced) {
  Product p;
  p.put("crypto.so", "old crypto");
  p.release({entry("crypto.so", "", "new crypto")});
  p.package("crypto.so", "new crypto");
  HeldLock product_running(p.dir / "log" / "main.lck");

  const RunResult r = p.run(p.hand_over());
  EXPECT_EQ(count_of(r.out, "Program still running,we can retry "), 60u);
  EXPECT_NE(r.out.find("Program still running,we can retry 59 time(s),we will retry after 3 second(s)."),
            std::string::npos);
  EXPECT_NE(r.out.find("Program still running,we can retry 0 time(s)"), std::string::npos);
  EXPECT_NE(r.out.find("[Abort] The product still holds its lock file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Begin auto update"), std::string::npos);
  EXPECT_EQ(r.out.find("Launching main program"), std::string::npos);
  EXPECT_EQ(p.get("crypto.so"), "old crypto");
  EXPECT_TRUE(p.has("crypto.so.bin"));
  // The routine has ended: nothing can start the product any more.
  EXPECT_FALSE(p.has("started.txt"));
}

TEST(Patchrunner, ASecondUpgradeProgramGivesUpAfterThirtyTries) {
  Product p;
  HeldLock first_upgrade(p.update / "update_mtx.lck");
  const RunResult r = p.run(p.hand_over());
  EXPECT_EQ(count_of(r.out, "[patchrunner]Only one instance can be run at a time. We retry 1s later..."),
            29u);
  EXPECT_NE(
      r.out.find(
          "[upgk,STDE] info=[patchrunner]Only one instance can be run at a time. We must abort and exit."),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(p.has("started.txt"));
}

// The set is checked whole before its first file is replaced: one package
// failing its digest keeps every file of the set as it was.
TEST(Patchrunner, APackageFailingItsDigestKeepsTheWholeSetOld) {
  Product p;
  p.put("crypto.so", "live crypto");
  p.put("net.so", "live net");
  p.put("zeta.so", "live zeta");
  p.release({entry("crypto.so", "", "listed crypto"), entry("net.so", "", "listed net"),
             entry("zeta.so", "", "listed zeta")});
  p.package("crypto.so", "listed crypto");
  p.package("net.so", "tampered net");
  p.package("zeta.so", "listed zeta");

  const RunResult r = p.run(p.hand_over());
  EXPECT_EQ(r.exit_code, vorn::patchrunner::kOldInstallation) << r.out;
  for (const char* name : {"crypto.so", "net.so", "zeta.so"}) {
    EXPECT_EQ(p.get(name), "live " + std::string(name).substr(0, std::string(name).size() - 3)) << name;
    EXPECT_FALSE(p.has(std::string(name) + ".old")) << name;
    EXPECT_FALSE(p.has(std::string(name) + ".unpack")) << name;
    EXPECT_TRUE(p.has(std::string(name) + ".bin")) << name;
  }
  EXPECT_EQ(count_of(r.out, "[Upgraded]"), 0u);
  EXPECT_NE(r.out.find("the installation is the old one"), std::string::npos) << r.out;
  EXPECT_FALSE(p.has("update/upgrade.journal"));
  const std::string log = read_file(p.update / "log" / "patchrunner.log");
  EXPECT_NE(log.find("[Failed] hash NOT the same with index record. File=" + (p.dir / "net.so").string()),
            std::string::npos);
  // The product runs again on its old files.
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
}

// A product directory with three files and a release of all three.
void three_file_release(Product& p) {
  for (const char* name : {"a.so", "b.so", "c.so"}) p.put(name, std::string("old ") + name);
  p.put("c.so.old", "the release before");
  p.release({entry("a.so", "", "new a.so"), entry("b.so", "", "new b.so"), entry("c.so", "", "new c.so"),
             entry("aa.so", "", "new aa.so")});
  for (const char* name : {"a.so", "b.so", "c.so", "aa.so"}) p.package(name, std::string("new ") + name);
}

// A replacement failing midway puts back what was replaced before it.
TEST(Patchrunner, AReplacementFailingMidwayRollsTheSetBack) {
  Product p;
  three_file_release(p);
  const RunResult r = p.run(p.hand_over(), {}, [](const std::wstring& target) {
    if (vorn::to_fs_path(target).filename() == "c.so") throw std::runtime_error("the disk is full");
  });
  EXPECT_EQ(r.exit_code, vorn::patchrunner::kOldInstallation) << r.out;
  for (const char* name : {"a.so", "b.so", "c.so"}) EXPECT_EQ(p.get(name), std::string("old ") + name);
  EXPECT_FALSE(p.has("aa.so")) << "a file the set added goes with it";
  EXPECT_EQ(p.get("c.so.old"), "the release before");
  for (const char* name : {"a.so", "b.so", "c.so", "aa.so"}) {
    EXPECT_FALSE(p.has(std::string(name) + ".unpack")) << name;
    EXPECT_TRUE(p.has(std::string(name) + ".bin")) << name;
  }
  EXPECT_NE(r.out.find("the disk is full"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Upgrade Rolled Back]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the installation is the old one"), std::string::npos) << r.out;
  EXPECT_FALSE(p.has("update/upgrade.journal"));
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
}

// Killed between two replacements, the product is started at once all the
// same (by the guard the run left, as the run would have started it), and
// the next run finishes the set, removes its packages and starts the
// product; the update plug-in's mark of the set handed over stays until a
// run comes to its end.
TEST(Patchrunner, ARunKilledMidwayIsFinishedByTheNext) {
  Product p;
  three_file_release(p);
  p.put("update/upgrade.handover", "handed over\n");
  const RunResult killed = p.run(p.hand_over(), {}, [](const std::wstring& target) {
    if (vorn::to_fs_path(target).filename() == "c.so") ::raise(SIGKILL);
  });
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.out;
  EXPECT_EQ(p.get("a.so"), "new a.so");
  EXPECT_EQ(p.get("c.so"), "old c.so");
  ASSERT_TRUE(p.has("update/upgrade.journal"));
  EXPECT_TRUE(p.has("update/upgrade.handover"));
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); })) << "nothing started the product after the kill";
  EXPECT_EQ(p.get("started.txt"), "start_svc\n");
  fs::remove(p.dir / "started.txt");

  const RunResult r = p.run(p.hand_over());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (const char* name : {"a.so", "b.so", "c.so", "aa.so"}) {
    EXPECT_EQ(p.get(name), std::string("new ") + name);
    EXPECT_FALSE(p.has(std::string(name) + ".bin")) << name;
    EXPECT_FALSE(p.has(std::string(name) + ".unpack")) << name;
  }
  EXPECT_EQ(p.get("c.so.old"), "old c.so");
  EXPECT_NE(r.out.find("[Resume]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the installation is the new one"), std::string::npos) << r.out;
  EXPECT_FALSE(p.has("update/upgrade.journal"));
  EXPECT_FALSE(p.has("update/upgrade.handover"));
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
}

// Killed while it rolled a set back, the next run finishes the roll-back
// (its walk, of an empty directory here, finds nothing more to do).
TEST(Patchrunner, ARunKilledDuringItsRollBackIsRolledBackByTheNext) {
  Product p;
  // a.so still new, b.so already put back when the kill came.
  p.put("a.so", "new a.so");
  p.put("a.so.old", "old a.so");
  p.put("b.so", "old b.so");
  p.put("aa.so", "new aa.so");
  p.put("c.so.unpack", "new c.so");
  p.put("update/upgrade.journal", "rollback\nR " + (p.dir / "a.so").string() + "\nR " +
                                      (p.dir / "b.so").string() + "\nN " + (p.dir / "aa.so").string() + "\n");
  fs::create_directories(p.root / "nothing");
  const RunResult r = p.run({"--r", "--u", "--p=\"" + (p.root / "nothing").string() + "\"",
                             "--e=\"" + (p.dir / "vorn_svc").string() + "\"",
                             "--l=\"" + (p.dir / "log" / "main.lck").string() + "\""});
  EXPECT_EQ(r.exit_code, vorn::patchrunner::kOldInstallation) << r.out;
  EXPECT_EQ(p.get("a.so"), "old a.so");
  EXPECT_EQ(p.get("b.so"), "old b.so");
  EXPECT_FALSE(p.has("aa.so"));
  EXPECT_FALSE(p.has("update/upgrade.journal"));
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
}

// Started by a relative path from the product directory, the upgrade
// program still knows its own directory and leaves it alone.
TEST(Patchrunner, ARelativeOwnPathStillKeepsTheWalkOutOfItsDirectory) {
  Product p;
  p.put("crypto.so", "old crypto");
  p.release({entry("crypto.so", "", "new crypto"), entry("utility.so", "update", "new utility")});
  p.package("crypto.so", "new crypto");
  p.package("update/utility.so", "new utility");
  const RunResult r = p.run(p.hand_over(), {}, {}, "./update/patchrunner");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(p.get("crypto.so"), "new crypto");
  EXPECT_TRUE(p.has("update/utility.so.bin"));
  EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(p.update / "utility.so"))) << "the staged link stays";
}

// The usage's own example, run from the product directory: "--p=." names
// the directory as its full path does.
TEST(Patchrunner, ARelativeRootIsTheDirectoryItNames) {
  for (const std::string root : {".", "./", "update/.."}) {
    SCOPED_TRACE(root);
    Product p;
    p.put("crypto.so", "old crypto");
    p.put("sub/net.so", "old net");
    p.release({entry("crypto.so", "", "new crypto"), entry("net.so", "sub", "new net")});
    p.package("crypto.so", "new crypto");
    p.package("sub/net.so", "new net");
    const RunResult r = p.run({"--r", "--u", "--p=" + root, "--e=" + (p.dir / "vorn_svc").string(),
                               "--l=" + (p.dir / "log" / "main.lck").string()},
                              {}, {}, (p.update / "patchrunner").string());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(p.get("crypto.so"), "new crypto") << r.out;
    EXPECT_EQ(p.get("sub/net.so"), "new net") << r.out;
    EXPECT_NE(r.out.find("[Upgraded][2]"), std::string::npos) << r.out;
  }
}

TEST(Patchrunner, CheckReportLayout) {
  Product p;
  p.put("same.so", "same");
  p.put("sub/changed.so", "old changed");
  fs::create_directories(p.dir / "adir");
  auto same = entry("same.so", "", "same");
  // Digests compare without regard to case.
  for (char& c : same.hash = sha256_hex("same"))
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.release({same, entry("changed.so", "sub", "new changed"), entry("lost.so", "", "lost"),
             entry("adir", "", "a directory")});

  const RunResult r = p.run({"--check"});
  const std::string d = p.dir.string();
  const std::string dashes = "------------------------------------";
  const std::vector<std::string> expected = {
      "The path of XML file for update: " + d + "/update.xml",
      dashes,
      "Check Which Files Need To Be Upgraded",
      dashes,
      "[Checking] " + d + "/same.so",
      "[Checking] " + d + "/sub/changed.so",
      "[Checking] " + d + "/lost.so",
      "[Checking] " + d + "/adir",
      "Checking finished.[Use Time]=*",
      dashes,
      "The Following Are The Same",
      dashes,
      "[1] [hash]=" + sha256_hex("same") + " [path]=" + d + "/same.so",
      dashes,
      "The Following Need Upgraded",
      dashes,
      "[1] [old hash]=" + sha256_hex("old changed") + " [new hash]=" + sha256_hex("new changed") +
          " [path]=" + d + "/sub/changed.so [download]=(%CURRENT%)bin/changed.so.bin",
      dashes,
      "The Following Are Lost",
      dashes,
      "[1] [new hash]=" + sha256_hex("lost") + " [path]=" + d +
          "/lost.so [download]=(%CURRENT%)bin/lost.so.bin",
  };
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].back() == '*')
      EXPECT_EQ(lines[i].rfind(expected[i].substr(0, expected[i].size() - 1), 0), 0u) << lines[i];
    else
      EXPECT_EQ(lines[i], expected[i]);
  }
  EXPECT_FALSE(p.has("started.txt"));
}

TEST(Patchrunner, CommandLinesAndTheirDispatch) {
  Product p;
  const RunResult help = p.run({});
  EXPECT_NE(help.out.find("Update Program Options"), std::string::npos);
  EXPECT_NE(help.out.find("--restart"), std::string::npos);
  const RunResult asked = p.run({"--help"});
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_EQ(asked.out.rfind("usage: patchrunner ", 0), 0u) << asked.out;
  EXPECT_NE(asked.out.find("--restart"), std::string::npos) << asked.out;

  const RunResult unknown = p.run({"--bogus"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out.rfind("patchrunner: unrecognised option '--bogus'\nusage: patchrunner ", 0), 0u)
      << unknown.out;

  // With check and u only the check runs; without a list it fails at once,
  // naming the list and where the update plug-in keeps it.
  const RunResult check = p.run({"--check", "--u"});
  EXPECT_EQ(check.exit_code, 1) << check.out;
  EXPECT_NE(check.out.find("[upgk,STDE] info=No update list to check against: " + p.dir.string() +
                           "/update.xml is not there. It is the signed list of the release's files"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("keeps in the program directory " + p.dir.string() + ";"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("Begin update product"), std::string::npos);

  // Restart: the product is started again, nothing applied.
  p.put("crypto.so", "old");
  p.package("crypto.so", "new");
  const RunResult restart = p.run({"--restart", "--u", "--e=" + (p.dir / "vorn_svc").string() + "/"});
  EXPECT_NE(restart.out.find("Lock file NOT exist!"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return p.has("started.txt"); }));
  EXPECT_EQ(p.get("crypto.so"), "old");
}

// Download mode from the product's own directory: the update plug-in's run,
// called once for both options (the run is not forced, so the configuration's
// start switch, off here, ends it at once).
TEST(Patchrunner, DownloadModeHandsTheRunToTheUpdatePlugin) {
  TempProgramDir dir;
  const RunResult r = run_program(dir / "patchrunner", {"--auto", "--avdb"});
  EXPECT_EQ(count_of(r.out, "Auto check and download bin file(s)..."), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "Auto check and download AV-DB file(s)..."), 1u);
  EXPECT_NE(
      r.out.find("[Notice] Current function MUST be run under product main directory,NOT update directory."),
      std::string::npos);
  const std::string log = read_file(dir / "log" / "patchrunner.log");
  EXPECT_EQ(count_of(log, "Do not execute update when start."), 1u) << log;
}

// The build without a terminal: nothing on its standard streams, its record in the log.
// Beside the product's programs (not in update/) it looks in its own
// directory, where the list is kept, and nowhere above it.
TEST(Quietpatcher, PrintsNothingAndKeepsItsRecordInTheLog) {
  TempProgramDir dir;
  const RunResult r = run_program(dir / "quietpatcher", {"--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file(dir / "log" / "patchrunner.log")
                .find("[upgk,STDE] info=No update list to check against: " + (dir / "update.xml").string() +
                      " is not there."),
            std::string::npos)
      << read_file(dir / "log" / "patchrunner.log");
}

TEST(PatchrunnerOptions, PathValuesLoseOnePairOfQuotesAndATrailingSeparator) {
  using vorn::patchrunner::option_path_text;
  EXPECT_EQ(option_path_text(L"\"/vorn\""), L"/vorn");
  EXPECT_EQ(option_path_text(L"\"/vorn/\""), L"/vorn");
  EXPECT_EQ(option_path_text(L"/vorn/"), L"/vorn");
  EXPECT_EQ(option_path_text(L"\"\"/vorn\"\""), L"\"/vorn\"");
  EXPECT_EQ(option_path_text(L"/"), L"/");
  EXPECT_EQ(option_path_text(L"\"half"), L"\"half");
}

// The driver is the daemon vornshield: the real selection script stops it
// before its program file is replaced and starts the new one after.
TEST(Patchrunner, TheDaemonIsStoppedAndStartedAroundItsReplacement) {
  Product p;
  const fs::path script = p.dir / "auto_select_driver.sh";
  fs::copy_file(fs::path(VORN_STAGE_DIR) / "auto_select_driver.sh", script);
  const std::string stub = read_file(STUB_DAEMON);
  p.put("vornshield", stub);
  fs::permissions(p.dir / "vornshield", fs::perms::owner_all);
  const fs::path record = p.root / "daemon.txt";
  ::setenv("VORN_STUB_RECORD", record.c_str(), 1);
  struct StopDaemon {
    fs::path script;
    ~StopDaemon() { run_program(script, {"stop"}); }
  } stop_at_end{script};

  EXPECT_EQ(run_program(script, {"status"}).exit_code, 1);
  ASSERT_EQ(run_program(script, {"start"}).exit_code, 0);
  ASSERT_TRUE(wait_for_text(record, "started"));
  EXPECT_EQ(run_program(script, {"status"}).exit_code, 0);

  // A new build of the daemon: the same program with other bytes after it.
  const std::string next = stub + "\nnext build\n";
  p.release({entry("vornshield", "", next)});
  p.package("vornshield", next);
  const RunResult r = p.run(p.hand_over(), {{"VORN_STUB_RECORD", record.string()}});
  EXPECT_EQ(p.get("vornshield"), next);
  EXPECT_EQ(count_of(r.out, "[Upgraded]["), 1u) << r.out;
  const std::string log = read_file(p.update / "log" / "patchrunner.log");
  EXPECT_NE(log.find("Now we try stopping driver.[command]=" + script.string() + " stop"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Now we try starting driver.[command]=" + script.string() + " start"), std::string::npos)
      << log;
  // The new daemon notes its start on its own time, after the start command has returned.
  ASSERT_TRUE(eventually([&] { return count_of(read_file(record), "\n") >= 3; })) << read_file(record);
  const auto events = lines_of(read_file(record));
  ASSERT_EQ(events.size(), 3u) << read_file(record);
  EXPECT_EQ(events[0].rfind("started ", 0), 0u);
  EXPECT_EQ(events[1], "stopped " + events[0].substr(8));
  EXPECT_EQ(events[2].rfind("started ", 0), 0u);
  EXPECT_NE(events[2], events[0]);
  EXPECT_EQ(run_program(script, {"status"}).exit_code, 0);

  // A package that fails its digest is refused before any file is touched:
  // the daemon is not stopped for it.
  p.release({entry("vornshield", "", stub + "\nlisted build\n")});
  p.package("vornshield", stub + "\nanother build\n");
  p.run(p.hand_over(), {{"VORN_STUB_RECORD", record.string()}});
  EXPECT_EQ(p.get("vornshield"), next);
  const auto after = lines_of(read_file(record));
  ASSERT_EQ(after.size(), 3u) << read_file(record);
  EXPECT_EQ(run_program(script, {"status"}).exit_code, 0);

  EXPECT_EQ(run_program(script, {"stop"}).exit_code, 0);
  EXPECT_TRUE(wait_for_text(record, "stopped " + after[2].substr(8)));
  ::unsetenv("VORN_STUB_RECORD");
}

// Where the installation keeps service records (vornservice register, no
// systemd), the daemon is stopped and started through them: the record names
// the new daemon's process, so that status, stop and restart know it.
TEST(Patchrunner, TheDaemonsRestartIsRecordedWhereTheInstallationKeepsRecords) {
  Product p;
  const fs::path script = p.dir / "auto_select_driver.sh";
  fs::copy_file(fs::path(VORN_STAGE_DIR) / "auto_select_driver.sh", script);
  fs::copy_file(fs::path(VORN_STAGE_DIR) / "vornservice", p.dir / "vornservice");
  const std::string stub = read_file(STUB_DAEMON);
  p.put("vornshield", stub);
  fs::permissions(p.dir / "vornshield", fs::perms::owner_all);
  TempDir state;
  const fs::path record = p.root / "daemon.txt";
  ::setenv("VORN_STUB_RECORD", record.c_str(), 1);
  ::setenv("VORN_STATE_DIR", state.path().c_str(), 1);
  struct StopDaemon {
    fs::path script;
    ~StopDaemon() {
      run_program(script, {"stop"});
      ::unsetenv("VORN_STUB_RECORD");
      ::unsetenv("VORN_STATE_DIR");
    }
  } stop_at_end{script};
  ASSERT_EQ(run_program(p.dir / "vornservice", {"register", "--no-systemd"}).exit_code, 0);
  const auto recorded_pid = [&] {
    const std::string text = read_file(state / "services" / "vornshield.svc");
    const auto at = text.find("\npid=");
    return at == std::string::npos ? std::string() : text.substr(at + 5, text.find('\n', at + 1) - at - 5);
  };
  ASSERT_EQ(run_program(script, {"start"}).exit_code, 0);
  ASSERT_TRUE(wait_for_text(record, "started"));
  EXPECT_EQ("started " + recorded_pid(), lines_of(read_file(record))[0]);

  const std::string next = stub + "\nnext build\n";
  p.release({entry("vornshield", "", next)});
  p.package("vornshield", next);
  p.run(p.hand_over(), {{"VORN_STUB_RECORD", record.string()}, {"VORN_STATE_DIR", state.path().string()}});
  EXPECT_EQ(p.get("vornshield"), next);
  ASSERT_TRUE(eventually([&] { return count_of(read_file(record), "\n") >= 3; })) << read_file(record);
  const auto events = lines_of(read_file(record));
  EXPECT_EQ(events[1], "stopped " + events[0].substr(8));
  EXPECT_EQ(events[2], "started " + recorded_pid()) << "the record lost the daemon that runs";
}

}  // namespace
