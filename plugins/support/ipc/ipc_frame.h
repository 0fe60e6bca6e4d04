#pragma once
// The frame of the local IPC links; layout in frame_format.md.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <utility>
#include <stdexcept>
#include <vector>

#include "vorn/utility.h"
#include "vorn/vector_buf.h"

namespace vorn::ipc {

enum class FrameKind : std::uint8_t { message = 1, probe = 2 };

constexpr std::uint32_t kFrameMagic = 0x56495043;    // "VIPC"
constexpr std::uint32_t kPayloadMagic = 0x5650594C;  // "VPYL"
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kPayloadHeaderSize = 8;

// A frame that breaks the format; the connection that carried it ends.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FrameHeader {
  FrameKind kind = FrameKind::message;
  std::uint32_t code = 0;
  std::uint32_t length = 0;
};

struct Frame {
  FrameKind kind = FrameKind::message;
  std::uint32_t code = 0;
  // Never null; empty for a frame without payload.
  CBufPtr payload;
};

void encode_header(std::uint8_t* out, FrameKind kind, std::uint32_t code, std::uint32_t length);
std::vector<std::uint8_t> encode_frame(FrameKind kind, std::uint32_t code, const void* payload,
                                       std::size_t length);

// Checks and reads a header of kHeaderSize bytes.
FrameHeader decode_header(const std::uint8_t* p, std::size_t max_payload);

// A payload that grows as its bytes arrive: a header alone never makes the
// reader hold more than kPayloadStep bytes, whatever length it announces.
// Room it makes is left uninitialised (bytes are read into it at once), and
// growing moves the bytes with one memcpy.
class GrowingBuf : public CBuf {
 public:
  std::uint8_t* cbuf_data() override { return data_.get(); }
  const std::uint8_t* cbuf_data() const override { return data_.get(); }
  std::size_t cbuf_size() const override { return size_; }
  std::size_t capacity() const { return capacity_; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void append(const std::uint8_t* p, std::size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void swap(GrowingBuf& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // An empty buffer lets go of a room grown larger than keep.
  void shrink(std::size_t keep) {
    if (size_ || capacity_ <= keep) return;
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What a frame's payload may hold beyond the bytes that have arrived.
constexpr std::size_t kPayloadStep = 64u << 10;

// Turns a byte stream into frames, however the stream is cut. A payload is
// held as its bytes arrive, never reserved whole on the word of its header.
class FrameDecoder {
 public:
  // Whether a message whose header was read may be taken; when not, its
  // payload is read past without being kept and it reaches no sink.
  using Admit = std::function<bool(const FrameHeader&)>;
  explicit FrameDecoder(std::size_t max_payload, Admit admit = {})
      : max_payload_(max_payload), admit_(std::move(admit)) {}
  // Takes n more bytes and hands every frame they complete to sink, in
  // order. Throws FrameError as soon as the bytes break the format.
  void feed(const std::uint8_t* p, std::size_t n, const std::function<void(Frame&&)>& sink);
  // No part of a frame is held.
  bool idle() const { return have_header_ == 0; }
  // Bytes that end the header or the payload under way (a header's size
  // when idle): a reader that takes no more reads no byte of the next frame.
  std::size_t wanted() const;
  // Where the next bytes of a payload under way may be read straight into
  // (so that they are not copied again), and how many fit there now; 0 when
  // no payload is under way (or it is being read past) or fewer than
  // min_room bytes of it are left.
  // Bytes read there are handed to commit() before anything else is fed.
  std::size_t payload_window(std::uint8_t*& at, std::size_t min_room);
  void commit(std::size_t n, const std::function<void(Frame&&)>& sink);
  // Bytes held for the frame under way (its payload's capacity).
  std::size_t held() const { return payload_ ? payload_->capacity() : 0; }

 private:
  // Room for the next bytes of the payload, at most kPayloadStep ahead.
  void grow(std::size_t arriving);
  void finish(const std::function<void(Frame&&)>& sink);

  std::size_t max_payload_;
  Admit admit_;
  std::uint8_t header_[kHeaderSize] = {};
  std::size_t have_header_ = 0;
  FrameHeader current_;
  bool skip_ = false;       // the message under way was not admitted
  std::size_t skipped_ = 0;  // its payload bytes read past
  std::shared_ptr<GrowingBuf> payload_;
  std::size_t window_base_ = 0;
};

// The wrapped payload of ipc_link_make_payload / ipc_link_read_payload.
CBufPtr wrap_payload(const void* data, std::size_t size);
// The wrapped bytes; null when buf is not a wrapped payload.
CBufPtr unwrap_payload(const CBuf* buf);

}  // namespace vorn::ipc
