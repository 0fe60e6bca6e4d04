#include "ipc_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

namespace vorn::ipc {

namespace {

constexpr std::uint8_t kAcceptByte = 0x01;

std::string openssl_errors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS failure" : text;
}

[[noreturn]] void tls_failure(const std::string& what) {
  throw std::runtime_error("[ipc] " + what + ": " + openssl_errors());
}

int pass_phrase_cb(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  const int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

SSL_CTX* make_ctx(bool server, const std::string& ca_file, const std::string& cert_file,
                  const std::string& key_file, const std::string& key_pass) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) tls_failure("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Both sides present a certificate and check the other's against the CA.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  std::string pass = key_pass;
  SSL_CTX_set_default_passwd_cb(ctx, pass_phrase_cb);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
  const char* failed = nullptr;
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
    failed = "the CA file";
  else if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
    failed = "the certificate file";
  else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    failed = "the key file";
  else if (SSL_CTX_check_private_key(ctx) != 1)
    failed = "the key with its certificate";
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (failed) {
    std::string errors = openssl_errors();
    SSL_CTX_free(ctx);
    throw std::runtime_error(std::string("[ipc] cannot use ") + failed +
                             " of the encrypted links: " + errors);
  }
  return ctx;
}

// ---- keyed links: TLS 1.3 with an external pre-shared key

// The identity both ends name their one key by (it travels in the clear).
constexpr unsigned char kPskIdentity[] = "vorn-keyed-link";
constexpr std::size_t kPskIdentityLen = sizeof(kPskIdentity) - 1;
// TLS_AES_128_GCM_SHA256, the suite the key is bound to.
constexpr unsigned char kPskSuite[] = {0x13, 0x01};
constexpr const char* kPskSuiteName = "TLS_AES_128_GCM_SHA256";
// Derivation of the key from a pass phrase: slow on purpose, since the
// handshake lets a listener test guesses of a weak phrase offline.
constexpr const char* kPskSalt = "vorn ipc keyed link key v1";
constexpr int kPskRounds = 200000;
constexpr std::size_t kPskSize = 32;

const TlsContext* context_of(SSL* ssl) {
  return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// One reference of a session holding the key; null when it cannot be made.
SSL_SESSION* psk_session(SSL* ssl) {
  const TlsContext* ctx = context_of(ssl);
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
  if (!ctx || !cipher) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  if (!session) return nullptr;
  const auto& key = ctx->pre_shared_key();
  if (SSL_SESSION_set1_master_key(session, key.data(), key.size()) != 1 ||
      SSL_SESSION_set_cipher(session, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

int psk_use_session(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* id_len,
                    SSL_SESSION** session) {
  *id = nullptr;
  *id_len = 0;
  *session = nullptr;
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
  // After a retry the server has chosen a hash the key is not bound to: offer none.
  if (!cipher || (md && md != SSL_CIPHER_get_handshake_digest(cipher))) return 1;
  *session = psk_session(ssl);
  if (!*session) return 0;
  *id = kPskIdentity;
  *id_len = kPskIdentityLen;
  return 1;
}

int psk_find_session(SSL* ssl, const unsigned char* id, std::size_t id_len, SSL_SESSION** session) {
  *session = nullptr;
  // An unknown identity gets no key: the handshake then fails for want of a certificate.
  if (id_len != kPskIdentityLen || std::memcmp(id, kPskIdentity, id_len) != 0) return 1;
  *session = psk_session(ssl);
  return *session ? 1 : 0;
}

SSL_CTX* make_psk_ctx(bool server, TlsContext* owner) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) tls_failure("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_app_data(ctx, owner);
  if (SSL_CTX_set_ciphersuites(ctx, kPskSuiteName) != 1) {
    SSL_CTX_free(ctx);
    tls_failure("cannot choose the cipher of keyed links");
  }
  if (server)
    SSL_CTX_set_psk_find_session_callback(ctx, psk_find_session);
  else
    SSL_CTX_set_psk_use_session_callback(ctx, psk_use_session);
  return ctx;
}

}  // namespace

void write_socket(int fd, const iovec* pieces, int count) {
  std::vector<iovec> left(pieces, pieces + count);
  std::size_t first = 0;
  while (first < left.size()) {
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = left.data() + first;
    msg.msg_iovlen = left.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        throw std::system_error(ETIMEDOUT, std::generic_category(), "[ipc] send");
      throw std::system_error(errno, std::generic_category(), "[ipc] send");
    }
    auto done = static_cast<std::size_t>(n);
    while (done > 0 && first < left.size()) {
      const std::size_t take = std::min(done, left[first].iov_len);
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + take;
      left[first].iov_len -= take;
      done -= take;
      if (left[first].iov_len == 0) ++first;
    }
  }
}

void Stream::write_from_pipe(const void*, std::size_t, int, std::size_t) {
  throw std::logic_error("[ipc] only a plain stream takes bytes from a pipe");
}

SplicePipe::SplicePipe(std::size_t room) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The most an unprivileged process may ask for is the system's limit; the
  // pipe keeps its size when even that is refused.
  ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(room, 1u << 30)));
  const int size = ::fcntl(fds_[1], F_GETPIPE_SZ);
  room_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  if (room_ == 0) {
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }
}

SplicePipe::~SplicePipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

std::size_t SplicePipe::fill_some(int socket_fd, std::size_t n) {
  for (;;) {
    const ssize_t got = ::splice(socket_fd, nullptr, fds_[1], nullptr, std::min(n, room_), SPLICE_F_MOVE);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "[ipc] receive");
  }
}

void PlainStream::write_from_pipe(const void* header, std::size_t header_size, int pipe_fd, std::size_t n) {
  vorn::Lock lock(write_mutex_);
  auto* h = static_cast<const std::uint8_t*>(header);
  while (header_size > 0) {
    const ssize_t sent = ::send(fd_, h, header_size, MSG_NOSIGNAL | (n ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno,
                              std::generic_category(), "[ipc] send");
    }
    h += sent;
    header_size -= static_cast<std::size_t>(sent);
  }
  while (n > 0) {
    const ssize_t moved = ::splice(pipe_fd, nullptr, fd_, nullptr, n, SPLICE_F_MOVE);
    if (moved <= 0) {
      if (moved < 0 && errno == EINTR) continue;
      throw std::system_error(moved == 0                                ? EPIPE
                              : errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT
                                                                        : errno,
                              std::generic_category(), "[ipc] send");
    }
    n -= static_cast<std::size_t>(moved);
  }
}

std::size_t PlainStream::read_some(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "[ipc] receive");
  }
}

void PlainStream::write(const iovec* pieces, int count) {
  vorn::Lock lock(write_mutex_);
  write_socket(fd_, pieces, count);
}

TlsContext::TlsContext(const std::string& ca_file, const std::string& cert_file, const std::string& key_file,
                       const std::string& key_pass) {
  if (ca_file.empty() || cert_file.empty() || key_file.empty())
    throw std::runtime_error("[ipc] encrypted links need the CA, certificate and key files set");
  server_ = make_ctx(true, ca_file, cert_file, key_file, key_pass);
  try {
    client_ = make_ctx(false, ca_file, cert_file, key_file, key_pass);
  } catch (...) {
    SSL_CTX_free(server_);
    throw;
  }
}

TlsContext::TlsContext(std::vector<std::uint8_t> pre_shared_key) : psk_(std::move(pre_shared_key)) {
  if (psk_.empty()) throw std::runtime_error("[ipc] a keyed link needs a key");
  server_ = make_psk_ctx(true, this);
  try {
    client_ = make_psk_ctx(false, this);
  } catch (...) {
    SSL_CTX_free(server_);
    OPENSSL_cleanse(psk_.data(), psk_.size());
    throw;
  }
}

TlsContext::~TlsContext() {
  SSL_CTX_free(server_);
  SSL_CTX_free(client_);
  if (!psk_.empty()) OPENSSL_cleanse(psk_.data(), psk_.size());
}

std::shared_ptr<TlsContext> keyed_context(const std::string& pass_phrase) {
  if (pass_phrase.empty()) throw std::runtime_error("[ipc] a keyed link needs a pass phrase");
  // Contexts are found again by a digest of the phrase, never the phrase itself.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(pass_phrase.data()), pass_phrase.size(), digest.data());
  static std::mutex mutex;
  static std::map<std::array<unsigned char, SHA256_DIGEST_LENGTH>, std::weak_ptr<TlsContext>> made;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto ctx = made[digest].lock()) return ctx;
  std::vector<std::uint8_t> key(kPskSize);
  if (PKCS5_PBKDF2_HMAC(pass_phrase.data(), static_cast<int>(pass_phrase.size()),
                        reinterpret_cast<const unsigned char*>(kPskSalt), static_cast<int>(std::strlen(kPskSalt)),
                        kPskRounds, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    tls_failure("cannot derive the key of a keyed link");
  auto ctx = std::make_shared<TlsContext>(std::move(key));
  made[digest] = ctx;
  return ctx;
}

namespace {

// Plaintext per record (TLS's largest): one SSL_write makes one record, so
// the socket is told whether more of the same write follows.
constexpr std::size_t kRecordPlain = 16384;
// Encrypted bytes read from the socket at once: several records.
constexpr std::size_t kReadAhead = 64u << 10;
// A queue grown past this for a burst is not kept.
constexpr std::size_t kKeptQueue = 4u << 20;

using Wire = TlsStream::Wire;

// The SSL object's socket end: never waits. A record the socket does not
// take whole goes (the rest of it) into the queue, as every record does
// while the queue holds anything or a writer sends from it, so records leave
// in the order they were made.
int wire_write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t sent = 0;
  if (w->queued.cbuf_size() == 0 && !w->flushing) {
    while (sent < len) {
      const ssize_t n =
          ::send(w->fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT | (w->more ? MSG_MORE : 0));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      w->error = n < 0 ? errno : EPIPE;
      return 0;
    }
  }
  w->queued.append(reinterpret_cast<const std::uint8_t*>(data) + sent, len - sent);
  *written = len;
  return 1;
}

int wire_read(BIO* b, char* data, std::size_t len, std::size_t* got) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(w->fd, data, len, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      w->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
      return 0;
    }
    w->error = errno;
    return 0;
  }
}

long wire_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<Wire*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int wire_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* wire_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn ipc socket");
    if (!m || BIO_meth_set_write_ex(m, wire_write) != 1 || BIO_meth_set_read_ex(m, wire_read) != 1 ||
        BIO_meth_set_ctrl(m, wire_ctrl) != 1 || BIO_meth_set_create(m, wire_create) != 1)
      return static_cast<BIO_METHOD*>(nullptr);
    return m;
  }();
  return method;
}

// The other end closed the stream (the call's failure is only that): an end
// rather than a failure of the protocol.
bool ended(int err, bool eof) {
  if (!eof) return false;
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_ZERO_RETURN) return true;
  return err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

TlsStream::TlsStream(int fd, const std::shared_ptr<TlsContext>& ctx, bool server,
                     std::chrono::milliseconds limit)
    : fd_(fd), ctx_(ctx) {
  {
    vorn::Lock lock(ssl_mutex_);
    const BIO_METHOD* method = wire_method();
    if (!method) tls_failure("cannot make the TLS socket end");
    ssl_ = SSL_new(server ? ctx->server() : ctx->client());
    if (!ssl_) tls_failure("cannot make a TLS session");
    BIO* bio = BIO_new(method);
    if (!bio) {
      SSL_free(ssl_);
      tls_failure("cannot make the TLS socket end");
    }
    wire_.fd = fd;
    BIO_set_data(bio, &wire_);
    SSL_set_bio(ssl_, bio, bio);  // the session owns it now
    // Whole records at a time, several when they have come.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One step of the handshake (or of reading the accept byte): true once it
  // is done; waits for the peer's next bytes within the limit when it needs them.
  const auto step = [&](auto&& call, const char* closed, const char* failed) {
    int rc, err;
    bool eof;
    {
      vorn::Lock lock(ssl_mutex_);
      ERR_clear_error();
      rc = call();
      err = SSL_get_error(ssl_, rc);
      eof = wire_.eof;
    }
    flush_output();
    if (rc == 1) return true;
    if (ended(err, eof)) throw std::runtime_error(std::string("[ipc] ") + closed);
    if (err != SSL_ERROR_WANT_READ) tls_failure(failed);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(static_cast<int>(left.count())))
      throw std::runtime_error("[ipc] TLS handshake timed out");
    return false;
  };
  try {
    while (!step([&]() VORN_REQUIRES(ssl_mutex_) { return SSL_do_handshake(ssl_); },
                 "connection closed during the TLS handshake", "TLS handshake failed")) {
    }
    // Under TLS 1.3 a client finishes before the server has checked its
    // certificate: the server's one accept byte tells it that it was taken.
    if (server) {
      const std::uint8_t accepted = kAcceptByte;
      iovec piece{const_cast<std::uint8_t*>(&accepted), 1};
      write(&piece, 1);
    } else {
      std::uint8_t byte = 0;
      while (!step([&]() VORN_REQUIRES(ssl_mutex_) { return SSL_read(ssl_, &byte, 1); },
                   "TLS server closed the connection", "TLS server refused the connection")) {
      }
      if (byte != kAcceptByte) throw std::runtime_error("[ipc] bad accept byte from the TLS server");
    }
  } catch (...) {
    vorn::Lock lock(ssl_mutex_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    throw;
  }
}

TlsStream::~TlsStream() {
  vorn::Lock lock(ssl_mutex_);
  SSL_free(ssl_);
}

bool TlsStream::wait_readable(int timeout_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw std::system_error(errno, std::generic_category(), "[ipc] poll");
    return rc > 0;  // bytes, an end or an error, which the next read meets
  }
}

void TlsStream::flush_output() {
  vorn::Lock write_lock(write_mutex_);
  flush_locked();
}

void TlsStream::flush_locked() {
  for (;;) {
    {
      vorn::Lock lock(ssl_mutex_);
      sending_.resize(0);
      sending_.shrink(kKeptQueue);
      if (wire_.queued.cbuf_size() == 0) {
        wire_.flushing = false;
        wire_.queued.shrink(kKeptQueue);
        return;
      }
      sending_.swap(wire_.queued);
      wire_.flushing = true;
    }
    iovec piece{sending_.cbuf_data(), sending_.cbuf_size()};
    try {
      write_socket(fd_, &piece, 1);
    } catch (...) {
      vorn::Lock lock(ssl_mutex_);
      wire_.flushing = false;
      throw;
    }
  }
}

std::size_t TlsStream::read_some(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    int rc, err, error;
    bool eof, produced;
    {
      vorn::Lock lock(ssl_mutex_);
      ERR_clear_error();
      rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1u << 30)));
      err = SSL_get_error(ssl_, rc);
      eof = wire_.eof;
      error = wire_.error;
      produced = wire_.queued.cbuf_size() > 0 && !wire_.flushing;
    }
    // Alerts and key updates the read produced and the socket did not take
    // at once; the write mutex is taken only then, so a reader never waits
    // behind a writer stuck on a full socket.
    if (produced) flush_output();
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN || ended(err, eof)) return 0;
    if (err == SSL_ERROR_WANT_READ) {
      wait_readable(-1);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && error)
      throw std::system_error(error, std::generic_category(), "[ipc] receive");
    tls_failure("TLS read failed");
  }
}

void TlsStream::write(const iovec* pieces, int count) {
  vorn::Lock write_lock(write_mutex_);
  int last = count - 1;
  while (last >= 0 && pieces[last].iov_len == 0) --last;
  for (int i = 0; i <= last; ++i) {
    auto* p = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    std::size_t left = pieces[i].iov_len;
    while (left > 0) {
      const std::size_t chunk = std::min(left, kRecordPlain);
      vorn::Lock lock(ssl_mutex_);
      wire_.more = i < last || chunk < left;
      ERR_clear_error();
      const int rc = SSL_write(ssl_, p, static_cast<int>(chunk));
      wire_.more = false;
      if (rc <= 0) {
        if (wire_.error) throw std::system_error(wire_.error, std::generic_category(), "[ipc] send");
        tls_failure("TLS write failed");
      }
      p += rc;
      left -= static_cast<std::size_t>(rc);
    }
  }
  flush_locked();
}

}  // namespace vorn::ipc
