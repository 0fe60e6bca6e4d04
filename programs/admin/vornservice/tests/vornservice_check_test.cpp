// vornservice check and the reading a restart does before it stops anything,
// in a program directory of the test's own: each kind of fault a start finds
// (a file that does not parse, a value it refuses, a key nothing reads, a
// policy it cannot load) with its file, line and column, nothing written
// that a running product keeps; and a restart with such a file that leaves
// the running services as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "install_records.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"

namespace fs = std::filesystem;
using namespace winsys;
using namespace vorn::admin::install;
using vorn::testing::RunResult;

namespace {

// The template's tunables with these items in its <monitor>.
std::string tunables_with(const std::string& items) {
  std::string text = vorn::testing::read_file(fs::path(VORN_STAGE_DIR) / "cfg" / "tunables.xml");
  const auto at = text.find("</monitor>");
  if (at == std::string::npos) return text;
  return text.insert(at, items);
}

std::string policy(const std::string& name, const fs::path& dir, const std::string& more = "") {
  return "<item><plc_name>" + name + "</plc_name><ab_flag>1</ab_flag><active>1</active><dir>" + dir.string() +
         "</dir>" + (more.empty() ? "<dir_update_method>2</dir_update_method>" : more) +
         "<b_addr>127.0.0.1</b_addr></item>\n";
}

class VornserviceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "vornservice checks, starts and stops only as root";
    fs::create_directories(site_.path() / "www");
    set_state_dir(state_.path());
  }
  void TearDown() override { set_state_dir({}); }

  RunResult vornservice(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"VORN_STATE_DIR=" + state_.path().string(), (program_ / "vornservice").string()};
    all.insert(all.end(), args.begin(), args.end());
    return vorn::testing::run_program("/usr/bin/env", all);
  }
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(program_ / relative, std::ios::trunc) << text;
  }

  vorn::testing::TempProgramDir program_;
  vorn::testing::TempDir state_;
  vorn::testing::TempDir site_;
};

// Every fault a start stops at or warns of, each named with its file (and a
// syntax error with its line and column); a good configuration passes, and
// so does a policy whose directory is still to appear, which a start takes
// once it does (unless every policy is needed).
TEST_F(VornserviceCheckTest, CheckFindsEveryFaultAStartWouldMeet) {
  const std::string main_cfg = vorn::testing::read_file(program_ / "cfg" / "a_cfg.xml");
  const std::string cfg_file = (program_ / "cfg" / "a_cfg.xml").string();
  const std::string tunables_file = (program_ / "cfg" / "a_tunables.xml").string();
  const fs::path www = site_.path() / "www";
  // The line after <program>'s, where a setting put right after it starts.
  const std::string next_line = std::to_string(
      std::count(main_cfg.begin(), main_cfg.begin() + static_cast<long>(main_cfg.find("<program>")), '\n') + 2);
  auto with_program = [&](const std::string& settings) {
    std::string text = main_cfg;
    text.insert(text.find("<program>") + std::string("<program>").size(), settings);
    return text;
  };
  const struct {
    const char* what;
    std::string cfg;       // empty: as installed
    std::string tunables;  // empty: the template
    int exit_code;
    std::vector<std::string> said;
  } cases[] = {
      {"as installed", "", "", 0, {"read " + cfg_file + "\n", "holds no fault"}},
      {"a policy that loads", "", tunables_with(policy("shop", www)), 0, {"read " + tunables_file + "\n"}},
      {"an end tag that does not match",
       with_program("\n<host_role>A</host_rol>"),
       "",
       1,
       {"fault: " + cfg_file + ", line " + next_line + ": mismatched tag (an end tag that does not close the element "
        "opened before it) at column 15\n"}},
      {"a port out of range", with_program("<net><server_port>70000</server_port></net>"), "", 1,
       {"fault: " + cfg_file + ": program.net.server_port is 70000"}},
      {"a key nothing reads", with_program("<hots_role>A</hots_role>"), "", 1,
       {"fault: Main configuration " + cfg_file + ": unknown setting", "program.hots_role"}},
      {"a tunables file that does not parse", "", "<product>\n  <program>\n  </product>\n<!-- cut short -->\n", 1,
       {"fault: " + tunables_file + ", line 3: mismatched tag (an end tag that does not close the element opened "
        "before it) at column 5\n"}},
      {"a policy key nothing reads", "",
       tunables_with(policy("shop", www, "<dir_update_method>2</dir_update_method><dir_update_methd>1</dir_update_methd>")),
       1, {"fault: Policy shop: unknown setting", "dir_update_methd"}},
      {"a policy that cannot be loaded", "", tunables_with(policy("shop", www, "<dir_update_method>9</dir_update_method>")),
       1, {"fault: Policy shop cannot be loaded: bad dir_update_method val"}},
      {"a directory still to appear", "", tunables_with(policy("later", site_.path() / "later")), 0,
       {"holds no fault"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("cfg/a_cfg.xml", c.cfg.empty() ? main_cfg : c.cfg);
    fs::remove(program_ / "cfg" / "a_tunables.xml");
    if (!c.tunables.empty()) write("cfg/a_tunables.xml", c.tunables);
    // The running product's view of its policies stays its own.
    fs::create_directories(program_ / "log");
    write("log/policies.status", "pid\t1\nshop\tprotecting\t\n");
    const RunResult r = vornservice({"check"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& text : c.said) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(vorn::testing::read_file(program_ / "log" / "policies.status"), "pid\t1\nshop\tprotecting\t\n");
    if (c.tunables.empty()) {
      EXPECT_FALSE(fs::exists(program_ / "cfg" / "a_tunables.xml")) << "the check made the role file";
    }
  }
  // A policy whose directory must be there for the product to start at all.
  write("cfg/a_cfg.xml", main_cfg);
  std::string needs_all = tunables_with(policy("later", site_.path() / "later"));
  needs_all.insert(needs_all.find("<program>") + std::string("<program>").size(),
                   "<start_needs_every_policy>1</start_needs_every_policy>");
  write("cfg/a_tunables.xml", needs_all);
  const RunResult r = vornservice({"check"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("fault: Policy later cannot be loaded: Monitor dir NOT exist="), std::string::npos) << r.out;
}

// A restart (and a start while the product runs) with a file that does not
// parse stops nothing: the services run on with the same processes, and the
// output names the file, its line and column. Mended, the restart goes on.
TEST_F(VornserviceCheckTest, ARestartWithABrokenFileLeavesTheServicesRunning) {
  // The services are stand-ins run from elsewhere; the check is the program
  // directory's own.
  vorn::testing::TempDir programs;
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  for (const auto& entry : services()) {
    ServiceRecord r;
    r.name = entry.name;
    r.type = SERVICE_KERNEL_DRIVER;
    r.executable = vorn::from_fs_path(programs / entry.program);
    std::ofstream(programs / entry.program) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod((programs / entry.program).c_str(), 0755);
    SC_HANDLE s = CreateService(manager, r, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);
  std::string why;
  for (const wchar_t* name : {L"vornshield", L"QEL_VORN"})
    ASSERT_TRUE(start_and_wait(name, std::chrono::seconds(30), why)) << why;
  auto pid_of = [](const wchar_t* name) {
    ServiceRecord r;
    EXPECT_TRUE(read_service_record(name, r));
    return r.pid;
  };
  const auto shield = pid_of(L"vornshield"), product = pid_of(L"QEL_VORN");

  const std::string tunables = tunables_with(policy("shop", site_.path() / "www"));
  std::string broken = tunables;
  broken.replace(broken.rfind("</plc_name>"), 11, "</plc_nam>");
  write("cfg/a_tunables.xml", broken);
  const std::string file = (program_ / "cfg" / "a_tunables.xml").string();
  for (const char* command : {"restart", "start"}) {
    SCOPED_TRACE(command);
    const RunResult r = vornservice({command});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("fault: " + file + ", line "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": mismatched tag (an end tag that does not close the element opened before it) at column "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("vornservice: ") + command + " refused: nothing was stopped or started"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(": stopped"), std::string::npos) << r.out;
    EXPECT_EQ(state_text(L"QEL_VORN"), "running");
    EXPECT_EQ(pid_of(L"vornshield"), shield);
    EXPECT_EQ(pid_of(L"QEL_VORN"), product);
    EXPECT_TRUE(vorn::testing::process_exists(static_cast<pid_t>(product))) << "the product's process ended";
  }

  // Mended: the restart stops and starts what ran, and lists only that (the
  // optional services never ran).
  write("cfg/a_tunables.xml", tunables);
  const RunResult r = vornservice({"restart"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("QEL_VORN: stopped\nvornshield: stopped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QEL_TUNNELRUN"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QEL_ALERT"), std::string::npos) << r.out;
  EXPECT_NE(pid_of(L"QEL_VORN"), product);
  for (const auto& entry : services()) EXPECT_TRUE(stop_and_wait(entry.name, std::chrono::seconds(30), why)) << why;
}

}  // namespace
