#pragma once
// The whole system as scripts/demo runs it (vornshield, host B, host A), in a
// throw-away directory with ports of its own, host A's locked directory on a
// loop-mounted ext4 image. Shared by the system test and the benchmark.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorn::system_test {

// Why the whole system cannot run here, or empty when it can: root, the
// kernel's fanotify permission events, loop devices and the components the
// path needs must all be there.
std::string missing_prerequisite();

// A TCP port on 127.0.0.1 that nobody listens on now.
int free_port();

// Processes whose program or working directory lies under root.
std::vector<int> processes_under(const std::filesystem::path& root);

struct DemoSettings {
  bool locked_on_loop_image = true;
  // How long the demo waits for host A's policies to load.
  int policy_wait_s = 60;
  // Host A asks for host B on a port where nobody listens; the demo then
  // hands host A a copy of host B's HDB before host A starts.
  bool b_unreachable = false;
  // Runs on the demo's root before the script starts: content put in
  // a/demo/www or b/demo/www then stands in for the demo site.
  std::function<void(const std::filesystem::path& root)> prepare;
  // Further settings of the script ("NAME=value"), after the test's own.
  std::vector<std::string> env;
  // Runs the whole demo in a mount namespace of its own (a private copy of
  // the test's), so that mounts a test makes there touch nothing else.
  bool private_mounts = false;
  // The demo's directory (VORN_DEMO_DIR) has a blank in its name.
  bool blank_in_dir = false;
};

class DemoSystem {
 public:
  // Lays out and starts everything; throws when it does not come up. The
  // demo waits up to policy_wait_s for host A's policies to load.
  explicit DemoSystem(bool locked_on_loop_image = true, int policy_wait_s = 60);
  explicit DemoSystem(const DemoSettings& settings);
  ~DemoSystem();
  DemoSystem(const DemoSystem&) = delete;
  DemoSystem& operator=(const DemoSystem&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path a() const { return root_ / "a"; }
  std::filesystem::path b() const { return root_ / "b"; }
  std::filesystem::path a_www() const { return a() / "demo" / "www"; }
  std::filesystem::path a_locked() const { return a() / "demo" / "www-locked"; }
  std::filesystem::path b_www() const { return b() / "demo" / "www"; }
  std::filesystem::path a_log() const { return a() / "log" / "vorn.log"; }
  // The loopback port of the demo's apache2 (serving a_www()).
  int http_port() const { return http_port_; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::string script_output() const;
  // The last lines of every log and console file of the hosts, for a failure's message.
  std::string logs_tail(std::size_t lines = 30) const;

  // Stops the demo as Ctrl-C does; its exit code, -1 when it did not end in time.
  int stop();
  // Processes still running from the demo's directories.
  std::vector<int> leftover_processes() const;
  // The pid of a program the demo started ("vornshield", "host A", "host
  // B"), -1 when it is not running.
  int pid_of(const std::string& name) const;
  // A process in the demo's mount namespace (with private_mounts), -1 otherwise.
  int namespace_pid() const { return private_mounts_ ? script_pid_ : -1; }

 private:
  void unmount();
  void clean_up();
  void start_script();
  std::vector<std::string> args_;
  std::filesystem::path root_;
  bool mounted_ = false;
  int http_port_ = 0;
  int script_pid_ = -1;
  bool private_mounts_ = false;
};

std::string sha256_of_file(const std::filesystem::path& file);

// The plain tool a restore is paired against in the benchmarks: inotifywait
// and cp putting the trusted copy back over a file of dir written and closed.
class PlainRestoreLoop {
 public:
  // Throws when inotifywait is missing or the loop does not come up.
  PlainRestoreLoop(const std::filesystem::path& dir, const std::filesystem::path& trusted);
  ~PlainRestoreLoop();
  PlainRestoreLoop(const PlainRestoreLoop&) = delete;
  PlainRestoreLoop& operator=(const PlainRestoreLoop&) = delete;

 private:
  int pid_ = -1;
};

// CPU seconds (user and system) a process has used so far; -1 when it is gone.
double cpu_seconds(int pid);
// Context switches (voluntary and not) of every thread of a process so far.
long context_switches(int pid);

// Every log a host's program directory holds, one after the other.
std::string all_logs(const std::filesystem::path& program_dir);
// Whether host A's log says, within limit, that it loaded host B's signed
// HDB of the policy (host A starts without one; restores need it).
bool b_hdb_loaded_on_a(const DemoSystem& demo, const std::string& policy, std::chrono::milliseconds limit);

// Polls until the predicate holds or the time is up: after 1 ms, then every
// 10 ms at most, so that a predicate reading logs leaves the CPU to the
// programs it waits for.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  long pause_ns = 1000000;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {
      0, pause_ns
    };
    nanosleep(&ts, nullptr);
    pause_ns = std::min(pause_ns * 2, 10000000L);
  }
}

}  // namespace vorn::system_test
