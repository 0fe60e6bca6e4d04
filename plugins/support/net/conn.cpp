#include "conn.h"

#include <Poco/Timespan.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "vorn/hex.h"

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
  conn->queue(encode_frame(MsgType::hello, false, 0, 0, {}, nullptr, 0));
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
}

CNetConn::~CNetConn() {
  SSL_free(ssl_);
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

void CNetConn::queue(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(std::move(bytes));
  }
  wake();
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
  auto bytes = encode_frame(type, flag, cmd, request_no, policy_name, body ? body->cbuf_data() : nullptr,
                            body ? body->cbuf_size() : 0);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A sender that outruns the connection waits for room rather than
    // piling a whole file up in memory.
    if (type == MsgType::send) cv_.wait(lock, [this] { return closed_ || out_bytes_ < kSendQueueBytes; });
    if (closed_) throw std::runtime_error("[net] the connection to " + peer_ + " is closed");
    if (!ready_) throw std::runtime_error("[net] " + peer_ + " is not ready");
    out_bytes_ += bytes.size();
    out_.push_back(std::move(bytes));
  }
  wake();
}

CBufPtr CNetConn::request(CClock& clock, std::uint32_t cmd, const std::string& policy_name,
                          const CBufPtr& body, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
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
  std::vector<std::uint8_t> bytes;
  try {
    bytes = encode_frame(MsgType::request, false, cmd, no, policy_name, body ? body->cbuf_data() : nullptr,
                         body ? body->cbuf_size() : 0);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(no);
    throw;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closed_) {
    out_.push_back(std::move(bytes));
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

std::string CNetConn::run(const Hooks& hooks) {
  block_sigpipe();
  std::string why;
  int fd = static_cast<int>(socket_.impl()->sockfd());
  try {
    socket_.setBlocking(false);
  } catch (const std::exception& e) {
    why = e.what();
  }
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto hello_deadline = std::chrono::steady_clock::now() + settings_.io_timeout;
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
    why = read_some(want_pollout, more, hooks);
    if (!why.empty()) break;
    int timeout_ms = more ? 0 : -1;
    if (!ready()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hello_deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = "no hello from the peer";
        break;
      }
      if (!more) timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_pollout ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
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
      writing_.clear();
      written_ = 0;
      if (out_.empty()) return {};
      writing_ = std::move(out_.front());
      out_.pop_front();
      std::size_t before = out_bytes_;
      out_bytes_ -= std::min(out_bytes_, writing_.size());
      if (before >= kSendQueueBytes && out_bytes_ < kSendQueueBytes) cv_.notify_all();
    }
    // A write that wanted more room is repeated with the same bytes.
    int len = static_cast<int>(std::min<std::size_t>(writing_.size() - written_, 1u << 30));
    ERR_clear_error();
    int rc = SSL_write(ssl_, writing_.data() + written_, len);
    if (rc > 0) {
      written_ += static_cast<std::size_t>(rc);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_WRITE) {
      want_pollout = true;
      return {};
    }
    if (err == SSL_ERROR_WANT_READ) return {};
    return ssl_failure(rc, "write");
  }
}

std::string CNetConn::read_some(bool& want_pollout, bool& more, const Hooks& hooks) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int round = 0; round < kReadsPerRound; ++round) {
    ERR_clear_error();
    int rc = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (rc > 0) {
      in_.insert(in_.end(), buf.begin(), buf.begin() + rc);
      std::string why = take_frames(hooks);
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
      Frame f;
      std::size_t n = decode_frame(in_.data() + in_off_, in_.size() - in_off_, settings_.max_body, f);
      if (n == 0) break;
      in_off_ += n;
      if (f.type == MsgType::hello) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (ready_) return "[net] a second hello";
          ready_ = true;
        }
        if (hooks.on_ready) hooks.on_ready();
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_) return "[net] a message before the hello";
      }
      if (f.type == MsgType::reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(f.request_no);
        if (it != pending_.end()) {
          it->second->answer = std::make_shared<CNetBuf>(std::move(f.body));
          it->second->done = true;
          pending_.erase(it);
          cv_.notify_all();
        }
        continue;
      }
      if (hooks.on_command) hooks.on_command(std::move(f));
    }
  } catch (const FrameError& e) {
    return e.what();
  }
  if (in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  } else if (in_off_ > in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_off_));
    in_off_ = 0;
  }
  return {};
}

std::string CNetConn::ssl_failure(int rc, const char* what) {
  fatal_ = true;
  return std::string("[net] TLS ") + what + " failed: " + tls_error_text(ssl_, rc);
}

void CNetConn::finish(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (close_reason_.empty()) close_reason_ = why;
    pending_.clear();
    out_.clear();
    out_bytes_ = 0;
  }
  cv_.notify_all();
  if (!fatal_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  try {
    socket_.shutdown();
  } catch (...) {
  }
  try {
    socket_.close();
  } catch (...) {
  }
}

}  // namespace vorn::net
