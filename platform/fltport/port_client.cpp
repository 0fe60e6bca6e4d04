#include "fltport/port_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fltport {

namespace {
constexpr std::uint32_t kStatusPortDisconnected = 0xC0000037;
constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;

std::string hex_status(std::uint32_t s) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08x", s);
  return t;
}
}  // namespace

std::shared_ptr<ClientPort> ClientPort::connect(const std::filesystem::path& socket, const Bytes& context,
                                                std::size_t receive_buffer, Handler handler,
                                                unsigned threads) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path)
    throw PortError("port socket path too long: " + path, kStatusObjectNameNotFound);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw PortError(std::string("port socket: ") + strerror(errno), kStatusObjectNameNotFound);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw PortError("cannot reach the driver port " + path + ": " + strerror(e), kStatusObjectNameNotFound);
  }
  FrameHeader h;
  h.kind = FRAME_CONNECT;
  Bytes body;
  if (!write_frame(fd, h, context.data(), context.size()) || !read_frame(fd, h, body) ||
      h.kind != FRAME_CONNECT_RESULT) {
    ::close(fd);
    throw PortError("the driver port closed during connect", kStatusPortDisconnected);
  }
  if (h.status != 0) {
    ::close(fd);
    throw PortError("the driver refused the connection, status=" + hex_status(h.status), h.status);
  }
  std::shared_ptr<ClientPort> port(new ClientPort());
  port->fd_ = fd;
  port->receive_buffer_ = receive_buffer;
  port->handler_ = std::move(handler);
  port->threads_ = threads ? threads : 1;
  port->reader_ = std::thread([p = port.get()] { p->reader(); });
  return port;
}

ClientPort::~ClientPort() {
  stop();
  if (reader_.joinable()) reader_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (fd_ >= 0) ::close(fd_);
}

void ClientPort::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { worker(); });
  cv_.notify_all();
}

void ClientPort::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return stopped_.load() || lost_; });
  if (!stopped_.load()) throw PortError("the driver port connection was lost", kStatusPortDisconnected);
}

void ClientPort::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.exchange(true)) return;
    cv_.notify_all();
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void ClientPort::send(const Bytes& message, Bytes& reply) {
  auto pending = std::make_shared<Pending>();
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || stopped_) throw PortError("the driver port is closed", kStatusPortDisconnected);
    id = next_id_++;
    pending_[id] = pending;
  }
  FrameHeader h;
  h.kind = FRAME_COMMAND;
  h.message_id = id;
  h.reply_length = static_cast<std::uint32_t>(message.size());
  bool written;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    written = write_frame(fd_, h, message.data(), message.size());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!written) {
    pending_.erase(id);
    throw PortError("the driver port is closed", kStatusPortDisconnected);
  }
  cv_.wait(lock, [&] { return pending->done; });
  if (pending->status != 0)
    throw PortError("the driver failed the command, status=" + hex_status(pending->status), pending->status);
  reply.assign(message.size(), 0);
  std::copy_n(pending->reply.begin(), std::min(pending->reply.size(), reply.size()), reply.begin());
}

void ClientPort::fail_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = true;
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->status = kStatusPortDisconnected;
  }
  pending_.clear();
  cv_.notify_all();
}

void ClientPort::reader() {
  FrameHeader h;
  Bytes body;
  while (read_frame(fd_, h, body)) {
    if (h.kind == FRAME_COMMAND_RESULT) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(h.message_id);
      if (it == pending_.end()) continue;
      it->second->done = true;
      it->second->status = h.status;
      it->second->reply = std::move(body);
      pending_.erase(it);
      cv_.notify_all();
    } else if (h.kind == FRAME_EVENT) {
      if (body.size() > receive_buffer_) body.resize(receive_buffer_);
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(h, std::move(body));
      cv_.notify_all();
    }
    body = Bytes();
  }
  fail_all();
}

void ClientPort::worker() {
  for (;;) {
    std::pair<FrameHeader, Bytes> ev;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopped_.load() || lost_ || !events_.empty(); });
      if (stopped_.load() || lost_) return;
      ev = std::move(events_.front());
      events_.pop_front();
    }
    std::optional<Bytes> reply;
    try {
      reply = handler_ ? handler_(ev.second.data(), ev.second.size()) : std::nullopt;
    } catch (...) {
      reply.reset();  // no reply: the driver's time-out applies
    }
    if (!reply || ev.first.reply_length == 0) continue;
    FrameHeader h;
    h.kind = FRAME_EVENT_REPLY;
    h.message_id = ev.first.message_id;
    h.reply_length = static_cast<std::uint32_t>(reply->size());
    std::lock_guard<std::mutex> lock(write_mutex_);
    write_frame(fd_, h, reply->data(), reply->size());
  }
}

}  // namespace fltport
