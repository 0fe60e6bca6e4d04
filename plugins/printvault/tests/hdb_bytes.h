/*
 * Builds a 48-byte file header and records of 41 fixed bytes plus variable parts, numbers going
 * through be(). Concatenating one header and its records gives a whole file; the caller must make
 * the count match, since nothing here checks it.
 */
#pragma once
// HDB bytes written out by hand, field by field, for byte-exact checks and
// for files that the writer would never make.
#include <cstdint>
#include <string>

#include "fakes/bytes.h"

namespace vorn::testing {

inline std::string be(std::uint64_t v, int n) {
  return be_bytes(v, n);
}

// SHA-256 ids: algorithm 4, hash_alg_info 0x01040020.
inline std::string header_bytes(std::uint64_t count, std::uint64_t rdm = 7, std::uint32_t is_windows = 0,
                                std::uint32_t version = 130, std::uint32_t header_size = 48) {
  return "\xE5\x25\xEA\x2D\x6D\x0E\x44\x24" + be(version, 4) + be(is_windows, 4) + be(0, 4) +
         be(header_size, 4) + be(4, 4) + be(0x01040020, 4) + be(count, 8) + be(rdm, 8);
}

struct RecordBytes {
  bool dir = false;
  std::string path;
  std::string hash;  // digest bytes
  std::uint64_t size = 0;
  std::string security;
  std::string link;
  std::uint32_t attributes = 0100644;
  std::uint64_t create_time = 1;
  std::uint64_t modify_time = 2;

  // The four lengths stand at offsets 22, 23, 25 and 27 and the marker at 37, so the variable
  // parts begin at 41. A three-byte path with a 32-byte digest and nothing else gives 76 bytes.
  std::string bytes() const {
    return std::string(1, '\x29') + std::string(1, dir ? '\x01' : '\x00') + be(attributes, 4) +
           be(create_time, 8) + be(modify_time, 8) + std::string(1, static_cast<char>(hash.size())) +
           be(path.size(), 2) + be(security.size(), 2) + be(link.size(), 2) + be(size, 8) +
           "\xFA\xFB\xFC\xFD" + hash + path + security + link;
  }
};

// Leaves the digest empty, so its length byte is 0.
inline std::string dir_record(const std::string& path) {
  RecordBytes r;
  r.dir = true;
  r.path = path;
  r.attributes = 040755;
  return r.bytes();
}

inline std::string file_record(const std::string& path, const std::string& hash, std::uint64_t size = 3) {
  RecordBytes r;
  r.path = path;
  r.hash = hash;
  r.size = size;
  return r.bytes();
}

}  // namespace vorn::testing
