/*
 * Carries one TCP connection: it sends frames or raw bytes through a plain or TLS stream, finds
 * out who holds the other end, and tells whether the link still stands. start_stream() has to run
 * before the first send, because check_send() refuses without a stream. A failed write closes the
 * connection for good.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc_link.h"
#include "ipc_sockets.h"

namespace vorn::ipc {

// ---- Conn

Conn::Conn(int fd, bool accepted) : fd_(fd), accepted_(accepted) {}

Conn::~Conn() = default;

// Ends both directions but leaves the descriptor open. A thread blocked on the socket wakes up,
// and the number cannot be reused under it.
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
  // The flag is set before the lookup, so a failed lookup is remembered too and not repeated.
  // After that owner_ stays as it is, which is why a reference can be returned past the lock.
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

// The socket's inode comes from the remembered lookup, but whether the process holds it is asked
// anew on each call.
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
  // The frame header has four bytes for the length.
  if (size > 0xFFFFFFFFu) throw std::length_error("[ipc] payload too long");
  if (!open_.load() || !stream_) throw std::runtime_error("[ipc] connection closed");
}

// A write may have failed partway through a frame, and the peer could not find the next frame's
// start. Clearing open_ makes later sends throw.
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
  // The payload is sent from the caller's memory beside the header, without a copy. An empty
  // message still sends its header; an empty raw send has no pieces and returns.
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
  // The first forward set stays; later calls are ignored.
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
  // The zero timeout makes this a look without waiting. A peer that has closed only its sending
  // side already counts as gone.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL))) return false;
  tcp_info info{};
  socklen_t len = sizeof(info);
  // If the state cannot be read, the connection is taken as alive.
  if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED)
    return false;
  return true;
}

}  // namespace vorn::ipc
