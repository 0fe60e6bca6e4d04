/*
 * Turns messages into the bytes of a link frame and back: a 20-byte big-endian header, the policy
 * name, then the body. Both encoders write the header through put_head, and decode_frame lets
 * decode_header check the fields before it uses the lengths in them. Broken input throws
 * FrameError, while a frame that is merely incomplete makes decode_frame return 0.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

#include "vorn/byte_order.h"
#include "vorn/raw_buf.h"

namespace vorn::net {

namespace {
void put16(std::uint8_t* p, std::uint16_t v) {
  vorn::write_be(p, v, 2);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  vorn::write_be(p, v, 4);
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(vorn::read_be(p, 2));
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(vorn::read_be(p, 4));
}
}  // namespace

namespace {
// Header and policy name into out, which already holds room for them.
void put_head(std::uint8_t* p, MsgType type, bool flag, std::uint32_t command, std::uint32_t request_no,
              const std::string& policy_name, std::size_t body_len) {
  // Both limits are checked before the first write: a longer name would overrun the buffer, and
  // its length would be cut to 16 bits.
  if (policy_name.size() > kMaxPolicyName) throw FrameError("[net] policy name too long for a frame");
  if (body_len > 0xFFFFFFFFu) throw FrameError("[net] body too long for a frame");
  put32(p, kFrameMagic);
  p[4] = static_cast<std::uint8_t>(type);
  p[5] = flag ? 1 : 0;
  put16(p + 6, static_cast<std::uint16_t>(policy_name.size()));
  put32(p + 8, command);
  put32(p + 12, request_no);
  put32(p + 16, static_cast<std::uint32_t>(body_len));
  std::copy(policy_name.begin(), policy_name.end(), p + kHeaderSize);
}
}  // namespace

std::vector<std::uint8_t> encode_frame_head(MsgType type, bool flag, std::uint32_t command,
                                            std::uint32_t request_no, const std::string& policy_name,
                                            std::size_t body_len) {
  // The cap keeps an oversized name from costing a large allocation before put_head refuses it: a
  // name of 1,000,000 bytes reserves 20 + 65,536 bytes.
  std::vector<std::uint8_t> out(kHeaderSize + std::min(policy_name.size(), kMaxPolicyName + 1));
  put_head(out.data(), type, flag, command, request_no, policy_name, body_len);
  return out;
}

std::vector<std::uint8_t> encode_frame(MsgType type, bool flag, std::uint32_t command,
                                       std::uint32_t request_no, const std::string& policy_name,
                                       const std::uint8_t* body, std::size_t body_len) {
  auto out = encode_frame_head(type, flag, command, request_no, policy_name, body_len);
  // One allocation of the whole frame, the body copied once (no zero fill first).
  out.reserve(out.size() + body_len);
  // With a length of 0 the body pointer is not used, so it may be null.
  if (body_len) out.insert(out.end(), body, body + body_len);
  return out;
}

FrameHeader decode_header(const std::uint8_t* p, std::size_t n, std::size_t max_body) {
  if (n < kHeaderSize) throw FrameError("[net] frame header cut short");
  if (get32(p) != kFrameMagic) throw FrameError("[net] bad frame magic");
  FrameHeader h;
  std::uint8_t type = p[4];
  // Types 1 to 4 pass; 0 and 5 are refused, so the cast below yields a named enumerator.
  if (type < static_cast<std::uint8_t>(MsgType::request) || type > static_cast<std::uint8_t>(MsgType::hello))
    throw FrameError("[net] bad message type " + std::to_string(type));
  h.type = static_cast<MsgType>(type);
  if (p[5] > 1) throw FrameError("[net] bad flag byte");
  h.flag = p[5] != 0;
  h.name_len = get16(p + 6);
  h.command = get32(p + 8);
  h.request_no = get32(p + 12);
  h.body_len = get32(p + 16);
  // Refused from the header alone, before anyone waits for or allocates the announced body. The
  // name needs no such check, as its 16-bit length cannot exceed kMaxPolicyName.
  if (h.body_len > max_body)
    throw FrameError("[net] body of " + std::to_string(h.body_len) + " bytes exceeds the limit");
  return h;
}

// With a 2-byte name and a 5-byte body the frame takes 20 + 2 + 5 = 27 bytes: given 26 this
// returns 0 and leaves out untouched, given 40 it returns 27 and the other 13 belong to the next
// frame.
std::size_t decode_frame(const std::uint8_t* p, std::size_t n, std::size_t max_body, Frame& out) {
  if (n < kHeaderSize) return 0;
  FrameHeader h = decode_header(p, n, max_body);
  std::size_t size = h.frame_size();
  if (n < size) return 0;
  out.type = h.type;
  out.flag = h.flag;
  out.command = h.command;
  out.request_no = h.request_no;
  const std::uint8_t* name = p + kHeaderSize;
  out.policy_name.assign(reinterpret_cast<const char*>(name), h.name_len);
  // The body gets a buffer of its own, so the caller may reuse the input bytes; a length of 0
  // still makes a buffer, which keeps out.body non-null.
  auto body = std::make_shared<vorn::RawBuf>(h.body_len);
  if (h.body_len) std::memcpy(body->cbuf_data(), name + h.name_len, h.body_len);
  out.body = std::move(body);
  return size;
}

}  // namespace vorn::net
