#include "fakes/program_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vorn::testing {

TempProgramDir::TempProgramDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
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
}

TempProgramDir::~TempProgramDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempProgramDir::write_cfg(const std::string& program_settings) const {
  std::ofstream(dir_ / "cfg" / "a_cfg.xml") << "<?xml version=\"1.0\"?>\n<product><program>" << program_settings
                                              << "</program></product>\n";
}

std::string TempProgramDir::read(const std::string& relative) const { return read_file(dir_ / relative); }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string prog = program.string();
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] may be relative to cwd; exec the absolute program.
    std::string real = program.is_absolute() ? prog : (cwd / program).string();
    execv(real.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  RunResult r;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) r.out.append(buf.data(), n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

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

}  // namespace vorn::testing
