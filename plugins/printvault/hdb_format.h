#pragma once
// The bytes of an HDB file (hdb_format.md beside this file): a 48-byte
// header, then node records back to back. All integers are big-endian.
#include <cstddef>
#include <cstdint>

#include "vorn/byte_order.h"

namespace vorn::hdb {

constexpr std::uint64_t HDB_MAGIC = 0xE525EA2D6D0E4424ull;
constexpr std::uint32_t HDB_VERSION = 130;
constexpr std::size_t HDB_HEADER_SIZE = 48;
constexpr std::size_t HDB_NODE_HEADER_SIZE = 41;
constexpr std::uint8_t HDB_NODE_TAG = 0x29;
constexpr std::uint8_t HDB_NODE_MARKER[4] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr std::uint64_t HDB_LARGE_NODE_COUNT = 900000;
// Records start at this offset of the fixed part.
constexpr std::size_t HDB_MARKER_OFFSET = 37;

struct Header {
  std::uint64_t magic = HDB_MAGIC;
  std::uint32_t version = HDB_VERSION;
  std::uint32_t is_windows = 0;
  std::uint32_t platform_flag2 = 0;
  std::uint32_t header_size = HDB_HEADER_SIZE;
  std::uint32_t hash_algorithm = 0;
  std::uint32_t hash_alg_info = 0;
  std::uint64_t node_count = 0;
  std::uint64_t rdm = 0;
};

// The fixed part of a record.
struct NodeHeader {
  std::uint8_t tag = HDB_NODE_TAG;
  std::uint8_t is_dir = 0;
  std::uint32_t attributes = 0;
  std::uint64_t create_time = 0;
  std::uint64_t modify_time = 0;
  std::uint8_t hash_length = 0;
  std::uint16_t path_length = 0;
  std::uint16_t security_length = 0;
  std::uint16_t link_length = 0;
  std::uint64_t size = 0;
  bool marker_ok = true;
};

void encode_header(const Header& h, std::uint8_t* out);
Header decode_header(const std::uint8_t* in);
void encode_node_header(const NodeHeader& n, std::uint8_t* out);
NodeHeader decode_node_header(const std::uint8_t* in);

// A record starts at p: the tag, and the marker 37 bytes on, all of the fixed
// part before end.
bool is_record_start(const std::uint8_t* p, const std::uint8_t* end);
// The first record start in [from, end), or end.
const std::uint8_t* find_record_start(const std::uint8_t* from, const std::uint8_t* end);

using vorn::read_be;
using vorn::write_be;

}  // namespace vorn::hdb
