// The driver port's stream as its client takes frames from it: bytes from the
// driver, handed over in reads cut where the input says. Whatever the cuts,
// the frames taken are those a plain walk over the whole stream finds, up to
// the same end (a stream that stops, or a bad header); every read lands inside
// the buffer, asks for something, and comes only while the frame being taken
// is not whole; the buffer holds what was read and not taken, and never grows
// past the largest frame.
//
// Input: the stream, then the read plan, then one byte giving the plan's
// length. A plan byte is the size of one read: 1..127 bytes, 0x81..0xFF that
// many KiB (less 128), 0x80 whatever is left, 0 a read interrupted by a
// signal. The plan repeats; without one a read takes whatever is left.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fltport/port_frame.h"
#include "fuzz_check.h"

namespace {

using fltport::Bytes;
using fltport::FrameHeader;
using fltport::FrameInbox;
using fltport::kFrameHeaderSize;

struct Taken {
  FrameHeader h;
  Bytes body;
};

bool same(const FrameHeader& a, const FrameHeader& b) {
  return a.magic == b.magic && a.kind == b.kind && a.message_id == b.message_id && a.status == b.status &&
         a.reply_length == b.reply_length && a.body_length == b.body_length;
}

bool bad_header(const FrameHeader& h) {
  return h.magic != fltport::kFrameMagic || h.body_length > fltport::kMaxFrameBody;
}

// The frames of the whole stream walked in one piece, and how it ends.
FrameInbox::Outcome walk(const std::uint8_t* data, std::size_t size, std::vector<Taken>& frames) {
  std::size_t at = 0;
  while (size - at >= kFrameHeaderSize) {
    const FrameHeader h = fltport::decode_frame_header(data + at);
    if (bad_header(h)) return FrameInbox::Outcome::bad;
    if (size - at - kFrameHeaderSize < h.body_length) break;
    const auto* body = data + at + kFrameHeaderSize;
    frames.push_back({h, Bytes(body, body + h.body_length)});
    at += kFrameHeaderSize + h.body_length;
  }
  return FrameInbox::Outcome::ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t plan_size = size ? std::min<std::size_t>(data[size - 1], size - 1) : 0;
  const std::size_t stream_size = size ? size - 1 - plan_size : 0;
  const std::uint8_t* plan = data + stream_size;

  std::vector<Taken> expected;
  const FrameInbox::Outcome end = walk(data, stream_size, expected);

  FrameInbox inbox;
  std::size_t handed = 0;    // stream bytes the reads handed over
  std::size_t taken_to = 0;  // where the frame being taken starts
  std::size_t step = 0;
  bool interrupted = false;
  std::size_t reads = 0;
  const FrameInbox::Read read = [&](std::uint8_t* p, std::size_t n) -> ssize_t {
    ++reads;
    const Bytes& buf = inbox.buffer();
    FUZZ_CHECK(n > 0);
    FUZZ_CHECK(p >= buf.data() && n <= buf.size() &&
               p - buf.data() <= static_cast<std::ptrdiff_t>(buf.size() - n));
    // A read while the frame being taken is whole (or known bad) would wait on
    // the driver for bytes it may never send.
    if (handed - taken_to >= kFrameHeaderSize) {
      const FrameHeader h = fltport::decode_frame_header(data + taken_to);
      FUZZ_CHECK(!bad_header(h));
      FUZZ_CHECK(handed - taken_to < kFrameHeaderSize + h.body_length);
    }
    std::size_t chunk = stream_size - handed;
    if (plan_size) {
      const std::uint8_t b = plan[step++ % plan_size];
      if (b == 0 && !interrupted) {
        interrupted = true;  // one at a time: a plan of zeros still ends
        errno = EINTR;
        return -1;
      }
      if (b > 0 && b < 0x80) chunk = b;
      if (b > 0x80) chunk = std::size_t{b & 0x7Fu} << 10;
    }
    interrupted = false;
    chunk = std::min({chunk, n, stream_size - handed});
    std::copy_n(data + handed, chunk, p);
    handed += chunk;
    return static_cast<ssize_t>(chunk);
  };

  FrameHeader h;
  Bytes body;
  for (std::size_t i = 0;; ++i) {
    const bool held = inbox.holds_frame();
    const std::size_t reads_before = reads;
    const FrameInbox::Outcome got = inbox.next(read, h, body);
    // A frame said to be held is taken without a read, and only then.
    FUZZ_CHECK(held == (reads == reads_before));
    FUZZ_CHECK(inbox.buffer().size() <=
               std::max(FrameInbox::kReadAhead, kFrameHeaderSize + fltport::kMaxFrameBody));
    FUZZ_CHECK(handed <= stream_size);
    if (got != FrameInbox::Outcome::frame) {
      FUZZ_CHECK(i == expected.size());
      FUZZ_CHECK(got == end);
      if (got == FrameInbox::Outcome::ended) FUZZ_CHECK(handed == stream_size);
      break;
    }
    FUZZ_CHECK(i < expected.size());
    FUZZ_CHECK(same(h, expected[i].h));
    FUZZ_CHECK(body == expected[i].body);
    taken_to += kFrameHeaderSize + body.size();
    FUZZ_CHECK(inbox.buffered() == handed - taken_to);
  }
  return 0;
}
