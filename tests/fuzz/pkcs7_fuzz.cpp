// Detached PKCS#7 signatures of HDB files: any bytes as the signature of a
// fixed text, checked against the CA and signer the seed maker made (or the
// target, run on its own), with and without the signer pinned. A signature
// that passes covers exactly those bytes: over one byte less it fails.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/crypto.h"
#include "vorn/text.h"

namespace {

struct Verifiers {
  Verifiers() {
    const std::filesystem::path pki = vorn::fuzz::fuzz_pki();
    auto crypto = vorn::fuzz::registry().registry->get_crypto();
    pinned = crypto->crypto_make_hdb_verifier(vorn::from_fs_path(pki / "cert.pem"),
                                              vorn::from_fs_path(pki / "ca.pem"));
    any_signer = crypto->crypto_make_hdb_verifier(L"", vorn::from_fs_path(pki / "ca.pem"));
  }
  CPkcs7VerifierPtr pinned;
  CPkcs7VerifierPtr any_signer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Verifiers v;
  static const std::string text = vorn::fuzz::kSignedText;
  const CBufPtr sig = vorn::fuzz::buf_of(data, size);
  const bool pinned = v.pinned->pkcs7_verify_data(text.data(), text.size(), sig);
  const bool any = v.any_signer->pkcs7_verify_data(text.data(), text.size(), sig);
  // Only the pinned signer holds a key under the CA. The pinned check uses its
  // own copy of the certificate, so damage to the copy inside the signature
  // fails only the other check.
  FUZZ_CHECK(pinned || !any);
  if (pinned) FUZZ_CHECK(!v.pinned->pkcs7_verify_data(text.data(), text.size() - 1, sig));
  return 0;
}
