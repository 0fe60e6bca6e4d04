/*
 * Turns frames into bytes and back and moves them over a stream descriptor. A frame is a
 * little-endian header followed by as many body bytes as the header names; both readers check the
 * magic and the body limit before they act on that length. read_frame takes exactly one frame from
 * the descriptor, while FrameInbox reads ahead and cuts frames out of its buffer. Once an inbox
 * reads a descriptor, read_frame must not be used on it, since the inbox may already hold the
 * bytes that come next.
 */
#include "fltport/port_frame.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vorn/byte_order.h"
#include "vorn/write_all.h"

namespace fltport {

namespace {
// A stream may hand over fewer bytes than asked for, so this reads on until n are there. End of
// stream and errors both give false, and bytes already taken are not put back.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// The fields fill 28 bytes without gaps, at offsets 0, 4, 8, 16, 20 and 24; decode_frame_header
// must keep the same offsets and widths.
void encode_frame_header(const FrameHeader& h, std::uint8_t* o) {
  vorn::write_le(o, h.magic, 4);
  vorn::write_le(o + 4, h.kind, 4);
  vorn::write_le(o + 8, h.message_id, 8);
  vorn::write_le(o + 16, h.status, 4);
  vorn::write_le(o + 20, h.reply_length, 4);
  vorn::write_le(o + 24, h.body_length, 4);
}

FrameHeader decode_frame_header(const std::uint8_t* p) {
  FrameHeader h;
  h.magic = static_cast<std::uint32_t>(vorn::read_le(p, 4));
  h.kind = static_cast<std::uint32_t>(vorn::read_le(p + 4, 4));
  h.message_id = vorn::read_le(p + 8, 8);
  h.status = static_cast<std::uint32_t>(vorn::read_le(p + 16, 4));
  h.reply_length = static_cast<std::uint32_t>(vorn::read_le(p + 20, 4));
  h.body_length = static_cast<std::uint32_t>(vorn::read_le(p + 24, 4));
  return h;
}

bool read_frame(int fd, FrameHeader& h, Bytes& body) {
  std::uint8_t raw[kFrameHeaderSize];
  if (!read_all(fd, raw, sizeof raw)) return false;
  h = decode_frame_header(raw);
  // Checked before the resize, so that a corrupt length can't cause a huge allocation.
  if (h.magic != kFrameMagic || h.body_length > kMaxFrameBody) return false;
  body.resize(h.body_length);
  return h.body_length == 0 || read_all(fd, body.data(), body.size());
}

// The body length is set from size, whatever the caller left in the header. Body may be null when
// size is 0.
bool write_frame(int fd, FrameHeader h, const std::uint8_t* body, std::size_t size) {
  if (size > kMaxFrameBody) return false;
  h.body_length = static_cast<std::uint32_t>(size);
  Bytes out(kFrameHeaderSize + size);
  encode_frame_header(h, out.data());
  if (size) std::copy(body, body + size, out.begin() + kFrameHeaderSize);
  return vorn::send_all(fd, out.data(), out.size());
}

// timed_out means no byte went out, so the stream still stands between two frames. broken means
// part of the frame was sent, and anything written next would be read as the rest of it.
WriteOutcome write_frame_within(int fd, FrameHeader h, const std::uint8_t* body, std::size_t size,
                                std::chrono::milliseconds limit) {
  if (size > kMaxFrameBody) return WriteOutcome::gone;
  h.body_length = static_cast<std::uint32_t>(size);
  Bytes out(kFrameHeaderSize + size);
  encode_frame_header(h, out.data());
  if (size) std::copy(body, body + size, out.begin() + kFrameHeaderSize);
  // Fixed once for the whole frame, so partial sends don't extend it: with a limit of 100 ms and
  // 60 used up, the next poll waits at most 40.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < out.size()) {
    // MSG_DONTWAIT makes a full socket return at once even if the descriptor is blocking, leaving
    // the waiting to poll; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t r = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return WriteOutcome::gone;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return done == 0 ? WriteOutcome::timed_out : WriteOutcome::broken;
    if (p.revents & (POLLERR | POLLHUP)) return WriteOutcome::gone;
  }
  return WriteOutcome::sent;
}

// Makes at least n unread bytes lie in one piece from from_ on; the unread bytes are those between
// from_ and to_. It may move or reallocate the buffer, so pointers into it don't survive a call.
bool FrameInbox::fill(const Read& read, std::size_t n) {
  while (to_ - from_ < n) {
    if (from_ == to_) {
      from_ = to_ = 0;
    } else if (buf_.size() - from_ < n) {
      // What is left of the frame goes to the front, to be read on behind it.
      std::memmove(buf_.data(), buf_.data() + from_, to_ - from_);
      to_ -= from_;
      from_ = 0;
    }
    if (buf_.size() < std::max(n, kReadAhead)) buf_.resize(std::max(n, kReadAhead));
    // Asks for all the room left, not just the missing bytes, so one read can bring in several
    // small frames.
    const ssize_t r = read(buf_.data() + to_, buf_.size() - to_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to_ += static_cast<std::size_t>(r);
  }
  return true;
}

// Tells whether next() can finish without reading. A bad header counts as well, because next()
// reports it straight from the buffer.
bool FrameInbox::holds_frame() const {
  if (buffered() < kFrameHeaderSize) return false;
  const FrameHeader h = decode_frame_header(buf_.data() + from_);
  return h.magic != kFrameMagic || h.body_length > kMaxFrameBody || buffered() >= kFrameHeaderSize + h.body_length;
}

FrameInbox::Outcome FrameInbox::next(const Read& read, FrameHeader& h, Bytes& body) {
  if (!fill(read, kFrameHeaderSize)) return Outcome::ended;
  h = decode_frame_header(buf_.data() + from_);
  if (h.magic != kFrameMagic || h.body_length > kMaxFrameBody) return Outcome::bad;
  if (!fill(read, kFrameHeaderSize + h.body_length)) return Outcome::ended;
  // Taken only after the second fill, which may have moved the header and body.
  const auto* at = buf_.data() + from_ + kFrameHeaderSize;
  body.assign(at, at + h.body_length);
  from_ += kFrameHeaderSize + h.body_length;
  return Outcome::frame;
}

// Leading separators go first, because appending an absolute path would replace the state
// directory; the others become underscores, so \A\B gives ports/A_B.
std::filesystem::path socket_path(const std::filesystem::path& state_dir, const std::string& port_name) {
  std::string name = port_name;
  while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.erase(0, 1);
  for (auto& c : name)
    if (c == '\\' || c == '/') c = '_';
  return state_dir / "ports" / name;
}

}  // namespace fltport
