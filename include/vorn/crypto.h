#pragma once
// Interface of the crypto plug-in. Hash ids: 0 MD2, 1 MD4, 2 MD5, 3 SHA-1,
// 4 SHA-256, 5 SHA-384, 6 SHA-512, 7 SM3.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class CTrustedCert;

class VORN_API CCrypto {
 public:
  virtual ~CCrypto() = default;
  // Lower-case hex digest of the text's bytes.
  virtual std::string crypto_hash_text(const std::string& text, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_data(const void* data, std::size_t size, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_alg_name(std::uint32_t alg_id) = 0;

  // --- extended configuration ---
  // The trust object handed to cfg_load_xml_file.
  virtual std::shared_ptr<CTrustedCert> crypto_get_trusted_cert() = 0;
  // Id of a policy name: the first 8 bytes of the SHA-256 of its UTF-8 bytes,
  // big-endian, so that every host computes the same id.
  virtual std::uint64_t crypto_name_id(const std::string& name) = 0;
};

// Trust anchors for configuration files; opaque to their readers.
class VORN_API CTrustedCert {
 public:
  virtual ~CTrustedCert() = default;
};
