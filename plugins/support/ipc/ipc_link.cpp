/*
 * Opens, accepts and serves the connections of one link, each served by a blocking reader on its
 * own thread. make_link starts a core, which binds and spawns the accepting loop for a listening
 * link, or spawns the loop that connects for a client. Both hand a socket to serve, which does the
 * handshake, enters the connection in conns_, reads until it ends and takes it out again. mutex_
 * guards closed_, conns_, current_ and the guard counts. Closing sets closed_, then wakes the
 * waits through cv_ and wake_fd_ and shuts the connections down, so the threads end by themselves.
 */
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

#include "ipc_sockets.h"
#include "vorn/exc_text.h"

namespace vorn::ipc {

namespace {

// Between two attempts at a listening address in use.
constexpr std::chrono::milliseconds kListenRetryPause{200};

// Only counts down, when the thread's work ends; spawn counts up before the thread exists, so
// threads() cannot read 0 while a thread is still on its way.
class ThreadCount {
 public:
  explicit ThreadCount(std::atomic<int>& n) : n_(n) {}
  ~ThreadCount() { --n_; }

 private:
  std::atomic<int>& n_;
};

}  // namespace

// ---- LinkCore

LinkCore::LinkCore(LinkOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    tls_ = options_.tls;
  } else if (options_.encrypt) {
    // Built once for the link and passed to every handshake; tls_ stays null on a plain link.
    const auto& s = options_.settings;
    tls_ = std::make_shared<TlsContext>(s.tls_ca_file, s.tls_cert_file, s.tls_key_file, s.tls_key_pass);
  }
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.get() < 0) throw std::system_error(errno, std::generic_category(), "[ipc] eventfd");
}

LinkCore::~LinkCore() = default;

// Runs on the link's own threads, where an exception leaving the reporter would end the loop that
// called it, so it is dropped.
void LinkCore::report(std::uint32_t level, const std::string& text) {
  if (!options_.report) return;
  try {
    options_.report(level, text);
  } catch (...) {
  }
}

// Each count taken here is given back exactly once: by ThreadCount when the task ran, or below
// when no thread took it.
bool LinkCore::spawn(std::function<void()> fn) {
  ++threads_;
  try {
    // The task owns a reference to the core, so callers may capture a bare this in fn. It also
    // needs the core to be held by a shared_ptr already, which is why start is not part of the
    // constructor.
    std::function<void()> task = [self = shared_from_this(), fn = std::move(fn)] {
      ThreadCount count(self->threads_);
      fn();
    };
    if (options_.settings.reuse_threads) {
      if (run_on_pool_thread(std::move(task))) return true;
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

// Must run once, after the core is in a shared_ptr. The facade is held weakly: a strong reference
// from the core would keep the facade's destructor, and with it the close, from ever running.
void LinkCore::start(const std::weak_ptr<CIpcLink>& facade) {
  facade_ = facade;
  if (!options_.listen) {
    port_ = options_.port;
    if (!spawn([this] { connect_loop(); })) throw std::runtime_error("[ipc] cannot start the link's thread");
    return;
  }
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  // With listen_retry_ms at 0 the deadline has passed at once and a single attempt is made. With
  // 500 the attempts fall at about 0, 200, 400 and 500 ms, the last pause being cut to what is
  // left.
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
  // Reached with any errno: only EADDRINUSE is worth waiting for, other failures come here after
  // the first attempt that gives them.
  if (listen_fd_.get() < 0)
    throw std::system_error(last_errno, std::generic_category(), "[ipc] cannot listen on " + where);
  // The port is taken from the bound socket, not from the options: with port 0 the kernel picks
  // one, and port() has to tell which.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  address_text(bound, port_);
  if (!spawn([this] { accept_loop(); })) throw std::runtime_error("[ipc] cannot start the link's thread");
}

int LinkCore::listen_once() {
  AddrList list(options_.address, options_.port, true);
  // What is returned when the list holds no address to try.
  int last_errno = EADDRNOTAVAIL;
  // The first address that both binds and listens is the one used; a socket that failed is closed
  // as fd leaves its scope.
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

// May be called repeatedly and from several threads; only the first call gets past closed_. It
// does not wait for the threads to end.
void LinkCore::close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Copied so that the shutdowns below run without mutex_, which the connections' threads need
    // in order to leave conns_.
    conns = conns_;
    if (current_ && std::find(conns.begin(), conns.end(), current_) == conns.end()) conns.push_back(current_);
  }
  cv_.notify_all();
  // An eventfd takes eight-byte writes. Polling does not use the count up, so the descriptor stays
  // readable and ends every later poll too, not just the one under way.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t rc = ::write(wake_fd_.get(), &one, sizeof(one));
  for (auto& c : conns) c->ipc_peer_shutdown();
}

void LinkCore::refused(int fd, const std::string& reason) {
  std::string address;
  std::uint16_t port = 0;
  // A socket whose other end is already gone may have no address to give; the refusal is still
  // passed on without it.
  try {
    endpoint(fd, false, address, port);
  } catch (...) {
  }
  // The callback replaces the report, even when it throws.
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
  // A silent peer is given up after about 30 + 3 * 10 = 60 seconds without traffic.
  const int idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  // 0 sets no bound. Otherwise 2500 ms becomes 2 s and 500000 us for the blocking write, while
  // TCP_USER_TIMEOUT takes milliseconds and bounds how long sent data may stay unacknowledged.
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
  // A quarter of the time-out, kept within 10 to 1000 ms: 2000 gives 500, 60000 gives 1000, 20
  // gives 10. Without a time-out, -1 lets poll wait until something happens.
  const int look_ms = idle_ms ? static_cast<int>(std::clamp<std::uint32_t>(idle_ms / 4, 10, 1000)) : -1;
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    // Checked on every turn, not only when poll times out, so a steady flow of new connections
    // cannot put it off; next_look keeps that flow from causing a scan per connection.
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
    // Looked at before the listening socket, so a closed link takes no further connection even if
    // one is waiting.
    if (fds[1].revents || is_closed()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory: give the system a moment instead of spinning.
      report(3, std::string("[ipc] accept failed: ") + std::strerror(errno));
      // The pause waits on wake_fd_ rather than sleeping, so a close cuts it short.
      pollfd wake{wake_fd_.get(), POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    // A cap of 0 is no cap. Connections in their handshake count towards max_connections as well:
    // with a cap of 10, 4 in handshake and 6 open refuse the next.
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
    // The address was counted just before, so a refusal here must give that count back.
    if (options_.guard && !admit(conn)) {
      release_source(conn);
      continue;
    }
    // Counted before the thread starts, so the next turn of this loop already sees it. serve gives
    // it back; when no thread could be had, the branch below does.
    ++handshakes_;
    if (!spawn([this, conn] {
          // serve returns only once the connection is over, so the guard's counts cover its whole
          // life.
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
  // Frees the address as soon as accepting ends, though the core may live on for its connections.
  listen_fd_ = UniqueFd(-1);
}

namespace {

// Widened to 64 bits so that -1 is free for an unknown uid: even uid 4294967295 keeps a key of its
// own.
std::int64_t uid_key(const std::optional<std::uint32_t>& uid) {
  return uid ? static_cast<std::int64_t>(*uid) : -1;
}

}  // namespace

// True without a cap too, but then conn->source stays unset and release_source has nothing to
// undo.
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
    // A new entry starts at 0 and cap is at least 1 here, so it is counted at once and no entry is
    // left at 0. Connections whose address could not be read share one entry.
    std::uint32_t& from = by_source_[address];
    if (from < cap) {
      ++from;
      conn->source = address;
      return true;
    }
  }
  // Outside the lock, because the callback may call back into the link and mutex_ is not
  // recursive.
  refused(fd, "[ipc] too many connections from this address");
  return false;
}

// Erases an address with its last connection, so the map holds only addresses that have one.
void LinkCore::release_source(const std::shared_ptr<Conn>& conn) {
  if (!conn->source) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_source_.find(*conn->source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

// Collects under the lock and acts after it, since on_idle may call into the link. The connections
// stay in conns_ until their own threads see the end and remove them in serve.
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
    // Asked for before the shutdown, while the socket still has a remote end to name.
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

// Needs options_.guard to be set. Each true must be matched by one release; a false has counted
// nothing.
bool LinkCore::admit(const std::shared_ptr<Conn>& conn) {
  const CIpcGuard& g = *options_.guard;
  // The hello deadline runs from here, so time spent in the handshake is part of it.
  conn->accepted_at = std::chrono::steady_clock::now();
  std::uint32_t uid = 0;
  if (conn->ipc_peer_uid(uid)) conn->guard_uid = uid;
  CIpcGuard::Admit admit = CIpcGuard::Admit::await_message;
  if (g.admit_peer) {
    try {
      admit = g.admit_peer(conn->guard_uid);
    } catch (...) {
      // A callback that fails must not let a connection in.
      admit = CIpcGuard::Admit::refuse;
    }
  }
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup adds an entry of 0 for a new uid; a refusal removes it again below, so refused
    // users leave nothing in the map. Checks and counting share one lock so that the totals agree
    // with the entries.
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

// The time left is worked out anew on each turn, so an interrupted or capped poll does not move
// the deadline.
bool LinkCore::wait_for_hello(Conn& conn) {
  const auto deadline =
      conn.accepted_at + std::chrono::milliseconds(std::max<std::uint32_t>(options_.guard->hello_timeout_ms, 1));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn.ipc_peer_socket(), POLLIN | POLLRDHUP, 0};
    // The cast above cuts fractions off, so 4.7 ms left reads as 4; the added 1 keeps poll from
    // waking before the deadline. The cap of 60000 keeps the value within an int, and the loop
    // waits for the rest.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;  // bytes, an end, or an error the read reports
  }
}

int LinkCore::connect_once() {
  AddrList list(options_.address, options_.port, false);
  // Applies to each address, so a name with three addresses can take three times as long.
  const int limit = static_cast<int>(std::max<std::uint32_t>(options_.settings.connect_timeout_ms, 1));
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    // Non-blocking only for the connect, so that poll can bound it and a close can end it.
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
      // A writable socket only says that the attempt ended; SO_ERROR says how. A readable wake_fd_
      // counts as a failure, which also ends the attempts at the remaining addresses quickly.
      connected =
          rc > 0 && !fds[1].revents && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket blocks again by now, as the send time-out set here needs.
    prepare_socket(fd);
    return fd;
  }
  return -1;
}

void LinkCore::connect_loop() {
  const CClockPtr clock = options_.clock ? options_.clock() : nullptr;
  // Waited after a failed attempt and after a lost connection alike; at least 1 ms, so that a
  // setting of 0 does not spin.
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
    // closed_ is set under the same mutex, so a close comes either before this check or during the
    // wait, and its wake-up cannot be missed.
    if (closed_) break;
    if (clock)
      clock->wait_for(cv_, lock, pause, [this] { return closed_; });
    else
      cv_.wait_for(lock, pause, [this] { return closed_; });
  }
}

// Runs on the connection's own thread until it ends. The connect and disconnect notices come in
// pairs: a connection that fails before it opened returns early and gives neither.
void LinkCore::serve(const std::shared_ptr<Conn>& conn) {
  // An accepted connection counts as in its handshake until it opened or failed.
  struct Handshake {
    std::atomic<std::uint32_t>* count;
    ~Handshake() {
      if (count) --*count;
    }
    // Clears the pointer so that the destructor, which covers the early returns, does not count
    // down a second time.
    void done() {
      if (count) --*count;
      count = nullptr;
    }
  } handshake{options_.listen ? &handshakes_ : nullptr};
  try {
    conn->start_stream(
        tls_, std::chrono::milliseconds(std::max<std::uint32_t>(options_.settings.connect_timeout_ms, 1)));
  } catch (const std::exception& e) {
    // Before the shutdown, while the remote address can still be read.
    refused(conn->ipc_peer_socket(), e.what());
    conn->ipc_peer_shutdown();
    return;
  }
  {
    // The check and the entry into conns_ share one lock with close: either close finds the
    // connection in its copy, or closed_ is seen here. Split, a connection could outlive the
    // close.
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
  // Before the first read, so no message is delivered ahead of the connect notice.
  notify(conn, false);
  try {
    if (options_.raw)
      read_raw(conn);
    else
      read_frames(conn);
  } catch (const std::exception& e) {
    // A read that fails after a shutdown from this side is expected and not reported.
    if (conn->ipc_peer_is_connected() && !is_closed()) report(4, e.what());
  }
  conn->set_open(false);
  conn->ipc_peer_shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
    if (current_ == conn) current_.reset();
  }
  // After the removal, so the disconnect callback no longer finds the connection among the link's
  // own.
  notify(conn, true);
}

// ---- CIpcLinkImpl

CIpcLinkImpl::~CIpcLinkImpl() {
  // The threads hold the core, not this object, so the core lives on until the last of them has
  // ended.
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

// The facade exists before start, so callbacks from the first connection can already reach it.
// When start throws, dropping the facade closes the core.
std::shared_ptr<CIpcLinkImpl> make_link(LinkOptions options) {
  auto core = std::make_shared<LinkCore>(std::move(options));
  auto link = std::make_shared<CIpcLinkImpl>(core);
  core->start(link);
  return link;
}

}  // namespace vorn::ipc
