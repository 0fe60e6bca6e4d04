/*
 * Runs scripts/demo as a child process in a temporary directory of its own and takes everything
 * down again afterwards. The constructor prepares the directory, the optional loop mount, the
 * ports and the environment, then start_script() waits for the script's ready line. Tests then
 * read logs and process ids from files below root_. clean_up(), shared by the destructor and a
 * failed constructor, stops the script before it kills leftovers, unmounts and deletes. The free
 * functions measure processes and search logs, and PlainRestoreLoop runs a simple shell loop that
 * restores files.
 */
#include "demo_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/digest.h"
#include "fakes/free_port.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace fs = std::filesystem;
using vorn::testing::run_program;

namespace vorn::system_test {

namespace {

constexpr auto kReady = std::chrono::seconds(180);
// The script gives each program 15 s to stop before it kills it.
constexpr auto kStop = std::chrono::seconds(300);

// Looks in the same directories as tool(), but answers false where tool() throws.
// missing_prerequisite() asks here first, so its later tool("losetup") finds the program.
bool program_on_path(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

fs::path tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  throw std::runtime_error(name + " not found");
}

void must_run(const std::string& name, const std::vector<std::string>& args) {
  auto r = run_program(tool(name), args);
  if (r.exit_code != 0) throw std::runtime_error(name + " failed: " + r.out);
}

}  // namespace

int free_port() { return vorn::testing::free_loopback_port(); }

namespace {

// The slash added to root keeps /tmp/ab from counting as under /tmp/a; a link to root itself does
// not count either. A link that cannot be read, as when the process has just ended, gives false.
bool under(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  std::string t = target.string(), r = root.string() + "/";
  return t.compare(0, r.size(), r) == 0;
}

}  // namespace

std::string missing_prerequisite() {
  if (::geteuid() != 0) return "needs root (fanotify permission events, a loop-mounted file system)";
  // Being root is not enough where a container withholds the capability, so a permission-class
  // group is really opened and closed again.
  int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fan < 0) return std::string("fanotify permission events refused here: ") + std::strerror(errno);
  ::close(fan);
  if (!fs::exists("/dev/loop-control")) return "no loop devices (/dev/loop-control missing)";
  for (const char* t : {"mkfs.ext4", "mount", "umount", "losetup"})
    if (!program_on_path(t)) return std::string(t) + " not installed";
  auto free_loop = run_program(tool("losetup"), {"-f"});
  if (free_loop.exit_code != 0) return "no free loop device: " + free_loop.out;
  fs::path stage = VORN_STAGE_DIR;
  if (!fs::exists(stage / "vornshield")) return "the driver stand-in vornshield is not built yet";
  return "";
}

DemoSystem::DemoSystem(bool locked_on_loop_image, int policy_wait_s)
    : DemoSystem(DemoSettings{locked_on_loop_image, policy_wait_s, false, {}, {}, false}) {}

DemoSystem::DemoSystem(const DemoSettings& settings) {
  const bool locked_on_loop_image = settings.locked_on_loop_image;
  const int policy_wait_s = settings.policy_wait_s;
  std::string tmpl =
      (fs::temp_directory_path() / (settings.blank_in_dir ? "vorn system-XXXXXX" : "vorn-system-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a modifiable string and holds
  // the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // A constructor that throws never gets its destructor run, so the catch below has to undo the
  // mount, the processes and the directory itself.
  try {
    if (locked_on_loop_image) {
      fs::path image = root_ / "locked.img";
      { std::ofstream create(image); }
      // resize_file needs an existing file, hence the empty one made above. 32u << 20 is 33554432
      // bytes, 32 MiB.
      fs::resize_file(image, 32u << 20);
      must_run("mkfs.ext4", {"-q", "-F", image.string()});
      fs::create_directories(a_locked());
      must_run("mount", {"-o", "loop", image.string(), a_locked().string()});
      mounted_ = true;
    }
    // The programs' own temporary files go here; it must be empty at the end.
    fs::create_directories(tmp());
    // Runs after the mount and before the script starts, so files it puts below a_locked() land on
    // the mounted image and are there when the programs start.
    if (settings.prepare) settings.prepare(root_);
    // Drawn in one call so that no two are equal. ports[2] is used only when host B is to be
    // unreachable: host A is then given a port that no other setting names.
    const auto ports = vorn::testing::distinct_free_loopback_ports(6);
    http_port_ = ports[5];
    const int a_port = ports[0], b_port = ports[1];
    const int b_port_for_a = settings.b_unreachable ? ports[2] : b_port;
    args_ = {"TMPDIR=" + tmp().string(), "VORN_STAGE=" + std::string(VORN_STAGE_DIR),
             "VORN_DEMO_DIR=" + root_.string(), "VORN_DEMO_A_PORT=" + std::to_string(a_port),
             "VORN_DEMO_B_PORT=" + std::to_string(b_port),
             "VORN_DEMO_B_PORT_FOR_A=" + std::to_string(b_port_for_a), "VORN_DEMO_CONSOLE=0",
             "VORN_DEMO_IPC_A_PORT=" + std::to_string(ports[3]),
             "VORN_DEMO_IPC_B_PORT=" + std::to_string(ports[4]),
             "VORN_DEMO_HTTP_PORT=" + std::to_string(http_port_),
             // The tests read lines below notice.
             "VORN_DEMO_LOG_LEVEL=debug",
             "VORN_DEMO_POLICY_S=" + std::to_string(policy_wait_s),
             // A host A that cannot reach host B gets host B's HDB as a copy.
             std::string("VORN_DEMO_SEED_HDB=") + (settings.b_unreachable ? "1" : "0")};
    // env applies assignments in order, so a setting of the test's overrides the same name above.
    // The script's path must come last, as env runs the first word that is not an assignment.
    args_.insert(args_.end(), settings.env.begin(), settings.env.end());
    args_.push_back((fs::path(VORN_SOURCE_DIR) / "scripts" / "demo").string());
    // unshare makes the namespace and then runs env in it (the same process).
    private_mounts_ = settings.private_mounts;
    if (private_mounts_) args_.insert(args_.begin(), {"--mount", "--propagation", "private", "/usr/bin/env"});
    start_script();
  } catch (...) {
    clean_up();
    throw;
  }
}

void DemoSystem::start_script() {
  fs::path out = root_ / "demo.out";
  script_pid_ = vorn::testing::spawn_program(private_mounts_ ? "/usr/bin/unshare" : "/usr/bin/env", args_,
                                             VORN_SOURCE_DIR, out);
  bool ready = wait_until(
      [&] {
        int status = 0;
        if (::waitpid(script_pid_, &status, WNOHANG) == script_pid_) {
          // The script has been reaped, so its number may pass to another process; -1 keeps stop()
          // from signalling it. Returning true ends the wait early, and the check below tells this
          // case from readiness.
          script_pid_ = -1;
          return true;
        }
        return script_output().find("demo: ready.") != std::string::npos;
      },
      kReady);
  if (script_pid_ < 0)
    throw std::runtime_error("scripts/demo ended before it was ready:\n" + script_output() + logs_tail());
  if (!ready) throw std::runtime_error("scripts/demo not ready in time:\n" + script_output() + logs_tail());
}

std::string DemoSystem::logs_tail(std::size_t lines) const {
  std::string out;
  for (const fs::path dir : {a() / "log", b() / "log", root_ / "httpd" / "logs"}) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".log" || e.path().extension() == ".out") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string text = vorn::testing::read_file(f);
      // Back over `lines` line ends (one more when the text ends with one).
      std::size_t from = text.size(), ends = 0;
      // With lines = 1 and "a\nb\n", the first line end met is the closing one and the second is
      // the one after a; from steps past that, leaving "b\n". A text with fewer lines is kept
      // whole.
      while (from > 0 && ends <= lines) {
        --from;
        if (text[from] == '\n' && ++ends > lines) ++from;
      }
      out += "--- " + f.string() + " (last lines)\n" + text.substr(from);
    }
  }
  return out;
}

DemoSystem::~DemoSystem() {
  clean_up();
}

void DemoSystem::clean_up() {
  // The order matters: the script gets to stop its programs itself, what remains is killed and
  // waited for, and only then can the image be unmounted without being busy. Deleting comes last,
  // since a mount point cannot be removed while mounted.
  stop();
  for (int pid : leftover_processes()) vorn::testing::signal_process(pid, SIGKILL);
  wait_until([&] { return leftover_processes().empty(); }, std::chrono::seconds(10));
  unmount();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string DemoSystem::script_output() const {
  return vorn::testing::read_file(root_ / "demo.out");
}

int DemoSystem::stop() {
  // The exit code can be had only once: later calls find no script and return 0. A result of -1 is
  // taken as still running after kStop, and the script is then killed.
  if (script_pid_ < 0) return 0;
  vorn::testing::signal_process(script_pid_, SIGTERM);
  int code = vorn::testing::wait_program(script_pid_, kStop);
  if (code == -1) {
    vorn::testing::signal_process(script_pid_, SIGKILL);
    ::waitpid(script_pid_, nullptr, 0);
  }
  script_pid_ = -1;
  return code;
}

std::vector<int> processes_under(const fs::path& root) {
  // A process also counts when its command line merely names a path below root, and clean_up()
  // kills whatever DemoSystem gets from here.
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // apache2 runs from the system's directories, named by its ServerRoot under root.
    if (under(e.path() / "exe", root) || under(e.path() / "cwd", root) ||
        vorn::testing::read_file(e.path() / "cmdline").find(root.string() + "/") != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<int> DemoSystem::leftover_processes() const { return processes_under(root_); }

int DemoSystem::pid_of(const std::string& name) const {
  std::ifstream pids(root_ / "demo.pids");
  std::string line;
  while (std::getline(pids, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos || line.substr(space + 1) != name) continue;
    const int pid = std::atoi(line.c_str());
    // Signal 0 only asks whether the process exists. An entry whose process has ended is passed
    // over, so a later line for the same name can still match.
    if (pid > 0 && vorn::testing::signal_process(pid, 0) == 0) return pid;
  }
  return -1;
}

void DemoSystem::unmount() {
  if (!mounted_) return;
  auto r = run_program(tool("umount"), {a_locked().string()});
  // A busy file system refuses the plain umount; -l detaches it from the tree at once and finishes
  // when its last user is gone.
  if (r.exit_code != 0) run_program(tool("umount"), {"-l", a_locked().string()});
  mounted_ = false;
}

std::string sha256_of_file(const fs::path& file) {
  return vorn::testing::sha256_hex(vorn::testing::read_file(file));
}

PlainRestoreLoop::PlainRestoreLoop(const fs::path& dir, const fs::path& trusted) {
  const fs::path waiter = tool("inotifywait");
  // The words after the script become $0, the inotifywait path, $1, the watched directory, and $2,
  // the trusted copy. cp closes a written file too and so raises another event; cmp finds that
  // file equal and ends the cycle, which would otherwise go on forever.
  static const char* kScript =
      "\"$0\" -m -q -e close_write --format '%w%f' \"$1\" | "
      "while read -r f; do cmp -s \"$2\" \"$f\" || cp \"$2\" \"$f\"; done";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // setsid makes the child leader of a new process group with its own pid as number, so
  // signal_group() reaches bash and both ends of the pipe.
  if (pid_ == 0) {
    ::setsid();
    ::execl("/bin/bash", "bash", "-c", kScript, waiter.c_str(), dir.c_str(), trusted.c_str(), nullptr);
    ::_exit(127);
  }
  // Up once a written probe comes back as the trusted copy.
  const fs::path probe = dir / ".probe";
  const std::string want = vorn::testing::read_file(trusted);
  const bool up = wait_until(
      [&] {
        if (vorn::testing::read_file(probe) == want) return true;
        // The temporary stream closes at the end of this statement, which raises the close_write
        // event. The probe is written again every 20 ms because a write made before inotifywait
        // watches goes unnoticed.
        std::ofstream(probe, std::ios::binary) << "probe";
        struct timespec ts {
          0, 20000000
        };
        nanosleep(&ts, nullptr);
        return false;
      },
      std::chrono::seconds(10));
  std::error_code ec;
  fs::remove(probe, ec);
  if (!up) {
    vorn::testing::signal_group(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the inotifywait and cp loop did not come up");
  }
}

PlainRestoreLoop::~PlainRestoreLoop() {
  if (pid_ <= 0) return;
  vorn::testing::signal_group(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

double cpu_seconds(int pid) {
  const std::string stat = vorn::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3, utime 14 and stime 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because the text begins with the state. With utime 250, stime 50 and 100
  // ticks a second the result is 3.0; a process that is gone gave -1 above.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long context_switches(int pid) {
  // Sums the threads alive now, so the total can fall between two calls when a thread ends. A
  // process that is gone gives 0.
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

std::string all_logs(const std::filesystem::path& program_dir) {
  std::string text;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(program_dir / "log", ec))
    if (e.path().extension() == ".log") text += vorn::testing::read_file(e.path());
  return text;
}

bool b_hdb_loaded_on_a(const DemoSystem& demo, const std::string& policy, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // All logs are read again at each poll, so a load logged before the call counts too. The
        // blank after the policy name keeps "web" from matching "web2", and both texts must stand
        // on one line.
        std::istringstream logs(all_logs(demo.a()));
        for (std::string line; std::getline(logs, line);)
          if (line.find("[Policy Name]=" + policy + " ") != std::string::npos &&
              line.find("New HDB loaded.") != std::string::npos)
            return true;
        return false;
      },
      limit);
}

}  // namespace vorn::system_test
