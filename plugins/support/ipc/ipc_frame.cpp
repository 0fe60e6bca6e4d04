/*
 * Translates between frames and bytes. FrameDecoder takes a stream cut at arbitrary places and
 * rebuilds its frames: feed() copies from the caller's buffer, while payload_window() and commit()
 * let a reader fill the payload directly. Both ways end in finish(), which hands the frame to the
 * sink. The wrap and unwrap functions are a separate format for a single whole buffer.
 */
#include "ipc_frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vorn/byte_order.h"

namespace vorn::ipc {

// Fills 16 bytes: magic in 0 to 3, kind in 4, zeros in 5 to 7, code in 8 to 11 and payload length
// in 12 to 15. decode_header() refuses nonzero filler, so the zeros matter.
void encode_header(std::uint8_t* out, FrameKind kind, std::uint32_t code, std::uint32_t length) {
  write_be(out, kFrameMagic, 4);
  out[4] = static_cast<std::uint8_t>(kind);
  out[5] = out[6] = out[7] = 0;
  write_be(out + 8, code, 4);
  write_be(out + 12, length, 4);
}

std::vector<std::uint8_t> encode_frame(FrameKind kind, std::uint32_t code, const void* payload,
                                       std::size_t length) {
  if (length > 0xFFFFFFFFu) throw FrameError("[ipc] payload too long for a frame");
  std::vector<std::uint8_t> out(kHeaderSize + length);
  encode_header(out.data(), kind, code, static_cast<std::uint32_t>(length));
  if (length) std::memcpy(out.data() + kHeaderSize, payload, length);
  return out;
}

FrameHeader decode_header(const std::uint8_t* p, std::size_t max_payload) {
  if (read_be(p, 4) != kFrameMagic) throw FrameError("[ipc] bad frame magic");
  const std::uint8_t kind = p[4];
  if (kind != static_cast<std::uint8_t>(FrameKind::message) &&
      kind != static_cast<std::uint8_t>(FrameKind::probe))
    throw FrameError("[ipc] bad frame kind " + std::to_string(kind));
  if (p[5] || p[6] || p[7]) throw FrameError("[ipc] bad frame header");
  FrameHeader h;
  h.kind = static_cast<FrameKind>(kind);
  h.code = static_cast<std::uint32_t>(read_be(p + 8, 4));
  h.length = static_cast<std::uint32_t>(read_be(p + 12, 4));
  // Checked before payload memory is set aside. A length equal to the limit is still accepted.
  if (h.length > max_payload)
    throw FrameError("[ipc] payload of " + std::to_string(h.length) + " bytes exceeds the limit");
  if (h.kind == FrameKind::probe && h.length != 0) throw FrameError("[ipc] probe with a payload");
  return h;
}

// The announced length is not reserved up front, so a header promising a huge payload costs little
// until the bytes really come.
void FrameDecoder::grow(std::size_t arriving) {
  GrowingBuf& bytes = *payload_;
  const std::size_t want = std::min<std::size_t>(current_.length, bytes.cbuf_size() + arriving);
  if (want <= bytes.capacity()) return;
  // Doubling keeps a long payload's copies few; never more than a step
  // beyond what has arrived, nor beyond the announced length.
  const std::size_t cap = std::min<std::size_t>(
      current_.length, std::max(want, std::min(bytes.capacity() * 2, bytes.cbuf_size() + kPayloadStep)));
  bytes.reserve(cap);
}

void FrameDecoder::finish(const std::function<void(Frame&&)>& sink) {
  Frame frame{current_.kind, current_.code, std::move(payload_)};
  // The state is reset before the sink runs, so the decoder is ready for the next header even if
  // the sink throws.
  have_header_ = 0;
  payload_.reset();
  sink(std::move(frame));
}

// Loops until the input is used up, so one call may deliver several frames or none. A frame with 5
// payload bytes is 21 long: fed as 10 and 11, the first call only stores header bytes; the second
// takes 6 more, decodes, takes the 5 and delivers.
void FrameDecoder::feed(const std::uint8_t* p, std::size_t n, const std::function<void(Frame&&)>& sink) {
  for (;;) {
    if (have_header_ < kHeaderSize) {
      if (n == 0) return;
      const std::size_t take = std::min(n, kHeaderSize - have_header_);
      std::memcpy(header_ + have_header_, p, take);
      have_header_ += take;
      p += take;
      n -= take;
      if (have_header_ < kHeaderSize) return;
      current_ = decode_header(header_, max_payload_);
      // Only messages are put to admit_, and without one they are accepted. A refused payload is
      // counted past without being stored, which keeps the stream in step.
      skip_ = current_.kind == FrameKind::message && admit_ && !admit_(current_);
      skipped_ = 0;
      if (skip_)
        payload_.reset();
      else
        payload_ = std::make_shared<GrowingBuf>();
    }
    if (skip_) {
      const std::size_t take = std::min(n, current_.length - skipped_);
      skipped_ += take;
      p += take;
      n -= take;
      if (skipped_ < current_.length) return;
      have_header_ = 0;
      continue;
    }
    GrowingBuf& bytes = *payload_;
    const std::size_t take = std::min(n, current_.length - bytes.cbuf_size());
    if (take) {
      grow(take);
      bytes.append(p, take);
    }
    p += take;
    n -= take;
    // A length of zero passes here at once, so an empty frame is delivered with an empty buffer,
    // not a null one.
    if (bytes.cbuf_size() < current_.length) return;
    finish(sink);
  }
}

// Counts to the end of the current header or payload, not of the whole frame: with 10 header bytes
// stored it returns 6.
std::size_t FrameDecoder::wanted() const {
  if (have_header_ < kHeaderSize) return kHeaderSize - have_header_;
  if (skip_) return current_.length - skipped_;
  return current_.length - (payload_ ? payload_->cbuf_size() : 0);
}

// Returns 0 inside a header, in a skipped payload, or when fewer than min_room bytes are left; the
// caller then uses feed(). After a nonzero result commit() must come next, because the buffer's
// size already includes bytes not yet filled.
std::size_t FrameDecoder::payload_window(std::uint8_t*& at, std::size_t min_room) {
  if (have_header_ < kHeaderSize || !payload_) return 0;
  GrowingBuf& bytes = *payload_;
  const std::size_t left = current_.length - bytes.cbuf_size();
  if (left == 0 || left < min_room) return 0;
  grow(std::min(left, kPayloadStep));
  const std::size_t room = std::min(left, bytes.capacity() - bytes.cbuf_size());
  const std::size_t was = bytes.cbuf_size();
  // The window lies within the room already held: resizing into it moves
  // nothing, and commit() trims what did not arrive.
  bytes.resize(was + room);
  at = bytes.cbuf_data() + was;
  window_base_ = was;
  return room;
}

void FrameDecoder::commit(std::size_t n, const std::function<void(Frame&&)>& sink) {
  GrowingBuf& bytes = *payload_;
  // n may be 0 but not more than the window's size. With 1000 bytes held before and 500 arrived,
  // the buffer is cut back to 1500.
  bytes.resize(window_base_ + n);
  if (bytes.cbuf_size() == current_.length) finish(sink);
}

CBufPtr wrap_payload(const void* data, std::size_t size) {
  if (size > 0xFFFFFFFFu - kPayloadHeaderSize) throw std::length_error("[ipc] payload too long to wrap");
  auto out = std::make_shared<CVectorBuf>(kPayloadHeaderSize + size);
  write_be(out->cbuf_data(), kPayloadMagic, 4);
  write_be(out->cbuf_data() + 4, size, 4);
  if (size) std::memcpy(out->cbuf_data() + kPayloadHeaderSize, data, size);
  return out;
}

CBufPtr unwrap_payload(const CBuf* buf) {
  if (!buf || buf->cbuf_size() < kPayloadHeaderSize) return nullptr;
  const std::uint8_t* p = buf->cbuf_data();
  if (read_be(p, 4) != kPayloadMagic) return nullptr;
  const std::uint64_t n = read_be(p + 4, 4);
  // The length must match exactly, so a cut or lengthened buffer gives null. The size check at the
  // top keeps this subtraction from wrapping.
  if (buf->cbuf_size() - kPayloadHeaderSize != n) return nullptr;
  return std::make_shared<CVectorBuf>(
      std::vector<std::uint8_t>(p + kPayloadHeaderSize, p + buf->cbuf_size()));
}

}  // namespace vorn::ipc
