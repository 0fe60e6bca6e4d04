// Digests through OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

#include "vorn/crypto.h"
#include "vorn/global_cls.h"

namespace {
struct AlgInfo {
  const char* name;      // shown in texts
  const char* evp_name;  // OpenSSL's name
};
constexpr AlgInfo kAlgs[] = {{"MD2", "MD2"},         {"MD4", "MD4"},         {"MD5", "MD5"},
                             {"SHA1", "SHA1"},       {"SHA256", "SHA256"},   {"SHA384", "SHA384"},
                             {"SHA512", "SHA512"},   {"SM3", "SM3"}};

std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}
}  // namespace

class CCryptoImpl : public global_cls_base<CCryptoImpl>, public CCrypto {
 public:
  explicit CCryptoImpl(const CGlobalClsPtr&) {
    // MD4 lives in the legacy provider; loading it explicitly keeps the default one too.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }

  std::string crypto_hash_text(const std::string& text, std::uint32_t alg_id) override {
    return crypto_hash_data(text.data(), text.size(), alg_id);
  }

  std::string crypto_hash_data(const void* data, std::size_t size, std::uint32_t alg_id) override {
    if (alg_id >= std::size(kAlgs)) throw std::runtime_error("bad hash algorithm id: " + std::to_string(alg_id));
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, kAlgs[alg_id].evp_name, nullptr),
                                                       &EVP_MD_free);
    if (!md) throw std::runtime_error(std::string("hash algorithm not available: ") + kAlgs[alg_id].name);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, out, &len, md.get(), nullptr) != 1)
      throw std::runtime_error(std::string("digest failed: ") + kAlgs[alg_id].name);
    return to_hex(out, len);
  }

  std::string crypto_hash_alg_name(std::uint32_t alg_id) override {
    return alg_id < std::size(kAlgs) ? kAlgs[alg_id].name : "UNKNOWN";
  }

  // --- extended configuration ---
  // Configuration files here are plain; the trust object carries nothing yet.
  std::shared_ptr<CTrustedCert> crypto_get_trusted_cert() override { return std::make_shared<CTrustedCert>(); }

  std::uint64_t crypto_name_id(const std::string& name) override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(name.data(), name.size(), out, &len, EVP_sha256(), nullptr) != 1 || len < 8)
      throw std::runtime_error("digest failed: SHA256");
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | out[i];
    return id;
  }

 private:
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

VORN_PLUGIN_INIT(CCryptoImpl, CCrypto, set_crypto)
