/*
 * Makes and checks detached PKCS#7 signatures with OpenSSL, and tests CA certificates and private
 * keys. A signer is built from a certificate file and its key, streams a file through the digest
 * and writes the DER signature beside it. A verifier is built from trusted CA certificates,
 * optionally with one pinned signer, and runs file or memory content through one common check.
 * Building either one throws when its material is unusable, whereas the verifier answers false for
 * a signature that is absent, malformed or does not match. OpenSSL's objects are held by owning
 * pointers, and its per-thread error queue is turned into exception text or cleared.
 */
#include "pkcs7.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "file_chunks.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"
#include "vorn/write_all.h"

namespace vorn::crypto {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees the certificates along with the stack, so each one pushed must carry a reference that the
// stack may give up.
void free_cert_stack(STACK_OF(X509) * s) {
  sk_X509_pop_free(s, X509_free);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_cert_stack>>;

// Takes OpenSSL's error queue of this thread as text and leaves it empty.
std::string openssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + openssl_errors());
}

// Every certificate of a PEM file, the first one first.
CertStackPtr read_certs(const std::string& path, const char* role) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) fail(std::string("cannot open the ") + role + " " + path);
  CertStackPtr certs(sk_X509_new_null());
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), c);
  // Comes before the queue is cleared, so that the message can still carry OpenSSL's reason.
  if (sk_X509_num(certs.get()) == 0) fail(std::string("no PEM certificate in the ") + role + " " + path);
  ERR_clear_error();  // the end of the file reads as an error
  return certs;
}

// Having a callback keeps OpenSSL from asking for a pass phrase on the terminal. An empty phrase,
// or one that does not fit the buffer, answers with length 0 and is never cut short. No terminator
// is written, as the length is the return value.
int pass_callback(char* buf, int size, int, void* user) {
  const auto& pass = *static_cast<const std::string*>(user);
  if (pass.empty() || pass.size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass.data(), pass.size());
  return static_cast<int>(pass.size());
}

// Writes bytes to path and syncs them; throws with errno's text.
void write_file(const std::string& path, const unsigned char* p, std::size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot create the signature file " + path + ": " + std::strerror(errno));
  int err = vorn::write_all(fd, p, n) ? 0 : errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  // close runs in every case, so the descriptor is not leaked, but its error counts only if
  // nothing failed before; err thus keeps the first cause. A delayed write error may show up only
  // at fsync or here.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw std::runtime_error("cannot write the signature file " + path + ": " + std::strerror(err));
}

class SignerImpl : public CCryptoSigner {
 public:
  SignerImpl(CertStackPtr certs, KeyPtr key) : certs_(std::move(certs)), key_(std::move(key)) {}

  void signer_sign_file(const std::wstring& path, const std::wstring& out_path, std::uint32_t mode,
                        std::uint32_t flag) override {
    // Stands outside the try, so a call with an unsupported mode leaves an existing signature file
    // alone.
    if (mode != 4 || flag != 0)
      throw std::runtime_error("unsupported signing mode " + std::to_string(mode) + "/" +
                               std::to_string(flag));
    std::string in = to_utf8(path);
    std::string out = to_utf8(out_path.empty() ? sig_file_path(path) : out_path);
    try {
      write_signature(in, out);
    } catch (...) {
      // No signature of some older content may stay behind looking valid.
      std::error_code ec;
      // The error_code form does not throw, so a failed removal cannot replace the exception being
      // passed on.
      std::filesystem::remove(out, ec);
      ERR_clear_error();
      throw;
    }
  }

 private:
  void write_signature(const std::string& in, const std::string& out) {
    X509* signer = sk_X509_value(certs_.get(), 0);
    // The rest of the certificate file (intermediate CAs) travels in the signature.
    CertStackPtr chain(sk_X509_new_null());
    for (int i = 1; i < sk_X509_num(certs_.get()); ++i) {
      X509* c = sk_X509_value(certs_.get(), i);
      // Both stacks free their certificates, so the one shared with certs_ needs a second
      // reference.
      X509_up_ref(c);
      sk_X509_push(chain.get(), c);
    }
    // DETACHED leaves the content out of the signature, and BINARY stops line ends from being
    // translated, which would change the digest of binary files. STREAM puts off the signing, so
    // that the content can be fed in below; without it PKCS7_sign would try to finish at once.
    // NOSMIMECAP leaves out the list of mail capabilities.
    const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_STREAM | PKCS7_NOSMIMECAP;
    Pkcs7Ptr p7(PKCS7_sign(signer, key_.get(), chain.get(), nullptr, flags));
    if (!p7) fail("cannot start the signature of " + in);
    // Stream the file through the digest ourselves so that read errors are not taken for its end.
    BioPtr p7bio(PKCS7_dataInit(p7.get(), nullptr));
    if (!p7bio) fail("cannot start the signature of " + in);
    read_file_chunks(in, [&](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        int part = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
        if (BIO_write(p7bio.get(), p, part) != part) fail("cannot digest " + in);
        p += part;
        n -= static_cast<std::size_t>(part);
      }
    });
    // The signature is computed only here, from the digest gathered by the writes above, so every
    // byte must have gone in before.
    if (BIO_flush(p7bio.get()) <= 0 || PKCS7_dataFinal(p7.get(), p7bio.get()) != 1) fail("cannot sign " + in);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, and hold gives it back through
    // OPENSSL_free. The output file is not opened until the encoding is complete.
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0) fail("cannot encode the signature of " + in);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(der,
                                                                  [](unsigned char* d) { OPENSSL_free(d); });
    write_file(out, der, static_cast<std::size_t>(len));
  }

  CertStackPtr certs_;
  KeyPtr key_;
};

// A read-only source BIO over caller bytes of any size (mem BIOs take an int length).
BIO_METHOD* span_method() {
  // Built once, on first use, and shared by all threads; the initialisation of a local static is
  // thread-safe. It is kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn byte span");
    BIO_meth_set_read_ex(m, [](BIO* b, char* out, std::size_t want, std::size_t* got) -> int {
      // The BIO's data is a pair of next byte and bytes left, which each read moves forward, so a
      // span can be read once. With 10 bytes left and 4096 wanted, 10 are given; the next call
      // gives none and returns 0, and the EOF query then tells that this is the end and not an
      // error.
      auto* s = static_cast<std::pair<const char*, std::size_t>*>(BIO_get_data(b));
      std::size_t n = std::min(want, s->second);
      std::memcpy(out, s->first, n);
      s->first += n;
      s->second -= n;
      *got = n;
      return n > 0 ? 1 : 0;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      auto* s = static_cast<std::pair<const char*, std::size_t>*>(BIO_get_data(b));
      if (cmd == BIO_CTRL_EOF) return s->second == 0;
      if (cmd == BIO_CTRL_PENDING) return static_cast<long>(std::min<std::size_t>(s->second, LONG_MAX));
      return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      // A BIO not marked as initialised refuses to be read.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// PEM certificates of the bytes, else one DER certificate.
CertStackPtr certs_of(const std::uint8_t* bytes, std::size_t size) {
  CertStackPtr certs(sk_X509_new_null());
  if (size == 0 || size > INT_MAX) return certs;
  BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(size)));
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), c);
  if (sk_X509_num(certs.get()) == 0) {
    const unsigned char* p = bytes;
    // d2i_X509 moves p past what it has parsed, so p must end exactly at the end of the input; a
    // certificate with bytes after it is freed and not used. X509_free accepts the null of a
    // failed parse.
    if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(size)); c && p == bytes + size)
      sk_X509_push(certs.get(), c);
    else
      X509_free(c);
  }
  ERR_clear_error();
  return certs;
}

class VerifierImpl : public CPkcs7Verifier {
 public:
  VerifierImpl(StorePtr store, CertStackPtr pinned) : store_(std::move(store)), pinned_(std::move(pinned)) {}

  bool pkcs7_verify_data(const void* data, std::size_t size, const CBufPtr& sig) override {
    if (!data && size > 0) return false;
    // The BIO only points to this pair and does not own it. in is declared later and so is
    // destroyed first.
    std::pair<const char*, std::size_t> span(static_cast<const char*>(data), size);
    BioPtr in(BIO_new(span_method()));
    if (!in) return false;
    BIO_set_data(in.get(), &span);
    bool good = check(in.get(), sig);
    ERR_clear_error();
    return good;
  }

  bool pkcs7_verify_file(const std::wstring& path, const std::wstring& sig_path) override {
    std::string sig_file = to_utf8(sig_path.empty() ? sig_file_path(path) : sig_path);
    std::vector<std::uint8_t> sig_bytes;
    try {
      read_file_chunks(sig_file, [&](const std::uint8_t* p, std::size_t n) {
        if (sig_bytes.size() + n > kMaxSignatureFile) throw std::runtime_error("signature file too large");
        sig_bytes.insert(sig_bytes.end(), p, p + n);
      });
    } catch (const std::exception&) {
      // A signature file that cannot be read, or is over the limit, counts as not signed.
      return false;
    }
    BioPtr in(BIO_new_file(to_utf8(path).c_str(), "rb"));
    bool good = in && check(in.get(), std::make_shared<vorn::CVectorBuf>(std::move(sig_bytes)));
    ERR_clear_error();
    return good;
  }

 private:
  static constexpr std::size_t kMaxSignatureFile = 16 * 1024 * 1024;

  bool check(BIO* in, const CBufPtr& sig) {
    if (!sig || sig->cbuf_size() == 0 || sig->cbuf_size() > LONG_MAX) return false;
    const unsigned char* p = sig->cbuf_data();
    const unsigned char* end = p + sig->cbuf_size();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(sig->cbuf_size())));
    // Trailing bytes or a signature that carries its own content are not ours.
    if (!p7 || p != end || !PKCS7_type_is_signed(p7.get()) || !PKCS7_get_detached(p7.get())) return false;
    // With a pinned signer, NOINTERN makes OpenSSL look for the signer's certificate only in
    // pinned_; without the flag, one carried inside the signature would do as well. With no pin,
    // the carried certificates are used. In both cases the chain must lead to a CA in store_.
    int flags = PKCS7_BINARY | (pinned_ ? PKCS7_NOINTERN : 0);
    return PKCS7_verify(p7.get(), pinned_.get(), store_.get(), in, nullptr, flags) == 1;
  }

  StorePtr store_;
  CertStackPtr pinned_;
};

}  // namespace

// Signer and verifier both fall back on this name when given no signature path: "a.hdb" gives
// "a.hdb.p7s".
std::wstring sig_file_path(const std::wstring& path) {
  return path + L".p7s";
}

CCryptoSignerPtr make_signer(const std::wstring& cert_path, const std::wstring& key_path,
                             const std::string& pass_phrase) {
  if (cert_path.empty() || key_path.empty())
    throw std::runtime_error("no signing certificate or private key given");
  std::string key_file = to_utf8(key_path);
  CertStackPtr certs = read_certs(to_utf8(cert_path), "signing certificate");
  BioPtr bio(BIO_new_file(key_file.c_str(), "rb"));
  if (!bio) fail("cannot open the private key " + key_file);
  std::string pass = pass_phrase;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_callback, &pass));
  // The copy exists so that it can be wiped, as the caller's string is const. This comes before
  // the key is tested, since fail throws and would skip it.
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!key) fail("cannot read the private key " + key_file + " (wrong pass phrase or not a PEM key)");
  if (X509_check_private_key(sk_X509_value(certs.get(), 0), key.get()) != 1)
    fail("the private key " + key_file + " does not belong to the signing certificate");
  return std::make_shared<SignerImpl>(std::move(certs), std::move(key));
}

CPkcs7VerifierPtr make_verifier_for(const std::uint8_t* cert, std::size_t size) {
  CertStackPtr roots = certs_of(cert, size);
  if (sk_X509_num(roots.get()) == 0) throw std::runtime_error("no certificate to trust");
  StorePtr store(X509_STORE_new());
  if (!store) fail("cannot make a certificate store");
  // The store takes a reference of its own to each certificate, so roots may be freed on return.
  for (int i = 0; i < sk_X509_num(roots.get()); ++i)
    if (X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i)) != 1)
      fail("cannot trust the CA certificate");
  return std::make_shared<VerifierImpl>(std::move(store), nullptr);
}

bool is_valid_ca_cert(const std::uint8_t* cert, std::size_t size) {
  CertStackPtr certs = certs_of(cert, size);
  if (sk_X509_num(certs.get()) != 1) return false;
  X509* c = sk_X509_value(certs.get(), 0);
  // X509_cmp_current_time is negative for a time in the past, positive for one in the future and 0
  // for a date it cannot read, so an unreadable date fails either comparison.
  const bool good = X509_check_ca(c) > 0 && X509_cmp_current_time(X509_get0_notBefore(c)) < 0 &&
                    X509_cmp_current_time(X509_get0_notAfter(c)) > 0;
  ERR_clear_error();
  return good;
}

bool key_opens(const std::wstring& key_path, const std::string& pass_phrase) {
  const std::string key_file = to_utf8(key_path);
  std::vector<std::uint8_t> pem;
  read_file_chunks(key_file, [&](const std::uint8_t* p, std::size_t n) {
    // The limit also keeps the size within the int that the memory BIO takes.
    if (pem.size() + n > 1024 * 1024) throw std::runtime_error("not a PEM private key: " + key_file);
    pem.insert(pem.end(), p, p + n);
  });
  // Kept to tell a wrong pass phrase from a file without a key. Both PEM forms of an encrypted key
  // contain the word ENCRYPTED, one in its BEGIN line and the older one in a header below it, and
  // "PRIVATE KEY-----" also matches names such as RSA PRIVATE KEY.
  const std::string text(pem.begin(), pem.end());
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("cannot read the private key " + key_file);
  std::string pass = pass_phrase;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_callback, &pass));
  OPENSSL_cleanse(pass.data(), pass.size());
  ERR_clear_error();
  if (key) return true;
  // Only an encrypted key that did not open answers no; anything else is no key at all.
  if (text.find("ENCRYPTED") != std::string::npos && text.find("PRIVATE KEY-----") != std::string::npos)
    return false;
  throw std::runtime_error("no PEM private key in " + key_file);
}

CPkcs7VerifierPtr make_verifier(const std::wstring& signer_cert_path, const std::wstring& root_ca_path) {
  StorePtr store(X509_STORE_new());
  if (!store) fail("cannot make a certificate store");
  CertStackPtr roots = read_certs(to_utf8(root_ca_path), "trusted CA file");
  for (int i = 0; i < sk_X509_num(roots.get()); ++i)
    if (X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i)) != 1)
      fail("cannot trust the CA certificate");
  CertStackPtr pinned;
  // Without a path pinned stays null, which check() takes as no pin.
  if (!signer_cert_path.empty()) {
    pinned = read_certs(to_utf8(signer_cert_path), "signer certificate");
    // Only the first certificate is the signer; the rest would widen the pin.
    while (sk_X509_num(pinned.get()) > 1) X509_free(sk_X509_pop(pinned.get()));
  }
  return std::make_shared<VerifierImpl>(std::move(store), std::move(pinned));
}

}  // namespace vorn::crypto
