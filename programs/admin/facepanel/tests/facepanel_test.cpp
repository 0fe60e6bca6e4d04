// facepanel as the user starts it: the three services on the service
// stand-in, control 180 to the product, the console question answered by a
// script, the console opened through a recorder standing in for xdg-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fakes/arg_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/service_standin.h"
#include "fakes/signals.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace fs = std::filesystem;
using namespace winsys;
using namespace vorn::testing;

namespace {

const std::string kSuccess = "[MessageBox:vorn] The product started. Open the console web page?\n[y/N] ";
const std::string kFailure = "[MessageBox:vorn] The product did not start properly. Open the console web page?\n[y/N] ";

class FacepanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "facepanel starts services only as root";
    fs::create_directories(bin_);
    fs::create_symlink(ARG_RECORDER, bin_ / "xdg-open");
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    fresh_state();
  }
  void TearDown() override {
    if (!manager_) return;
    end_services();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VORN_STATE_DIR");
    set_state_dir({});
  }
  // An empty service database.
  void fresh_state() {
    if (manager_) end_services();
    state_ = std::make_unique<TempDir>();
    set_state_dir(state_->path());
    setenv("VORN_STATE_DIR", state_->path().c_str(), 1);
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }
  void end_services() {
    // The services' processes belong to nobody here once facepanel ended.
    for (const wchar_t* n : {L"vornshield", L"QEL_VORN", L"QEL_ALERT"}) {
      ServiceRecord r;
      if (read_service_record(n, r) && r.pid > 0) vorn::testing::signal_process(static_cast<pid_t>(r.pid), SIGKILL);
    }
    CloseServiceHandle(manager_);
    manager_ = nullptr;
  }
  // Drivers run as soon as their process does, so the product's service
  // here is one too, able to take control 180 at once.
  void install(const wchar_t* name) { install_service(manager_, name, SERVICE_KERNEL_DRIVER); }
  // Control 180 reached the product's service: it was sent without a failure
  // and it ended the service's process (a sleep, which SIGUSR1 ends).
  bool refreshed(const RunResult& r) {
    return r.out.find("Error occoured at: 6234216") == std::string::npos &&
           eventually([&] { return !running(L"QEL_VORN"); });
  }
  bool running(const wchar_t* name) {
    SC_HANDLE h = OpenService(manager_, name, SERVICE_QUERY_STATUS);
    if (!h) return false;
    SERVICE_STATUS_PROCESS s{};
    std::uint32_t needed = 0;
    QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&s), sizeof s, &needed);
    CloseServiceHandle(h);
    return s.dwCurrentState == SERVICE_RUNNING;
  }
  RunResult run(const std::string& answers) {
    return run_program_with_input(fs::path(VORN_STAGE_DIR) / "facepanel", {}, answers, work_.path());
  }
  std::vector<RecordedRun> opened() { return recorded_runs(work_.path() / "xdg-open"); }

  std::unique_ptr<TempDir> state_;
  TempDir work_;
  fs::path bin_ = work_.path() / "bin";
  std::string old_path_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(FacepanelTest, StartsTheThreeServicesRefreshesTheProductAndOpensTheConsoleOnYes) {
  for (const wchar_t* n : {L"vornshield", L"QEL_VORN", L"QEL_ALERT"}) install(n);
  const RunResult r = run("y\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kSuccess) << r.out;
  EXPECT_TRUE(running(L"vornshield"));
  EXPECT_TRUE(running(L"QEL_ALERT"));
  EXPECT_TRUE(refreshed(r));
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0].args, std::vector<std::string>{"https://localhost/"});
}

TEST_F(FacepanelTest, TheQuestionTellsWhetherEveryStepSucceeded) {
  struct Case {
    std::vector<const wchar_t*> installed;
    std::string answers;
    std::string out;
  } cases[] = {
      // Without the alert service the result rests on the other steps.
      {{L"vornshield", L"QEL_VORN"}, "n\n", kSuccess},
      // The driver missing: the others are still started.
      {{L"QEL_VORN", L"QEL_ALERT"}, "n\n", kFailure},
      // No answer at all is no.
      {{L"vornshield", L"QEL_VORN", L"QEL_ALERT"}, "", kSuccess},
  };
  for (const auto& c : cases) {
    fresh_state();
    for (const wchar_t* n : c.installed) install(n);
    const RunResult r = run(c.answers);
    // Every failed step is traced before the question.
    EXPECT_TRUE(r.out.size() >= c.out.size() && r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
        << r.out;
    EXPECT_EQ(r.out.find("Error occoured at: ") != std::string::npos, c.out == kFailure) << r.out;
    // A product that did not start is a failed run, whatever the answer.
    EXPECT_EQ(r.exit_code, c.out == kFailure ? 1 : 0) << r.out;
    for (const wchar_t* n : c.installed) {
      if (std::wstring(n) == L"QEL_VORN") continue;
      EXPECT_TRUE(running(n)) << vorn::to_utf8(n);
    }
    EXPECT_TRUE(refreshed(r));
  }
  EXPECT_TRUE(opened().empty());
}

}  // namespace
