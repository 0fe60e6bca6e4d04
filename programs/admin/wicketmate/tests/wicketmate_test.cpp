// The wicket program: the read-open attempt of <root>/<pass phrase>, seen
// through inotify on the root, with the pass phrase given or typed.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "vorn/unique_fd.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// The names opened directly in a directory since the watch began; read once
// the program has ended, when every event of its opens is queued.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN);
  }
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->len > 0) names.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  vorn::UniqueFd fd_;
};

class WicketmateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    std::ofstream(root_ / "open_sesame") << "";
    ::mkfifo((root_ / "a_fifo").c_str(), 0600);
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program_with_input(fs::path(VORN_STAGE_DIR) / "wicketmate", args, input);
  }
  TempDir tmp_;
  fs::path root_ = tmp_.path() / "www";
};

TEST_F(WicketmateTest, OpensThePassPhraseNameBelowTheRoot) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> opened;
    std::string out;
  } cases[] = {
      {{"--wk_r=" + root_.string(), "--wk_p=open_sesame"}, "", {"open_sesame"}, ""},
      // Typed into the masked dialog; a trailing separator of the root is dropped.
      {{"--wk_r=" + root_.string() + "/", "--wk_p=?"}, "open_sesame\n", {"open_sesame"}, "[Dialog:Notice] "},
      // The dialog closed without text: nothing is opened.
      {{"--wk_r=" + root_.string(), "--wk_p=?"}, "", {}, "[Dialog:Notice] "},
      {{"--wk_r=" + root_.string(), "--wk_p=?"}, "\n", {}, "[Dialog:Notice] "},
      // A FIFO of that name does not hold the program.
      {{"--wk_r=" + root_.string(), "--wk_p=a_fifo"}, "", {"a_fifo"}, ""},
  };
  for (const auto& c : cases) {
    OpenWatch watch(root_);
    const RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Wicket root dir=\"" + root_.string() + "\"\n" + c.out) << c.args[1];
    EXPECT_EQ(watch.opened(), c.opened) << c.args[1];
  }
}

TEST_F(WicketmateTest, WithoutRootAndPassPhraseShowsTheHelpBox) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--wk_r=" + root_.string()}, {"--wk_p=open_sesame"}}) {
    OpenWatch watch(root_);
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out.rfind("[MessageBox:Tips] Wicket Options:\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--wk_p arg"), std::string::npos);
    EXPECT_TRUE(watch.opened().empty());
  }
  OpenWatch watch(root_);
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: wicketmate", 0), 0u) << help.out;
  const RunResult r = run({"--wk_x=1", "--wk_r=" + root_.string(), "--wk_p=open_sesame"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out.rfind("wicketmate: unrecognised option '--wk_x=1'\nusage: wicketmate", 0), 0u) << r.out;
  EXPECT_TRUE(watch.opened().empty());
}

}  // namespace
