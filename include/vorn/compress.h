#pragma once
// Interface of the compression plug-in: whole buffers in and out.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/utility.h"

// Algorithm ids; 1 means stored (no codec) to the callers that carry a kind.
constexpr std::uint32_t COMPRESS_ZLIB = 2;
constexpr std::uint32_t COMPRESS_GZIP = 3;
constexpr std::uint32_t COMPRESS_DEFLATE_RAW = 4;
constexpr std::uint32_t COMPRESS_BZIP2 = 5;
// One zstd frame (with its content size) per buffer; its level is zstd's.
constexpr std::uint32_t COMPRESS_ZSTD = 6;

class VORN_API CCompress {
 public:
  virtual ~CCompress() = default;
  // The bytes compressed with the algorithm at the level (0 = the
  // algorithm's default). Throws on an unknown algorithm.
  virtual CBufPtr compress_buf(const CBufPtr& raw, std::uint32_t kind, std::uint32_t level) = 0;
  // The bytes decompressed; limit bounds the result (0 = no bound beyond
  // memory); throws on corrupt input, an unknown algorithm or a result
  // beyond the limit.
  virtual CBufPtr decompress_buf(const CBufPtr& payload, std::uint32_t kind, std::uint64_t limit) = 0;

  // Packages of the update server and the upgrade program: a gzip stream of
  // one file. Each call writes its output file whole or throws; limit bounds
  // the unpacked size (0 = no bound), so a small package cannot fill the disk.
  // op8: the file at from packed into a package at to.
  virtual void compress_pack_file(const std::wstring& from, const std::wstring& to) = 0;
  // op10: the package at from unpacked into a file at to.
  virtual void compress_unpack_file(const std::wstring& from, const std::wstring& to, std::uint64_t limit) = 0;
  // op11: the package read from in unpacked into a file at to.
  virtual void compress_unpack_stream(std::istream& in, const std::wstring& to, std::uint64_t limit) = 0;
  // --- packages: one file compressed into another (a gzip stream), the form
  // the update server, the upgrade program and the assistant tool share.
  // Both write under a temporary name beside the target and rename it into
  // place, so a failure leaves no partial target; both throw on failure.
  // op8
  virtual void compress_file(const std::wstring& from, const std::wstring& to) = 0;
  // op10: throws on a corrupt or cut package.
  virtual void decompress_file(const std::wstring& from, const std::wstring& to) = 0;
};
