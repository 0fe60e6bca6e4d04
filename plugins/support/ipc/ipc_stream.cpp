#include "ipc_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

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

TlsStream::TlsStream(int fd, const std::shared_ptr<TlsContext>& ctx, bool server,
                     std::chrono::milliseconds limit)
    : fd_(fd), ctx_(ctx) {
  ssl_ = SSL_new(server ? ctx->server() : ctx->client());
  if (!ssl_) tls_failure("cannot make a TLS session");
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    SSL_free(ssl_);
    tls_failure("cannot make TLS buffers");
  }
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);  // the session owns both now
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    for (;;) {
      int rc, err;
      {
        vorn::Lock lock(ssl_mutex_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      flush_output();
      if (rc == 1) break;
      if (err != SSL_ERROR_WANT_READ) tls_failure("TLS handshake failed");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("[ipc] TLS handshake timed out");
      if (!pull(static_cast<int>(left.count())))
        throw std::runtime_error("[ipc] connection closed during the TLS handshake");
    }
    // Under TLS 1.3 a client finishes before the server has checked its
    // certificate: the server's one accept byte tells it that it was taken.
    if (server) {
      const std::uint8_t accepted = kAcceptByte;
      iovec piece{const_cast<std::uint8_t*>(&accepted), 1};
      write(&piece, 1);
    } else {
      for (;;) {
        std::uint8_t byte = 0;
        int rc, err;
        {
          vorn::Lock lock(ssl_mutex_);
          ERR_clear_error();
          rc = SSL_read(ssl_, &byte, 1);
          err = SSL_get_error(ssl_, rc);
        }
        flush_output();
        if (rc == 1) {
          if (byte != kAcceptByte) throw std::runtime_error("[ipc] bad accept byte from the TLS server");
          break;
        }
        if (err != SSL_ERROR_WANT_READ) tls_failure("TLS server refused the connection");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("[ipc] TLS handshake timed out");
        if (!pull(static_cast<int>(left.count())))
          throw std::runtime_error("[ipc] TLS server closed the connection");
      }
    }
  } catch (...) {
    SSL_free(ssl_);
    throw;
  }
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

std::vector<std::uint8_t> TlsStream::drain_locked() {
  std::vector<std::uint8_t> bytes;
  const std::size_t pending = BIO_ctrl_pending(out_);
  if (pending) {
    bytes.resize(pending);
    const int n = BIO_read(out_, bytes.data(), static_cast<int>(pending));
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return bytes;
}

void TlsStream::drain_into_locked(GrowingBuf& out) {
  const std::size_t pending = BIO_ctrl_pending(out_);
  if (!pending) return;
  const std::size_t was = out.cbuf_size();
  out.reserve(std::max(was + pending, 2 * out.capacity()));
  out.resize(was + pending);
  const int n = BIO_read(out_, out.cbuf_data() + was, static_cast<int>(pending));
  out.resize(was + (n > 0 ? static_cast<std::size_t>(n) : 0));
}

void TlsStream::flush_output() {
  vorn::Lock write_lock(write_mutex_);
  std::vector<std::uint8_t> bytes;
  {
    vorn::Lock lock(ssl_mutex_);
    bytes = drain_locked();
  }
  if (bytes.empty()) return;
  iovec piece{bytes.data(), bytes.size()};
  write_socket(fd_, &piece, 1);
}

bool TlsStream::pull(int timeout_ms) {
  std::uint8_t raw[65536];
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw std::system_error(errno, std::generic_category(), "[ipc] poll");
      if (rc == 0) throw std::runtime_error("[ipc] TLS handshake timed out");
    }
    ssize_t got = ::recv(fd_, raw, sizeof(raw), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "[ipc] receive");
    if (got == 0) return false;
    vorn::Lock lock(ssl_mutex_);
    BIO_write(in_, raw, static_cast<int>(got));
    return true;
  }
}

std::size_t TlsStream::read_some(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    int rc, err;
    bool produced;
    {
      vorn::Lock lock(ssl_mutex_);
      ERR_clear_error();
      rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1u << 30)));
      err = SSL_get_error(ssl_, rc);
      produced = BIO_ctrl_pending(out_) > 0;
    }
    // Alerts and key updates the read produced; the write mutex is taken only
    // then, so a reader never waits behind a writer stuck on a full socket.
    if (produced) flush_output();
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ) tls_failure("TLS read failed");
    if (!pull(-1)) return 0;
  }
}

void TlsStream::write(const iovec* pieces, int count) {
  vorn::Lock write_lock(write_mutex_);
  if (!sealed_) sealed_ = std::make_unique<GrowingBuf>();
  GrowingBuf& bytes = *sealed_;
  bytes.resize(0);
  {
    vorn::Lock lock(ssl_mutex_);
    for (int i = 0; i < count; ++i) {
      auto* p = static_cast<const std::uint8_t*>(pieces[i].iov_base);
      std::size_t left = pieces[i].iov_len;
      while (left > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 20));
        ERR_clear_error();
        const int rc = SSL_write(ssl_, p, chunk);
        if (rc <= 0) tls_failure("TLS write failed");
        p += rc;
        left -= static_cast<std::size_t>(rc);
      }
      // Drained after each piece, so the memory buffer holds one piece's records at most.
      drain_into_locked(bytes);
    }
  }
  if (bytes.cbuf_size() == 0) return;
  iovec piece{bytes.cbuf_data(), bytes.cbuf_size()};
  write_socket(fd_, &piece, 1);
  // A burst's room is not kept for ever.
  if (bytes.capacity() > (4u << 20)) sealed_.reset();
}

}  // namespace vorn::ipc
