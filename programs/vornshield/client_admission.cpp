#include "client_admission.h"

#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "loader_view.h"
#include "thread_guard.h"
#include "trace_watch.h"
#include "vorn/proc_file.h"
#include "vorn/unique_fd.h"

namespace vorn::shield {

namespace {
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

std::optional<std::pair<dev_t, ino_t>> file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The pid a pidfd names now; none once the process has ended.
std::optional<pid_t> pid_of(int pidfd) {
  std::string info;
  if (vorn::read_proc_file("/proc/self/fdinfo/" + std::to_string(pidfd), info, 4096) != 0)
    return std::nullopt;
  const auto at = info.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  const long pid = std::strtol(info.c_str() + at + 5, nullptr, 10);
  return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

// The executable of the very process that connected on fd. Its pidfd (from
// the socket on Linux 6.5 and later, else opened from SO_PEERCRED's pid)
// holds on to that process: the file is looked up through /proc/<pid>/exe
// and the process must still be alive afterwards, so that a pid reused
// meanwhile by another process is never taken for the client.
struct PeerProgram {
  std::pair<dev_t, ino_t> id;
  std::string path;
  std::string taint;  // why the process is not what its file alone would make it
};
std::optional<PeerProgram> peer_program(int fd, pid_t pid, const std::vector<std::filesystem::path>& trusted,
                                        std::string& why) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0)
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why = std::string("its process cannot be held: ") + std::strerror(errno);
    return std::nullopt;
  }
  vorn::UniqueFd held(pidfd);
  const auto now = pid_of(pidfd);
  if (!now) {
    why = "its process has ended";
    return std::nullopt;
  }
  const std::string exe = "/proc/" + std::to_string(*now) + "/exe";
  PeerProgram p;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    why = "its program cannot be read: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  p.id = {st.st_dev, st.st_ino};
  std::error_code ec;
  p.path = std::filesystem::read_symlink(exe, ec).string();
  p.taint = process_taint(*now, trusted);
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
    why = "its process ended while it was looked at";
    return std::nullopt;
  }
  return p;
}
// Plain reads: the client may end between the open and the read.
std::string read_all(const std::string& path, bool& ok) {
  std::string text;
  ok = vorn::read_proc_file(path, text, std::size_t(16) << 20) == 0;
  return text;
}

bool under(const std::string& path, const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return !d.empty() && path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
         (d.back() == '/' || path[d.size()] == '/');
}

// How often an admitted client is judged again while it stays connected,
// where the kernel does not tell of its changes.
constexpr std::chrono::milliseconds kJudgeInterval{200};
// Processes dropped that still run (two masters, each restarted a few times).
constexpr std::size_t kMostDropped = 64;

// A tracer attached now.
std::string tracer_taint(const std::string& proc) {
  bool ok = false;
  const std::string status = read_all(proc + "/status", ok);
  if (!ok) return "its status cannot be read";
  const auto tracer = status.find("\nTracerPid:");
  if (tracer == std::string::npos) return "its status names no tracer field";
  const long by = std::strtol(status.c_str() + tracer + 11, nullptr, 10);
  if (by != 0) return "it is traced (by pid " + std::to_string(by) + ")";
  return {};
}

// A mapping of a file, as the kernel has it: the file's device and inode,
// and its path (where the process's mount namespace shows it).
struct Mapping {
  bool executable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  bool deleted = false;  // replaced or removed since it was mapped
};

// The fields of a maps line as the kernel writes them ("start-end perms
// offset major:minor inode", then the path after blanks), without sscanf: a
// client's change has its whole maps read, hundreds of lines. false for a
// line of another form, which sscanf then reads.
bool maps_fields(std::string_view line, char (&perms)[5], unsigned& major, unsigned& minor,
                 unsigned long long& inode, std::size_t& path_at) {
  std::size_t at = 0;
  auto number = [&](int base, unsigned long long& out, char ends) {
    const std::size_t from = at;
    out = 0;
    for (; at < line.size(); ++at) {
      const char c = line[at];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else
        break;
      out = out * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (at == from || at - from > 16 || at >= line.size() || line[at] != ends) return false;
    ++at;
    return true;
  };
  unsigned long long skip = 0, maj = 0, min = 0;
  if (!number(16, skip, '-') || !number(16, skip, ' ') || line.size() < at + 5 || line[at + 4] != ' ') return false;
  for (int i = 0; i < 4; ++i) perms[i] = line[at + static_cast<std::size_t>(i)];
  perms[4] = '\0';
  at += 5;
  if (!number(16, skip, ' ') || !number(16, maj, ':') || !number(16, min, ' ')) return false;
  // The inode ends the line or is followed by blanks.
  const std::size_t from = at;
  inode = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) inode = inode * 10 + (line[at] - '0');
  if (at == from || at - from > 19 || (at < line.size() && line[at] != ' ')) return false;
  while (at < line.size() && line[at] == ' ') ++at;
  major = static_cast<unsigned>(maj);
  minor = static_cast<unsigned>(min);
  path_at = at;
  return true;
}

// The process's mappings of files; nullopt when they cannot be read.
std::optional<std::vector<Mapping>> file_mappings(const std::string& proc) {
  bool ok = false;
  const std::string maps = read_all(proc + "/maps", ok);
  if (!ok || maps.empty()) return std::nullopt;
  std::vector<Mapping> mappings;
  for (std::size_t at = 0; at < maps.size();) {
    const std::size_t end = std::min(maps.find('\n', at), maps.size());
    const std::string_view line(maps.data() + at, end - at);
    at = end + 1;
    // range perms offset major:minor inode, then the path after spaces.
    Mapping m;
    char perms[5] = {};
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    std::size_t path_at = 0;
    if (!maps_fields(line, perms, major, minor, inode, path_at)) {
      const std::string text(line);
      int scanned_at = 0;
      if (std::sscanf(text.c_str(), "%*x-%*x %4s %*x %x:%x %llu %n", perms, &major, &minor, &inode,
                      &scanned_at) < 4)
        continue;
      path_at = static_cast<std::size_t>(scanned_at);
    }
    const auto slash = line.find('/', path_at);
    if (slash == std::string::npos) continue;  // anonymous (a JIT's), [vdso], [vsyscall]
    m.executable = perms[2] == 'x';
    m.dev = makedev(major, minor);
    m.ino = static_cast<ino_t>(inode);
    m.path = line.substr(slash);
    constexpr std::string_view kDeleted = " (deleted)";
    if (m.path.size() > kDeleted.size() &&
        m.path.compare(m.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      m.path.resize(m.path.size() - kDeleted.size());
      m.deleted = true;
    }
    mappings.push_back(std::move(m));
  }
  return mappings;
}

bool trusted_path(const std::string& path, const std::vector<std::filesystem::path>& trusted) {
  for (const auto& dir : trusted)
    if (under(path, dir)) return true;
  return false;
}

// path as this process sees it, symbolic links resolved; empty when it
// names nothing here.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Every executable mapping of a file: a file this process finds at the same
// path, under the system's library directories or the installation's (by
// the file's device and inode, not by the name alone: a file system the
// client's own mount namespace lays over a trusted directory is not the
// one there). One replaced since (an upgrade) is judged by where it lay: a
// trusted directory on the same file system.
std::string mapping_taint(const std::vector<Mapping>& mappings,
                          const std::vector<std::filesystem::path>& trusted) {
  for (const Mapping& m : mappings) {
    if (!m.executable) continue;
    const std::string outside =
        "it has loaded " + m.path + ", outside the system's and the installation's directories";
    struct stat st {};
    if (m.deleted) {
      const std::string dir = real_path(std::filesystem::path(m.path).parent_path().string());
      if (dir.empty() || !trusted_path(dir + "/", trusted)) return outside;
      if (::stat(dir.c_str(), &st) != 0 || st.st_dev != m.dev)
        return "it has mapped " + m.path + ", replaced since, from another file system than that directory's";
      continue;
    }
    const std::string real = real_path(m.path);
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino)
      return "it has mapped " + m.path + ", which is not the file of that name";
    if (!trusted_path(real, trusted)) return outside;
  }
  return {};
}

// The mount namespace of the process is this one's: the paths it names and
// maps are the files this process finds there.
std::string namespace_taint(const std::string& proc) {
  struct stat own {};
  struct stat its {};
  if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat((proc + "/ns/mnt").c_str(), &its) != 0)
    return "its mount namespace cannot be read";
  if (own.st_dev != its.st_dev || own.st_ino != its.st_ino)
    return "it runs in another mount namespace than vornshield's";
  return {};
}

}  // namespace

std::string process_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool ok = false;
  // Variables by which the loader runs code the program did not name.
  const std::string environ = read_all(proc + "/environ", ok);
  if (!ok) return "its environment cannot be read";
  static const char* const kInjecting[] = {
      "LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH=", "LD_PROFILE=", "GCONV_PATH=", "LD_DEBUG_OUTPUT="};
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string_view entry(environ.data() + at, end - at);
    for (const char* name : kInjecting)
      if (entry.rfind(name, 0) == 0)
        return std::string("it runs with ") + std::string(name, std::strlen(name) - 1) + " set";
    at = end + 1;
  }
  if (auto taint = tracer_taint(proc); !taint.empty()) return taint;
  // The loader's own list: a preload leaves no trace in an environment
  // wiped afterwards, nor in a mapping from a system directory. (A preload
  // that also takes itself out of that list, from a trusted directory, is
  // root changing the system's own libraries, beyond what is judged here;
  // from anywhere else its mapping gives it away.)
  std::string unread;
  const auto preloaded = preloaded_objects(pid, unread);
  if (!preloaded) return "what its loader loaded cannot be read (" + unread + ")";
  if (!preloaded->empty()) return "its loader preloaded " + preloaded->front();
  const auto mappings = file_mappings(proc);
  if (!mappings) return "its mappings cannot be read";
  if (auto taint = mapping_taint(*mappings, trusted); !taint.empty()) return taint;
  return namespace_taint(proc);
}

std::string running_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted, std::string* judged) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (auto taint = tracer_taint(proc); !taint.empty()) return taint;
  const auto mappings = file_mappings(proc);
  if (!mappings) return "its mappings cannot be read";
  // A client at rest maps what it mapped before: its files are looked up
  // (each path resolved, each file's identity read) only when that changes.
  std::string code;
  for (const Mapping& m : *mappings)
    if (m.executable)
      code += std::to_string(m.dev) + ':' + std::to_string(m.ino) + (m.deleted ? " d " : " ") + m.path + '\n';
  if (!judged || *judged != code) {
    if (auto taint = mapping_taint(*mappings, trusted); !taint.empty()) return taint;
  }
  if (auto taint = namespace_taint(proc); !taint.empty()) return taint;
  if (judged) *judged = std::move(code);
  return {};
}

CClientAdmission::CClientAdmission() = default;

CClientAdmission::~CClientAdmission() {
  stop();
}

void CClientAdmission::admit_only(std::vector<std::filesystem::path> programs, Logger log) {
  for (const auto& p : programs)
    if (auto id = file_id(p)) started_files_.insert(*id);
  // Where a client's code may come from: the system's library directories
  // and those of the programs (their files as named and as they resolve).
  trusted_dirs_ = {"/usr/lib", "/usr/lib64", "/lib", "/lib64"};
  auto trust = [&](const std::filesystem::path& dir) {
    if (!dir.empty() && std::find(trusted_dirs_.begin(), trusted_dirs_.end(), dir) == trusted_dirs_.end())
      trusted_dirs_.push_back(dir);
  };
  for (const auto& p : programs) {
    std::error_code ec;
    trust(p.parent_path());
    trust(std::filesystem::canonical(p, ec).parent_path());
    // The program directory's links (its plug-ins may be links into another
    // directory): the loader maps the files they lead to.
    for (std::filesystem::directory_iterator it(p.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      if (!it->is_symlink(link_ec)) continue;
      const auto target = std::filesystem::canonical(it->path(), link_ec);
      if (!link_ec) trust(target.parent_path());
    }
  }
  programs_ = std::move(programs);
  log_ = std::move(log);
}

std::string CClientAdmission::refusal_of(int fd, const ucred& cred) {
  // Only the local system may connect, as the port's security descriptor says.
  if (cred.uid != 0) return "uid " + std::to_string(cred.uid) + " is not root";
  if (!programs_) return {};
  std::string why;
  const auto peer = peer_program(fd, cred.pid, trusted_dirs_, why);
  if (!peer) return why;
  bool installed = started_files_.count(peer->id) != 0;
  for (const auto& p : *programs_) installed = installed || file_id(p) == peer->id;
  if (!installed) return "its program " + peer->path + " is none of the installation's";
  // The file is not all a process runs: what it was started with, what it
  // loaded and who controls it count too.
  std::string taint = peer->taint;
  if (taint.empty()) taint = taint_of(cred.pid, false);
  if (!taint.empty()) return "its program " + peer->path + " is the installation's, but " + taint;
  return {};
}

void CClientAdmission::refused(pid_t pid, const std::string& why) {
  std::uint64_t left_out = 0;
  if (log_ && lines_.due(why, "refused", std::chrono::steady_clock::now(), left_out))
    log_("Port client refused (pid " + std::to_string(pid) + "): " + why + "." +
         vorn::CLineLimiter::left_out_text(left_out));
}

void CClientAdmission::used_by(pid_t pid, pid_t other) {
  std::error_code ec;
  const std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
  const std::string why = "its connection was written to by pid " + std::to_string(other) + " (" +
                          (ec ? std::string("ended") : program) + "), another process than the one admitted";
  std::uint64_t left_out = 0;
  if (log_ && lines_.due(why, "dropped", std::chrono::steady_clock::now(), left_out))
    log_("Port client dropped (pid " + std::to_string(pid) + "): " + why + "." +
         vorn::CLineLimiter::left_out_text(left_out));
}

void CClientAdmission::start(Clients clients) {
  if (!programs_) return;
  std::string why;
  if (!events_.open(why) && log_)
    log_("Port clients' changes are not waited for (" + why + "): they are judged again five times a second.");
  // A tracer that let go before the connect, or attaches afterwards, is
  // seen by its event: its process is not admitted, or no longer.
  traces_ = std::make_unique<CTraceWatch>([this](pid_t) {
    {
      vorn::Lock lock(mutex_);
      judge_all_ = true;
    }
    events_.wake();
  });
  if (!traces_->start(why)) {
    traces_.reset();
    if (log_)
      log_("Tracer attaches are not seen (" + why +
           "): a client's tracer is seen only while it is attached, five times a second.");
  }
  clients_ = std::move(clients);
  judge_thread_ = std::thread([this] { run_guarded("port clients' judge", [this] { judge_loop(); }); });
}

void CClientAdmission::stop() {
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
  }
  events_.wake();
  if (judge_thread_.joinable()) judge_thread_.join();
  if (traces_) traces_->stop();
}

void CClientAdmission::admitted() {
  events_.wake();
}

std::string CClientAdmission::taint_of(pid_t pid, bool admitted, std::string* judged) {
  std::string taint =
      admitted ? running_taint(pid, trusted_dirs_, judged) : process_taint(pid, trusted_dirs_);
  if (!taint.empty()) return taint;
  const auto start = process_start_time(pid);
  if (!start) return "its start time cannot be read";
  if (const pid_t by = traces_ ? traces_->traced_by(pid, *start) : 0)
    return by > 0 ? "it was traced (by pid " + std::to_string(by) + ") since it started"
                  : "it was traced since it started";
  // What it ran once (code unmapped since, say) stays in the process.
  vorn::Lock lock(mutex_);
  auto it = dropped_.find({pid, *start});
  return it == dropped_.end() ? std::string() : "it was dropped before (" + it->second + ")";
}

void CClientAdmission::judge_loop() {
  // Each client by pid and start time: its code mappings as last judged
  // clean, and whether the kernel tells of its changes.
  struct Judged {
    std::string code;
    bool told = false;
  };
  std::map<std::pair<pid_t, std::uint64_t>, Judged> judged;
  // The clients whose threads told of a change since they were judged.
  std::set<pid_t> changed;
  bool timer_due = false;
  auto timer_at = std::chrono::steady_clock::now();
  for (;;) {
    bool all = false;
    {
      vorn::Lock lock(mutex_);
      if (stopping_) return;
      all = judge_all_;
      judge_all_ = false;
    }
    // Tracers not told: every client looked at on the timer, as their
    // TracerPid is the only sign.
    all = all || (timer_due && !traces_);
    std::map<std::pair<pid_t, std::uint64_t>, Judged> judged_now;
    bool untold = !traces_;
    for (const Client& c : clients_()) {
      // Admitted once, a client stays what it was admitted as only while
      // nothing attaches to it, maps code into it or turns out to have been
      // loaded before it.
      const auto started = process_start_time(c.pid);
      Judged* seen = nullptr;
      bool judge = true;
      if (started) {
        const auto key = std::make_pair(c.pid, *started);
        const auto at = judged.find(key);
        const bool known = at != judged.end();
        seen = &judged_now[key];
        if (known) *seen = std::move(at->second);
        const bool told_change = changed.count(c.pid) != 0;
        judge = !known || all || told_change || (!seen->told && timer_due);
        // Watched before it is looked at: what it does after the look is
        // told. Threads it started since are watched too.
        if (!known || told_change || (!seen->told && timer_due)) {
          if (!known) events_.forget(c.pid);  // a pid's earlier process
          std::string why;
          const bool was_told = known && seen->told;
          seen->told = events_.watch(c.pid, why);
          std::uint64_t left_out = 0;
          if (!seen->told && (was_told || !known) && log_ &&
              lines_.due("untold", "judged", std::chrono::steady_clock::now(), left_out))
            log_("Port client (pid " + std::to_string(c.pid) +
                 ") is judged again five times a second: the kernel does not tell of its changes (" + why + ")." +
                 vorn::CLineLimiter::left_out_text(left_out));
        }
        untold = untold || !seen->told;
      }
      if (!judge) continue;
      const std::string taint = taint_of(c.pid, true, seen ? &seen->code : nullptr);
      if (taint.empty()) continue;
      if (started) judged_now.erase({c.pid, *started});
      events_.forget(c.pid);
      c.port->close();
      if (const auto start = process_start_time(c.pid)) {
        vorn::Lock dropped_lock(mutex_);
        if (dropped_.size() >= kMostDropped)
          std::erase_if(dropped_,
                        [](const auto& e) { return process_start_time(e.first.first) != e.first.second; });
        if (dropped_.size() < kMostDropped) dropped_.emplace(std::make_pair(c.pid, *start), taint);
      }
      std::uint64_t left_out = 0;
      if (log_ && lines_.due(taint, "dropped", std::chrono::steady_clock::now(), left_out))
        log_("Port client dropped (pid " + std::to_string(c.pid) + "): " + taint + "." +
             vorn::CLineLimiter::left_out_text(left_out));
    }
    // The watches of clients gone (a pid now another client's keeps its own).
    for (const auto& [key, j] : judged) {
      const auto same_pid = judged_now.lower_bound({key.first, 0});
      if (same_pid == judged_now.end() || same_pid->first.first != key.first) events_.forget(key.first);
    }
    judged = std::move(judged_now);
    if (timer_due) timer_at = std::chrono::steady_clock::now();
    // At rest nothing wakes the judge: no client tells of a change, no
    // tracer attaches, none connects.
    changed = events_.wait(untold ? static_cast<int>(kJudgeInterval.count()) : -1);
    timer_due = untold && std::chrono::steady_clock::now() - timer_at >= kJudgeInterval;
  }
}

}  // namespace vorn::shield
