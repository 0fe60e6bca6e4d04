#pragma once
// Which processes the driver's port admits, and for how long. Only the
// installation's own programs, when they are named: a process whose
// executable is one of them (the same file: device and inode, as the kernel
// has them), started with no loader variables that add code, traced by
// nobody, in this process's mount namespace, and with code mapped only from
// files of the system's library directories and the programs' own (by
// device and inode). A client is judged so for as long as it is connected.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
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

#include "client_events.h"
#include "driver/driver_core.h"
#include "vorn/line_limiter.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CTraceWatch;

// Why process pid is not only what its executable file makes it, or empty:
// an environment by which the loader runs further code (LD_PRELOAD, LD_AUDIT,
// LD_LIBRARY_PATH, ...), a tracer attached, code mapped from a file that is
// not the one this process finds at its path or lies outside the trusted
// directories (or from no file the system names), an object its loader
// preloaded (by its own list, whatever the environment says now), or a mount
// namespace other than this process's.
std::string process_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted);
// What of that can change once the process runs: a tracer attached now,
// code mapped from a file not trusted so, and its mount namespace. judged
// (when given) holds the process's code mappings as last found clean: the
// same ones are not looked up again, and new clean ones are kept there.
std::string running_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted,
                          std::string* judged = nullptr);

class CClientAdmission {
 public:
  using Logger = std::function<void(const std::string&)>;
  struct Client {
    pid_t pid = 0;
    std::shared_ptr<drv::CClientPort> port;
  };
  using Clients = std::function<std::vector<Client>()>;
  CClientAdmission();
  ~CClientAdmission();
  CClientAdmission(const CClientAdmission&) = delete;
  CClientAdmission& operator=(const CClientAdmission&) = delete;

  // Before start: admits only these programs' processes; refusals go to log,
  // at most one a minute per program. Without it every process of uid 0 is
  // admitted (the driver's logic under test).
  void admit_only(std::vector<std::filesystem::path> programs, Logger log);
  // Watches tracer attaches and the connected clients (clients() lists
  // them): each is judged again when the kernel tells of a change (code
  // mapped, an exec, another namespace, a tracer), and one that fails is
  // closed and said so. A client whose changes cannot be told is judged a
  // few times a second instead.
  void start(Clients clients);
  void stop();
  // A client was added to those clients() lists: it is watched from now on.
  void admitted();
  // Why fd's peer may not connect; empty when it may.
  std::string refusal_of(int fd, const ucred& cred);
  // Logs a refusal at a bounded rate.
  void refused(pid_t pid, const std::string& why);
  // Logs the drop of client pid's connection, written to by process other.
  void used_by(pid_t pid, pid_t other);

 private:
  // process_taint (running_taint for a client admitted already: what was
  // judged at its admission cannot have changed), a tracer seen since the
  // process started, and a drop of it before.
  // judged: see running_taint.
  std::string taint_of(pid_t pid, bool admitted, std::string* judged = nullptr);
  void judge_loop();

  std::optional<std::vector<std::filesystem::path>> programs_;
  // The programs' files as they were at start: one replaced since (an
  // upgrade) still runs as the file it was started from.
  std::set<std::pair<dev_t, ino_t>> started_files_;
  std::vector<std::filesystem::path> trusted_dirs_;
  Logger log_;
  vorn::CLineLimiter lines_;
  std::unique_ptr<CTraceWatch> traces_;
  // The judge's own: what the kernel tells of the clients' threads.
  CClientEvents events_;
  Clients clients_;
  std::thread judge_thread_;

  // The judge's wake-up (events_.wake) and the clients it dropped.
  vorn::Mutex mutex_;
  bool judge_all_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  // Clients dropped, by pid and start time, with the reason.
  std::map<std::pair<pid_t, std::uint64_t>, std::string> dropped_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
