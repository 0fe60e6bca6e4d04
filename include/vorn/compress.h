#pragma once
// Interface of the compression plug-in: whole buffers in and out.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/utility.h"

// Algorithm ids; 1 means stored (no codec) to the callers that carry a kind.
constexpr std::uint32_t COMPRESS_ZLIB = 2;
constexpr std::uint32_t COMPRESS_GZIP = 3;
constexpr std::uint32_t COMPRESS_DEFLATE_RAW = 4;
constexpr std::uint32_t COMPRESS_BZIP2 = 5;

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

  // --- packages: one file compressed into another (a gzip stream), the form
  // the update server, the upgrade program and the assistant tool share.
  // Both write under a temporary name beside the target and rename it into
  // place, so a failure leaves no partial target; both throw on failure.
  // op8
  virtual void compress_file(const std::wstring& from, const std::wstring& to) = 0;
  // op10: throws on a corrupt or cut package.
  virtual void decompress_file(const std::wstring& from, const std::wstring& to) = 0;
};
