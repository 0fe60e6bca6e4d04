#pragma once
// The frame of the host links; layout in frame_format.md.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/utility.h"

namespace vorn::net {

enum class MsgType : std::uint8_t { request = 1, send = 2, reply = 3, hello = 4 };

constexpr std::uint32_t kFrameMagic = 0x564E4C4B;  // "VNLK"
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxPolicyName = 0xFFFF;
// The largest body a link accepts unless told otherwise.
constexpr std::size_t kDefaultMaxBody = 64u << 20;
// A body this large is never copied on a connection: sent from the caller's
// buffer, and read straight into the buffer handed on to the receiver.
constexpr std::size_t kBodyApart = 64 * 1024;

// A frame that breaks the format; the connection that carried it is closed.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FrameHeader {
  MsgType type = MsgType::send;
  bool flag = false;
  std::uint16_t name_len = 0;
  std::uint32_t command = 0;
  std::uint32_t request_no = 0;
  std::uint32_t body_len = 0;
  std::size_t frame_size() const { return kHeaderSize + name_len + body_len; }
};

struct Frame {
  MsgType type = MsgType::send;
  bool flag = false;
  std::uint32_t command = 0;
  std::uint32_t request_no = 0;
  std::string policy_name;
  // Never null once decoded; empty for no body. Handed on as it is, never copied.
  CBufPtr body;
};

std::vector<std::uint8_t> encode_frame(MsgType type, bool flag, std::uint32_t command,
                                       std::uint32_t request_no, const std::string& policy_name,
                                       const std::uint8_t* body, std::size_t body_len);
// The header and policy name of a frame whose body_len bytes of body follow
// apart (sent from the caller's buffer, not copied).
std::vector<std::uint8_t> encode_frame_head(MsgType type, bool flag, std::uint32_t command,
                                            std::uint32_t request_no, const std::string& policy_name,
                                            std::size_t body_len);

// Checks and reads the header at p (n bytes available, at least kHeaderSize).
FrameHeader decode_header(const std::uint8_t* p, std::size_t n, std::size_t max_body);

// Decodes the first frame of [p, p + n): its size, or 0 when more bytes are
// needed. Throws FrameError as soon as the bytes present break the format.
std::size_t decode_frame(const std::uint8_t* p, std::size_t n, std::size_t max_body, Frame& out);

}  // namespace vorn::net
