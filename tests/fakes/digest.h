#pragma once
// SHA-256 of bytes as lower-case hexadecimal text: what the tests compare
// digests, signatures and update lists against. Link OpenSSL::Crypto.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "vorn/hex.h"

namespace vorn::testing {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return vorn::to_hex(md, len);
}

}  // namespace vorn::testing
