#pragma once
// Detached PKCS#7 signatures (DER) of whole files, and their check.
#include <string>

#include "vorn/crypto.h"

namespace vorn::crypto {

// The one rule for where a file's signature lives; signer and callers share it.
std::wstring sig_file_path(const std::wstring& path);

CCryptoSignerPtr make_signer(const std::wstring& cert_path, const std::wstring& key_path,
                             const std::string& pass_phrase);
// True when the pass phrase opens the PEM private key (a plain key opens with
// any); throws when the file holds no PEM private key.
bool key_opens(const std::wstring& key_path, const std::string& pass_phrase);
CPkcs7VerifierPtr make_verifier(const std::wstring& signer_cert_path, const std::wstring& root_ca_path);
// A verifier trusting the certificate(s) of PEM (or one DER) bytes; throws
// when they hold none.
CPkcs7VerifierPtr make_verifier_for(const std::uint8_t* cert, std::size_t size);
// The bytes hold exactly one certificate that is a CA and valid now.
bool is_valid_ca_cert(const std::uint8_t* cert, std::size_t size);

}  // namespace vorn::crypto
