#include "port_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "fltport/port_frame.h"
#include "loader_view.h"
#include "trace_watch.h"
#include "vorn/unique_fd.h"

namespace vorn::shield {

using namespace vorn::drv;
using fltport::FrameHeader;

namespace {
constexpr NTSTATUS STATUS_CONNECTION_COUNT_LIMIT = 0xC0000246;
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
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string key; info >> key;) {
    if (key != "Pid:") continue;
    long pid = -1;
    info >> pid;
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
  }
  return std::nullopt;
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
std::string read_all(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad() && in.is_open();
  return text;
}

bool under(const std::string& path, const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return !d.empty() && path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
         (d.back() == '/' || path[d.size()] == '/');
}

constexpr int kMaxPendingConnections = 16;
// How often an admitted client is judged again while it stays connected.
constexpr std::chrono::milliseconds kJudgeInterval{200};
// Processes dropped that still run (two masters, each restarted a few times).
constexpr std::size_t kMostDropped = 64;
// A refusal to a peer that does not read it is not waited for longer.
constexpr std::chrono::milliseconds kResultWriteLimit{1000};
}  // namespace

namespace {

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

// Every executable mapping of a file: from the system's library directories
// or the installation's.
std::string mapping_taint(const std::string& proc, const std::vector<std::filesystem::path>& trusted) {
  bool ok = false;
  const std::string maps = read_all(proc + "/maps", ok);
  if (!ok || maps.empty()) return "its mappings cannot be read";
  for (std::size_t at = 0; at < maps.size();) {
    const std::size_t end = std::min(maps.find('\n', at), maps.size());
    const std::string_view line(maps.data() + at, end - at);
    at = end + 1;
    // range perms offset device inode, then the path after spaces.
    const auto perms = line.find(' ');
    if (perms == std::string_view::npos || line.size() < perms + 4 || line[perms + 3] != 'x') continue;
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;  // anonymous (a JIT's), [vdso], [vsyscall]
    std::string path(line.substr(slash));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());  // replaced since (an upgrade): judged by where it lay
    bool known = false;
    for (const auto& dir : trusted) known = known || under(path, dir);
    if (!known) return "it has loaded " + path + ", outside the system's and the installation's directories";
  }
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
  // wiped afterwards, nor in a mapping from a system directory.
  std::string unread;
  const auto preloaded = preloaded_objects(pid, unread);
  if (!preloaded) return "what its loader loaded cannot be read (" + unread + ")";
  if (!preloaded->empty()) return "its loader preloaded " + preloaded->front();
  return mapping_taint(proc, trusted);
}

std::string running_taint(pid_t pid, const std::vector<std::filesystem::path>& trusted) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (auto taint = tracer_taint(proc); !taint.empty()) return taint;
  return mapping_taint(proc, trusted);
}

// One accepted client: the driver sends events through it and waits for the
// reply frames its reader hands over.
class CPortServer::Connection : public CClientPort {
 public:
  Connection(int fd, CClockPtr clock) : fd_(fd), clock_(std::move(clock)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socklen_t len = sizeof send_buffer_;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer_, &len) != 0) send_buffer_ = 0;
  }
  ~Connection() override {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t reply_capacity,
                        std::chrono::milliseconds timeout) override {
    std::uint64_t id;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return STATUS_PORT_DISCONNECTED;
      id = next_id_++;
      if (reply) waiting_[id] = waiter = std::make_shared<Waiter>();
    }
    if (const NTSTATUS st = send_frame(id, message, reply ? reply_capacity : 0, timeout);
        st != STATUS_SUCCESS)
      return st;
    if (!reply) return STATUS_SUCCESS;
    std::unique_lock<std::mutex> lock(mutex_);
    auto arrived = [&] { return closed_ || waiter->reply.has_value(); };
    bool got = clock_->wait_for(waiter->cv, lock, timeout, arrived);
    waiting_.erase(id);
    if (!got) return STATUS_TIMEOUT;
    if (!waiter->reply) return STATUS_PORT_DISCONNECTED;
    if (waiter->reply->size() > reply_capacity) return STATUS_INVALID_PARAMETER;
    *reply = std::move(*waiter->reply);
    return STATUS_SUCCESS;
  }

  // Nobody waits: the connection's reader runs done with the reply, or with
  // the time-out once the reader's clock is past it.
  void send_message_async(const Bytes& message, std::size_t reply_capacity, std::chrono::milliseconds timeout,
                          ReplyDone done) override {
    std::uint64_t id;
    bool poke = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (closed_) {
        lock.unlock();
        done(STATUS_PORT_DISCONNECTED, {});
        return;
      }
      id = next_id_++;
      look_ = timeout;
      auto waiter = std::make_shared<Waiter>();
      waiter->done = std::move(done);
      waiter->capacity = reply_capacity;
      waiter->deadline = std::chrono::steady_clock::now() + timeout;
      // The reader sleeps past this deadline: it looks again.
      poke = waiter->deadline < reader_until_;
      waiting_[id] = std::move(waiter);
      ++async_;
    }
    if (poke) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (const NTSTATUS st = send_frame(id, message, reply_capacity, timeout); st != STATUS_SUCCESS)
      if (auto waiter = take_async(id)) waiter->done(st, {});
  }

  // Half the socket's buffer still free: an open's event (its name within
  // PATH_MAX) goes out without a wait.
  bool takes_at_once() const override {
    int queued = 0;
    return send_buffer_ > 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued <= send_buffer_ / 2;
  }

  void close() override {
    std::vector<std::shared_ptr<Waiter>> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second->done) {
          ended.push_back(std::move(it->second));
          it = waiting_.erase(it);
          --async_;
        } else {
          it->second->cv.notify_all();
          ++it;
        }
      }
      ::shutdown(fd_, SHUT_RDWR);
    }
    for (auto& waiter : ended) waiter->done(STATUS_PORT_DISCONNECTED, {});
  }

  // A reply frame from the client: only for an event still waiting. One
  // nobody waits for is finished here, on the reader.
  void replied(std::uint64_t id, Bytes body) {
    std::shared_ptr<Waiter> async;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waiting_.find(id);
      if (it == waiting_.end() || it->second->reply) return;
      if (!it->second->done) {
        it->second->reply = std::move(body);
        it->second->cv.notify_one();
        return;
      }
      async = std::move(it->second);
      waiting_.erase(it);
      --async_;
    }
    if (body.size() > async->capacity) return async->done(STATUS_INVALID_PARAMETER, {});
    async->done(STATUS_SUCCESS, std::move(body));
  }

  // Waits until a frame can be read (true) or the connection's wake; runs
  // out the replies nobody waits for whose time is up.
  bool wait_readable() {
    for (;;) {
      std::chrono::steady_clock::time_point until;
      std::vector<std::shared_ptr<Waiter>> late;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return true;  // the read fails at once
        // Idle, it sleeps as long as a question's time-out: one asked
        // meanwhile ends later than that and needs no wake.
        until = now + std::max<std::chrono::milliseconds>(look_, std::chrono::seconds(1));
        for (auto it = waiting_.begin(); async_ > 0 && it != waiting_.end();) {
          if (!it->second->done) {
            ++it;
          } else if (it->second->deadline <= now) {
            late.push_back(std::move(it->second));
            it = waiting_.erase(it);
            --async_;
          } else {
            until = std::min(until, it->second->deadline);
            ++it;
          }
        }
        reader_until_ = until;
      }
      for (auto& waiter : late) waiter->done(STATUS_TIMEOUT, {});
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(ms, 0)));
      if (n < 0 && errno != EINTR) return true;
      if (n > 0 && fds[1].revents) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (n > 0 && fds[0].revents) return true;
    }
  }

  // Bounded: a client that stops reading cannot hold the writers (events and
  // command results alike) for longer than the limit, waiting included.
  fltport::WriteOutcome write(const FrameHeader& h, const std::uint8_t* body, std::size_t size,
                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::timed_mutex> lock(write_mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fltport::WriteOutcome::timed_out;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return fltport::write_frame_within(fd_, h, body, size, std::max(left, std::chrono::milliseconds(0)));
  }

  int fd() const { return fd_; }
  std::uint64_t pid = 0;
  std::uint32_t uid = 0;

 private:
  struct Waiter {
    std::optional<Bytes> reply;
    std::condition_variable cv;
    // Set for a reply nobody waits for.
    ReplyDone done;
    std::size_t capacity = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  std::shared_ptr<Waiter> take_async(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    auto waiter = std::move(it->second);
    waiting_.erase(it);
    --async_;
    return waiter;
  }

  // A client that stops reading holds the event no longer than its reply
  // would be waited for: then the event fails as a time-out does.
  NTSTATUS send_frame(std::uint64_t id, const Bytes& message, std::size_t reply_capacity,
                      std::chrono::milliseconds timeout) {
    FrameHeader h;
    h.kind = fltport::FRAME_EVENT;
    h.message_id = id;
    h.reply_length = static_cast<std::uint32_t>(reply_capacity);
    const auto sent = write(h, message.data(), message.size(), timeout);
    if (sent == fltport::WriteOutcome::sent) return STATUS_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = waiting_.find(id); it != waiting_.end() && !it->second->done) waiting_.erase(it);
    }
    if (sent == fltport::WriteOutcome::timed_out) return STATUS_TIMEOUT;
    // Part of a frame went out: the stream cannot carry another one.
    if (sent == fltport::WriteOutcome::broken) close();
    return sent == fltport::WriteOutcome::broken ? STATUS_TIMEOUT : STATUS_PORT_DISCONNECTED;
  }

  int fd_;
  int wake_ = -1;
  int send_buffer_ = 0;
  CClockPtr clock_;
  std::timed_mutex write_mutex_;
  std::mutex mutex_;
  // Each sender waits on its own reply: a reply wakes only its sender.
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting_;
  std::size_t async_ = 0;
  std::chrono::milliseconds look_{30000};
  std::chrono::steady_clock::time_point reader_until_ = std::chrono::steady_clock::time_point::min();
};

CPortServer::CPortServer(CFilterDriver& driver, CClockPtr clock, std::filesystem::path socket_path)
    : driver_(driver), clock_(std::move(clock)), path_(std::move(socket_path)) {}

void CPortServer::admit_only(std::vector<std::filesystem::path> programs,
                             std::function<void(const std::string&)> log) {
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

std::string CPortServer::refusal_of(int fd, const ucred& cred) {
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

CPortServer::~CPortServer() {
  stop();
}

void CPortServer::start() {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  ::chmod(path_.parent_path().c_str(), 0700);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  if (p.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ::unlink(p.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Made with mode 0600 from the start: no window in which others may connect.
  mode_t old = ::umask(0177);
  int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) throw std::system_error(bind_errno, std::generic_category(), "bind " + p);
  ::chmod(p.c_str(), 0600);
  if (::listen(listen_fd_, 8) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  if (!wake_.open()) throw std::system_error(errno, std::generic_category(), "pipe");
  if (programs_) {
    // A tracer that let go before the connect, or attaches afterwards, is
    // seen by its event: its process is not admitted, or no longer.
    traces_ = std::make_unique<CTraceWatch>([this](pid_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      judge_now_ = true;
      judge_cv_.notify_all();
    });
    std::string why;
    if (!traces_->start(why)) {
      traces_.reset();
      if (log_)
        log_("Tracer attaches are not seen (" + why +
             "): a client's tracer is seen only while it is attached.");
    }
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
  if (programs_) judge_thread_ = std::thread([this] { judge_loop(); });
}

std::string CPortServer::taint_of(pid_t pid, bool admitted) {
  std::string taint = admitted ? running_taint(pid, trusted_dirs_) : process_taint(pid, trusted_dirs_);
  if (!taint.empty()) return taint;
  const auto start = process_start_time(pid);
  if (!start) return "its start time cannot be read";
  if (const pid_t by = traces_ ? traces_->traced_by(pid, *start) : 0)
    return by > 0 ? "it was traced (by pid " + std::to_string(by) + ") since it started"
                  : "it was traced since it started";
  // What it ran once (code unmapped since, say) stays in the process.
  std::lock_guard<std::mutex> lock(dropped_mutex_);
  auto it = dropped_.find({pid, *start});
  return it == dropped_.end() ? std::string() : "it was dropped before (" + it->second + ")";
}

void CPortServer::judge_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    judge_cv_.wait_for(lock, kJudgeInterval, [this] { return stopping_.load() || judge_now_; });
    if (stopping_) break;
    judge_now_ = false;
    const std::vector<std::shared_ptr<Connection>> clients(live_.begin(), live_.end());
    lock.unlock();
    for (const auto& c : clients) {
      // Admitted once, a client stays what it was admitted as only while
      // nothing attaches to it, maps code into it or turns out to have been
      // loaded before it.
      const std::string taint = taint_of(static_cast<pid_t>(c->pid), true);
      if (taint.empty()) continue;
      c->close();
      if (const auto start = process_start_time(static_cast<pid_t>(c->pid))) {
        std::lock_guard<std::mutex> dropped_lock(dropped_mutex_);
        if (dropped_.size() >= kMostDropped)
          std::erase_if(dropped_,
                        [](const auto& e) { return process_start_time(e.first.first) != e.first.second; });
        if (dropped_.size() < kMostDropped)
          dropped_.emplace(std::make_pair(static_cast<pid_t>(c->pid), *start), taint);
      }
      std::uint64_t left_out = 0;
      if (log_ && refusal_lines_.due(taint, "dropped", std::chrono::steady_clock::now(), left_out))
        log_("Port client dropped (pid " + std::to_string(c->pid) + "): " + taint + "." +
             vorn::CLineLimiter::left_out_text(left_out));
    }
    lock.lock();
  }
}

void CPortServer::stop() {
  if (stopping_.exchange(true)) return;
  wake_.wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    judge_cv_.notify_all();
  }
  if (judge_thread_.joinable()) judge_thread_.join();
  if (traces_) traces_->stop();
  std::vector<Worker> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : live_) c->close();
    threads.swap(threads_);
  }
  for (auto& w : threads)
    if (w.thread.joinable()) w.thread.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  wake_.close();
  listen_fd_ = -1;
}

int CPortServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(live_.size());
}

void CPortServer::accept_loop() {
  for (;;) {
    if (!wake_.wait_readable(listen_fd_) || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    FrameHeader refusal;
    refusal.kind = fltport::FRAME_CONNECT_RESULT;
    // Root alone, and of root's processes the installation's programs: any
    // other could take a client slot and clear the rules host A pushed.
    const std::string why = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0
                                ? std::string("its credentials cannot be read")
                                : refusal_of(fd, cred);
    if (!why.empty()) {
      refusal.status = STATUS_ACCESS_DENIED;
      fltport::write_frame(fd, refusal, nullptr, 0);
      ::close(fd);
      std::uint64_t left_out = 0;
      if (log_ && refusal_lines_.due(why, "refused", std::chrono::steady_clock::now(), left_out))
        log_("Port client refused (pid " + std::to_string(cred.pid) + "): " + why + "." +
             vorn::CLineLimiter::left_out_text(left_out));
      continue;
    }
    auto c = std::make_shared<Connection>(fd, clock_);
    c->pid = static_cast<std::uint64_t>(cred.pid);
    c->uid = cred.uid;
    std::lock_guard<std::mutex> lock(mutex_);
    // The driver's slots admit two clients; connections that have not yet
    // connected (or are being refused) are capped apart.
    if (static_cast<int>(live_.size()) >= kMaxPendingConnections) {
      refusal.status = STATUS_CONNECTION_COUNT_LIMIT;
      c->write(refusal, nullptr, 0, kResultWriteLimit);
      continue;  // c closes its socket
    }
    // Threads of connections that have ended are joined here.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    live_.insert(c);
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({done, std::thread([this, c, done] { serve(c, done); })});
  }
}

std::chrono::milliseconds CPortServer::reply_limit() {
  return std::chrono::milliseconds(driver_.core().switches().reply_timeout_ms);
}

void CPortServer::serve(const std::shared_ptr<Connection>& c,
                        const std::shared_ptr<std::atomic<bool>>& done) {
  std::uint32_t cookie = 0;
  FrameHeader h;
  Bytes body;
  bool connected = false, serving = false;
  if (fltport::read_frame(c->fd(), h, body) && h.kind == fltport::FRAME_CONNECT) {
    FrameHeader result;
    result.kind = fltport::FRAME_CONNECT_RESULT;
    result.status = driver_.port_connect(c, body.data(), body.size(), c->pid, cookie);
    connected = result.status == STATUS_SUCCESS;
    const bool told = c->write(result, nullptr, 0, reply_limit()) == fltport::WriteOutcome::sent;
    serving = connected && told;
  }
  while (serving && c->wait_readable() && fltport::read_frame(c->fd(), h, body)) {
    if (h.kind == fltport::FRAME_EVENT_REPLY) {
      c->replied(h.message_id, std::move(body));
    } else if (h.kind == fltport::FRAME_COMMAND) {
      std::function<void(const Bytes&)> tap;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tap = tap_;
      }
      if (tap) tap(body);
      Bytes reply(std::min<std::uint32_t>(h.reply_length, fltport::kMaxFrameBody), 0);
      std::uint32_t written = 0;
      FrameHeader result;
      result.kind = fltport::FRAME_COMMAND_RESULT;
      result.message_id = h.message_id;
      result.status = driver_.port_message(body.data(), body.size(), reply.data(), reply.size(), written);
      result.reply_length = written;
      if (c->write(result, reply.data(), written, reply_limit()) != fltport::WriteOutcome::sent) break;
    }
    body = Bytes();
  }
  if (connected) driver_.port_disconnect(cookie);
  c->close();
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(c);
  done->store(true);
}

}  // namespace vorn::shield
