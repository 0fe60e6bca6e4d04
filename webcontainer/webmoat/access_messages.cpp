/*
 * Encodes the engine's path query and decodes the master's verdict; both payloads start with a
 * four-byte sequence number.
 */
#include "access_messages.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "vorn/byte_order.h"

namespace vorn::webmoat {

CBufPtr make_access_query(CUtility& utility, std::uint32_t sequence, const std::string& path) {
  // Keeps 8 + n within 32 bits, so the length field can't truncate: 4294967287 bytes is the
  // longest path accepted.
  if (path.size() > std::numeric_limits<std::uint32_t>::max() - 8)
    throw std::length_error("[mwi,maq] path too long!");
  CBufPtr buf = utility.util_make_buf(8 + path.size());
  std::uint8_t* p = buf->cbuf_data();
  write_be(p, sequence, 4);
  write_be(p + 4, path.size(), 4);
  if (!path.empty()) std::memcpy(p + 8, path.data(), path.size());
  return buf;
}

std::optional<AccessReply> read_access_reply(const std::uint8_t* data, std::size_t size) {
  if (!data || size < 8) return std::nullopt;
  AccessReply reply;
  reply.sequence = static_cast<std::uint32_t>(read_be(data, 4));
  // Any non-zero word allows; only 0 refuses.
  reply.allow = read_be(data + 4, 4) != 0;
  return reply;
}

}  // namespace vorn::webmoat
