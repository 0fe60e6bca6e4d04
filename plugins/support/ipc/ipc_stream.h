#pragma once
// The byte stream under a connection: the socket itself, or TLS over it.
// One thread reads (the connection's own) while others write: a write is one
// unit that never interleaves with another, and no lock is held while a
// read waits for the socket, so a blocked reader never stalls a writer.
#include <openssl/ssl.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_frame.h"
#include "vorn/thread_annotations.h"

namespace vorn::ipc {

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into buf; 0 at the end of the stream. Throws on failure.
  virtual std::size_t read_some(std::uint8_t* buf, std::size_t n) = 0;
  // All pieces, in order, as one unit. Throws on failure (a send time-out too).
  virtual void write(const iovec* pieces, int count) = 0;
  // The socket carries the bytes as they are (no TLS): they may be spliced.
  virtual bool plain() const { return false; }
  // A plain stream: the header (size may be 0), then n bytes taken from the
  // pipe, as one unit. Throws on failure.
  virtual void write_from_pipe(const void* header, std::size_t header_size, int pipe_fd, std::size_t n);
};

// A pipe whose ends splice bytes from one socket to another.
class SplicePipe {
 public:
  // Room for at least `room` bytes when the system allows it; check ok().
  explicit SplicePipe(std::size_t room);
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // What it holds at most.
  std::size_t room() const { return room_; }
  // Up to n bytes from the socket, as many as have come (waits for the
  // first); 0 at the end of the stream. Throws on failure.
  std::size_t fill_some(int socket_fd, std::size_t n);

 private:
  int fds_[2] = {-1, -1};
  std::size_t room_ = 0;
};

// Writes every byte of the pieces to the socket (time-out through
// SO_SNDTIMEO); throws std::system_error.
void write_socket(int fd, const iovec* pieces, int count);

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  std::size_t read_some(std::uint8_t* buf, std::size_t n) override;
  void write(const iovec* pieces, int count) override;
  bool plain() const override { return true; }
  void write_from_pipe(const void* header, std::size_t header_size, int pipe_fd, std::size_t n) override;

 private:
  int fd_;
  vorn::Mutex write_mutex_;
};

// The TLS settings of a side: CA, certificate, key and its pass phrase; or,
// for a keyed link, one pre-shared key that both ends hold.
class TlsContext {
 public:
  // Throws std::runtime_error naming the file that could not be used (never
  // the pass phrase).
  TlsContext(const std::string& ca_file, const std::string& cert_file, const std::string& key_file,
             const std::string& key_pass);
  // TLS 1.3 with an external pre-shared key and no certificates: a handshake
  // completes only between ends that hold the same key (and still makes
  // fresh session keys by ECDHE).
  explicit TlsContext(std::vector<std::uint8_t> pre_shared_key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* server() const { return server_; }
  SSL_CTX* client() const { return client_; }

 private:
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
  std::vector<std::uint8_t> psk_;

 public:
  const std::vector<std::uint8_t>& pre_shared_key() const { return psk_; }
};

// The context of keyed links with this pass phrase: the key is derived from
// it with PBKDF2-HMAC-SHA256 once per process and phrase (links made with
// the same phrase share the context). The phrase is kept nowhere.
std::shared_ptr<TlsContext> keyed_context(const std::string& pass_phrase);

// TLS straight on the socket: the SSL object reads and writes the socket
// without waiting (its buffers are the only copies of the bytes), and is
// touched only under its own mutex; the waits for the socket happen outside
// it. A record the socket cannot take at once waits in the queue, which the
// writer holding the write mutex sends. Lock order: write mutex, then the
// SSL mutex.
class TlsStream : public Stream {
 public:
  // Runs the handshake on the connected socket within the time limit and
  // checks the peer's certificate; throws with the reason.
  TlsStream(int fd, const std::shared_ptr<TlsContext>& ctx, bool server, std::chrono::milliseconds limit);
  ~TlsStream() override;
  std::size_t read_some(std::uint8_t* buf, std::size_t n) override;
  void write(const iovec* pieces, int count) override;

  // What the SSL object's socket end keeps (its callbacks run under the SSL mutex).
  struct Wire {
    int fd = -1;
    // The stream's end was read.
    bool eof = false;
    // The errno of the last socket call that failed.
    int error = 0;
    // More records of the same write follow the one being written.
    bool more = false;
    // Records waiting to be sent, and whether a writer is sending what it
    // took from here: until both are done, a record joins the queue.
    GrowingBuf queued;
    bool flushing = false;
  };

 private:
  // Sends the queued records; takes the write mutex.
  void flush_output() VORN_EXCLUDES(write_mutex_);
  void flush_locked() VORN_REQUIRES(write_mutex_);
  // Waits for the socket to be readable within timeout_ms (-1: no limit);
  // false when the time ran out.
  bool wait_readable(int timeout_ms);

  int fd_;
  std::shared_ptr<TlsContext> ctx_;
  vorn::Mutex ssl_mutex_;
  vorn::Mutex write_mutex_;
  SSL* ssl_ VORN_GUARDED_BY(ssl_mutex_) = nullptr;
  Wire wire_ VORN_GUARDED_BY(ssl_mutex_);
  // The records taken from the queue by the writer sending them.
  GrowingBuf sending_ VORN_GUARDED_BY(write_mutex_);
};

}  // namespace vorn::ipc
