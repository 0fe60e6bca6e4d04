/*
 * Makes the keys and certificates an installation needs and keeps the ones it already has.
 * run_setup loads or creates the CA first, because its key signs what follows, then passes it to
 * certified_key for the host certificate and the HDB signing certificate, and at the end draws the
 * data key if a path is given for it. New files go through write_new_file, which does not
 * overwrite, so a repeated run reports existing material as kept. Failures are thrown as
 * std::runtime_error, and the text for an OpenSSL failure comes from its error queue, which
 * therefore has to be free of old entries.
 */
#include "installation_keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vorn/unique_fd.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace vorn::setup {

namespace {

// 20 * 365 is 7300 days and 10 * 365 is 3650, so a host certificate ends within the CA's life when
// it is made in the CA's first 3650 days.
constexpr int kCaDays = 20 * 365;
constexpr int kHostDays = 10 * 365;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Takes the oldest entry of the queue, usually the root cause, and drops the rest so that they
// cannot turn up in the message of a later failure. With an empty queue the text is returned
// alone.
std::string openssl_error(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

// For OpenSSL calls that return exactly 1 on success. X509_sign returns the signature's length
// instead, so make_cert tests it separately.
void check(int ok, const std::string& what) {
  if (ok != 1) throw std::runtime_error(openssl_error(what));
}

// Reads errno, so it must be called right after the failed call, before anything else can set it.
std::string system_error(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Missing directories on the way are made for the owner alone.
void make_private_dirs(const fs::path& dir) {
  // The recursion ends at the first directory that exists, or at the empty parent of a relative
  // path.
  if (dir.empty() || fs::exists(dir)) return;
  make_private_dirs(dir.parent_path());
  // EEXIST is no failure: another process may have made the directory since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(system_error("cannot create the directory", dir));
}

// Holds text that may be a private key; wiped when it goes.
class Secret {
 public:
  // The text is moved in, and copying is deleted below, so that no second copy of a key is left
  // behind unwiped.
  explicit Secret(std::string text) : text_(std::move(text)) {}
  ~Secret() { OPENSSL_cleanse(text_.data(), text_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes a file that must not exist yet: a private temporary file beside it
// is filled, synced and then linked to the name, which fails rather than
// replace anything, even against a concurrent writer.
void write_new_file(const fs::path& path, const std::string& bytes) {
  make_private_dirs(path.parent_path());
  // The temporary file must lie in the same directory, because a hard link cannot cross file
  // systems. For "ca.key" the pattern is ".ca.key.XXXXXX"; mkstemp puts the real name into tmp in
  // place.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkstemp(tmp.data()));
  if (fd.get() < 0) throw std::runtime_error(system_error("cannot create a file in", path.parent_path()));
  // Declared once the file exists, so every way out removes the temporary name. After a successful
  // link the contents live on under the final name.
  struct RemoveTmp {
    std::string name;
    ~RemoveTmp() { ::unlink(name.c_str()); }
  } remove_tmp{tmp};
  if (::fchmod(fd.get(), 0600) != 0) throw std::runtime_error(system_error("cannot protect", tmp));
  if (!vorn::write_all(fd.get(), bytes.data(), bytes.size()))
    throw std::runtime_error(system_error("cannot write", tmp));
  // The bytes are synced before the final name exists, so that name does not appear on a
  // half-written file. close is checked too, as it can report a late write error.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) throw std::runtime_error(system_error("cannot write", tmp));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      throw std::runtime_error(path.string() + " appeared while set-up ran; it was left alone");
    throw std::runtime_error(system_error("cannot create", path));
  }
}

// A BIO that wipes its memory when freed, for keys on their way to a file.
BioPtr memory_bio() {
  BioPtr bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio) throw std::runtime_error(openssl_error("cannot allocate a buffer"));
  return bio;
}

// Copies the bytes out, since data points into the BIO's own memory. Freeing the BIO does not wipe
// this copy; callers put key text into a Secret.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  BioPtr bio = memory_bio();
  check(PEM_write_bio_X509(bio.get(), cert), "cannot encode a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key, const std::string& pass) {
  BioPtr bio = memory_bio();
  // An empty pass phrase means a plain key. Otherwise the key is written as PKCS#8 encrypted with
  // AES-256-CBC, and the phrase is passed directly so that OpenSSL does not ask for one.
  if (pass.empty()) {
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "cannot encode a key");
  } else {
    check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.data(),
                                        static_cast<int>(pass.size()), nullptr, nullptr),
          "cannot encrypt a key");
  }
  return bio_text(bio.get());
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error(openssl_error("cannot generate a key"));
  return key;
}

// The CA key stays unencrypted beside its certificate, protected by its mode.
KeyPtr read_key(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) throw std::runtime_error(openssl_error("cannot read " + path.string()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error(openssl_error("cannot load the key " + path.string()));
  return key;
}

CertPtr read_cert(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) throw std::runtime_error(openssl_error("cannot read " + path.string()));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error(openssl_error("cannot load the certificate " + path.string()));
  return cert;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error(openssl_error("cannot make the extension " + value));
  // X509_add_ext stores a copy, so the extension is still ours. It is freed before check, which
  // may throw.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "cannot add the extension " + value);
}

// Decides whether a host name can also go into the certificate as a DNS name: "host-1.lan" passes,
// "branch_2" does not because of the underscore.
bool dns_name(const std::string& name) {
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

struct CertProfile {
  std::string common_name;
  int days;
  std::vector<std::pair<int, std::string>> extensions;
};

// A certificate for the key, signed by the issuer (itself when none is given).
CertPtr make_cert(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) throw std::runtime_error(openssl_error("cannot allocate a certificate"));
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3), "cannot set the version");

  // At most 127 random bits keep the serial positive and within 16 bytes, and make a repeat under
  // one CA very unlikely without a counter to store.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial) throw std::runtime_error(openssl_error("cannot allocate a serial number"));
  check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "cannot draw a serial number");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)))
    throw std::runtime_error(openssl_error("cannot set the serial number"));

  // A few minutes back, so a peer whose clock is slightly behind accepts it.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -300) ||
      !X509_time_adj_ex(X509_getm_notAfter(x), profile.days, 0, nullptr))
    throw std::runtime_error(openssl_error("cannot set the validity"));

  // This pointer refers to the name inside the certificate, so the entries added below change the
  // subject directly. Without an issuer the same name is also set as the issuer's.
  X509_NAME* name = X509_get_subject_name(x);
  auto cn = reinterpret_cast<const unsigned char*>(profile.common_name.c_str());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vorn"),
                                   -1, -1, 0),
        "cannot set the subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0), "cannot set the subject");
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name), "cannot set the issuer");
  check(X509_set_pubkey(x, key), "cannot set the public key");

  X509V3_CTX ctx;
  // The order matters from here on: "hash" is computed from the public key set above, and the
  // authority key identifier is taken from the issuer's subject key identifier. For a self-signed
  // certificate the issuer is x itself, so its subject key identifier is added first.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (!issuer) check(X509V3_set_issuer_pkey(&ctx, key), "cannot set the issuer key");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  for (auto& [nid, value] : profile.extensions) add_ext(x, &ctx, nid, value);

  // Signing comes last, because the signature covers all the fields and extensions; a change after
  // it would make the certificate fail verification.
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    throw std::runtime_error(openssl_error("cannot sign the certificate"));
  return cert;
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(X509_digest(cert, EVP_sha256(), md, &n), "cannot hash the certificate");
  std::ostringstream os;
  // setw holds for one output only, so it is set anew for each byte, after the colon. The cast
  // prints a number rather than a character: byte 10 becomes "0A". A SHA-256 digest gives 32 pairs
  // and 31 colons.
  for (unsigned int i = 0; i < n; ++i)
    os << (i ? ":" : "") << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
       << static_cast<int>(md[i]);
  return os.str();
}

// Both members need an initializer, since a unique_ptr whose deleter is a function pointer has no
// default constructor.
struct Ca {
  CertPtr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// A certificate file and its key are made together or not at all.
bool pair_present(const fs::path& cert, const fs::path& key) {
  bool has_cert = fs::exists(cert);
  bool has_key = fs::exists(key);
  if (has_cert != has_key) {
    const fs::path& there = has_cert ? cert : key;
    const fs::path& missing = has_cert ? key : cert;
    throw std::runtime_error(there.string() + " is there but " + missing.string() +
                             " is missing; nothing was changed: put the missing file back, or remove " +
                             there.string() + " to make a new pair");
  }
  return has_cert;
}

Ca installation_ca(const fs::path& dir, std::ostream& out) {
  fs::path cert_file = dir / "ca.pem";
  fs::path key_file = dir / "ca.key";
  Ca ca;
  if (pair_present(cert_file, key_file)) {
    ca.cert = read_cert(cert_file);
    ca.key = read_key(key_file);
    // Catches a key file from another CA before it signs anything: certificates signed with it
    // would not verify against ca.pem.
    if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1)
      throw std::runtime_error(
          openssl_error(key_file.string() + " does not belong to " + cert_file.string()));
    out << "kept the installation CA " << cert_file.string() << "\n";
    return ca;
  }
  ca.key = new_key();
  ca.cert = make_cert(
      {"vorn installation CA",
       kCaDays,
       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}}},
      ca.key.get(), nullptr, nullptr);
  {
    // The key is written before the certificate. If the second write fails, the key stands alone
    // and the next run's pair_present names the missing file. The block ends the Secret as soon as
    // its text is written.
    Secret pem(key_pem(ca.key.get(), ""));
    write_new_file(key_file, pem.text());
  }
  write_new_file(cert_file, cert_pem(ca.cert.get()));
  out << "created the installation CA " << cert_file.string() << " (its key " << key_file.string()
      << " signs the certificates of further hosts)\n";
  return ca;
}

// Gives the first common name as UTF-8, or an empty string when there is none. As a valid host
// name is never empty, a certificate without one cannot match a host name asked for.
std::string subject_common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

// Checks the signature alone, not dates or names. A mismatch is an expected answer here, so the
// errors it leaves are cleared. The CA's public key is borrowed and must not be freed.
bool issued_by(X509* cert, X509* ca_cert) {
  EVP_PKEY* ca_key = X509_get0_pubkey(ca_cert);
  bool ok = ca_key && X509_verify(cert, ca_key) == 1;
  ERR_clear_error();
  return ok;
}

// Options asked for that material already present contradicts: nothing is
// changed and the user is told what to remove to make it anew.
[[noreturn]] void contradicts(const fs::path& file, const std::string& why) {
  throw std::runtime_error(file.string() + " " + why + "; nothing was changed: remove it (and its key) to make it "
                           "anew, or leave the option out to keep it");
}

void trust_file(const fs::path& path, X509* ca_cert, bool ca_asked, std::ostream& out) {
  // An existing file is compared with the CA only when the CA directory was asked for; otherwise
  // it is kept as it is. If both sets of KeyFiles name the same path, the second call finds the
  // file the first one made.
  if (fs::exists(path)) {
    if (ca_asked && X509_cmp(read_cert(path).get(), ca_cert) != 0)
      contradicts(path, "holds another CA than the one asked for");
    out << "kept " << path.string() << "\n";
    return;
  }
  write_new_file(path, cert_pem(ca_cert));
  out << "created " << path.string() << "\n";
}

void certified_key(const std::string& what, const KeyFiles& files, const CertProfile& profile, const Ca& ca,
                   const SetupPlan& plan, std::ostream& out) {
  trust_file(files.ca, ca.cert.get(), plan.ca_dir_asked, out);
  // An existing pair is measured only against options the user gave. With a certificate for "a"
  // and the plan's name "b", set-up stops if the name was asked for and keeps the pair if it was
  // not.
  if (pair_present(files.cert, files.key)) {
    CertPtr there = read_cert(files.cert);
    std::string cn = subject_common_name(there.get());
    if (plan.host_name_asked && cn != profile.common_name)
      contradicts(files.cert, "was made for the host \"" + cn + "\", not \"" + profile.common_name + "\"");
    if (plan.ca_dir_asked && !issued_by(there.get(), ca.cert.get()))
      contradicts(files.cert, "was not issued by the CA in " + plan.ca_dir.string());
    out << "kept the " << what << " " << files.cert.string() << "\n";
    return;
  }
  KeyPtr key = new_key();
  CertPtr cert = make_cert(profile, key.get(), ca.cert.get(), ca.key.get());
  {
    Secret pem(key_pem(key.get(), files.key_pass));
    write_new_file(files.key, pem.text());
  }
  write_new_file(files.cert, cert_pem(cert.get()));
  out << "created the " << what << " " << files.cert.string() << " (CN=" << profile.common_name
      << ", SHA-256 fingerprint " << fingerprint(cert.get()) << "), key " << files.key.string()
      << (files.key_pass.empty() ? "" : " (encrypted with the configured pass phrase)") << "\n";
}

}  // namespace

// The length is counted in bytes, and 64 is also the X.509 limit for a common name in characters.
// The unsigned type lets UTF-8 bytes from 0x80 up pass instead of comparing as negative control
// characters.
bool valid_host_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void run_setup(const SetupPlan& plan, std::ostream& out) {
  if (!valid_host_name(plan.host_name))
    throw std::runtime_error("the host name \"" + plan.host_name +
                             "\" cannot name a certificate (1 to 64 characters, no control characters)");
  // Entries left by earlier OpenSSL use would otherwise be reported as the cause of the first
  // failure here.
  ERR_clear_error();
  Ca ca = installation_ca(plan.ca_dir, out);

  CertProfile tls{plan.host_name,
               kHostDays,
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature,keyAgreement"},
                {NID_ext_key_usage, "serverAuth,clientAuth"}}};
  // Other names are left with the common name alone.
  if (dns_name(plan.host_name)) tls.extensions.push_back({NID_subject_alt_name, "DNS:" + plan.host_name});
  certified_key("host certificate", plan.tls, tls, ca, plan, out);

  // The S/MIME purpose is what signed HDB files are checked for.
  CertProfile sign{plan.host_name,
                kHostDays,
                {{NID_basic_constraints, "critical,CA:FALSE"},
                 {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                 {NID_ext_key_usage, "emailProtection"}}};
  certified_key("HDB signing certificate", plan.hdb_sign, sign, ca, plan, out);

  // An empty path means no data key is wanted. An existing file is kept without being read.
  if (!plan.data_key.empty()) {
    if (fs::exists(plan.data_key)) {
      out << "kept the data key " << plan.data_key.string() << "\n";
    } else {
      // The key is 32 raw random bytes, not text, and may hold zero bytes; write_new_file goes by
      // the string's size, so they are written like the others.
      std::string key(32, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("cannot draw the data key");
      write_new_file(plan.data_key, key);
      OPENSSL_cleanse(key.data(), key.size());
      out << "created the data key " << plan.data_key.string() << "\n";
    }
  }
}

}  // namespace vorn::setup
