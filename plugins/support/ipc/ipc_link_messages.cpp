#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ipc_link.h"
#include "vorn/exc_text.h"

// A link's messages: read from a connection, forwarded, delivered, sent.

namespace vorn::ipc {

namespace {
// The most a forwarded message may hold to be read into memory and passed on
// whole; a longer one goes through the decoder and the receive callback.
constexpr std::size_t kMostForwarded = 4u << 20;
// A raw connection's first reads, before they grow towards raw_chunk.
constexpr std::size_t kFirstRead = 64u << 10;

// Reads exactly n bytes; false when the stream ended first.
bool read_exactly(Stream& stream, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    const std::size_t got = stream.read_some(at, n);
    if (got == 0) return false;
    at += got;
    n -= got;
  }
  return true;
}

}  // namespace

ReadRoom::ReadRoom(std::size_t most)
    : most_(std::max<std::size_t>(most, 1)), now_(std::min(kFirstRead, most_)) {}

void LinkCore::read_frames(const std::shared_ptr<Conn>& conn) {
  // A payload's bytes are read straight into it once this many of it are
  // still to come; headers and small frames go through the buffer.
  constexpr std::size_t kDirect = 4096;
  FrameDecoder::Admit admit;
  if (options_.guard && options_.guard->admit_message)
    admit = [this, &conn](const FrameHeader& h) {
      bool ok = false;
      try {
        ok = options_.guard->admit_message(*conn, h.code, h.length);
      } catch (...) {
      }
      if (ok) conn->known = true;
      return ok;
    };
  else if (options_.guard)
    admit = [&conn](const FrameHeader&) { return conn->known = true; };
  FrameDecoder decoder(options_.settings.max_payload, std::move(admit));
  // A stranger's connection reads through a smaller buffer until it is known
  // (a payload it may not send is read past through it, never kept).
  constexpr std::size_t kBuffer = 16u << 10;
  std::vector<std::uint8_t> buf(options_.guard && !conn->known ? 4096 : kBuffer);
  ForwardRoom forward_room;
  bool stop = false;
  const auto sink = [&](Frame&& frame) {
    if (frame.kind == FrameKind::probe && options_.guard && options_.guard->probe_is_hello)
      conn->known = true;
    if (stop || frame.kind != FrameKind::message) return;
    conn->touch();
    if (is_closed()) {
      stop = true;
      return;
    }
    deliver(conn, frame.code, std::move(frame.payload));
  };
  while (!stop) {
    if (options_.guard && !conn->known && !wait_for_hello(*conn)) {
      refuse(conn->guard_uid, "no hello in time");
      return;
    }
    if (options_.guard && conn->known && buf.size() < kBuffer) buf.resize(kBuffer);
    // A forwarding connection reads header by header between messages, so
    // that the bytes of a message to pass on are read where they go.
    const bool forwarding = conn->forwarding();
    if (forwarding && decoder.idle()) {
      std::uint8_t header[kHeaderSize];
      if (!read_exactly(conn->stream(), header, sizeof(header))) return;
      bool handled = false;
      if (!forward_message(conn, decode_header(header, options_.settings.max_payload), forward_room, handled))
        return;
      if (!handled) decoder.feed(header, sizeof(header), sink);
      continue;
    }
    std::uint8_t* at = nullptr;
    if (const std::size_t room = decoder.payload_window(at, kDirect)) {
      const std::size_t n = conn->stream().read_some(at, room);
      decoder.commit(n, sink);
      if (n == 0) return;
      continue;
    }
    const std::size_t n = conn->stream().read_some(
        buf.data(), forwarding ? std::min(buf.size(), decoder.wanted()) : buf.size());
    if (n == 0) return;
    decoder.feed(buf.data(), n, sink);
  }
}

void LinkCore::read_raw(const std::shared_ptr<Conn>& conn) {
  ReadRoom room(options_.settings.raw_chunk);
  while (!conn->forwarding()) {
    // Read into the buffer that is delivered: the bytes are not copied again.
    auto buf = std::make_shared<GrowingBuf>();
    buf->resize(room.now());
    const std::size_t n = conn->stream().read_some(buf->cbuf_data(), room.now());
    if (n == 0 || is_closed()) return;
    conn->touch();
    room.filled(n);
    buf->resize(n);
    deliver(conn, kIpcRawDataCode, std::move(buf));
  }
  forward_raw(conn, room);
}

std::shared_ptr<Conn> LinkCore::forward_target(const std::shared_ptr<Conn>& conn, const Forward& f) {
  auto to = f.to.lock();
  if (!to) forward_failed(conn, nullptr, "its destination has gone");
  return to;
}

void LinkCore::forward_failed(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Conn>& to,
                              const char* what) {
  // The destination that has ended is the usual end of a relayed pair; only
  // a write that failed on a standing connection is worth a line.
  if (to && to->ipc_peer_is_connected() && !is_closed())
    report(4, std::string("[ipc] relayed bytes not sent: ") + what);
  conn->set_open(false);
  conn->ipc_peer_shutdown();
}

void LinkCore::forward_raw(const std::shared_ptr<Conn>& conn, ReadRoom& room) {
  const auto f = conn->forward();
  const auto to = forward_target(conn, *f);
  if (!to) return;
  std::unique_ptr<SplicePipe> pipe;
  if (conn->stream().plain() && to->stream().plain()) {
    pipe = std::make_unique<SplicePipe>(std::max<std::size_t>(options_.settings.raw_chunk, 1));
    if (!pipe->ok()) pipe.reset();
  }
  std::vector<std::uint8_t> buf;
  for (;;) {
    std::size_t n;
    if (pipe) {
      n = pipe->fill_some(conn->ipc_peer_socket(), pipe->room());
    } else {
      if (buf.size() < room.now()) buf.resize(room.now());
      n = conn->stream().read_some(buf.data(), room.now());
      room.filled(n);
    }
    if (n == 0 || is_closed()) return;
    conn->touch();
    try {
      if (pipe)
        to->send_from_pipe(f->to_raw, f->to_code, pipe->read_end(), n);
      else
        to->send(f->to_raw, FrameKind::message, f->to_code, buf.data(), n);
    } catch (const std::exception& e) {
      forward_failed(conn, to, e.what());
      return;
    }
  }
}

bool LinkCore::forward_message(const std::shared_ptr<Conn>& conn, const FrameHeader& header,
                               ForwardRoom& room, bool& handled) {
  handled = true;
  if (header.kind == FrameKind::probe) return true;
  const auto f = conn->forward();
  if (header.code != f->from_code || header.length > kMostForwarded) {
    handled = false;
    return true;
  }
  const auto to = forward_target(conn, *f);
  if (!to) return false;
  // The payload is read whole before it goes on, never spliced: a pipe
  // filled from a socket may hold fewer bytes than its size, so waiting for
  // a whole message in it could wait for ever.
  const std::size_t n = header.length;
  if (room.buf.size() < n) room.buf.resize(n);
  if (!read_exactly(conn->stream(), room.buf.data(), n)) return false;
  conn->touch();
  try {
    to->send(f->to_raw, FrameKind::message, f->to_code, room.buf.data(), n);
  } catch (const std::exception& e) {
    forward_failed(conn, to, e.what());
    return false;
  }
  return true;
}

void LinkCore::deliver(const std::shared_ptr<Conn>& conn, std::uint32_t code, CBufPtr payload) {
  if (!options_.on_receive) return;
  CBufPtr reply;
  try {
    reply =
        options_.on_receive(CIPC_SOCKET_RECV_CALL_BACK_PARA(facade_.lock(), conn, std::move(payload), code));
  } catch (...) {
    report(3, current_exception_text("ipc,recv") + " [code]=" + std::to_string(code));
    return;
  }
  if (!reply || reply->cbuf_size() == 0) return;
  try {
    conn->send(options_.raw, FrameKind::message, options_.raw ? kIpcRawDataCode : kIpcReplyCode,
               reply->cbuf_data(), reply->cbuf_size());
  } catch (const std::exception& e) {
    report(4, std::string("[ipc] reply not sent: ") + e.what());
  }
}

void LinkCore::notify(const std::shared_ptr<Conn>& conn, bool is_disconnect) {
  if (!options_.on_connect) return;
  try {
    options_.on_connect(CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA(facade_.lock(), conn, is_disconnect));
  } catch (...) {
    report(3, current_exception_text("ipc,conn"));
  }
}

std::shared_ptr<Conn> LinkCore::own_conn(const CIpcPeerPtr& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : conns_)
    if (c.get() == peer.get()) return c;
  return nullptr;
}

void LinkCore::send(std::uint32_t code, const void* data, std::uint32_t size) {
  if (options_.listen)
    throw std::logic_error("[ipc] a listening link sends to a connection, not to a server");
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::runtime_error("[ipc] link closed");
    conn = current_;
  }
  if (!conn)
    throw std::runtime_error("[ipc] not connected to " + options_.address + ":" +
                             std::to_string(options_.port));
  conn->send(options_.raw, FrameKind::message, code, data, size);
}

void LinkCore::send_all(std::uint32_t code, const void* data, std::uint32_t size) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns = conns_;
  }
  for (auto& c : conns) {
    try {
      c->send(options_.raw, FrameKind::message, code, data, size);
    } catch (const std::exception& e) {
      report(4,
             std::string("[ipc] message ") + std::to_string(code) + " not sent to a connection: " + e.what());
    }
  }
}

void LinkCore::send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data, std::uint32_t size) {
  auto conn = peer ? own_conn(peer) : nullptr;
  if (!conn) throw std::runtime_error("[ipc] not a connection of this link (it may have ended)");
  conn->send(options_.raw, FrameKind::message, code, data, size);
}

CIpcPeerPtr LinkCore::current_peer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::uint32_t LinkCore::peer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(conns_.size());
}

std::uint32_t LinkCore::check_peers() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns = conns_;
  }
  std::uint32_t dropped = 0;
  for (auto& c : conns) {
    if (!c->ipc_peer_is_connected()) continue;  // being dropped already
    bool alive = true;
    if (!options_.raw) {
      try {
        c->send(false, FrameKind::probe, 0, nullptr, 0);
      } catch (...) {
        alive = false;
      }
    }
    if (alive) alive = c->kernel_says_alive();
    if (!alive) {
      c->set_open(false);
      c->ipc_peer_shutdown();
      ++dropped;
    }
  }
  return dropped;
}

bool LinkCore::forward(const CIpcPeerPtr& from, std::uint32_t from_code, const CIpcLinkPtr& to_link,
                       const CIpcPeerPtr& to, std::uint32_t to_code) {
  // A guarded link judges every message of a stranger; its connections keep
  // their callbacks.
  if (options_.guard) return false;
  auto* target = dynamic_cast<CIpcLinkImpl*>(to_link.get());
  if (!target || (target->core()->raw() && to_code != kIpcRawDataCode)) return false;
  auto source = from ? own_conn(from) : nullptr;
  auto destination = to ? target->core()->own_conn(to) : nullptr;
  if (!source || !destination) return false;
  source->set_forward(Forward{destination, target->core()->raw(), from_code, to_code});
  return true;
}

}  // namespace vorn::ipc
