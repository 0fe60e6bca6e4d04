#include "ipc_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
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
  std::lock_guard<std::mutex> lock(write_mutex_);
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

TlsContext::~TlsContext() {
  SSL_CTX_free(server_);
  SSL_CTX_free(client_);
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
        std::lock_guard<std::mutex> lock(ssl_mutex_);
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
          std::lock_guard<std::mutex> lock(ssl_mutex_);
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

void TlsStream::flush_output() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    bytes = drain_locked();
  }
  if (bytes.empty()) return;
  iovec piece{bytes.data(), bytes.size()};
  write_socket(fd_, &piece, 1);
}

bool TlsStream::pull(int timeout_ms) {
  std::uint8_t raw[16384];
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
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    BIO_write(in_, raw, static_cast<int>(got));
    return true;
  }
}

std::size_t TlsStream::read_some(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    int rc, err;
    bool produced;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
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
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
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
      // Drained after each piece, so the buffer holds one piece's records at most.
      auto more = drain_locked();
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
  }
  if (bytes.empty()) return;
  iovec piece{bytes.data(), bytes.size()};
  write_socket(fd_, &piece, 1);
}

}  // namespace vorn::ipc
