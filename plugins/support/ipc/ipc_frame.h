#pragma once
// The frame of the local IPC links; layout in frame_format.md.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Bytes held for the payload being read now.
  std::size_t held() const { return payload_.capacity(); }

 private:
  std::size_t max_payload_;
  Admit admit_;
  std::uint8_t header_[kHeaderSize] = {};
  std::size_t have_header_ = 0;
  FrameHeader current_;
  bool skip_ = false;
  std::vector<std::uint8_t> payload_;
  std::size_t have_payload_ = 0;
};

// The wrapped payload of ipc_link_make_payload / ipc_link_read_payload.
CBufPtr wrap_payload(const void* data, std::size_t size);
// The wrapped bytes; null when buf is not a wrapped payload.
CBufPtr unwrap_payload(const CBuf* buf);

}  // namespace vorn::ipc
