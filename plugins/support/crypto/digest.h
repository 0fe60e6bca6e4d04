#pragma once
// The hash ids of the product and the digests behind them.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::crypto {

constexpr std::uint32_t kAlgCount = 8;
constexpr std::uint32_t kAlgMd2 = 0;

// The name of an id as texts show it; "UNKNOWN" for an id out of range.
const char* alg_name(std::uint32_t alg_id);

// One running digest. Digests fetched from OpenSSL are kept per id, so each
// hash costs one context, not a provider look-up.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(const void* data, std::size_t size) = 0;
  virtual std::vector<std::uint8_t> finish() = 0;
};

class DigestSet {
 public:
  DigestSet();
  ~DigestSet();
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;

  // Throws std::invalid_argument for a bad id and std::runtime_error for an
  // algorithm this installation cannot compute.
  std::unique_ptr<Hasher> make(std::uint32_t alg_id) const;
  std::size_t digest_size(std::uint32_t alg_id) const;

 private:
  const EVP_MD* md(std::uint32_t alg_id) const;
  EVP_MD* mds_[kAlgCount] = {};
};

std::string to_hex(const std::uint8_t* p, std::size_t n);
// Lower-case hex of even length only; throws std::invalid_argument otherwise.
std::vector<std::uint8_t> from_hex(const std::string& text);

}  // namespace vorn::crypto
