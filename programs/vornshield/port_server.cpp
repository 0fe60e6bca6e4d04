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
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "fltport/port_frame.h"
#include "thread_guard.h"

namespace vorn::shield {

using namespace vorn::drv;
using fltport::FrameHeader;

namespace {
constexpr NTSTATUS STATUS_CONNECTION_COUNT_LIMIT = 0xC0000246;
constexpr int kMaxPendingConnections = 16;
// A refusal to a peer that does not read it is not waited for longer.
constexpr std::chrono::milliseconds kResultWriteLimit{1000};

// Bytes read from fd into p (at most n, at least one); with SO_PASSCRED on
// the socket each read returns the bytes of one writer with its
// credentials: any writer but pid is put in other (the first one seen; 0
// for bytes queued before the credentials were asked). 0: the connection
// ended or failed.
std::size_t read_some_of(int fd, std::uint8_t* p, std::size_t n, pid_t pid, pid_t& other) {
  for (;;) {
    iovec iov{p, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
        continue;
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (cred.pid != 0 && cred.pid != pid && other == 0) other = cred.pid;
    }
    return static_cast<std::size_t>(r);
  }
}

}  // namespace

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
      vorn::Lock lock(mutex_);
      if (closed_) return STATUS_PORT_DISCONNECTED;
      id = next_id_++;
      if (reply) waiting_[id] = waiter = std::make_shared<Waiter>();
    }
    if (const NTSTATUS st = send_frame(id, message, reply ? reply_capacity : 0, timeout);
        st != STATUS_SUCCESS)
      return st;
    if (!reply) return STATUS_SUCCESS;
    return await_reply(id, *waiter, reply, reply_capacity, timeout);
  }

  // Nobody waits: the connection's reader runs done with the reply, or with
  // the time-out once the reader's clock is past it.
  void send_message_async(const Bytes& message, std::size_t reply_capacity, std::chrono::milliseconds timeout,
                          ReplyDone done) override {
    std::uint64_t id = 0;
    bool poke = false, closed = false;
    {
      vorn::Lock lock(mutex_);
      closed = closed_;
      if (!closed) {
        id = next_id_++;
        look_ = timeout;
        auto waiter = std::make_shared<Waiter>();
        waiter->done = std::move(done);
        waiter->capacity = reply_capacity;
        waiter->deadline = std::chrono::steady_clock::now() + timeout;
        // The reader sleeps past this deadline: it looks again.
        poke = waiter->deadline < reader_until_;
        deadlines_.emplace(waiter->deadline, id);
        waiting_[id] = std::move(waiter);
        ++async_;
      }
    }
    if (closed) return done(STATUS_PORT_DISCONNECTED, {});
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
      vorn::Lock lock(mutex_);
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
      deadlines_.clear();
      ::shutdown(fd_, SHUT_RDWR);
    }
    for (auto& waiter : ended) waiter->done(STATUS_PORT_DISCONNECTED, {});
  }

  // A reply frame from the client: only for an event still waiting. One
  // nobody waits for is finished here, on the reader.
  void replied(std::uint64_t id, Bytes body) {
    std::shared_ptr<Waiter> async;
    {
      vorn::Lock lock(mutex_);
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
      deadlines_.erase({async->deadline, id});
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
        vorn::Lock lock(mutex_);
        if (closed_) return true;  // the read fails at once
        // Idle, it sleeps as long as a question's time-out: one asked
        // meanwhile ends later than that and needs no wake.
        until = now + std::max<std::chrono::milliseconds>(look_, std::chrono::seconds(1));
        // Those nobody waits for by their deadlines: a wake costs the ones
        // whose time is up, not a walk over every event still out.
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          const std::uint64_t id = deadlines_.begin()->second;
          deadlines_.erase(deadlines_.begin());
          if (auto it = waiting_.find(id); it != waiting_.end() && it->second->done) {
            late.push_back(std::move(it->second));
            waiting_.erase(it);
            --async_;
          }
        }
        if (!deadlines_.empty()) until = std::min(until, deadlines_.begin()->first);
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
    if (!write_mutex_.try_lock_until(deadline)) return fltport::WriteOutcome::timed_out;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    fltport::WriteOutcome outcome;
    try {
      outcome = send_frame(h, body, size, std::max(left, std::chrono::milliseconds(0)));
    } catch (...) {
      write_mutex_.unlock();
      throw;
    }
    write_mutex_.unlock();
    return outcome;
  }

  int fd() const { return fd_; }
  bool closed() {
    vorn::Lock lock(mutex_);
    return closed_;
  }
  std::uint64_t pid = 0;
  std::uint32_t uid = 0;

 private:
  // Read and written under the connection's mutex_.
  struct Waiter {
    std::optional<Bytes> reply;
    std::condition_variable cv;
    // Set for a reply nobody waits for.
    ReplyDone done;
    std::size_t capacity = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  // The driver's clock waits with a std::unique_lock: it locks the mutex
  // itself, which the analysis does not see.
  NTSTATUS await_reply(std::uint64_t id, Waiter& waiter, Bytes* reply, std::size_t reply_capacity,
                       std::chrono::milliseconds timeout) VORN_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex_.native());
    auto arrived = [&]() VORN_NO_THREAD_SAFETY_ANALYSIS { return closed_ || waiter.reply.has_value(); };
    bool got = clock_->wait_for(waiter.cv, lock, timeout, arrived);
    waiting_.erase(id);
    if (!got) return STATUS_TIMEOUT;
    if (!waiter.reply) return STATUS_PORT_DISCONNECTED;
    if (waiter.reply->size() > reply_capacity) return STATUS_INVALID_PARAMETER;
    *reply = std::move(*waiter.reply);
    return STATUS_SUCCESS;
  }

  std::shared_ptr<Waiter> take_async(std::uint64_t id) {
    vorn::Lock lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    auto waiter = std::move(it->second);
    waiting_.erase(it);
    --async_;
    deadlines_.erase({waiter->deadline, id});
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
      vorn::Lock lock(mutex_);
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
  // Guards the socket's sending side: one frame at a time goes out whole
  // (events and command results from many threads); waited for with a deadline.
  vorn::TimedMutex write_mutex_;
  fltport::WriteOutcome send_frame(const FrameHeader& h, const std::uint8_t* body, std::size_t size,
                                   std::chrono::milliseconds limit) VORN_REQUIRES(write_mutex_) {
    return fltport::write_frame_within(fd_, h, body, size, limit);
  }
  // Guards the events waiting for replies, their ids and the connection's
  // end; never held while a frame is written. Each sender waits on its own
  // reply: a reply wakes only its sender.
  vorn::Mutex mutex_;
  bool closed_ VORN_GUARDED_BY(mutex_) = false;
  std::uint64_t next_id_ VORN_GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting_ VORN_GUARDED_BY(mutex_);
  std::size_t async_ VORN_GUARDED_BY(mutex_) = 0;
  // The deadlines of those nobody waits for, soonest first, with their ids.
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines_ VORN_GUARDED_BY(mutex_);
  std::chrono::milliseconds look_ VORN_GUARDED_BY(mutex_){30000};
  std::chrono::steady_clock::time_point reader_until_ VORN_GUARDED_BY(mutex_) =
      std::chrono::steady_clock::time_point::min();
};

CPortServer::CPortServer(CFilterDriver& driver, CClockPtr clock, std::filesystem::path socket_path)
    : driver_(driver), clock_(std::move(clock)), path_(std::move(socket_path)) {}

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
  admission_.start([this] {
    vorn::Lock lock(mutex_);
    std::vector<CClientAdmission::Client> clients;
    for (const auto& c : live_) clients.push_back({static_cast<pid_t>(c->pid), c});
    return clients;
  });
  accept_thread_ = std::thread([this] { run_guarded("port's acceptor", [this] { accept_loop(); }); });
}

void CPortServer::stop() {
  if (stopping_.exchange(true)) return;
  wake_.wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  admission_.stop();
  std::vector<Worker> threads;
  {
    vorn::Lock lock(mutex_);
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
  vorn::Lock lock(mutex_);
  return static_cast<int>(live_.size());
}

void CPortServer::accept_loop() {
  for (;;) {
    if (!wake_.wait_readable(listen_fd_) || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Every frame comes with its writer: a process that took the client's
    // descriptor (pidfd_getfd, a descriptor passed on) is told apart.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ucred cred{};
    socklen_t len = sizeof cred;
    FrameHeader refusal;
    refusal.kind = fltport::FRAME_CONNECT_RESULT;
    // Root alone, and of root's processes the installation's programs: any
    // other could take a client slot and clear the rules host A pushed.
    const std::string why = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0
                                ? std::string("its credentials cannot be read")
                                : admission_.refusal_of(fd, cred);
    if (!why.empty()) {
      // Told before the client learns it: whoever sees the refusal finds its line.
      admission_.refused(cred.pid, why);
      refusal.status = STATUS_ACCESS_DENIED;
      fltport::write_frame(fd, refusal, nullptr, 0);
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>(fd, clock_);
    c->pid = static_cast<std::uint64_t>(cred.pid);
    c->uid = cred.uid;
    vorn::Lock lock(mutex_);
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
    admission_.admitted();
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
  bool connected = false;
  // A fault ends this connection alone (its client connects again), never the daemon.
  try {
    serve_frames(c, cookie, connected);
  } catch (const std::exception& e) {
    tell_fault("port connection", e.what());
  } catch (...) {
    tell_fault("port connection", "an exception of no known type");
  }
  if (connected) driver_.port_disconnect(cookie);
  c->close();
  vorn::Lock lock(mutex_);
  live_.erase(c);
  done->store(true);
}

void CPortServer::serve_frames(const std::shared_ptr<Connection>& c, std::uint32_t& cookie, bool& connected) {
  FrameHeader h;
  Bytes body;
  bool serving = false;
  if (fltport::read_frame(c->fd(), h, body) && h.kind == fltport::FRAME_CONNECT) {
    FrameHeader result;
    result.kind = fltport::FRAME_CONNECT_RESULT;
    result.status = driver_.port_connect(c, body.data(), body.size(), c->pid, cookie);
    connected = result.status == STATUS_SUCCESS;
    const bool told = c->write(result, nullptr, 0, reply_limit()) == fltport::WriteOutcome::sent;
    serving = connected && told;
  }
  // The frame buffer is spent only on a client that connected.
  if (!serving) return;
  const auto pid = static_cast<pid_t>(c->pid);
  pid_t other = 0;
  // What the socket holds is read at once and frames are taken from it: a
  // client's frames that come together cost one read, not two a frame. The
  // kernel never returns two writers' bytes in one read, so the writers of
  // each frame's bytes are known.
  fltport::FrameInbox frames;
  const fltport::FrameInbox::Read read = [&](std::uint8_t* p, std::size_t n) {
    return static_cast<ssize_t>(read_some_of(c->fd(), p, n, pid, other));
  };
  // A frame buffered already is taken without a wait; none once the connection is closed.
  while (!c->closed() && (frames.holds_frame() || c->wait_readable()) &&
         frames.next(read, h, body) == fltport::FrameInbox::Outcome::frame) {
    // Written by another process than the one admitted: neither its reply
    // nor its command counts, and the connection ends.
    if (other != 0) {
      admission_.used_by(pid, other);
      break;
    }
    if (h.kind == fltport::FRAME_EVENT_REPLY) {
      c->replied(h.message_id, std::move(body));
    } else if (h.kind == fltport::FRAME_COMMAND) {
      std::function<void(const Bytes&)> tap;
      {
        vorn::Lock lock(mutex_);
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
}

}  // namespace vorn::shield
