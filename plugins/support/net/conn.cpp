#include "conn.h"

#include <Poco/Timespan.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "vorn/hex.h"
#include "vorn/raw_buf.h"

namespace vorn::net {

namespace {

Poco::Timespan timespan(std::chrono::milliseconds ms) {
  return Poco::Timespan(ms.count() * 1000);
}

// The reason a TLS call failed, from OpenSSL's error queue, the certificate
// check and errno, in that order of preference.
std::string tls_error_text(SSL* ssl, int rc) {
  int saved_errno = errno;
  int err = SSL_get_error(ssl, rc);
  std::string text;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    text += (text.empty() ? "" : ": ") + std::string(X509_verify_cert_error_string(verify));
  if (text.empty()) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
      text = "timed out";
    else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && (rc == 0 || saved_errno == 0)))
      text = "connection closed by the peer";
    else if (err == SSL_ERROR_SYSCALL)
      text = std::strerror(saved_errno);
    else
      text = "TLS error " + std::to_string(err);
  }
  ERR_clear_error();
  return text;
}

std::string common_name(X509* cert) {
  char buf[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return vorn::to_hex(md, len);
}

// Reads done in one round before writes get their turn again.
constexpr int kReadsPerRound = 16;
// The TLS session's buffer of bytes read from the socket.
constexpr std::size_t kTlsReadBuffer = 128 * 1024;
// Records made for sending gather in a buffer of this size and go to the
// socket in one write each time it fills or the queue runs dry: one system
// call (and one wake-up of the peer) for many 16 KiB records.
constexpr std::size_t kTlsWriteBatch = 256 * 1024;

// Whether the socket's peer is on this host: a loopback address, or the
// address the socket itself has (the kernel routes that through loopback too).
bool same_host(int fd) {
  sockaddr_storage here{}, there{};
  socklen_t here_size = sizeof here, there_size = sizeof there;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_size) != 0 ||
      here.ss_family != there.ss_family)
    return false;
  if (there.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(here).sin_addr;
    const auto& b = reinterpret_cast<const sockaddr_in&>(there).sin_addr;
    return (ntohl(b.s_addr) >> 24) == 127 || a.s_addr == b.s_addr;
  }
  if (there.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(here).sin6_addr;
    const auto& b = reinterpret_cast<const sockaddr_in6&>(there).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&b) || std::memcmp(&a, &b, sizeof a) == 0) return true;
    return IN6_IS_ADDR_V4MAPPED(&b) && b.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::shared_ptr<CNetConn> CNetConn::handshake(Poco::Net::StreamSocket socket,
                                              const Poco::Net::Context::Ptr& ctx, bool server,
                                              const Settings& settings) {
  if (!ctx) throw std::runtime_error("[net] no TLS context");
  socket.setReceiveTimeout(timespan(settings.io_timeout));
  socket.setSendTimeout(timespan(settings.io_timeout));
  socket.setKeepAlive(true);
  socket.setNoDelay(true);
  SSL* ssl = SSL_new(ctx->sslContext());
  if (!ssl) throw std::runtime_error("[net] cannot make a TLS session");
  // Room for many records per read once the connection runs (see run).
  SSL_set_default_read_buffer_len(ssl, kTlsReadBuffer);
  const int fd = static_cast<int>(socket.impl()->sockfd());
  SSL_set_fd(ssl, fd);
  // One deadline for the whole handshake: a peer that sends a byte now and
  // then must not hold the connection (and its thread) for ever.
  const auto deadline = std::chrono::steady_clock::now() + settings.io_timeout;
  socket.setBlocking(false);
  int rc = 0;
  std::string why;
  for (;;) {
    ERR_clear_error();
    rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      why = tls_error_text(ssl, rc);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ERR_clear_error();
      why = "not done within " + std::to_string(settings.io_timeout.count()) + " ms";
      break;
    }
  }
  socket.setBlocking(true);
  std::string name;
  std::string print;
  if (why.empty()) {
    // The context demands and checks the certificate already; this makes
    // sure of it whatever the context was told.
    X509* cert = SSL_get1_peer_certificate(ssl);
    long verify = SSL_get_verify_result(ssl);
    if (!cert)
      why = "the peer sent no certificate";
    else if (verify != X509_V_OK)
      why = X509_verify_cert_error_string(verify);
    else {
      name = common_name(cert);
      print = fingerprint(cert);
    }
    if (cert) X509_free(cert);
  }
  if (!why.empty()) {
    SSL_free(ssl);
    throw std::runtime_error("[net] TLS handshake failed: " + why);
  }
  std::shared_ptr<CNetConn> conn(new CNetConn(std::move(socket), ssl, settings));
  conn->peer_name_ = name;
  conn->peer_fingerprint_ = print;
  conn->queue({encode_frame(MsgType::hello, false, 0, 0, {}, nullptr, 0), nullptr});
  return conn;
}

CNetConn::CNetConn(Poco::Net::StreamSocket socket, SSL* ssl, const Settings& settings)
    : socket_(std::move(socket)), ssl_(ssl), settings_(settings) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    SSL_free(ssl_);
    throw std::runtime_error(std::string("[net] eventfd: ") + std::strerror(errno));
  }
  try {
    peer_ = socket_.peerAddress().toString();
  } catch (...) {
    peer_ = "?";
  }
  peer_is_local_ = same_host(static_cast<int>(socket_.impl()->sockfd()));
}

std::uint64_t CNetConn::measured_rate() {
  // The kernel's struct tcp_info (linux/tcp.h, which clashes with the C
  // library's older one): byte 7 bit 0 says the sender held the last
  // delivery-rate sample back; the rate is the u64 at 160.
  constexpr socklen_t kRateAt = 160;
  alignas(8) std::uint8_t info[256] = {};
  socklen_t size = sizeof info;
  {
    // Closed only after closed_ is set under this lock: the descriptor is still this socket's.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ ||
        ::getsockopt(static_cast<int>(socket_.impl()->sockfd()), IPPROTO_TCP, TCP_INFO, info, &size) != 0)
      return 0;
  }
  if (size < kRateAt + 8 || (info[7] & 1) != 0) return 0;
  std::uint64_t rate = 0;
  std::memcpy(&rate, info + kRateAt, sizeof rate);
  return rate;
}

CNetConn::~CNetConn() {
  SSL_free(ssl_);
  if (out_bio_) BIO_free(out_bio_);
  ::close(wake_fd_);
}

bool CNetConn::ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_ && !closed_;
}

bool CNetConn::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void CNetConn::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void CNetConn::wake_writer() {
  // The connection's own thread writes what it queued before it polls again.
  if (std::this_thread::get_id() == runner_.load(std::memory_order_relaxed))
    queued_here_ = true;
  else
    wake();
}

void CNetConn::queue(Outgoing frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(std::move(frame));
  }
  wake_writer();
}

CNetConn::Outgoing CNetConn::outgoing(MsgType type, bool flag, std::uint32_t cmd, std::uint32_t request_no,
                                      const std::string& policy_name, const CBufPtr& body) {
  // Below kBodyApart a body is copied behind its head: one write, one TLS record.
  const std::size_t body_len = body ? body->cbuf_size() : 0;
  if (body_len >= kBodyApart)
    return {encode_frame_head(type, flag, cmd, request_no, policy_name, body_len), body};
  return {encode_frame(type, flag, cmd, request_no, policy_name, body ? body->cbuf_data() : nullptr, body_len),
          nullptr};
}

void CNetConn::close(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = why;
  }
  cv_.notify_all();
  wake();
}

void CNetConn::post(MsgType type, bool flag, std::uint32_t cmd, std::uint32_t request_no,
                    const std::string& policy_name, const CBufPtr& body) {
  auto frame = outgoing(type, flag, cmd, request_no, policy_name, body);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A sender that outruns the connection waits for room rather than
    // piling a whole file up in memory.
    // Not the connection's own thread: nobody else empties the queue.
    if (type == MsgType::send && std::this_thread::get_id() != runner_)
      cv_.wait(lock, [this] { return closed_ || out_bytes_ < kSendQueueBytes; });
    if (closed_) throw std::runtime_error("[net] the connection to " + peer_ + " is closed");
    if (!ready_) throw std::runtime_error("[net] " + peer_ + " is not ready");
    out_bytes_ += frame.size();
    out_.push_back(std::move(frame));
  }
  wake_writer();
}

std::uint32_t CNetConn::enlist(const std::shared_ptr<Pending>& pending, std::uint32_t cmd,
                               const std::string& policy_name, const CBufPtr& body, Outgoing& frame) {
  std::uint32_t no = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::runtime_error("[net] the connection to " + peer_ + " is closed");
    if (!ready_) throw std::runtime_error("[net] " + peer_ + " is not ready");
    do {
      no = next_request_++;
    } while (no == 0 || pending_.count(no));
    pending_[no] = pending;
  }
  try {
    frame = outgoing(MsgType::request, false, cmd, no, policy_name, body);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(no);
    throw;
  }
  return no;
}

CBufPtr CNetConn::request(CClock& clock, std::uint32_t cmd, const std::string& policy_name,
                          const CBufPtr& body, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  Outgoing frame;
  const std::uint32_t no = enlist(pending, cmd, policy_name, body, frame);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closed_) {
    out_.push_back(std::move(frame));
    wake();
    clock.wait_for(cv_, lock, timeout, [&] { return pending->done || closed_; });
  }
  if (pending->done) return pending->answer;
  pending_.erase(no);
  if (closed_)
    throw std::runtime_error("[net] " + peer_ + " closed before answering command " + std::to_string(cmd) +
                             ": " + close_reason_);
  throw std::runtime_error("[net] no answer from " + peer_ + " to command " + std::to_string(cmd) +
                           " within " + std::to_string(timeout.count()) + " ms");
}

void CNetConn::request_async(CClockPtr clock, std::uint32_t cmd, const std::string& policy_name,
                             const CBufPtr& body, std::chrono::milliseconds timeout, Done done) {
  auto pending = std::make_shared<Pending>();
  pending->on_done = std::move(done);
  pending->cmd = cmd;
  pending->timeout = timeout;
  pending->deadline = clock->steady_now() + timeout;
  pending->clock = std::move(clock);
  Outgoing frame;
  const std::uint32_t no = enlist(pending, cmd, policy_name, body, frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed meanwhile: the close has told done already, unless it came first.
    if (closed_) {
      if (pending_.erase(no) == 0) return;
      throw std::runtime_error("[net] the connection to " + peer_ + " is closed");
    }
    out_.push_back(std::move(frame));
  }
  wake_writer();
}

void CNetConn::expire_requests() {
  std::vector<std::shared_ptr<Pending>> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& p = it->second;
      if (p->on_done && p->clock->steady_now() >= p->deadline) {
        late.push_back(p);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : late)
    p->on_done(nullptr, "[net] no answer from " + peer_ + " to command " + std::to_string(p->cmd) + " within " +
                            std::to_string(p->timeout.count()) + " ms");
}

int CNetConn::next_expiry_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  long long best = -1;
  for (auto& [no, p] : pending_) {
    if (!p->on_done) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->deadline - p->clock->steady_now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    long long slice = p->clock->timer_slice(left).count();
    if (best < 0 || slice < best) best = slice;
  }
  return best < 0 ? -1 : static_cast<int>(std::min<long long>(best, 1 << 30));
}

std::string CNetConn::run(const Hooks& hooks) {
  block_sigpipe();
  runner_ = std::this_thread::get_id();
  std::string why;
  int fd = static_cast<int>(socket_.impl()->sockfd());
  try {
    socket_.setBlocking(false);
  } catch (const std::exception& e) {
    why = e.what();
  }
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read of the socket takes what has arrived, many records at once,
  // rather than two reads per record (its header, then the rest). Bytes
  // read ahead are taken by read_some before every poll.
  SSL_set_read_ahead(ssl_, 1);
  // The session writes its records into one end of a pair; flush_out sends
  // what gathered at the other end (see kTlsWriteBatch).
  BIO* records = nullptr;
  if (why.empty()) {
    if (BIO_new_bio_pair(&records, kTlsWriteBatch, &out_bio_, 4096) == 1)
      SSL_set0_wbio(ssl_, records);
    else
      why = "[net] cannot make the TLS write buffer";
  }
  std::weak_ptr<CNetConn> weak = weak_from_this();
  bodies_->on_give_back([weak] {
    if (auto self = weak.lock()) self->body_returned();
  });
  auto hello_deadline = std::chrono::steady_clock::now() + settings_.io_timeout;
  auto next_let_go = std::chrono::steady_clock::now() + settings_.kept_bodies_quiet;
  while (why.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        why = close_reason_;
        break;
      }
    }
    bool want_pollout = false;
    why = write_some(want_pollout);
    if (!why.empty()) break;
    bool more = false;
    bool paused = false;
    why = read_some(want_pollout, more, paused, hooks);
    if (!why.empty()) break;
    // What the handlers queued on this thread meanwhile goes now.
    if (std::exchange(queued_here_, false)) {
      why = write_some(want_pollout);
      if (!why.empty()) break;
    }
    // Reading may have made records too (a key update's answer).
    why = flush_out(want_pollout);
    if (!why.empty()) break;
    expire_requests();
    int timeout_ms = more ? 0 : next_expiry_ms();
    if (paused) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *held_since_ + settings_.held_bodies_longest - std::chrono::steady_clock::now());
      const int hold_ms = static_cast<int>(std::max<long long>(left.count(), 1));
      if (timeout_ms < 0 || hold_ms < timeout_ms) timeout_ms = hold_ms;
    }
    // Bodies kept, or out with handlers to be kept, wake the loop once a
    // quiet period: freed when no frame took one meanwhile. None, no wakeup.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_let_go) {
      bodies_->let_go_if_idle();
      next_let_go = now + settings_.kept_bodies_quiet;
    }
    if (!more && (bodies_->kept_bytes() > 0 || bodies_->held_bytes() > 0)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_let_go -
                                                                              std::chrono::steady_clock::now());
      const int let_go_ms = static_cast<int>(std::max<long long>(left.count(), 1));
      if (timeout_ms < 0 || let_go_ms < timeout_ms) timeout_ms = let_go_ms;
    }
    if (!ready()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hello_deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = "no hello from the peer";
        break;
      }
      if (!more && (timeout_ms < 0 || left.count() < timeout_ms)) timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, static_cast<short>((paused ? 0 : POLLIN) | (want_pollout ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // A peer gone while reading is held: read on, to learn of it.
    if (paused && (fds[0].revents & (POLLHUP | POLLERR))) peer_hung_up_ = true;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
  }
  finish(why);
  return why;
}

std::string CNetConn::write_some(bool& want_pollout) {
  for (;;) {
    if (written_ >= writing_.size()) {
      std::lock_guard<std::mutex> lock(mutex_);
      writing_ = Outgoing{};
      written_ = 0;
      if (out_.empty()) break;
      writing_ = std::move(out_.front());
      out_.pop_front();
      std::size_t before = out_bytes_;
      out_bytes_ -= std::min(out_bytes_, writing_.size());
      if (before >= kSendQueueBytes && out_bytes_ < kSendQueueBytes) cv_.notify_all();
    }
    // The head, then the body; a write that wanted more room is repeated
    // with the same bytes.
    const std::size_t head = writing_.head.size();
    const std::uint8_t* from = written_ < head ? writing_.head.data() + written_
                                               : writing_.body->cbuf_data() + (written_ - head);
    const std::size_t left = written_ < head ? head - written_ : writing_.size() - written_;
    int len = static_cast<int>(std::min<std::size_t>(left, 1u << 30));
    ERR_clear_error();
    int rc = SSL_write(ssl_, from, len);
    if (rc > 0) {
      written_ += static_cast<std::size_t>(rc);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_WRITE) {
      // The records gathered fill the buffer: off to the socket with them.
      std::string why = flush_out(want_pollout);
      if (!why.empty() || want_pollout) return why;
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) break;
    return ssl_failure(rc, "write");
  }
  return flush_out(want_pollout);
}

std::string CNetConn::flush_out(bool& want_pollout) {
  const int fd = static_cast<int>(socket_.impl()->sockfd());
  for (;;) {
    char* from = nullptr;
    const int n = BIO_nread0(out_bio_, &from);
    if (n <= 0) return {};
    const ssize_t sent = ::send(fd, from, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want_pollout = true;
        return {};
      }
      fatal_ = true;
      return std::string("[net] TLS write failed: ") + std::strerror(errno);
    }
    BIO_nread(out_bio_, &from, static_cast<int>(sent));
  }
}

bool CNetConn::hold_reading() {
  // A body under way is read to its end: its handler is what lets go.
  if (peer_hung_up_ || reading_body_ || bodies_->held_bytes() < settings_.held_bodies_most) {
    held_since_.reset();
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!held_since_) {
    held_since_ = now;
  } else if (now - *held_since_ >= settings_.held_bodies_longest) {
    held_since_ = now;  // one round read, then held again
    return false;
  }
  reading_held_ = true;
  // A body let go before the flag was up told nobody: look again.
  if (bodies_->held_bytes() < settings_.held_bodies_most) {
    reading_held_ = false;
    held_since_.reset();
    return false;
  }
  return true;
}

void CNetConn::body_returned() {
  if (reading_held_.exchange(false)) wake();
}

std::string CNetConn::read_some(bool& want_pollout, bool& more, bool& paused, const Hooks& hooks) {
  constexpr std::size_t kReadSize = 64 * 1024;
  for (int round = 0; round < kReadsPerRound; ++round) {
    if (hold_reading()) {
      paused = true;
      return {};
    }
    std::uint8_t* to;
    std::size_t room;
    if (reading_body_) {
      to = reading_.body->cbuf_data() + body_got_;
      room = reading_.body->cbuf_size() - body_got_;
    } else {
      // Read straight behind the bytes kept: no zeroed scratch buffer, no copy.
      // The bytes kept move to the front only when no more than were taken
      // before them, else the buffer doubles: each byte is moved a few times at most.
      if (in_cap_ - in_len_ < kReadSize) {
        const std::size_t kept = in_len_ - in_off_;
        if (in_off_ >= kept && in_cap_ - kept >= kReadSize) {
          std::memmove(in_.get(), in_.get() + in_off_, kept);
        } else {
          std::size_t cap = std::max(2 * in_cap_, 4 * kReadSize);
          while (cap - kept < kReadSize) cap *= 2;
          auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
          if (kept) std::memcpy(grown.get(), in_.get() + in_off_, kept);
          in_ = std::move(grown);
          in_cap_ = cap;
        }
        in_off_ = 0;
        in_len_ = kept;
      }
      to = in_.get() + in_len_;
      room = in_cap_ - in_len_;
    }
    ERR_clear_error();
    int rc = SSL_read(ssl_, to, static_cast<int>(std::min<std::size_t>(room, 1u << 30)));
    if (rc > 0) {
      std::string why;
      if (reading_body_) {
        body_got_ += static_cast<std::size_t>(rc);
        if (body_got_ == reading_.body->cbuf_size()) {
          reading_body_ = false;
          why = deliver(std::exchange(reading_, Frame{}), hooks);
        }
      } else {
        in_len_ += static_cast<std::size_t>(rc);
        why = take_frames(hooks);
      }
      if (!why.empty()) return why;
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return {};
    if (err == SSL_ERROR_WANT_WRITE) {
      want_pollout = true;
      return {};
    }
    if (err == SSL_ERROR_ZERO_RETURN) return "closed by the peer";
    return ssl_failure(rc, "read");
  }
  // The session may hold decrypted bytes that poll cannot see.
  more = true;
  return {};
}

std::string CNetConn::take_frames(const Hooks& hooks) {
  try {
    for (;;) {
      const std::uint8_t* p = in_.get() + in_off_;
      const std::size_t present = in_len_ - in_off_;
      if (present < kHeaderSize) break;
      const FrameHeader h = decode_header(p, present, settings_.max_body);
      if (h.body_len >= kBodyApart) {
        // A large body goes into a buffer of the pool, whose bytes held count
        // (see hold_reading); one still to come is read straight into it
        // from here on, as every byte kept belongs to this frame.
        const std::size_t head = kHeaderSize + h.name_len;
        if (present < head) break;
        if (h.type != MsgType::hello && !ready()) return "[net] a message before the hello";
        reading_.type = h.type;
        reading_.flag = h.flag;
        reading_.command = h.command;
        reading_.request_no = h.request_no;
        reading_.policy_name.assign(reinterpret_cast<const char*>(p + kHeaderSize), h.name_len);
        reading_.body = bodies_->take(h.body_len);
        body_got_ = std::min<std::size_t>(present - head, h.body_len);
        std::memcpy(reading_.body->cbuf_data(), p + head, body_got_);
        if (body_got_ == h.body_len) {
          in_off_ += head + body_got_;
          std::string why = deliver(std::exchange(reading_, Frame{}), hooks);
          if (!why.empty()) return why;
          continue;
        }
        reading_body_ = true;
        in_off_ = in_len_ = 0;
        return {};
      }
      Frame f;
      std::size_t n = decode_frame(p, present, settings_.max_body, f);
      if (n == 0) break;
      in_off_ += n;
      std::string why = deliver(std::move(f), hooks);
      if (!why.empty()) return why;
    }
  } catch (const FrameError& e) {
    return e.what();
  }
  if (in_off_ == in_len_) in_off_ = in_len_ = 0;
  return {};
}

std::string CNetConn::deliver(Frame&& f, const Hooks& hooks) {
  if (f.type == MsgType::hello) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_) return "[net] a second hello";
      ready_ = true;
    }
    if (hooks.on_ready) hooks.on_ready();
    return {};
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return "[net] a message before the hello";
  }
  if (f.type == MsgType::reply) {
    std::shared_ptr<Pending> told;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(f.request_no);
      if (it != pending_.end()) {
        it->second->answer = std::move(f.body);
        it->second->done = true;
        if (it->second->on_done) told = it->second;
        pending_.erase(it);
        cv_.notify_all();
      }
    }
    if (told) told->on_done(told->answer, {});
    return {};
  }
  if (hooks.on_command) hooks.on_command(std::move(f));
  return {};
}

std::string CNetConn::ssl_failure(int rc, const char* what) {
  fatal_ = true;
  return std::string("[net] TLS ") + what + " failed: " + tls_error_text(ssl_, rc);
}

void CNetConn::finish(const std::string& why) {
  std::vector<std::shared_ptr<Pending>> unanswered;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (close_reason_.empty()) close_reason_ = why;
    reason = close_reason_;
    for (auto& [no, p] : pending_)
      if (p->on_done) unanswered.push_back(p);
    pending_.clear();
    out_.clear();
    out_bytes_ = 0;
  }
  cv_.notify_all();
  if (!fatal_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    bool ignored = false;
    if (out_bio_) flush_out(ignored);
  }
  try {
    socket_.shutdown();
  } catch (...) {
  }
  try {
    socket_.close();
  } catch (...) {
  }
  for (auto& p : unanswered)
    p->on_done(nullptr, "[net] " + peer_ + " closed before answering command " + std::to_string(p->cmd) + ": " +
                            reason);
}

}  // namespace vorn::net
