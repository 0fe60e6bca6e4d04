/*
 * Exercises detached signatures over files and the reading of signed update lists, with the
 * openssl program as an independent second party. Most cases run the same path: sign_new_file()
 * writes a file, signs it with a given signer and reads the signature back, then verify() hands
 * both to a verifier, often after changing one of them. The signers and verifiers come from the
 * one CCrypto object of CryptoEnv. Tests share its temporary directory, so each uses file names of
 * its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "crypto_env.h"
#include "fakes/fakes.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
using vorn::testing::CryptoEnv;
using vorn::testing::thrown_text;

namespace {

CCrypto& crypto() {
  return *CryptoEnv::get().crypto;
}

// Copies into a buffer made by the utility service. An empty vector may have a null data(), which
// memcpy must not be given, so it yields a zero-length buffer instead; that is a different case
// from a null CBufPtr, and both are tested.
CBufPtr to_buf(const std::vector<std::uint8_t>& bytes) {
  CBufPtr b = CryptoEnv::get().registry->get_utility()->util_make_buf(bytes.size());
  if (!bytes.empty()) std::memcpy(b->cbuf_data(), bytes.data(), bytes.size());
  return b;
}

// Builds a new signer per call from the configured certificate, key and pass phrase, the same
// three settings that the first test compares with the environment's files.
CCryptoSignerPtr installation_signer() {
  auto& cfg = *CryptoEnv::get().cfg;
  return crypto().crypto_make_signer(cfg.cfg_hdb_sign_cert_path(), cfg.cfg_hdb_sign_key_path(), cfg.cfg_hdb_sign_key_pass());
}

// The content and the signature are kept in memory, so a test can damage a copy of either without
// touching the files on disk.
struct SignedFile {
  fs::path path;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> sig;
};

// The file has to be on disk before signing, since the signer is given a path. An empty signature
// path makes the signer choose the place, and crypto_sig_file_path() must name that same place for
// the read to find it. The arguments 4 and 0 are the accepted ones;
// FailedSigningThrowsAndLeavesNoSignature shows 3 or 1 in their place being refused.
SignedFile sign_new_file(const std::string& name, std::size_t size, CCryptoSigner& signer) {
  SignedFile f{CryptoEnv::get().temp() / name, vorn::testing::pseudo_random_bytes(size, 11), {}};
  vorn::testing::write_bytes(f.path, f.bytes);
  signer.signer_sign_file(vorn::from_fs_path(f.path), L"", 4, 0);
  f.sig = vorn::testing::read_bytes(crypto().crypto_sig_file_path(vorn::from_fs_path(f.path)));
  return f;
}

bool verify(CPkcs7Verifier& v, const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& sig) {
  return v.pkcs7_verify_data(data.data(), data.size(), to_buf(sig));
}

TEST(CryptoSign, SigningMaterialComesFromTheInstallationSettings) {
  auto& env = CryptoEnv::get();
  EXPECT_EQ(env.cfg->cfg_hdb_sign_cert_path(), env.file("cert.pem"));
  EXPECT_EQ(env.cfg->cfg_hdb_sign_key_path(), env.file("key.pem"));
  EXPECT_EQ(env.cfg->cfg_hdb_sign_key_pass(), CryptoEnv::kPass);
  EXPECT_EQ(env.cfg->cfg_get_hdb_sign_ca_path(), env.file("ca.pem"));
}

// The size works out to 5 * 524288 + 3 = 2621443 bytes. Being odd, it is no multiple of an even
// chunk size, so a last short read is covered too.
TEST(CryptoSign, DetachedSignatureBesideTheFileVerifiesHereAndWithOpenssl) {
  auto& env = CryptoEnv::get();
  // Several read chunks, so the signature covers a streamed file.
  SignedFile f = sign_new_file("large.hdb", (5u << 19) + 3, *installation_signer());
  EXPECT_EQ(crypto().crypto_sig_file_path(vorn::from_fs_path(f.path)), vorn::from_fs_path(f.path) + L".p7s");

  // With both paths empty the verifier has to reach the same verdict as the next one, which names
  // the certificate and the CA outright.
  EXPECT_TRUE(verify(*crypto().crypto_make_hdb_verifier(L"", L""), f.bytes, f.sig));
  EXPECT_TRUE(
      verify(*crypto().crypto_make_hdb_verifier(env.file("cert.pem"), env.file("ca.pem")), f.bytes, f.sig));

  // The signature does not contain the data, so -content supplies it. Without -binary openssl
  // would treat the content as text and convert line endings, and the digest would no longer
  // match.
  vorn::testing::openssl(
      {"cms", "-verify", "-binary", "-inform", "DER", "-in", f.path.string() + ".p7s", "-content",
       f.path.string(), "-CAfile", (env.sign_dir() / "ca.pem").string(), "-out", "/dev/null"},
      env.temp());
}

TEST(CryptoSign, VerifierAcceptsADetachedSignatureMadeByOpenssl) {
  auto& env = CryptoEnv::get();
  fs::path data = env.temp() / "by_openssl.hdb";
  vorn::testing::write_bytes(data, vorn::testing::pseudo_random_bytes(4000, 3));
  // The opposite direction: smime -sign leaves the content out of its output by default, which
  // gives the detached form the verifier expects, and -binary keeps the random bytes from being
  // converted as text before they are hashed.
  vorn::testing::openssl(
      {"smime", "-sign", "-binary", "-in", data.string(), "-signer", (env.sign_dir() / "cert.pem").string(),
       "-inkey", (env.sign_dir() / "key.pem").string(), "-passin", std::string("pass:") + CryptoEnv::kPass,
       "-outform", "DER", "-out", data.string() + ".p7s"},
      env.temp());
  EXPECT_TRUE(verify(*crypto().crypto_make_hdb_verifier(L"", L""), vorn::testing::read_bytes(data),
                     vorn::testing::read_bytes(data.string() + ".p7s")));
}

TEST(CryptoSign, IntermediateCaFromTheCertificateFileTravelsInTheSignature) {
  auto& env = CryptoEnv::get();
  auto verifier = crypto().crypto_make_hdb_verifier(L"", L"");
  // Both signers here use the same key and differ only in the certificate file. The verifier is
  // given no intermediate, so it can build the chain to its CA only from what the signature
  // carries.
  SignedFile chained =
      sign_new_file("chained.hdb", 100,
                    *crypto().crypto_make_signer(env.file("mid_chain.pem"), env.file("mid_key.pem"), ""));
  EXPECT_TRUE(verify(*verifier, chained.bytes, chained.sig));
  SignedFile alone = sign_new_file(
      "alone.hdb", 100, *crypto().crypto_make_signer(env.file("mid_cert.pem"), env.file("mid_key.pem"), ""));
  // The counterpart shows that the success above came from the carried intermediate and not from a
  // verifier that ignores gaps in the chain.
  EXPECT_FALSE(verify(*verifier, alone.bytes, alone.sig));
}

TEST(CryptoSign, VerifierRefusesEverythingButTheSignedBytesFromTheTrustedSigner) {
  auto& env = CryptoEnv::get();
  SignedFile f = sign_new_file("small.hdb", 1000, *installation_signer());
  auto verifier = crypto().crypto_make_hdb_verifier(L"", L"");
  // Stops the test if the untouched pair is refused; otherwise each refusal below would pass
  // without proving anything.
  ASSERT_TRUE(verify(*verifier, f.bytes, f.sig));

  // First, middle and last byte: 0, 500 and 999 of the 1000.
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, f.bytes.size() - 1}) {
    auto flipped = f.bytes;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(verify(*verifier, flipped, f.sig)) << "data byte " << at;
  }
  std::vector<std::uint8_t> shorter(f.bytes.begin(), f.bytes.end() - 1);
  auto longer = f.bytes;
  longer.push_back(0);
  EXPECT_FALSE(verify(*verifier, shorter, f.sig));
  EXPECT_FALSE(verify(*verifier, longer, f.sig));

  // An empty signature and a missing one are both answered with false, not with an exception or a
  // crash.
  EXPECT_FALSE(verify(*verifier, f.bytes, {}));
  EXPECT_FALSE(verifier->pkcs7_verify_data(f.bytes.data(), f.bytes.size(), nullptr));
  // One byte after the end of a good signature must spoil it, so the verifier has to account for
  // the whole buffer and not stop where the structure ends.
  auto trailing = f.sig;
  trailing.push_back(0);
  EXPECT_FALSE(verify(*verifier, f.bytes, trailing));

  // Signed by a signer of another CA: good in itself, but not trusted here.
  auto other = crypto().crypto_make_signer(env.file("other_cert.pem"), env.file("other_key.pem"), "");
  SignedFile o = sign_new_file("other.hdb", 1000, *other);
  // Accepted under its own CA first, so the refusal on the next line can only be about trust and
  // not about a broken signature.
  EXPECT_TRUE(verify(*crypto().crypto_make_hdb_verifier(L"", env.file("other_ca.pem")), o.bytes, o.sig));
  EXPECT_FALSE(verify(*verifier, o.bytes, o.sig));
  // A pinned signer refuses a signature by anyone else under the same CA.
  EXPECT_FALSE(verify(*crypto().crypto_make_hdb_verifier(env.file("other_cert.pem"), L""), f.bytes, f.sig));
}

// Algorithm identifiers and version numbers of the signature are not covered by
// it; what must not change are the signer's certificate, the message digest it
// signed and the signature value at the end.
TEST(CryptoSign, VerifierRefusesASignatureWithAnAuthenticatedByteFlipped) {
  auto& env = CryptoEnv::get();
  SignedFile f = sign_new_file("flip.hdb", 300, *installation_signer());
  auto verifier = crypto().crypto_make_hdb_verifier(L"", L"");
  // The signature is DER, so the certificate has to be in DER as well before its bytes can be
  // searched for inside it.
  vorn::testing::openssl({"x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"}, env.sign_dir());
  auto cert = vorn::testing::read_bytes(env.sign_dir() / "cert.der");
  // The hash comes back as text, while the signature holds the raw digest, hence the conversion.
  // The 4 is the same algorithm number that sign_new_file() signs with.
  auto digest =
      crypto().crypto_hash_text_to_bytes(crypto().crypto_hash_data(f.bytes.data(), f.bytes.size(), 4));
  // Gives the offset of the first match in the signature. A miss is recorded as a failure and
  // returns the signature's size, which the bound in the loop below turns into an empty region
  // instead of a read past the end.
  auto find = [&](const std::uint8_t* p, std::size_t n) {
    auto it = std::search(f.sig.begin(), f.sig.end(), p, p + n);
    EXPECT_NE(it, f.sig.end());
    return static_cast<std::size_t>(it - f.sig.begin());
  };
  struct Region {
    const char* name;
    std::size_t begin, size;
  } regions[] = {{"certificate", find(cert.data(), cert.size()), cert.size()},
                 {"message digest", find(digest->cbuf_data(), digest->cbuf_size()), digest->cbuf_size()},
                 {"signature value", f.sig.size() - 64, 64}};
  for (const auto& r : regions) {
    std::vector<std::size_t> accepted;
    for (std::size_t at = r.begin; at < r.begin + r.size && at < f.sig.size(); ++at) {
      // A fresh copy each time, so exactly one bit differs from the good signature in each trial.
      auto sig = f.sig;
      sig[at] ^= 0x01;
      // Offsets are collected so that one message per region lists them together, instead of one
      // failure per byte.
      if (verify(*verifier, f.bytes, sig)) accepted.push_back(at);
    }
    EXPECT_TRUE(accepted.empty()) << r.name << " flipped at " << ::testing::PrintToString(accepted);
  }
}

TEST(CryptoSign, SignerCreationFailsClearly) {
  auto& env = CryptoEnv::get();
  // One row per way to fail; fragment is a piece of text the error must contain. The row with
  // other_key.pem uses a key that opens without a pass phrase, so the mismatch with the
  // certificate is what gets reported. The rows for absent files expect the file's name.
  struct Case {
    std::wstring cert, key;
    std::string pass, fragment;
  } cases[] = {
      {env.file("cert.pem"), env.file("key.pem"), "xyzzy-42", "wrong pass phrase"},
      {env.file("cert.pem"), env.file("key.pem"), "", "wrong pass phrase"},
      {env.file("cert.pem"), env.file("other_key.pem"), "", "does not belong"},
      {env.file("absent.pem"), env.file("key.pem"), CryptoEnv::kPass, "absent.pem"},
      {env.file("cert.pem"), env.file("absent.pem"), CryptoEnv::kPass, "absent.pem"},
      {L"", L"", "", "no signing certificate"},
  };
  for (const auto& c : cases) {
    std::string err = thrown_text([&] { crypto().crypto_make_signer(c.cert, c.key, c.pass); });
    EXPECT_NE(err.find(c.fragment), std::string::npos) << vorn::to_utf8(c.key) << ": " << err;
    // An empty phrase has to be left out here, because find("") matches at position 0 in any text
    // and the check would fail for nothing.
    if (!c.pass.empty()) {
      EXPECT_EQ(err.find(c.pass), std::string::npos) << "pass phrase shown: " << err;
    }
  }
  // An empty pass phrase opens a key without one.
  EXPECT_NO_THROW(crypto().crypto_make_signer(env.file("other_cert.pem"), env.file("other_key.pem"), ""));
}

TEST(CryptoSign, FailedSigningThrowsAndLeavesNoSignature) {
  auto& env = CryptoEnv::get();
  auto signer = installation_signer();
  fs::path missing = env.temp() / "missing.hdb";
  fs::path stale = missing.string() + ".p7s";
  // An old signature is planted beside a file that does not exist. The failed signing must remove
  // it, or it could later be taken for the signature of a new file of that name.
  vorn::testing::write_bytes(stale, {1, 2, 3});
  EXPECT_NE(thrown_text([&] {
              signer->signer_sign_file(vorn::from_fs_path(missing), L"", 4, 0);
            }).find("missing.hdb"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(stale));

  fs::path data = env.temp() / "data.hdb";
  vorn::testing::write_bytes(data, {1, 2, 3});
  // The data file is present for these three calls, so each has one cause of failure: a missing
  // target directory, then 3 in place of 4, then 1 in place of 0.
  EXPECT_THROW(signer->signer_sign_file(vorn::from_fs_path(data),
                                        vorn::from_fs_path(env.temp() / "no dir" / "x.p7s"), 4, 0),
               std::runtime_error);
  EXPECT_THROW(signer->signer_sign_file(vorn::from_fs_path(data), L"", 3, 0), std::runtime_error);
  EXPECT_THROW(signer->signer_sign_file(vorn::from_fs_path(data), L"", 4, 1), std::runtime_error);

  fs::path elsewhere = env.temp() / "elsewhere.p7s";
  // The same signer still works after its failures, this time with an explicit signature path.
  signer->signer_sign_file(vorn::from_fs_path(data), vorn::from_fs_path(elsewhere), 4, 0);
  EXPECT_TRUE(
      verify(*crypto().crypto_make_hdb_verifier(L"", L""), {1, 2, 3}, vorn::testing::read_bytes(elsewhere)));
}

TEST(CryptoSign, VerifierCreationFailsWithoutAReadableCa) {
  auto& env = CryptoEnv::get();
  // An unusable CA has to show when the verifier is made. If it showed up only as false from a
  // later check, it would look like a bad signature. The second file is a configuration file and
  // not a certificate.
  EXPECT_THROW(crypto().crypto_make_hdb_verifier(L"", env.file("absent.pem")), std::runtime_error);
  EXPECT_THROW(crypto().crypto_make_hdb_verifier(L"", env.file("openssl.cnf")), std::runtime_error);
}

}  // namespace

// ---- update lists: trusted only under the update CA, with their signature beside them
namespace {

TEST(CryptoUpdateList, ListIsReadOnlyWithAGoodSignatureUnderTheUpdateCa) {
  auto& env = CryptoEnv::get();
  fs::create_directories(env.temp() / "cfg");
  // The update CA is the same ca.pem that issued the installation's signer, which is why
  // installation_signer() can sign an acceptable list further down.
  fs::copy_file(env.sign_dir() / "ca.pem", env.temp() / "cfg" / "update_ca.pem",
                fs::copy_options::overwrite_existing);
  CBufPtr cert;
  crypto().crypto_get_update_cert(cert);
  // The buffer is passed with its length, as it need not end in a zero byte.
  std::istringstream ca(std::string(reinterpret_cast<const char*>(cert->cbuf_data()), cert->cbuf_size()));
  EXPECT_TRUE(crypto().crypto_is_trusted_cert(ca));
  std::ifstream signer_cert(env.sign_dir() / "cert.pem");
  EXPECT_FALSE(crypto().crypto_is_trusted_cert(signer_cert)) << "no CA";
  std::istringstream junk("not a certificate");
  EXPECT_FALSE(crypto().crypto_is_trusted_cert(junk));

  const fs::path list = env.temp() / "update.xml";
  const std::wstring wlist = vorn::from_fs_path(list);
  const std::string text = "<product><update_list/></product>\n";
  std::ofstream(list, std::ios::binary | std::ios::trunc) << text;
  // The signature goes to the list's path plus .p7, not the signer's default .p7s.
  // crypto_read_update_list() gets no signature path and has to find it there, so the name must be
  // given here.
  installation_signer()->signer_sign_file(wlist, wlist + L".p7", 4, 0);
  CBufPtr out;
  crypto().crypto_read_update_list(wlist, cert, out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->cbuf_data()), out->cbuf_size()), text);
  CPkcs7VerifierPtr verifier;
  crypto().crypto_make_pkcs7_verifier(verifier, cert);
  EXPECT_TRUE(verifier->pkcs7_verify_file(wlist, wlist + L".p7"));

  // The list changes while its old signature stays. The verifier answers false, whereas the reader
  // must throw, so a caller cannot go on with unchecked content.
  std::ofstream(list, std::ios::app) << "<!-- changed -->";
  EXPECT_FALSE(verifier->pkcs7_verify_file(wlist, wlist + L".p7"));
  EXPECT_NE(thrown_text([&] { crypto().crypto_read_update_list(wlist, cert, out); }), "");
  auto other = crypto().crypto_make_signer(env.file("other_cert.pem"), env.file("other_key.pem"), "");
  // Signs the list as it now stands, so the digest fits again and only the unknown CA is left as a
  // reason to refuse.
  other->signer_sign_file(wlist, wlist + L".p7", 4, 0);
  EXPECT_NE(thrown_text([&] { crypto().crypto_read_update_list(wlist, cert, out); }), "");
  fs::remove(list.string() + ".p7");
  EXPECT_NE(thrown_text([&] { crypto().crypto_read_update_list(wlist, cert, out); }), "");
  EXPECT_FALSE(verifier->pkcs7_verify_file(wlist, wlist + L".p7"));
}

}  // namespace
