// Every installed program answers its command line as a Linux command does:
// --help prints the usage and ends with 0 having done nothing else (no
// process left behind, no file written anywhere it could write), and an
// option it does not know is said on standard error with status 2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// Empty entries are dropped because an empty name would turn dir / name into the directory itself:
// "a,,b" gives a and b, then the two scripts.
std::vector<std::string> installed_programs() {
  std::vector<std::string> names;
  std::stringstream list(VORN_INSTALLED_PROGRAM_NAMES);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) names.push_back(name);
  // The install's scripts, beside the programs.
  names.push_back("add_lib_dir_to_system.sh");
  names.push_back("auto_select_driver.sh");
  return names;
}

// Every entry below the roots with its kind, size and change time.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& roots) {
  // Keyed by path, so two snapshots compare entry by entry. A root that cannot be opened adds
  // nothing, and a walk that fails ends there without an error.
  std::map<std::string, std::string> out;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      std::ostringstream facts;
      // A directory's size depends on the file system, so it is recorded as 0. Its modification
      // time stays, and can show a file created and deleted again inside it.
      facts << st.st_mode << ' ' << (S_ISDIR(st.st_mode) ? 0 : st.st_size) << ' ' << st.st_mtim.tv_sec << '.'
            << st.st_mtim.tv_nsec;
      out[it->path().string()] = facts.str();
    }
  }
  return out;
}

// Empty when both snapshots agree. With a and b before, and a altered and c after, the text is "
// changed: a new: c removed: b".
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [path, facts] : after) {
    auto it = before.find(path);
    if (it == before.end())
      text += " new: " + path;
    else if (it->second != facts)
      text += " changed: " + path;
  }
  for (const auto& [path, facts] : before)
    if (!after.count(path)) text += " removed: " + path;
  return text;
}

struct Outcome {
  int status = -1;
  std::string out, err;
  // Processes the program left behind (this process is their subreaper).
  int left_behind = 0;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Children of this process other than the ones it knows of.
std::vector<pid_t> adopted_children() {
  // Call this only after the started program has been waited for, or it is listed too. A process
  // that ends during the walk yields an empty line and is skipped.
  std::vector<pid_t> pids;
  const std::string self = std::to_string(::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold blanks and parentheses, so the last one ends it.
    // From "812 (my prog) S 40" the text after ") " gives state S and parent 40.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

Outcome run(const fs::path& program, const std::string& arg, const fs::path& cwd, const fs::path& home,
            const fs::path& state, const fs::path& tmp, const fs::path& outputs) {
  const fs::path out = outputs / "out", err = outputs / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // 126 and 127 mark a failed chdir or exec; the test expects 0 or 2, so neither passes for an
    // answer. _exit skips the exit handlers inherited from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VORN_STATE_DIR", state.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("XDG_DATA_HOME");
    const std::string path = program.string(), word = arg;
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(word.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The blocking wait after the kill fills status, so a program that hangs is recorded as 128
      // + 9 = 137 and is not counted among the children below.
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << program << " " << arg << " did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Orphans are killed and waited for so that the next run does not count them again. One that has
  // already ended still has its /proc entry until then and counts as well.
  for (pid_t child : adopted_children()) {
    ++r.left_behind;
    vorn::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

TEST(CommandLine, EveryInstalledProgramAnswersHelpAndABadOption) {
  // Whatever a program starts and leaves behind becomes this process's child.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempProgramDir dir("program");
  TempDir places;
  const fs::path cwd = places.path() / "cwd", home = places.path() / "home", state = places.path() / "state",
                 tmp = places.path() / "tmp", outputs = places.path() / "outputs";
  for (const auto& p : {cwd, home, state, tmp, outputs}) fs::create_directories(p);
  fs::create_directories(dir / "tools");
  fs::copy_file(VORN_AVD_MAKER, dir / "tools" / "avd_maker");
  std::vector<std::string> programs = installed_programs();
  programs.push_back("tools/avd_maker");
  // Three names are added by hand, so the list itself must give at least 18. A list that came out
  // empty would otherwise pass with almost nothing checked.
  ASSERT_GT(programs.size(), 20u);
  // outputs is left out because run() writes the captured output there.
  const std::vector<fs::path> watched = {dir.path(), cwd, home, state, tmp};

  for (const auto& name : programs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    // Taken anew for each program, so files written by the previous program's bad-option run,
    // which is not compared, are not blamed on this one.
    const auto before = snapshot(watched);
    const Outcome help = run(dir / name, "--help", cwd, home, state, tmp, outputs);
    EXPECT_EQ(help.status, 0) << help.out << help.err;
    EXPECT_FALSE(help.out.empty()) << "the usage goes to standard output";
    EXPECT_EQ(help.left_behind, 0) << "--help left processes behind";
    EXPECT_EQ(differences(before, snapshot(watched)), "") << "--help wrote or changed files";

    const Outcome bad = run(dir / name, "--no-such-option", cwd, home, state, tmp, outputs);
    EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
    EXPECT_FALSE(bad.err.empty()) << "the usage goes to standard error";
    EXPECT_EQ(bad.left_behind, 0) << "a bad option left processes behind";
  }
}

}  // namespace
