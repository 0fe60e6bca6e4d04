#include "fakes/program_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/unique_fd.h"

namespace fs = std::filesystem;

namespace vorn::testing {

namespace {
const char* const kTestLogSettings = "<level>debug</level>";
}  // namespace

std::vector<pid_t> processes_running_from(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // As the kernel names a program: links in the directory's path resolved.
  const fs::path real = fs::weakly_canonical(dir, ec);
  const std::string prefix = (ec ? dir : real).string() + "/";
  ec.clear();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe.string().rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::vector<pid_t> end_programs_of(const fs::path& dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto pids = processes_running_from(dir);
    if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return pids;
    // Each one's end is seen on its process descriptor, which becomes
    // readable when the process has ended (reaped or not); one started
    // meanwhile is found by the next look.
    std::vector<vorn::UniqueFd> ends;
    for (pid_t pid : pids) {
      vorn::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (fd.get() < 0) continue;  // already gone
      ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      ends.push_back(std::move(fd));
    }
    for (const auto& fd : ends) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    }
  }
}

TempProgramDir::TempProgramDir(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  dir_ = name.empty() ? root_ : root_ / name;
  fs::create_directories(dir_);
  fs::path stage = VORN_STAGE_DIR;
  for (auto& e : fs::directory_iterator(stage)) {
    if (e.is_directory()) continue;
    if (e.path().extension() == ".so")
      fs::create_symlink(e.path(), dir_ / e.path().filename());
    else
      fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  fs::create_directories(dir_ / "cfg");
  if (fs::exists(stage / "cfg")) fs::copy(stage / "cfg", dir_ / "cfg", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Tests read the product's log at every level; an installation logs from notice.
  const fs::path main_cfg = dir_ / "cfg" / "a_cfg.xml";
  if (fs::exists(main_cfg)) {
    std::string text = read_file(main_cfg);
    const std::string shipped = "<level>notice</level>";
    if (auto at = text.find(shipped); at != std::string::npos) text.replace(at, shipped.size(), kTestLogSettings);
    std::ofstream(main_cfg, std::ios::trunc) << text;
  }
}

TempProgramDir::~TempProgramDir() {
  // A product killed by its test leaves its helpers running, and masterwatch
  // starts the master again for as long as it runs: nothing started from
  // here outlives the directory.
  const auto left = end_programs_of(root_);
  if (!left.empty())
    ADD_FAILURE() << left.size() << " program(s) started from " << root_.string()
                  << " still run 10 s after being killed (first: pid " << left.front() << ")";
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempProgramDir::write_cfg(const std::string& program_settings) const {
  // A product started here listens for its helpers on a port of the system's choosing unless the test names
  // one: on the fixed default its helpers could reach another test's master and outlive this one.
  const std::string ipc =
      program_settings.find("<ipc>") == std::string::npos ? "<ipc><a_port>0</a_port><b_port>0</b_port></ipc>" : "";
  std::ofstream(dir_ / "cfg" / "a_cfg.xml") << "<?xml version=\"1.0\"?>\n<product><program>" << program_settings
                                              << ipc << "</program><log>" << kTestLogSettings << "</log></product>\n";
}

std::string TempProgramDir::read(const std::string& relative) const { return read_file(dir_ / relative); }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

namespace {
// Reads a child's output to its end and reaps it.
RunResult collect_output(int pid, int fd);

// In the child: output to fd, into cwd, then exec. argv[0] is the program as
// given (it may be relative to cwd); the absolute one is executed.
[[noreturn]] void exec_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                             int fd) {
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string real = program.is_absolute() ? prog : (cwd / program).string();
  execv(real.c_str(), argv.data());
  _exit(127);
}
}  // namespace

int spawn_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                  const fs::path& out_file) {
  int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + out_file.string());
  pid_t pid = fork();
  if (pid == 0) exec_child(program, args, cwd, fd);
  close(fd);
  return pid;
}

int wait_program(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    exec_child(program, args, cwd, fds[1]);
  }
  close(fds[1]);
  return collect_output(pid, fds[0]);
}

RunResult run_program_with_input(const fs::path& program, const std::vector<std::string>& args,
                                 const std::string& input, const fs::path& cwd) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(in[1]);
    dup2(in[0], 0);
    close(in[0]);
    exec_child(program, args, cwd, out[1]);
  }
  close(out[1]);
  close(in[0]);
  // Input small enough for the pipe's buffer; the child reads it at its pace.
  // A program that ends without reading it (a refusal before any question,
  // on a loaded machine before the write) has closed the pipe: not a fault.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()) && errno != EPIPE)
    throw std::runtime_error("cannot write the program's input");
  close(in[1]);
  return collect_output(pid, out[0]);
}

namespace {
RunResult collect_output(int pid, int fd) {
  RunResult r;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) r.out.append(buf.data(), n);
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
}  // namespace

bool wait_for_text(const fs::path& file, const std::string& fragment, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-tmp-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void remove_at_exit(const std::filesystem::path& dir) {
  static struct AtExit {
    std::mutex mutex;
    std::vector<std::filesystem::path> dirs;
    ~AtExit() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  } at_exit;
  std::lock_guard<std::mutex> lock(at_exit.mutex);
  at_exit.dirs.push_back(dir);
}

}  // namespace vorn::testing
