// Digests through OpenSSL's EVP interface (MD2 our own), and detached PKCS#7
// signatures of HDB files.
#include "vorn/crypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "digest.h"
#include "file_chunks.h"
#include "pkcs7.h"
#include "seal.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/text.h"
#include "vorn/registry.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"

using namespace vorn::crypto;

namespace {
// MD4 lives in the legacy provider; loading it explicitly keeps the default one too.
// Declared before the digests, which are fetched once both are there.
struct Providers {
  Providers()
      : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), deflt(OSSL_PROVIDER_load(nullptr, "default")) {}
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* deflt;
};

// Strict base64: blanks and line ends ignored, padding only at the end.
std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars += c;
  const std::size_t pad = chars.size() - std::min(chars.find('='), chars.size());
  if (chars.size() % 4 != 0 || pad > 2 ||
      chars.find_first_not_of('=', chars.size() - pad) != std::string::npos)
    throw std::invalid_argument("not base64 text");
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < chars.size() - pad; ++i) {
    const auto v = kAlphabet.find(chars[i]);
    if (v == std::string::npos) throw std::invalid_argument("not base64 text");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}
}  // namespace

class CCryptoImpl : public global_cls_base<CCryptoImpl>, public CCrypto {
 public:
  explicit CCryptoImpl(const CGlobalClsPtr& registry) : registry_(registry) {
    utility_ = registry->get_utility();
    if (!utility_) throw std::runtime_error("bad utility init!");
  }

  std::string crypto_hash_text(const std::string& text, std::uint32_t alg_id) override {
    return crypto_hash_data(text.data(), text.size(), alg_id);
  }

  std::string crypto_hash_data(const void* data, std::size_t size, std::uint32_t alg_id) override {
    auto h = digests_.make(alg_id);
    h->update(data, size);
    auto d = h->finish();
    return to_hex(d.data(), d.size());
  }

  std::string crypto_hash_alg_name(std::uint32_t alg_id) override { return alg_name(alg_id); }

  std::string crypto_hash_file(const std::wstring& path, std::uint32_t alg_id) override {
    auto h = digests_.make(alg_id);
    read_file_chunks(vorn::to_utf8(path), [&](const std::uint8_t* p, std::size_t n) { h->update(p, n); });
    auto d = h->finish();
    return to_hex(d.data(), d.size());
  }

  CBufPtr crypto_hash_text_to_bytes(const std::string& text) override {
    auto bytes = from_hex(text);
    CBufPtr buf = utility_->util_make_buf(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf->cbuf_data());
    return buf;
  }

  std::string crypto_hash_bytes_to_text(const void* data, std::size_t size) override {
    return to_hex(static_cast<const std::uint8_t*>(data), size);
  }

  std::uint32_t crypto_value_1(std::uint32_t alg_id) override {
    return 0x01000000u | alg_id << 16 | static_cast<std::uint32_t>(digests_.digest_size(alg_id));
  }

  std::wstring crypto_sig_file_path(const std::wstring& path) override { return sig_file_path(path); }

  CCryptoSignerPtr crypto_make_signer(const std::wstring& cert_path, const std::wstring& key_path,
                                      const std::string& pass_phrase) override {
    return make_signer(cert_path, key_path, pass_phrase);
  }

  CPkcs7VerifierPtr crypto_make_hdb_verifier(const std::wstring& signer_cert_path,
                                             const std::wstring& root_ca_path) override {
    // cfg is loaded after this plug-in, so it is asked only now; a program
    // without it (the assistant tool) takes the default place.
    std::wstring ca = root_ca_path;
    if (ca.empty()) {
      auto registry = registry_.lock();
      if (registry && !registry->get_cfg())
        ca = vorn::from_fs_path(vorn::to_fs_path(resolve_program_dir(registry->get_program_dir())) / "cfg" /
                                "hdb_sign" / "ca.pem");
      else
        ca = cfg()->cfg_get_hdb_sign_ca_path();
    }
    return make_verifier(signer_cert_path, ca);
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

  // --- web-container settings
  std::string& crypto_convert_text(std::string& out, const std::string& text) override {
    return out = decode_base64(text);
  }

  // --- assistant tool
  bool crypto_test_key_password(const std::wstring& key_path, const std::string& pass_phrase) override {
    return key_opens(key_path, pass_phrase);
  }

  CBufPtr crypto_read_protected_file(const std::wstring& path, bool& is_protected) override {
    CBufPtr bytes = utility_->util_read_file_buffer(path, 0);
    is_protected = starts_sealed(bytes->cbuf_data(), bytes->cbuf_size());
    if (!is_protected) return bytes;
    std::istringstream in(std::string(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size()));
    auto reader = crypto_make_seal_reader(in);
    std::string plain;
    char chunk[65536];
    while (std::size_t n = reader->seal_read(chunk, sizeof chunk)) plain.append(chunk, n);
    return std::make_shared<vorn::CVectorBuf>(plain);
  }

  CBufPtr crypto_protect_bytes(const void* data, std::size_t size) override {
    std::ostringstream out;
    auto writer = crypto_make_seal_writer(out);
    writer->seal_write(data, size);
    writer->seal_finish();
    return std::make_shared<vorn::CVectorBuf>(out.str());
  }

  std::shared_ptr<CSealWriter> crypto_make_seal_writer(std::ostream& out) override {
    DataKey key = read_data_key(data_key_file());
    auto writer = make_seal_writer(out, key);
    OPENSSL_cleanse(key.data(), key.size());
    return writer;
  }

  std::shared_ptr<CSealReader> crypto_make_seal_reader(std::istream& in) override {
    DataKey key = read_data_key(data_key_file());
    auto reader = make_seal_reader(in, key);
    OPENSSL_cleanse(key.data(), key.size());
    return reader;
  }

 private:
  std::shared_ptr<CCfg> cfg() {
    auto registry = registry_.lock();
    std::shared_ptr<CCfg> c = registry ? registry->get_cfg() : nullptr;
    if (!c) throw std::runtime_error("bad cfg init!");
    return c;
  }

  // The installation's data key: cfg/data.key in the program directory.
  std::filesystem::path data_key_file() {
    auto registry = registry_.lock();
    if (!registry) throw std::runtime_error("[cl]Bad global class!");
    return vorn::to_fs_path(resolve_program_dir(registry->get_program_dir())) / "cfg" / "data.key";
  }

  // Weak: the registry holds this object.
  std::weak_ptr<CGlobalCls> registry_;
  std::shared_ptr<CUtility> utility_;
  Providers providers_;
  DigestSet digests_;
};

VORN_PLUGIN_INIT(CCryptoImpl, CCrypto, set_crypto)
