#pragma once
// Interface of the crypto plug-in. Hash ids: 0 MD2, 1 MD4, 2 MD5, 3 SHA-1,
// 4 SHA-256, 5 SHA-384, 6 SHA-512, 7 SM3.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/api.h"

class VORN_API CCrypto {
 public:
  virtual ~CCrypto() = default;
  // Lower-case hex digest of the text's bytes.
  virtual std::string crypto_hash_text(const std::string& text, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_data(const void* data, std::size_t size, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_alg_name(std::uint32_t alg_id) = 0;
};
