#include "fltport/port_client.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
  // A port that refuses at once may have written its result and closed
  // before the context went out: the write then fails, the result is read.
  write_frame(fd, h, context.data(), context.size());
  if (!read_frame(fd, h, body) || h.kind != FRAME_CONNECT_RESULT) {
    ::close(fd);
    throw PortError("the driver port closed during connect", kStatusPortDisconnected);
  }
  if (h.status != 0) {
    ::close(fd);
    throw PortError("the driver refused the connection, status=" + hex_status(h.status), h.status);
  }
  std::shared_ptr<ClientPort> port(new ClientPort());
  auto& st = *port->state_;
  st.fd = fd;
  st.receive_buffer = receive_buffer;
  st.handler = std::move(handler);
  port->threads_ = threads ? threads : 1;
  port->reader_ = std::thread([state = port->state_] { state->serve(); });
  return port;
}

ClientPort::State::~State() {
  if (fd >= 0) ::close(fd);
}

ClientPort::~ClientPort() {
  stop();
  // A handler that dropped the last holder of the port runs the destructor
  // on a worker: that thread cannot join itself and ends on its own (it
  // holds the state), once its handler has returned.
  const auto self = std::this_thread::get_id();
  auto end = [&](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  };
  end(reader_);
  for (auto& t : workers_) end(t);
}

void ClientPort::start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->started) return;
  state_->threads += threads_;
  state_->started = true;
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([state = state_] { state->serve(); });
  state_->cv.notify_all();
}

void ClientPort::wait() {
  auto& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  st.cv.wait(lock, [&] { return st.stopped.load() || st.lost; });
  if (!st.stopped.load()) throw PortError("the driver port connection was lost", kStatusPortDisconnected);
}

void ClientPort::stop() {
  auto& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.stopped.exchange(true)) return;
    // The commands still waiting end here: a reader between two frames sees
    // the stop and ends without reading their results.
    for (auto& [id, p] : st.pending) {
      p->done = true;
      p->status = kStatusPortDisconnected;
    }
    st.pending.clear();
    st.cv.notify_all();
  }
  st.wake_role_sleepers();
  ::shutdown(st.fd, SHUT_RDWR);
}

void ClientPort::send(const Bytes& message, Bytes& reply) {
  auto& st = *state_;
  auto pending = std::make_shared<State::Pending>();
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.lost || st.stopped) throw PortError("the driver port is closed", kStatusPortDisconnected);
    id = st.next_id++;
    st.pending[id] = pending;
  }
  FrameHeader h;
  h.kind = FRAME_COMMAND;
  h.message_id = id;
  h.reply_length = static_cast<std::uint32_t>(message.size());
  bool written;
  {
    std::lock_guard<std::mutex> lock(st.write_mutex);
    written = write_frame(st.fd, h, message.data(), message.size());
  }
  if (written) st.lend_role();
  std::unique_lock<std::mutex> lock(st.mutex);
  if (!written) {
    st.pending.erase(id);
    throw PortError("the driver port is closed", kStatusPortDisconnected);
  }
  st.cv.wait(lock, [&] { return pending->done; });
  if (pending->status != 0)
    throw PortError("the driver failed the command, status=" + hex_status(pending->status), pending->status);
  reply.assign(message.size(), 0);
  std::copy_n(pending->reply.begin(), std::min(pending->reply.size(), reply.size()), reply.begin());
}

void ClientPort::State::fail_all() {
  std::lock_guard<std::mutex> lock(mutex);
  lost = true;
  for (auto& [id, p] : pending) {
    p->done = true;
    p->status = kStatusPortDisconnected;
  }
  pending.clear();
  cv.notify_all();
  wake_role_sleepers();
}

bool ClientPort::State::claim() {
  if (!started.load()) return false;
  for (unsigned b = busy.load(); b + 1 < threads.load();)
    if (busy.compare_exchange_weak(b, b + 1)) return true;
  return false;
}

bool ClientPort::State::take_role() {
  int free = kRoleFree;
  if (role.compare_exchange_strong(free, kRoleReading)) {
    if (!stopped.load()) return true;
    free_role();
    return false;
  }
  std::unique_lock<std::mutex> lock(role_mutex);
  ++role_sleepers;
  bool mine = false;
  role_cv.wait(lock, [&] {
    if (stopped.load() || lost.load()) return true;
    int f = kRoleFree;
    return mine = role.compare_exchange_strong(f, kRoleReading);
  });
  --role_sleepers;
  if (mine && (stopped.load() || lost.load())) {
    lock.unlock();
    free_role();
    return false;
  }
  return mine;
}

// Sleepers count themselves before they look at the role: one that looked
// before the role was freed is counted, and is woken.
void ClientPort::State::free_role() {
  role.store(kRoleFree);
  if (role_sleepers.load() == 0) return;
  std::lock_guard<std::mutex> lock(role_mutex);
  role_cv.notify_one();
}

void ClientPort::State::lend_role() {
  int handling = kRoleHandling;
  if (role.compare_exchange_strong(handling, kRoleFree) && role_sleepers.load() > 0) {
    std::lock_guard<std::mutex> lock(role_mutex);
    role_cv.notify_one();
  }
}

void ClientPort::State::wake_role_sleepers() {
  std::lock_guard<std::mutex> lock(role_mutex);
  role_cv.notify_all();
}

// One thread at a time holds the reading role and waits for the next frame.
// An event it reads it handles itself, so that the event reaches its handler
// without a hand-off: while no other frame waits, it keeps the role (nobody
// else is woken, and it reads again once done); when another frame waits
// already, it frees the role first and one of the sleeping threads reads on.
// A command's result is read while a handler runs: a thread that waits for
// one lends the role of a handler that holds it. One thread always stays out
// of the handlers to read: an event read while every other thread handles
// one waits in the queue for the first to finish. Nothing is locked per
// event while nothing is queued and nobody is woken.
void ClientPort::State::serve() {
  std::optional<std::pair<FrameHeader, Bytes>> ev;
  bool mine = false, handling = false;
  for (;;) {
    if (ev) {
      handle(*ev);
      ev.reset();
      --busy;
      if (handling) {
        handling = false;
        int h = kRoleHandling;
        mine = role.compare_exchange_strong(h, kRoleReading);
      }
    }
    if (stopped.load() || lost.load()) {
      if (mine) free_role();
      return;
    }
    if (queued.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!events.empty() && claim()) {
        ev = std::move(events.front());
        events.pop_front();
        --queued;
        if (mine) free_role();
        mine = false;
        continue;
      }
    }
    if (!mine && !(mine = take_role())) return;
    FrameHeader h;
    Bytes body;
    if (!next_frame(h, body)) {
      mine = false;
      free_role();
      fail_all();
      return;
    }
    // An event is taken or queued before the next reader reads, and one
    // taken while others wait is the oldest: events reach the handlers in
    // the order the driver sent them.
    if (h.kind == FRAME_EVENT) {
      if (body.size() > receive_buffer) body.resize(receive_buffer);
      if (queued.load() == 0 && claim()) {
        ev.emplace(h, std::move(body));
        int waiting = 0;
        if (inbox.buffered() == 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
          role.store(kRoleHandling);
          handling = true;
        } else {
          mine = false;
          free_role();
        }
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(h, std::move(body));
      ++queued;
      if (claim()) {
        ev = std::move(events.front());
        events.pop_front();
        --queued;
        mine = false;
        free_role();
      }
      continue;
    }
    if (h.kind == FRAME_COMMAND_RESULT) {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(h.message_id);
      if (it == pending.end()) continue;
      it->second->done = true;
      it->second->status = h.status;
      it->second->reply = std::move(body);
      pending.erase(it);
      cv.notify_all();
    }
  }
}

bool ClientPort::State::next_frame(FrameHeader& h, Bytes& body) {
  return inbox.next([this](std::uint8_t* p, std::size_t n) { return ::read(fd, p, n); }, h, body) ==
         FrameInbox::Outcome::frame;
}

void ClientPort::State::handle(const std::pair<FrameHeader, Bytes>& ev) {
  std::optional<Bytes> reply;
  try {
    reply = handler ? handler(ev.second.data(), ev.second.size()) : std::nullopt;
  } catch (...) {
    reply.reset();  // no reply: the driver's time-out applies
  }
  if (!reply || ev.first.reply_length == 0) return;
  FrameHeader h;
  h.kind = FRAME_EVENT_REPLY;
  h.message_id = ev.first.message_id;
  h.reply_length = static_cast<std::uint32_t>(reply->size());
  std::lock_guard<std::mutex> lock(write_mutex);
  write_frame(fd, h, reply->data(), reply->size());
}

}  // namespace fltport
