#include "ipc_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vorn/exc_text.h"

namespace vorn::ipc {

namespace {

// Between two attempts at a listening address in use.
constexpr std::chrono::milliseconds kListenRetryPause{200};

std::string address_text(const sockaddr_storage& ss, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    port = ntohs(in6.sin6_port);
  } else {
    port = 0;
  }
  return text;
}

void endpoint(int fd, bool local, std::string& address, std::uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0 || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
    throw boost::system::system_error(
        boost::system::error_code(rc != 0 ? errno : EAFNOSUPPORT, boost::system::system_category()),
        local ? "local_endpoint" : "remote_endpoint");
  address = address_text(ss, port);
}

// The addresses a name or numeric text stands for; throws when none.
struct AddrList {
  addrinfo* head = nullptr;
  AddrList(const std::string& host, std::uint16_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &head);
    if (rc != 0) throw std::runtime_error("[ipc] cannot resolve \"" + host + "\": " + ::gai_strerror(rc));
  }
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

class ThreadCount {
 public:
  explicit ThreadCount(std::atomic<int>& n) : n_(n) {}
  ~ThreadCount() { --n_; }

 private:
  std::atomic<int>& n_;
};

// Threads that serve one connection after another (CIpcSettings::reuse_threads):
// one that is done waits a while for the next task before it ends.
class ThreadPool {
 public:
  static ThreadPool& instance() {
    // Never destroyed: a thread may still be finishing as the process ends.
    static ThreadPool* pool = new ThreadPool;
    return *pool;
  }

  // Runs fn on a waiting thread, or a new one; false when none could be made.
  bool run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ > tasks_.size()) {
        tasks_.push_back(std::move(fn));
        cv_.notify_one();
        return true;
      }
    }
    auto* task = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
      delete task;
      return false;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, &ThreadPool::main, task);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) delete task;
    return rc == 0;
  }

 private:
  // Enough for a connection's callbacks and TLS, far less than the default:
  // a new thread costs less, and many wait in little memory.
  static constexpr std::size_t kStack = 512u << 10;
  static constexpr std::size_t kMostIdle = 256;
  static constexpr auto kLinger = std::chrono::seconds(30);

  static void* main(void* arg) {
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
    run_one(*first);
    first.reset();
    instance().wait_for_tasks();
    return nullptr;
  }

  static void run_one(std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the thread waits
  }

  void wait_for_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (idle_ < kMostIdle) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kLinger, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_one(fn);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // threads waiting (some may have a task already)
};

}  // namespace

// ---- Conn

Conn::Conn(int fd, bool accepted) : fd_(fd), accepted_(accepted) {}

Conn::~Conn() = default;

void Conn::ipc_peer_shutdown() {
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::ipc_peer_local_endpoint(std::string& address, std::uint16_t& port) {
  endpoint(fd_.get(), true, address, port);
}

void Conn::ipc_peer_remote_endpoint(std::string& address, std::uint16_t& port) {
  endpoint(fd_.get(), false, address, port);
}

const std::optional<SocketOwner>& Conn::owner() {
  std::lock_guard<std::mutex> lock(owner_mutex_);
  if (!owner_known_) {
    owner_known_ = true;
    sockaddr_storage self{}, peer{};
    socklen_t a = sizeof(self), b = sizeof(peer);
    // The other end's socket has the peer's address as its own.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &a) == 0 &&
        ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &b) == 0)
      owner_ = find_tcp_socket(peer, self);
  }
  return owner_;
}

bool Conn::ipc_peer_uid(std::uint32_t& uid) {
  const auto& o = owner();
  if (!o) return false;
  uid = o->uid;
  return true;
}

bool Conn::ipc_peer_held_by(std::uint64_t pid) {
  const auto& o = owner();
  return o && process_holds_socket(pid, o->inode);
}

void Conn::start_stream(const std::shared_ptr<TlsContext>& tls, std::chrono::milliseconds limit) {
  if (accepted_) owner();  // while the client surely still holds its socket
  if (tls)
    stream_ = std::make_unique<TlsStream>(fd_.get(), tls, accepted_, limit);
  else
    stream_ = std::make_unique<PlainStream>(fd_.get());
}

void Conn::check_send(bool raw, std::uint32_t code, const void* data, std::size_t size) {
  if (raw && code != kIpcRawDataCode)
    throw std::invalid_argument("[ipc] a raw link sends only code " + std::to_string(kIpcRawDataCode));
  if (size && !data)
    throw std::invalid_argument("[ipc] no data for a payload of " + std::to_string(size) + " bytes");
  if (size > 0xFFFFFFFFu) throw std::length_error("[ipc] payload too long");
  if (!open_.load() || !stream_) throw std::runtime_error("[ipc] connection closed");
}

void Conn::end_after_failed_write() {
  open_ = false;
  ipc_peer_shutdown();
}

void Conn::send(bool raw, FrameKind kind, std::uint32_t code, const void* data, std::size_t size) {
  check_send(raw, code, data, size);
  if (raw || kind == FrameKind::message) touch();
  std::uint8_t header[kHeaderSize];
  iovec pieces[2];
  int count = 0;
  if (!raw) {
    encode_header(header, kind, code, static_cast<std::uint32_t>(size));
    pieces[count++] = {header, sizeof(header)};
  }
  if (size) pieces[count++] = {const_cast<void*>(data), size};
  if (count == 0) return;
  try {
    stream_->write(pieces, count);
  } catch (...) {
    end_after_failed_write();
    throw;
  }
}

void Conn::send_from_pipe(bool raw, std::uint32_t code, int pipe_fd, std::size_t n) {
  check_send(raw, code, nullptr, 0);
  touch();
  std::uint8_t header[kHeaderSize];
  if (!raw) encode_header(header, FrameKind::message, code, static_cast<std::uint32_t>(n));
  if (raw && n == 0) return;
  try {
    stream_->write_from_pipe(header, raw ? 0 : sizeof(header), pipe_fd, n);
  } catch (...) {
    end_after_failed_write();
    throw;
  }
}

void Conn::set_forward(const Forward& forward) {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  if (forward_) return;
  forward_ = std::make_shared<const Forward>(forward);
  forwarding_.store(true, std::memory_order_release);
}

std::shared_ptr<const Forward> Conn::forward() const {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  return forward_;
}

bool Conn::kernel_says_alive() {
  if (!open_.load()) return false;
  pollfd p{fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL))) return false;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED)
    return false;
  return true;
}

// ---- LinkCore

LinkCore::LinkCore(LinkOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    tls_ = options_.tls;
  } else if (options_.encrypt) {
    const auto& s = options_.settings;
    tls_ = std::make_shared<TlsContext>(s.tls_ca_file, s.tls_cert_file, s.tls_key_file, s.tls_key_pass);
  }
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.get() < 0) throw std::system_error(errno, std::generic_category(), "[ipc] eventfd");
}

LinkCore::~LinkCore() = default;

void LinkCore::report(std::uint32_t level, const std::string& text) {
  if (!options_.report) return;
  try {
    options_.report(level, text);
  } catch (...) {
  }
}

bool LinkCore::spawn(std::function<void()> fn) {
  ++threads_;
  try {
    std::function<void()> task = [self = shared_from_this(), fn = std::move(fn)] {
      ThreadCount count(self->threads_);
      fn();
    };
    if (options_.settings.reuse_threads) {
      if (ThreadPool::instance().run(std::move(task))) return true;
      --threads_;
      return false;
    }
    std::thread(std::move(task)).detach();
    return true;
  } catch (...) {
    --threads_;
    return false;
  }
}

void LinkCore::start(const std::weak_ptr<CIpcLink>& facade) {
  facade_ = facade;
  if (!options_.listen) {
    port_ = options_.port;
    if (!spawn([this] { connect_loop(); })) throw std::runtime_error("[ipc] cannot start the link's thread");
    return;
  }
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.settings.listen_retry_ms);
  int last_errno = listen_once();
  // An address in use is most often the last instance of this program, not
  // quite gone: tried again a bounded time, then the creation fails.
  if (last_errno == EADDRINUSE && std::chrono::steady_clock::now() < deadline)
    report(4, "[ipc] " + where + " is in use; trying again for up to " +
                  std::to_string(options_.settings.listen_retry_ms) + " ms");
  while (last_errno == EADDRINUSE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kListenRetryPause, deadline - std::chrono::steady_clock::now()));
    last_errno = listen_once();
  }
  if (listen_fd_.get() < 0)
    throw std::system_error(last_errno, std::generic_category(), "[ipc] cannot listen on " + where);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  address_text(bound, port_);
  if (!spawn([this] { accept_loop(); })) throw std::runtime_error("[ipc] cannot start the link's thread");
}

int LinkCore::listen_once() {
  AddrList list(options_.address, options_.port, true);
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last_errno = errno;
      continue;
    }
    // What a restarting server needs: its last instance's connections in
    // TIME-WAIT do not hold the address (SO_REUSEPORT would let another
    // program share it).
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last_errno = errno;
      continue;
    }
    listen_fd_ = std::move(fd);
    return 0;
  }
  return last_errno;
}

bool LinkCore::is_closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void LinkCore::close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    conns = conns_;
    if (current_ && std::find(conns.begin(), conns.end(), current_) == conns.end()) conns.push_back(current_);
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t rc = ::write(wake_fd_.get(), &one, sizeof(one));
  for (auto& c : conns) c->ipc_peer_shutdown();
}

void LinkCore::refused(int fd, const std::string& reason) {
  std::string address;
  std::uint16_t port = 0;
  try {
    endpoint(fd, false, address, port);
  } catch (...) {
  }
  if (options_.link_guard.on_refused) {
    try {
      options_.link_guard.on_refused(address, port, reason);
    } catch (...) {
    }
    return;
  }
  report(4, reason + " [remote_addr]=" + address + " [remote_port]=" + std::to_string(port));
}

void LinkCore::prepare_socket(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  const int idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  const std::uint32_t send_ms = options_.settings.send_timeout_ms;
  if (send_ms) {
    timeval tv{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>((send_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const unsigned user_timeout = send_ms;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
  }
}

void LinkCore::accept_loop() {
  // With an idle time-out the connections are looked at every so often.
  const std::uint32_t idle_ms = options_.link_guard.idle_timeout_ms;
  const int look_ms = idle_ms ? static_cast<int>(std::clamp<std::uint32_t>(idle_ms / 4, 10, 1000)) : -1;
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    if (idle_ms && std::chrono::steady_clock::now() >= next_look) {
      shut_idle();
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(look_ms);
    }
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, look_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      report(3, std::string("[ipc] accepting stopped: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents || is_closed()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory: give the system a moment instead of spinning.
      report(3, std::string("[ipc] accept failed: ") + std::strerror(errno));
      pollfd wake{wake_fd_.get(), POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    const auto& caps = options_.link_guard;
    const char* cap = nullptr;
    if (caps.max_handshakes && handshakes_.load() >= caps.max_handshakes)
      cap = "[ipc] too many connections in their handshake";
    else if (caps.max_connections && handshakes_.load() + peer_count() >= caps.max_connections)
      cap = "[ipc] too many connections";
    if (cap) {
      refused(fd, cap);
      ::close(fd);
      continue;
    }
    prepare_socket(fd);
    auto conn = std::make_shared<Conn>(fd, true);
    if (!count_source(conn, fd)) continue;  // closed as conn goes
    if (options_.guard && !admit(conn)) {
      release_source(conn);
      continue;
    }
    ++handshakes_;
    if (!spawn([this, conn] {
          serve(conn);
          if (options_.guard) release(conn);
          release_source(conn);
        })) {
      --handshakes_;
      report(3, "[ipc] no thread for a new connection; it is closed");
      conn->ipc_peer_shutdown();
      if (options_.guard) release(conn);
      release_source(conn);
    }
  }
  listen_fd_ = UniqueFd(-1);
}

namespace {

std::int64_t uid_key(const std::optional<std::uint32_t>& uid) {
  return uid ? static_cast<std::int64_t>(*uid) : -1;
}

}  // namespace

bool LinkCore::count_source(const std::shared_ptr<Conn>& conn, int fd) {
  const std::uint32_t cap = options_.link_guard.max_per_address;
  if (!cap) return true;
  std::string address;
  std::uint16_t port = 0;
  try {
    endpoint(fd, false, address, port);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t& from = by_source_[address];
    if (from < cap) {
      ++from;
      conn->source = address;
      return true;
    }
  }
  refused(fd, "[ipc] too many connections from this address");
  return false;
}

void LinkCore::release_source(const std::shared_ptr<Conn>& conn) {
  if (!conn->source) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_source_.find(*conn->source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

void LinkCore::shut_idle() {
  const auto limit = std::chrono::milliseconds(options_.link_guard.idle_timeout_ms);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : conns_)
      if (c->ipc_peer_is_connected() && now - c->last_active() >= limit) idle.push_back(c);
  }
  for (const auto& c : idle) {
    std::string address;
    std::uint16_t port = 0;
    try {
      c->ipc_peer_remote_endpoint(address, port);
    } catch (...) {
    }
    c->ipc_peer_shutdown();
    if (options_.link_guard.on_idle) {
      try {
        options_.link_guard.on_idle(address, port);
      } catch (...) {
      }
    } else {
      report(4, "[ipc] a connection idle for " + std::to_string(limit.count()) +
                    " ms was shut down [remote_addr]=" + address + " [remote_port]=" + std::to_string(port));
    }
  }
}

void LinkCore::refuse(const std::optional<std::uint32_t>& uid, const std::string& why) {
  if (!options_.guard->refused) return;
  try {
    options_.guard->refused(uid, why);
  } catch (...) {
  }
}

bool LinkCore::admit(const std::shared_ptr<Conn>& conn) {
  const CIpcGuard& g = *options_.guard;
  conn->accepted_at = std::chrono::steady_clock::now();
  std::uint32_t uid = 0;
  if (conn->ipc_peer_uid(uid)) conn->guard_uid = uid;
  CIpcGuard::Admit admit = CIpcGuard::Admit::await_message;
  if (g.admit_peer) {
    try {
      admit = g.admit_peer(conn->guard_uid);
    } catch (...) {
      admit = CIpcGuard::Admit::refuse;
    }
  }
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& mine = guarded_by_uid_[uid_key(conn->guard_uid)];
    if (admit == CIpcGuard::Admit::refuse)
      why = "not allowed";
    else if (g.max_connections && guarded_total_ >= g.max_connections)
      why = "too many connections";
    else if (g.max_per_uid && mine >= g.max_per_uid)
      why = "too many connections of this user";
    if (!why) {
      ++mine;
      ++guarded_total_;
    } else if (mine == 0) {
      guarded_by_uid_.erase(uid_key(conn->guard_uid));
    }
  }
  if (why) {
    refuse(conn->guard_uid, why);
    return false;
  }
  conn->known = admit == CIpcGuard::Admit::known;
  return true;
}

void LinkCore::release(const std::shared_ptr<Conn>& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = guarded_by_uid_.find(uid_key(conn->guard_uid));
  if (it != guarded_by_uid_.end() && --it->second == 0) guarded_by_uid_.erase(it);
  if (guarded_total_) --guarded_total_;
}

bool LinkCore::wait_for_hello(Conn& conn) {
  const auto deadline =
      conn.accepted_at + std::chrono::milliseconds(std::max<std::uint32_t>(options_.guard->hello_timeout_ms, 1));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn.ipc_peer_socket(), POLLIN | POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;  // bytes, an end, or an error the read reports
  }
}

int LinkCore::connect_once() {
  AddrList list(options_.address, options_.port, false);
  const int limit = static_cast<int>(std::max<std::uint32_t>(options_.settings.connect_timeout_ms, 1));
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
      int rc;
      do {
        rc = ::poll(fds, 2, limit);
      } while (rc < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof(err);
      connected =
          rc > 0 && !fds[1].revents && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    prepare_socket(fd);
    return fd;
  }
  return -1;
}

void LinkCore::connect_loop() {
  const CClockPtr clock = options_.clock ? options_.clock() : nullptr;
  const std::chrono::milliseconds pause(std::max<std::uint32_t>(options_.settings.reconnect_ms, 1));
  while (!is_closed()) {
    int fd = -1;
    try {
      fd = connect_once();
    } catch (const std::exception& e) {
      report(4, e.what());
    }
    if (fd >= 0) serve(std::make_shared<Conn>(fd, false));
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) break;
    if (clock)
      clock->wait_for(cv_, lock, pause, [this] { return closed_; });
    else
      cv_.wait_for(lock, pause, [this] { return closed_; });
  }
}

void LinkCore::serve(const std::shared_ptr<Conn>& conn) {
  // An accepted connection counts as in its handshake until it opened or failed.
  struct Handshake {
    std::atomic<std::uint32_t>* count;
    ~Handshake() {
      if (count) --*count;
    }
    void done() {
      if (count) --*count;
      count = nullptr;
    }
  } handshake{options_.listen ? &handshakes_ : nullptr};
  try {
    conn->start_stream(
        tls_, std::chrono::milliseconds(std::max<std::uint32_t>(options_.settings.connect_timeout_ms, 1)));
  } catch (const std::exception& e) {
    refused(conn->ipc_peer_socket(), e.what());
    conn->ipc_peer_shutdown();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      conn->ipc_peer_shutdown();
      return;
    }
    conns_.push_back(conn);
    if (!options_.listen) current_ = conn;
    conn->set_open(true);
    handshake.done();
  }
  notify(conn, false);
  try {
    if (options_.raw)
      read_raw(conn);
    else
      read_frames(conn);
  } catch (const std::exception& e) {
    if (conn->ipc_peer_is_connected() && !is_closed()) report(4, e.what());
  }
  conn->set_open(false);
  conn->ipc_peer_shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
    if (current_ == conn) current_.reset();
  }
  notify(conn, true);
}

namespace {
// The most a forwarded message may hold to be read into memory and passed on
// whole; a longer one goes through the decoder and the receive callback.
constexpr std::size_t kMostForwarded = 4u << 20;
// A raw connection's first reads, before they grow towards raw_chunk.
constexpr std::size_t kFirstRead = 64u << 10;

// Reads exactly n bytes; false when the stream ended first.
bool read_exactly(Stream& stream, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    const std::size_t got = stream.read_some(at, n);
    if (got == 0) return false;
    at += got;
    n -= got;
  }
  return true;
}

}  // namespace

ReadRoom::ReadRoom(std::size_t most)
    : most_(std::max<std::size_t>(most, 1)), now_(std::min(kFirstRead, most_)) {}

void LinkCore::read_frames(const std::shared_ptr<Conn>& conn) {
  // A payload's bytes are read straight into it once this many of it are
  // still to come; headers and small frames go through the buffer.
  constexpr std::size_t kDirect = 4096;
  FrameDecoder::Admit admit;
  if (options_.guard && options_.guard->admit_message)
    admit = [this, &conn](const FrameHeader& h) {
      bool ok = false;
      try {
        ok = options_.guard->admit_message(*conn, h.code, h.length);
      } catch (...) {
      }
      if (ok) conn->known = true;
      return ok;
    };
  else if (options_.guard)
    admit = [&conn](const FrameHeader&) { return conn->known = true; };
  FrameDecoder decoder(options_.settings.max_payload, std::move(admit));
  // A stranger's connection reads through a smaller buffer until it is known
  // (a payload it may not send is read past through it, never kept).
  constexpr std::size_t kBuffer = 16u << 10;
  std::vector<std::uint8_t> buf(options_.guard && !conn->known ? 4096 : kBuffer);
  ForwardRoom forward_room;
  bool stop = false;
  const auto sink = [&](Frame&& frame) {
    if (frame.kind == FrameKind::probe && options_.guard && options_.guard->probe_is_hello) conn->known = true;
    if (stop || frame.kind != FrameKind::message) return;
    conn->touch();
    if (is_closed()) {
      stop = true;
      return;
    }
    deliver(conn, frame.code, std::move(frame.payload));
  };
  while (!stop) {
    if (options_.guard && !conn->known && !wait_for_hello(*conn)) {
      refuse(conn->guard_uid, "no hello in time");
      return;
    }
    if (options_.guard && conn->known && buf.size() < kBuffer) buf.resize(kBuffer);
    // A forwarding connection reads header by header between messages, so
    // that the bytes of a message to pass on are read where they go.
    const bool forwarding = conn->forwarding();
    if (forwarding && decoder.idle()) {
      std::uint8_t header[kHeaderSize];
      if (!read_exactly(conn->stream(), header, sizeof(header))) return;
      bool handled = false;
      if (!forward_message(conn, decode_header(header, options_.settings.max_payload), forward_room, handled))
        return;
      if (!handled) decoder.feed(header, sizeof(header), sink);
      continue;
    }
    std::uint8_t* at = nullptr;
    if (const std::size_t room = decoder.payload_window(at, kDirect)) {
      const std::size_t n = conn->stream().read_some(at, room);
      decoder.commit(n, sink);
      if (n == 0) return;
      continue;
    }
    const std::size_t n = conn->stream().read_some(
        buf.data(), forwarding ? std::min(buf.size(), decoder.wanted()) : buf.size());
    if (n == 0) return;
    decoder.feed(buf.data(), n, sink);
  }
}

void LinkCore::read_raw(const std::shared_ptr<Conn>& conn) {
  ReadRoom room(options_.settings.raw_chunk);
  while (!conn->forwarding()) {
    // Read into the buffer that is delivered: the bytes are not copied again.
    auto buf = std::make_shared<GrowingBuf>();
    buf->resize(room.now());
    const std::size_t n = conn->stream().read_some(buf->cbuf_data(), room.now());
    if (n == 0 || is_closed()) return;
    conn->touch();
    room.filled(n);
    buf->resize(n);
    deliver(conn, kIpcRawDataCode, std::move(buf));
  }
  forward_raw(conn, room);
}

std::shared_ptr<Conn> LinkCore::forward_target(const std::shared_ptr<Conn>& conn, const Forward& f) {
  auto to = f.to.lock();
  if (!to) forward_failed(conn, nullptr, "its destination has gone");
  return to;
}

void LinkCore::forward_failed(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Conn>& to,
                              const char* what) {
  // The destination that has ended is the usual end of a relayed pair; only
  // a write that failed on a standing connection is worth a line.
  if (to && to->ipc_peer_is_connected() && !is_closed())
    report(4, std::string("[ipc] relayed bytes not sent: ") + what);
  conn->set_open(false);
  conn->ipc_peer_shutdown();
}

void LinkCore::forward_raw(const std::shared_ptr<Conn>& conn, ReadRoom& room) {
  const auto f = conn->forward();
  const auto to = forward_target(conn, *f);
  if (!to) return;
  std::unique_ptr<SplicePipe> pipe;
  if (conn->stream().plain() && to->stream().plain()) {
    pipe = std::make_unique<SplicePipe>(std::max<std::size_t>(options_.settings.raw_chunk, 1));
    if (!pipe->ok()) pipe.reset();
  }
  std::vector<std::uint8_t> buf;
  for (;;) {
    std::size_t n;
    if (pipe) {
      n = pipe->fill_some(conn->ipc_peer_socket(), pipe->room());
    } else {
      if (buf.size() < room.now()) buf.resize(room.now());
      n = conn->stream().read_some(buf.data(), room.now());
      room.filled(n);
    }
    if (n == 0 || is_closed()) return;
    conn->touch();
    try {
      if (pipe)
        to->send_from_pipe(f->to_raw, f->to_code, pipe->read_end(), n);
      else
        to->send(f->to_raw, FrameKind::message, f->to_code, buf.data(), n);
    } catch (const std::exception& e) {
      forward_failed(conn, to, e.what());
      return;
    }
  }
}

bool LinkCore::forward_message(const std::shared_ptr<Conn>& conn, const FrameHeader& header,
                               ForwardRoom& room, bool& handled) {
  handled = true;
  if (header.kind == FrameKind::probe) return true;
  const auto f = conn->forward();
  if (header.code != f->from_code || header.length > kMostForwarded) {
    handled = false;
    return true;
  }
  const auto to = forward_target(conn, *f);
  if (!to) return false;
  // The payload is read whole before it goes on, never spliced: a pipe
  // filled from a socket may hold fewer bytes than its size, so waiting for
  // a whole message in it could wait for ever.
  const std::size_t n = header.length;
  if (room.buf.size() < n) room.buf.resize(n);
  if (!read_exactly(conn->stream(), room.buf.data(), n)) return false;
  conn->touch();
  try {
    to->send(f->to_raw, FrameKind::message, f->to_code, room.buf.data(), n);
  } catch (const std::exception& e) {
    forward_failed(conn, to, e.what());
    return false;
  }
  return true;
}

void LinkCore::deliver(const std::shared_ptr<Conn>& conn, std::uint32_t code, CBufPtr payload) {
  if (!options_.on_receive) return;
  CBufPtr reply;
  try {
    reply =
        options_.on_receive(CIPC_SOCKET_RECV_CALL_BACK_PARA(facade_.lock(), conn, std::move(payload), code));
  } catch (...) {
    report(3, current_exception_text("ipc,recv") + " [code]=" + std::to_string(code));
    return;
  }
  if (!reply || reply->cbuf_size() == 0) return;
  try {
    conn->send(options_.raw, FrameKind::message, options_.raw ? kIpcRawDataCode : kIpcReplyCode,
               reply->cbuf_data(), reply->cbuf_size());
  } catch (const std::exception& e) {
    report(4, std::string("[ipc] reply not sent: ") + e.what());
  }
}

void LinkCore::notify(const std::shared_ptr<Conn>& conn, bool is_disconnect) {
  if (!options_.on_connect) return;
  try {
    options_.on_connect(CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA(facade_.lock(), conn, is_disconnect));
  } catch (...) {
    report(3, current_exception_text("ipc,conn"));
  }
}

std::shared_ptr<Conn> LinkCore::own_conn(const CIpcPeerPtr& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : conns_)
    if (c.get() == peer.get()) return c;
  return nullptr;
}

void LinkCore::send(std::uint32_t code, const void* data, std::uint32_t size) {
  if (options_.listen)
    throw std::logic_error("[ipc] a listening link sends to a connection, not to a server");
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::runtime_error("[ipc] link closed");
    conn = current_;
  }
  if (!conn)
    throw std::runtime_error("[ipc] not connected to " + options_.address + ":" +
                             std::to_string(options_.port));
  conn->send(options_.raw, FrameKind::message, code, data, size);
}

void LinkCore::send_all(std::uint32_t code, const void* data, std::uint32_t size) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns = conns_;
  }
  for (auto& c : conns) {
    try {
      c->send(options_.raw, FrameKind::message, code, data, size);
    } catch (const std::exception& e) {
      report(4,
             std::string("[ipc] message ") + std::to_string(code) + " not sent to a connection: " + e.what());
    }
  }
}

void LinkCore::send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data, std::uint32_t size) {
  auto conn = peer ? own_conn(peer) : nullptr;
  if (!conn) throw std::runtime_error("[ipc] not a connection of this link (it may have ended)");
  conn->send(options_.raw, FrameKind::message, code, data, size);
}

CIpcPeerPtr LinkCore::current_peer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::uint32_t LinkCore::peer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(conns_.size());
}

std::uint32_t LinkCore::check_peers() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns = conns_;
  }
  std::uint32_t dropped = 0;
  for (auto& c : conns) {
    if (!c->ipc_peer_is_connected()) continue;  // being dropped already
    bool alive = true;
    if (!options_.raw) {
      try {
        c->send(false, FrameKind::probe, 0, nullptr, 0);
      } catch (...) {
        alive = false;
      }
    }
    if (alive) alive = c->kernel_says_alive();
    if (!alive) {
      c->set_open(false);
      c->ipc_peer_shutdown();
      ++dropped;
    }
  }
  return dropped;
}

bool LinkCore::forward(const CIpcPeerPtr& from, std::uint32_t from_code, const CIpcLinkPtr& to_link,
                       const CIpcPeerPtr& to, std::uint32_t to_code) {
  // A guarded link judges every message of a stranger; its connections keep
  // their callbacks.
  if (options_.guard) return false;
  auto* target = dynamic_cast<CIpcLinkImpl*>(to_link.get());
  if (!target || (target->core()->raw() && to_code != kIpcRawDataCode)) return false;
  auto source = from ? own_conn(from) : nullptr;
  auto destination = to ? target->core()->own_conn(to) : nullptr;
  if (!source || !destination) return false;
  source->set_forward(Forward{destination, target->core()->raw(), from_code, to_code});
  return true;
}

// ---- CIpcLinkImpl

CIpcLinkImpl::~CIpcLinkImpl() {
  core_->close();
}

void CIpcLinkImpl::ipc_link_send(std::uint32_t code, const void* data, std::uint32_t size) {
  core_->send(code, data, size);
}
void CIpcLinkImpl::ipc_link_send_all(std::uint32_t code, const void* data, std::uint32_t size) {
  core_->send_all(code, data, size);
}
void CIpcLinkImpl::ipc_link_send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data,
                                    std::uint32_t size) {
  core_->send_to(peer, code, data, size);
}
void CIpcLinkImpl::ipc_link_close() {
  core_->close();
}
void CIpcLinkImpl::ipc_link_make_payload(CBufPtr& out, const void* data, std::uint32_t size) {
  out = wrap_payload(data, size);
}
void CIpcLinkImpl::ipc_link_read_payload(CBufPtr& out, const CBufPtr& received) {
  out = unwrap_payload(received.get());
}
void CIpcLinkImpl::ipc_link_current_peer(CIpcPeerPtr& out) {
  out = core_->current_peer();
}
bool CIpcLinkImpl::ipc_link_is_raw() {
  return core_->raw();
}
std::uint32_t CIpcLinkImpl::ipc_link_check_peers() {
  return core_->check_peers();
}
std::uint16_t CIpcLinkImpl::ipc_link_port() {
  return core_->port();
}
std::uint32_t CIpcLinkImpl::ipc_link_peer_count() {
  return core_->peer_count();
}
bool CIpcLinkImpl::ipc_link_forward(const CIpcPeerPtr& from, std::uint32_t from_code,
                                    const std::shared_ptr<CIpcLink>& to_link, const CIpcPeerPtr& to,
                                    std::uint32_t to_code) {
  return core_->forward(from, from_code, to_link, to, to_code);
}

std::shared_ptr<CIpcLinkImpl> make_link(LinkOptions options) {
  auto core = std::make_shared<LinkCore>(std::move(options));
  auto link = std::make_shared<CIpcLinkImpl>(core);
  core->start(link);
  return link;
}

}  // namespace vorn::ipc
