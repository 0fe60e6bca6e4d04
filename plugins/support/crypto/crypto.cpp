// Digests through OpenSSL's EVP interface (MD2 our own), and detached PKCS#7
// signatures of HDB files.
#include "vorn/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <vector>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "digest.h"
#include "file_chunks.h"
#include "pkcs7.h"
#include "seal.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/name_id.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"
#include "vorn/text.h"
#include "vorn/registry.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"
#include "vorn/byte_order.h"

using namespace vorn::crypto;

namespace {
// MD4 lives in the legacy provider; loading it explicitly keeps the default one too.
// Declared before the digests, which are fetched once both are there.
struct Providers {
  // A provider that cannot be loaded leaves a null pointer and throws nothing. Without the legacy
  // one, fetching MD4 gives null in DigestSet, so a request for MD4 fails later while the other
  // digests go on working.
  Providers()
      : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), deflt(OSSL_PROVIDER_load(nullptr, "default")) {}
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* deflt;
};

// Strict base64: blanks and line ends ignored, padding only at the end.
// The alphabet has no destructor: ipc link threads are detached and may
// still be decoding while the process runs its exit handlers.
std::string decode_base64(const std::string& text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars += c;
  // Counts from the first '=' to the end. With no '=' find gives npos, which min turns into the
  // size, so pad is 0. "QUI=" has its '=' at index 3 of 4 characters, so pad is 1.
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
    // Each character adds six bits, and a byte is taken once eight are waiting. For "QUI=" the
    // values are 16, 20 and 8: after two of them bits is 1044 and count 12, and 1044 >> 4 gives
    // 65, 'A'; the third leads to 66824 >> 2, whose low byte is 66, 'B'. The two bits left over
    // are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}
}  // namespace

// Hashers, signers, verifiers and seal streams are made afresh for each call; the members are set
// up once, in construction. Paths that depend on cfg or the program directory are worked out at
// the moment of use.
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
    // The id is checked before any data is touched, so a bad one throws first. The hasher is local
    // to the call and finished once; the other hash calls take the same steps.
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

  // The bytes are read by offset from 0, so the descriptor's own position neither matters nor
  // moves, and the descriptor stays open for the caller.
  std::string crypto_hash_fd(int fd, std::uint32_t alg_id) override {
    auto h = digests_.make(alg_id);
    read_fd_chunks(fd, "descriptor " + std::to_string(fd),
                   [&](const std::uint8_t* p, std::size_t n) { h->update(p, n); });
    auto d = h->finish();
    return to_hex(d.data(), d.size());
  }

  // There is no fstat here, so the caller must know that fd is a regular file. size only chooses
  // the buffer and the read-ahead: with size 100 and a file grown to 20000 bytes, the 16384-byte
  // buffer fills once, the next read brings 3616, and the whole file is hashed.
  std::string crypto_hash_regular_fd(int fd, std::uint64_t size, std::uint32_t alg_id) override {
    auto h = digests_.make(alg_id);
    read_regular_fd_chunks(fd, size, "descriptor " + std::to_string(fd),
                           [&](const std::uint8_t* p, std::size_t n) { h->update(p, n); });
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

  std::uint32_t crypto_hash_alg_info(std::uint32_t alg_id) override {
    // Packs a fixed top byte, the id from bit 16 up and the digest's size in bytes at the bottom.
    // SHA256 has id 4 and 32 bytes, giving 0x01040020. digest_size throws for an id of 8 or more,
    // so the id cannot run into the top byte.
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
      // A live registry without cfg takes the default place and one with cfg takes the configured
      // path. A registry that is already gone also goes to the else branch, where cfg() throws.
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

  std::uint64_t crypto_name_id(const std::string& name) override { return vorn::policy_name_id(name); }

  // --- web-container settings
  std::string& crypto_convert_text(std::string& out, const std::string& text) override {
    // Decoding ends before the assignment, so bad text throws with out unchanged, and out may be
    // the same string as text.
    return out = decode_base64(text);
  }
  // --- host commands
  std::string crypto_login_response(const std::string& stored_password, std::uint64_t challenge) override {
    unsigned char message[8];
    // The MAC covers exactly these eight bytes and is keyed with stored_password as it stands, so
    // the other side must hold the same string and lay the challenge out the same way. SHA-256
    // yields 32 bytes, hence 64 hex digits.
    vorn::write_be(message, challenge, 8);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), stored_password.data(), static_cast<int>(stored_password.size()), message,
              sizeof message, md, &n))
      throw std::runtime_error("[crypto,lr] HMAC failed");
    return crypto_hash_bytes_to_text(md, n);
  }
  // Mode 2 keeps the content as it stands: the readers of the configuration
  // (cfg, tunables) read plain XML; the writer makes the file root-only.
  CBufPtr crypto_protect_data(const CBufPtr& plain, std::uint32_t mode) override {
    if (mode != 2) throw std::runtime_error("[crypto,pd] unknown protect mode " + std::to_string(mode));
    // A null plain counts as empty content and does not throw.
    const std::size_t n = plain ? plain->cbuf_size() : 0;
    CBufPtr out = utility_->util_make_buf(n);
    if (n) std::copy(plain->cbuf_data(), plain->cbuf_data() + n, out->cbuf_data());
    return out;
  }
  CBufPtr crypto_read_protected_file(const std::wstring& path, const std::shared_ptr<CTrustedCert>&,
                                     std::uint32_t) override {
    return utility_->util_read_file_buffer(path, 0);
  }

  CBufPtr& crypto_read_protected_file(CBufPtr& out, const std::wstring& path, const std::shared_ptr<CTrustedCert>&,
                                      std::uint32_t) override {
    std::vector<std::uint8_t> bytes;
    read_file_chunks(vorn::to_utf8(path), [&](const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); });
    return out = std::make_shared<vorn::CVectorBuf>(std::move(bytes));
  }

  // --- self-update
  void crypto_get_update_cert(CBufPtr& out) override {
    const std::string path = vorn::to_utf8(update_ca_path());
    std::vector<std::uint8_t> pem;
    try {
      read_file_chunks(path, [&](const std::uint8_t* p, std::size_t n) {
        // Tested before the insert, so pem never grows past the limit: a file of exactly 1 MiB
        // passes, one byte more throws. The short text is enough, as the catch below adds the
        // path.
        if (pem.size() + n > kMaxCertFile) throw std::runtime_error("too large");
        pem.insert(pem.end(), p, p + n);
      });
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot read the update CA certificate " + path + ": " + e.what());
    }
    out = std::make_shared<vorn::CVectorBuf>(std::move(pem));
  }

  bool crypto_is_trusted_cert(std::istream& in) override {
    std::string bytes;
    char chunk[4096];
    // A short last read sets the stream's fail state, yet gcount still tells how many bytes came;
    // the read after it brings none and ends the loop. Reading also stops once the limit is
    // passed, by at most one chunk, so an endless stream cannot fill memory.
    while (bytes.size() <= kMaxCertFile && in.read(chunk, sizeof chunk).gcount() > 0)
      bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxCertFile) return false;
    return is_valid_ca_cert(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  void crypto_make_pkcs7_verifier(CPkcs7VerifierPtr& out, const CBufPtr& cert) override {
    if (!cert) throw std::runtime_error("no certificate to trust");
    out = make_verifier_for(cert->cbuf_data(), cert->cbuf_size());
  }

  void crypto_read_update_list(const std::wstring& path, const CBufPtr& cert, CBufPtr& out) override {
    CPkcs7VerifierPtr verifier;
    // Made first, so a certificate that cannot be used throws before the list is read. out is set
    // in the last step, after the signature has passed, so a failure leaves the caller with what
    // it had.
    crypto_make_pkcs7_verifier(verifier, cert);
    // The text that is checked is the text handed back: one read of the file.
    std::vector<std::uint8_t> text;
    read_file_chunks(vorn::to_utf8(path), [&](const std::uint8_t* p, std::size_t n) {
      if (text.size() + n > kMaxUpdateList) throw std::runtime_error("the update list is too large");
      text.insert(text.end(), p, p + n);
    });
    // The suffix is .p7 here, not the .p7s that sig_file_path gives, so that function cannot stand
    // in for this line.
    const std::wstring sig_path = path + L".p7";
    std::vector<std::uint8_t> sig;
    try {
      read_file_chunks(vorn::to_utf8(sig_path), [&](const std::uint8_t* p, std::size_t n) {
        if (sig.size() + n > kMaxCertFile) throw std::runtime_error("too large");
        sig.insert(sig.end(), p, p + n);
      });
    } catch (const std::exception& e) {
      throw std::runtime_error("no signature of the update list " + vorn::to_utf8(sig_path) + ": " + e.what());
    }
    if (!verifier->pkcs7_verify_data(text.data(), text.size(), std::make_shared<vorn::CVectorBuf>(std::move(sig))))
      throw std::runtime_error("the update list " + vorn::to_utf8(path) + " is not signed under the update CA");
    out = std::make_shared<vorn::CVectorBuf>(std::move(text));
  }

  // --- assistant tool
  bool crypto_test_key_password(const std::wstring& key_path, const std::string& pass_phrase) override {
    return key_opens(key_path, pass_phrase);
  }

  CBufPtr crypto_read_protected_file(const std::wstring& path, bool& is_protected) override {
    CBufPtr bytes = utility_->util_read_file_buffer(path, 0);
    is_protected = starts_sealed(bytes->cbuf_data(), bytes->cbuf_size());
    // Returns before the data key is needed, so plain files can be read where there is no key.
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
    // Comes before out.str() is taken, so that whatever finishing writes is part of the result.
    writer->seal_finish();
    return std::make_shared<vorn::CVectorBuf>(out.str());
  }

  std::shared_ptr<CSealWriter> crypto_make_seal_writer(std::ostream& out) override {
    DataKey key = read_data_key(data_key_file());
    auto writer = make_seal_writer(out, key);
    // Wipes the local copy once the writer has been made from it; a plain memset of a variable
    // about to die may be optimised away. The key file is read again for each writer and reader,
    // so a changed file counts from the next one on.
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

  static constexpr std::size_t kMaxCertFile = std::size_t(1) << 20;
  static constexpr std::size_t kMaxUpdateList = std::size_t(64) << 20;

  // From the settings where cfg is loaded; the upgrade program runs without
  // it in a directory below the product's, so there the product's cfg/ is
  // looked for beside and above its own directory.
  std::wstring update_ca_path() {
    auto registry = registry_.lock();
    if (auto c = registry ? registry->get_cfg() : nullptr) return c->cfg_get_update_sign_ca_file();
    const std::filesystem::path dir =
        vorn::to_fs_path(resolve_program_dir(registry ? registry->get_program_dir() : std::wstring()));
    // With an error_code, exists answers false instead of throwing for a path it cannot examine,
    // and the search goes on. For a program in /opt/x/upgrade the order is /opt/x/upgrade/cfg,
    // then /opt/x/cfg.
    std::error_code ec;
    for (const auto& candidate : {dir / "cfg" / "update_ca.pem", dir.parent_path() / "cfg" / "update_ca.pem"})
      if (std::filesystem::exists(candidate, ec)) return vorn::from_fs_path(candidate);
    // With neither present a path is still returned, so the reader's error names a file to look
    // for.
    return vorn::from_fs_path(dir / "cfg" / "update_ca.pem");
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
