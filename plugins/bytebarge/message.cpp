/*
 * Turns the transfer's structs into message bytes at fixed offsets and back, for transfer and
 * control messages, data blocks and Add File replies. The functions share no state, so what ties
 * each encoder to its decoder is the offsets both spell out: a field moved in one must move in the
 * other. Decoders check sizes before they read and throw on a message that cannot hold what it
 * claims. Optional extras, the inline block, the late hash and the codec kinds, are announced by
 * magic values, and without the magic a message decodes as a plain one.
 */
#include "message.h"

#include <cstring>
#include <stdexcept>

#include "rfbp.h"
#include "vorn/byte_order.h"
#include "vorn/bytebarge.h"

namespace vorn::bytebarge {

namespace {
[[noreturn]] void bad_format() {
  throw std::runtime_error("Incorrect format.");
}
}  // namespace

std::vector<std::uint8_t> encode_transfer_message(const TransferMessage& m) {
  // An inline block wins over hash_later: both marks use the same eight bytes at 120, so only one
  // can be sent.
  const bool later = m.hash_later && m.inline_block.empty();
  // kMessageMin already counts the three string terminators (128 + 3), so only the text lengths
  // are added.
  std::size_t size = kMessageMin + m.attached.size() + m.rel_path.size() + m.new_rel_path.size() +
                     (later ? sizeof kHashLaterStandIn - 1 : m.file_hash.size()) + m.inline_block.size();
  std::vector<std::uint8_t> b(size, 0);
  std::uint8_t* p = b.data();
  write_be(p, m.op, 4);
  write_be(p + 4, m.attributes, 4);
  write_be(p + 8, m.transfer_id, 8);
  write_be(p + 16, m.create_time, 8);
  write_be(p + 24, m.modify_time, 8);
  write_be(p + 32, m.file_size, 8);
  write_be(p + 40, m.hash_alg, 4);
  if (m.op == NFT_OP_TRANSFER_RESULT) write_be(p + 44, m.result_code, 4);
  write_be(p + 48, m.sender_is_windows ? 1 : 0, 4);
  write_be(p + 52, m.attached.size(), 4);
  // A name of 64 bytes or more fills the field and leaves no terminator; the decoder bounds its
  // read for that reason.
  std::memcpy(p + 56, m.policy_name.data(), std::min(m.policy_name.size(), kPolicyNameField));
  std::size_t at = kHeaderFixed;
  if (!m.attached.empty()) std::memcpy(p + at, m.attached.data(), m.attached.size());
  at += m.attached.size();
  const std::string stand_in = kHashLaterStandIn;
  // The extra 1 steps over a terminator that the zeroed buffer already holds. The order of the
  // strings must match the decoder's.
  for (const std::string* s : {&m.rel_path, &m.new_rel_path, later ? &stand_in : &m.file_hash}) {
    std::memcpy(p + at, s->data(), s->size());
    at += s->size() + 1;
  }
  if (!m.inline_block.empty()) {
    write_be(p + kInlineMarkAt, kInlineMagic, 4);
    write_be(p + kInlineMarkAt + 4, m.inline_block.size(), 4);
    std::memcpy(p + at, m.inline_block.data(), m.inline_block.size());
  } else if (later) {
    write_be(p + kInlineMarkAt, kHashLaterMagic, 4);
  }
  return b;
}

TransferMessage decode_transfer_message_bytes(std::vector<std::uint8_t> b) {
  TransferMessage m;
  if (b.size() >= kMessageMin && read_be(b.data(), 4) == NFT_OP_ADD_FILE &&
      read_be(b.data() + kInlineMarkAt, 4) == kInlineMagic) {
    const std::uint64_t n = read_be(b.data() + kInlineMarkAt + 4, 4);
    // At least 131 bytes must remain once the block is taken off: a message of 200 bytes can carry
    // a block of 32 to 69 bytes.
    if (n >= kBlockHeader && n <= b.size() - kMessageMin) {
      m.inline_block.assign(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
      b.resize(b.size() - n);
    }
  }
  if (b.size() >= kMessageMin && m.inline_block.empty() && read_be(b.data(), 4) == NFT_OP_ADD_FILE &&
      read_be(b.data() + kInlineMarkAt, 4) == kHashLaterMagic && read_be(b.data() + kInlineMarkAt + 4, 4) == 0)
    m.hash_later = true;
  // Done after the inline block is cut off, so that the zero lands on the strings' end and not on
  // the file's last byte. It also bounds the searches for terminators below.
  if (!b.empty()) b.back() = 0;
  if (b.size() < kMessageMin) bad_format();
  const std::uint8_t* p = b.data();
  m.op = static_cast<std::uint32_t>(read_be(p, 4));
  m.attributes = static_cast<std::uint32_t>(read_be(p + 4, 4));
  m.transfer_id = read_be(p + 8, 8);
  m.create_time = read_be(p + 16, 8);
  m.modify_time = read_be(p + 24, 8);
  m.file_size = read_be(p + 32, 8);
  m.hash_alg = static_cast<std::uint32_t>(read_be(p + 40, 4));
  m.result_code = static_cast<std::uint32_t>(read_be(p + 44, 4));
  m.sender_is_windows = read_be(p + 48, 4) != 0;
  // The size is known to be at least 131 here, so the subtraction below cannot wrap. The largest
  // length accepted leaves three bytes, enough for three empty strings.
  std::uint64_t attached = read_be(p + 52, 4);
  // The attached data and three terminated strings must fit.
  if (attached > b.size() - kMessageMin) bad_format();
  m.attached.assign(p + kHeaderFixed, p + kHeaderFixed + attached);
  std::memset(b.data() + 120, 0, 8);
  m.policy_name.assign(reinterpret_cast<const char*>(p + 56),
                       strnlen(reinterpret_cast<const char*>(p + 56), 64));
  std::size_t at = kHeaderFixed + attached;
  for (std::string* s : {&m.rel_path, &m.new_rel_path, &m.file_hash}) {
    // An earlier string may have run up to the final zero, which leaves nothing for the next one.
    if (at >= b.size()) bad_format();
    const void* nul = std::memchr(p + at, 0, b.size() - at);
    if (!nul) bad_format();
    std::size_t len = static_cast<const std::uint8_t*>(nul) - (p + at);
    s->assign(reinterpret_cast<const char*>(p + at), len);
    at += len + 1;
  }
  // The stand-in says nothing of the file.
  if (m.hash_later) m.file_hash.clear();
  return m;
}

std::vector<std::uint8_t> encode_control_message(std::uint32_t op, std::uint64_t transfer_id,
                                                 std::uint32_t result) {
  // The three bytes after the fixed header stay zero and decode as three empty strings, so the
  // transfer decoder accepts this message too.
  std::vector<std::uint8_t> b(kMessageMin, 0);
  write_be(b.data(), op, 4);
  write_be(b.data() + 8, transfer_id, 8);
  if (op == NFT_OP_TRANSFER_RESULT) write_be(b.data() + 44, result, 4);
  return b;
}

void write_block_header(std::uint8_t* out, const BlockHeader& h) {
  write_be(out, h.transfer_id, 8);
  write_be(out + 8, h.offset, 8);
  write_be(out + 16, h.raw_length, 8);
  write_be(out + 24, h.codec, 4);
  write_be(out + 28, h.payload_length, 4);
}

std::vector<std::uint8_t> encode_block_message(const BlockHeader& h, const std::uint8_t* payload) {
  std::vector<std::uint8_t> b(kBlockHeader + h.payload_length);
  write_block_header(b.data(), h);
  // With a zero length the payload pointer is not touched and may be null.
  if (h.payload_length) std::memcpy(b.data() + kBlockHeader, payload, h.payload_length);
  return b;
}

BlockHeader decode_block_header(const std::uint8_t* p, std::size_t size) {
  // Only the header's presence is checked. Whether payload_length and raw_length fit the message
  // is left to the caller, as receive_inline does for its block.
  if (size < kBlockHeader)
    throw std::runtime_error("Bad append data size! Message size=" + std::to_string(size));
  BlockHeader h;
  h.transfer_id = read_be(p, 8);
  h.offset = read_be(p + 8, 8);
  h.raw_length = read_be(p + 16, 8);
  h.codec = static_cast<std::uint32_t>(read_be(p + 24, 4));
  h.payload_length = static_cast<std::uint32_t>(read_be(p + 28, 4));
  return h;
}

std::uint32_t received_codec(std::uint32_t wire_kind) {
  // The bound of 32 comes first because a shift by the full width or more is undefined. The mask
  // is 0x7E, so kind 6 is returned as it is, while 0 and 7 give stored.
  return wire_kind < 32 && wire_kind != 0 && (kCodecsDecodedHere >> wire_kind & 1) ? wire_kind
                                                                                   : NFT_CODEC_STORED;
}

std::vector<std::uint8_t> encode_reply(std::uint32_t code, const std::vector<std::uint8_t>& break_point) {
  // A break point passed with another code is dropped. With 100 bytes of content the reply is 116
  // bytes long and the codec mark starts at 108; without content it starts at 8.
  const std::size_t content = code == NFT_REPLY_RESUME ? break_point.size() : 0;
  std::vector<std::uint8_t> b(8 + content + 8, 0);
  write_be(b.data(), code, 4);
  if (content) {
    write_be(b.data() + 4, content, 4);
    std::memcpy(b.data() + 8, break_point.data(), content);
  }
  write_be(b.data() + 8 + content, kCodecsMagic, 4);
  write_be(b.data() + 12 + content, kCodecsDecodedHere, 4);
  return b;
}

Reply decode_reply(const std::uint8_t* p, std::size_t size) {
  if (size < 8) throw std::runtime_error("Bad reply size! size=" + std::to_string(size));
  Reply r;
  r.code = static_cast<std::uint32_t>(read_be(p, 4));
  // Stays 0 for codes other than resume, so the codec mark is then looked for right after the
  // first eight bytes. A reply that ends there keeps the default kinds.
  std::uint64_t n = 0;
  if (r.code == NFT_REPLY_RESUME) {
    n = read_be(p + 4, 4);
    if (n > size - 8)
      throw std::runtime_error("Bad break-point length in reply! length=" + std::to_string(n));
    // An empty break point is let through, but one shorter than its own header is refused.
    if (n != 0 && n < RFBP_HEADER_SIZE)
      throw std::runtime_error("Bad break-point length in reply! length=" + std::to_string(n));
    r.break_point.assign(p + 8, p + 8 + n);
  }
  // A receiver's own kinds, when it names them; the ones every receiver decodes stay in.
  if (size - 8 - n >= 8 && read_be(p + 8 + n, 4) == kCodecsMagic)
    r.codecs = static_cast<std::uint32_t>(read_be(p + 12 + n, 4)) | kCodecsOfEveryPeer;
  return r;
}

}  // namespace vorn::bytebarge
