#pragma once
// The driver's communication port as a Unix stream socket: mode 0600, only
// uid 0 admitted (checked with SO_PEERCRED on accept), and of those only the
// installation's own programs when they are named; at most two connections.
// Commands run on the connection's reader thread, as on the filter manager's
// message thread; events wait for their replies on the driver's clock.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/filter_driver.h"
#include "vorn/line_limiter.h"
#include "wake_pipe.h"

namespace vorn::shield {

class CTraceWatch;

// Why process pid is not only what its executable file makes it, or empty:
// an environment by which the loader runs further code (LD_PRELOAD, LD_AUDIT,
// LD_LIBRARY_PATH, ...), a tracer attached, an object its loader preloaded
// (by its own list, whatever the environment says now), or code mapped from a
// file outside the trusted directories (or from no file the system names).
std::string process_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted);
// What of that can change once the process runs: a tracer attached now, and
// code mapped from outside the trusted directories.
std::string running_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted);

class CPortServer {
 public:
  CPortServer(drv::CFilterDriver& driver, CClockPtr clock, std::filesystem::path socket_path);
  ~CPortServer();
  // Binds and listens; throws std::system_error when the socket cannot be made.
  void start();
  // Closes the socket and every connection, and joins the threads.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  int connections() const;
  // Before start: only a process whose executable is one of these programs
  // (the same file: device and inode, as the kernel has them), started with
  // no loader variables that add code, traced by nobody and with code mapped
  // only from the system's library directories and the programs' own, connects;
  // refusals go to log, at most one a minute per program. A client is judged
  // so for as long as it is connected, a few times a second: one that fails
  // is dropped and said so. Without it every process of uid 0 connects (the
  // driver's logic under test).
  void admit_only(std::vector<std::filesystem::path> programs, std::function<void(const std::string&)> log);
  // Sees every command message as it arrives (a trace of the port).
  void set_command_tap(std::function<void(const drv::Bytes&)> tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    tap_ = std::move(tap);
  }

 private:
  class Connection;
  void accept_loop();
  void judge_loop();
  // process_taint (running_taint for a client admitted already: what was
  // judged at its admission cannot have changed), a tracer seen since the
  // process started, and a drop of it before.
  std::string taint_of(pid_t pid, bool admitted);
  void serve(const std::shared_ptr<Connection>& c, const std::shared_ptr<std::atomic<bool>>& done);
  // How long a write to a client may take: the driver's reply time-out.
  std::chrono::milliseconds reply_limit();

  drv::CFilterDriver& driver_;
  CClockPtr clock_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  CWakePipe wake_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::thread judge_thread_;
  std::condition_variable judge_cv_;
  bool judge_now_ = false;  // under mutex_
  // Clients dropped, by pid and start time, with the reason.
  std::mutex dropped_mutex_;
  std::map<std::pair<pid_t, std::uint64_t>, std::string> dropped_;
  std::unique_ptr<CTraceWatch> traces_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Connection>> live_;
  std::function<void(const drv::Bytes&)> tap_;
  // Why fd's peer may not connect; empty when it may.
  std::string refusal_of(int fd, const ucred& cred);
  std::optional<std::vector<std::filesystem::path>> programs_;
  // The programs' files as they were at start: one replaced since (an
  // upgrade) still runs as the file it was started from.
  std::set<std::pair<dev_t, ino_t>> started_files_;
  std::vector<std::filesystem::path> trusted_dirs_;
  std::function<void(const std::string&)> log_;
  vorn::CLineLimiter refusal_lines_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Worker> threads_;
};

}  // namespace vorn::shield
