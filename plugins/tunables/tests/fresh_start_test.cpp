// The staged program directory with its default configuration: deskhand
// names the demo's monitor policy in its start-up lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/program_dir.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

TEST(DemoStartTest, DeskhandLogsTheDemoPolicy) {
  TempProgramDir dir;
  fs::create_directories(dir / "demo" / "www");
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl("./deskhand", "deskhand", "--d", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool started = wait_for_text(dir / "log" / "vorn.log", "monitor policy read.");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started);
  const std::string log = dir.read("log/vorn.log");
  EXPECT_NE(log.find("[Monitor Policy]=demo-www [Monitor Dir]=" + (dir / "demo" / "www").string()),
            std::string::npos);
  EXPECT_NE(log.find("1 monitor policy read."), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "cfg" / "a_tunables.xml.ori"));
}

}  // namespace
