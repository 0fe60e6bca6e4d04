// scripts/demo as a user drives it from a terminal: Ctrl-C pressed twice, the
// terminal closed, and a second run while an earlier one is still there. No
// process of the demo may outlive its script's stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "demo_system.h"
#include "fakes/free_port.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kReady = 180s;
// The script gives each program 15 s to stop before it kills it: four
// programs and what they may leave take minutes on a loaded machine.
constexpr auto kStop = 300s;

// The demo's processes still running, with their programs, for a failure's message.
std::string running_under(const fs::path& root) {
  std::string out;
  for (int pid : processes_under(root)) {
    std::error_code ec;
    out += std::to_string(pid) + " " +
           fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() + "\n";
  }
  return out.empty() ? "none\n" : out;
}

// A demo root with free ports; the locked directory is a plain one.
struct DemoRoot {
  vorn::testing::TempDir dir;
  std::vector<std::uint16_t> ports = vorn::testing::distinct_free_loopback_ports(5);
  std::vector<std::string> env() const {
    return {"TMPDIR=" + (dir / "tmp").string(),
            "VORN_STAGE=" + std::string(VORN_STAGE_DIR),
            "VORN_DEMO_DIR=" + dir.path().string(),
            "VORN_DEMO_A_PORT=" + std::to_string(ports[0]),
            "VORN_DEMO_B_PORT=" + std::to_string(ports[1]),
            "VORN_DEMO_IPC_A_PORT=" + std::to_string(ports[2]),
            "VORN_DEMO_IPC_B_PORT=" + std::to_string(ports[3]),
            "VORN_DEMO_HTTP_PORT=" + std::to_string(ports[4]),
            "VORN_DEMO_POLICY_S=0"};
  }
  // Killed again until none is left: a masterwatch killed last may have
  // started its host again meanwhile.
  ~DemoRoot() {
    wait_until(
        [&] {
          for (int pid : processes_under(dir.path())) vorn::testing::signal_process(pid, SIGKILL);
          return processes_under(dir.path()).empty();
        },
        10s);
  }
};

// scripts/demo on a pseudo-terminal of its own, as its session leader.
class DemoOnTerminal {
 public:
  // tee_to: the output goes through tee into that file, as an administrator
  // keeps a run's lines (scripts/run 2>&1 | tee run.log): Ctrl-C ends tee too.
  explicit DemoOnTerminal(const DemoRoot& root, const fs::path& tee_to = {}) {
    fs::create_directories(root.dir / "tmp");
    std::vector<std::string> args = root.env();
    args.push_back((fs::path(VORN_SOURCE_DIR) / "scripts" / "demo").string());
    if (!tee_to.empty()) {
      args.insert(args.begin(), {"/bin/bash", "-c", "env \"$@\" 2>&1 | tee \"$0\"", tee_to.string()});
    }
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>("env")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (::chdir(VORN_SOURCE_DIR) != 0) _exit(126);
      // As a terminal's shell has them: a signal this test ignores (a write
      // to a closed pipe) would be ignored by the script for good.
      for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
      ::execv("/usr/bin/env", argv.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  }
  ~DemoOnTerminal() {
    if (pid_ > 0) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads what the terminal shows until the text appears or the time is up.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Closing the terminal hangs its session up.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }
  // The script's exit status, -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = wait_until(
        [&] {
          if (master_ >= 0) read_some(10ms);
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_script() {
    vorn::testing::signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& output() const { return out_; }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // the script and its terminal are gone
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

TEST(DemoTerminal, EveryWayOfStoppingLeavesNoProcess) {
  enum class Way { TwoCtrlC, HangUp, CtrlCThroughTee };
  for (Way way : {Way::TwoCtrlC, Way::HangUp, Way::CtrlCThroughTee}) {
    SCOPED_TRACE(way == Way::TwoCtrlC ? "Ctrl-C, then Ctrl-C again 0.5 s later"
                 : way == Way::HangUp ? "the terminal closed"
                                      : "Ctrl-C with the output piped through tee, which it ends too");
    DemoRoot root;
    DemoOnTerminal demo(root, way == Way::CtrlCThroughTee ? root.dir / "run.log" : fs::path());
    ASSERT_TRUE(demo.wait_for("demo: ready.", kReady)) << demo.output();
    ASSERT_FALSE(processes_under(root.dir.path()).empty());
    if (way == Way::CtrlCThroughTee) {
      demo.type("\x03");
    } else if (way == Way::TwoCtrlC) {
      demo.type("\x03");
      std::this_thread::sleep_for(500ms);  // the user presses again while the stop runs
      demo.type("\x03");
    } else {
      demo.hang_up();
    }
    ASSERT_NE(demo.wait_exit(kStop), -1) << demo.output() << "still running:\n"
                                         << running_under(root.dir.path());
    EXPECT_EQ(processes_under(root.dir.path()), std::vector<int>{}) << demo.output();
    if (way == Way::TwoCtrlC) {
      EXPECT_NE(demo.output().find("demo: host A stopped"), std::string::npos) << demo.output();
      EXPECT_NE(demo.output().find("demo: host B stopped"), std::string::npos) << demo.output();
    }
  }
}

TEST(DemoTerminal, ARunBesideAnEarlierOneNamesIt) {
  DemoRoot root;
  DemoOnTerminal first(root);
  ASSERT_TRUE(first.wait_for("demo: ready.", kReady)) << first.output();
  first.kill_script();  // its programs stay, as after a killed terminal session

  std::vector<std::string> args = root.env();
  args.push_back((fs::path(VORN_SOURCE_DIR) / "scripts" / "demo").string());
  auto second = vorn::testing::run_program("/usr/bin/env", args, VORN_SOURCE_DIR);
  EXPECT_NE(second.exit_code, 0) << second.out;
  EXPECT_NE(second.out.find("an earlier demo (or another program) is still running: "), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("host A (pid "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("host B (pid "), std::string::npos) << second.out;
}

}  // namespace
