/*
 * Turns the header and the fixed part of a record into bytes at fixed offsets and back, and finds
 * where records begin in raw bytes. Each decoder reads the offsets its encoder writes, so a layout
 * change has to be made in both. No lengths are passed: callers provide 48 bytes for a header and
 * 41 for a fixed part. The decoders refuse nothing; callers judge magic, version, tag and
 * marker_ok.
 */
#include "hdb_format.h"

#include <cstring>

namespace vorn::hdb {

void encode_header(const Header& h, std::uint8_t* out) {
  write_be(out, h.magic, 8);
  write_be(out + 8, h.version, 4);
  write_be(out + 12, h.is_windows, 4);
  write_be(out + 16, h.platform_flag2, 4);
  write_be(out + 20, h.header_size, 4);
  write_be(out + 24, h.hash_algorithm, 4);
  write_be(out + 28, h.hash_alg_info, 4);
  write_be(out + 32, h.node_count, 8);
  write_be(out + 40, h.rdm, 8);
}

Header decode_header(const std::uint8_t* in) {
  Header h;
  h.magic = read_be(in, 8);
  h.version = static_cast<std::uint32_t>(read_be(in + 8, 4));
  h.is_windows = static_cast<std::uint32_t>(read_be(in + 12, 4));
  h.platform_flag2 = static_cast<std::uint32_t>(read_be(in + 16, 4));
  h.header_size = static_cast<std::uint32_t>(read_be(in + 20, 4));
  h.hash_algorithm = static_cast<std::uint32_t>(read_be(in + 24, 4));
  h.hash_alg_info = static_cast<std::uint32_t>(read_be(in + 28, 4));
  h.node_count = read_be(in + 32, 8);
  h.rdm = read_be(in + 40, 8);
  return h;
}

void encode_node_header(const NodeHeader& n, std::uint8_t* out) {
  out[0] = n.tag;
  out[1] = n.is_dir;
  write_be(out + 2, n.attributes, 4);
  write_be(out + 6, n.create_time, 8);
  write_be(out + 14, n.modify_time, 8);
  out[22] = n.hash_length;
  write_be(out + 23, n.path_length, 2);
  write_be(out + 25, n.security_length, 2);
  write_be(out + 27, n.link_length, 2);
  write_be(out + 29, n.size, 8);
  // size fills bytes 29 to 36, so the four marker bytes take 37 to 40 and end the 41-byte fixed
  // part.
  std::memcpy(out + HDB_MARKER_OFFSET, HDB_NODE_MARKER, sizeof HDB_NODE_MARKER);
}

NodeHeader decode_node_header(const std::uint8_t* in) {
  NodeHeader n;
  n.tag = in[0];
  n.is_dir = in[1] != 0;
  n.attributes = static_cast<std::uint32_t>(read_be(in + 2, 4));
  n.create_time = read_be(in + 6, 8);
  n.modify_time = read_be(in + 14, 8);
  n.hash_length = in[22];
  n.path_length = static_cast<std::uint16_t>(read_be(in + 23, 2));
  n.security_length = static_cast<std::uint16_t>(read_be(in + 25, 2));
  n.link_length = static_cast<std::uint16_t>(read_be(in + 27, 2));
  n.size = read_be(in + 29, 8);
  n.marker_ok = std::memcmp(in + HDB_MARKER_OFFSET, HDB_NODE_MARKER, sizeof HDB_NODE_MARKER) == 0;
  return n;
}

bool is_record_start(const std::uint8_t* p, const std::uint8_t* end) {
  // The length is tested first, because the marker compare reads up to p + 40.
  return end - p >= static_cast<std::ptrdiff_t>(HDB_NODE_HEADER_SIZE) && p[0] == HDB_NODE_TAG &&
         std::memcmp(p + HDB_MARKER_OFFSET, HDB_NODE_MARKER, sizeof HDB_NODE_MARKER) == 0;
}

const std::uint8_t* find_record_start(const std::uint8_t* from, const std::uint8_t* end) {
  for (const std::uint8_t* p = from; end - p >= static_cast<std::ptrdiff_t>(HDB_NODE_HEADER_SIZE); ++p) {
    // memchr jumps straight to the next tag byte. With 100 bytes, a tag at offset 60 leaves only
    // 40, so is_record_start refuses it and the loop ends with end.
    p = static_cast<const std::uint8_t*>(std::memchr(p, HDB_NODE_TAG, static_cast<std::size_t>(end - p)));
    if (!p) return end;
    if (is_record_start(p, end)) return p;
  }
  return end;
}

}  // namespace vorn::hdb
