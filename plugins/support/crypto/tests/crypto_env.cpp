/*
 * Builds the environment the crypto tests share: certificates and keys made by openssl, a cfg
 * file, and the real plug-ins loaded on top of them. The constructor does this in a fixed order,
 * so the files and the program directory are in place before the first plug-in loads. The free
 * functions run openssl and make, write and read test bytes.
 */
#include "crypto_env.h"

#include <fstream>
#include <stdexcept>

#include "fakes/test_pki.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::testing {
namespace {

// The sections ca and signer are picked by name through -extensions. The CN given here is replaced
// by -subj in each request.
const char* const kOpensslCnf = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// A key (behind a pass phrase when one is given) and a certificate for it,
// issued by the CA issuer (issuer + ".key" its key) with the extension section ext.
void make_cert(const fs::path& d, const std::string& issuer, const std::string& ext, const std::string& cert,
               const std::string& key, const std::string& pass) {
  std::vector<std::string> gen = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-out",    key};
  std::vector<std::string> req = {"req", "-new",  "-config",     "openssl.cnf", "-key",
                                  key,   "-subj", "/CN=" + cert, "-out",        cert + ".csr"};
  // The key is encrypted as it is generated, so the request that signs with it needs the same pass
  // phrase.
  if (!pass.empty()) {
    gen.insert(gen.end(), {"-aes-256-cbc", "-pass", "pass:" + pass});
    req.insert(req.end(), {"-passin", "pass:" + pass});
  }
  openssl(gen, d);
  openssl(req, d);
  // The extensions come from the section ext, so this one call issues both signers and the
  // intermediate CA.
  openssl({"x509", "-req", "-in", cert + ".csr", "-CA", issuer, "-CAkey", issuer + ".key", "-CAcreateserial",
           "-days", "3", "-extfile", "openssl.cnf", "-extensions", ext, "-out", cert},
          d);
}

// Makes a self-signed CA and writes its key as ca + ".key", the name make_cert looks for. The key
// has no pass phrase, as make_cert passes none for an issuer.
void make_root_ca(const fs::path& d, const std::string& ca) {
  openssl({"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca + ".key", "-out", ca, "-days", "3", "-subj",
           "/CN=" + ca},
          d);
}

}  // namespace

std::string openssl(const std::vector<std::string>& args, const fs::path& dir) {
  RunResult r = run_program(openssl_program(), args, dir);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.out);
  return r.out;
}

// Built on the first call; if the constructor throws, the next call tries again.
CryptoEnv& CryptoEnv::get() {
  static CryptoEnv env;
  return env;
}

CryptoEnv::CryptoEnv() {
  fs::create_directories(sign_dir());
  std::ofstream(sign_dir() / "openssl.cnf") << kOpensslCnf;
  // Named as the installation's defaults, so cfg finds them without paths.
  const fs::path d = sign_dir();
  make_root_ca(d, "ca.pem");
  make_cert(d, "ca.pem", "signer", "cert.pem", "key.pem", kPass);
  make_root_ca(d, "other_ca.pem");
  make_cert(d, "other_ca.pem", "signer", "other_cert.pem", "other_key.pem", "");
  // A signer under an intermediate CA of ca.pem; mid_chain.pem = its certificate + the intermediate.
  make_cert(d, "ca.pem", "ca", "mid_ca.pem", "mid_ca.pem.key", "");
  // The intermediate is the issuer here, which is why its key had to be named mid_ca.pem.key.
  make_cert(d, "mid_ca.pem", "signer", "mid_cert.pem", "mid_key.pem", "");
  std::ofstream(d / "mid_chain.pem") << read_file(d / "mid_cert.pem") << read_file(d / "mid_ca.pem");
  dir_.write_cfg(std::string("<hdb_sign><key_pass>") + kPass + "</key_pass></hdb_sign>");

  registry = std::make_shared<CGlobalClsImp>();
  registry->get_program_dir() = vorn::from_fs_path(dir_.path());
  for (const char* name : {"utility", "cfg", "crypto"}) registry->load_plugin(name);
  crypto = registry->get_crypto();
  cfg = registry->get_cfg();
}

// The same seed gives the same bytes, so failures can be repeated. Takes the top byte of the
// 32-bit state, since the low bits of such a generator repeat quickly; seed 0 gives 0x3c first.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vorn::testing
