#pragma once
// Interface of the crypto plug-in. Hash ids: 0 MD2, 1 MD4, 2 MD5, 3 SHA-1,
// 4 SHA-256, 5 SHA-384, 6 SHA-512, 7 SM3.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/utility.h"

// Makes detached PKCS#7 signatures with one certificate and private key.
class VORN_API CCryptoSigner {
 public:
  virtual ~CCryptoSigner() = default;
  // Signs all bytes of the file at path. The signature (DER) goes to out_path,
  // or to crypto_sig_file_path(path) when out_path is empty. mode 4 = detached
  // signature of one file; flag 0 = no other option; other values are refused.
  // Every failure throws std::runtime_error and leaves no signature file there.
  virtual void signer_sign_file(const std::wstring& path, const std::wstring& out_path, std::uint32_t mode,
                                std::uint32_t flag) = 0;
};
using CCryptoSignerPtr = std::shared_ptr<CCryptoSigner>;

// Checks detached PKCS#7 signatures against a trusted CA.
class VORN_API CPkcs7Verifier {
 public:
  virtual ~CPkcs7Verifier() = default;
  // True when sig (DER) is a good detached signature over exactly these size
  // bytes and its signer chains to the trusted CA; false for anything else.
  virtual bool pkcs7_verify_data(const void* data, std::size_t size, const CBufPtr& sig) = 0;
  // The same check of a whole file; the signature is read from sig_path, or
  // from crypto_sig_file_path(path) when it is empty. False when either
  // cannot be read.
  virtual bool pkcs7_verify_file(const std::wstring& path, const std::wstring& sig_path) = 0;
};
using CPkcs7VerifierPtr = std::shared_ptr<CPkcs7Verifier>;

class CTrustedCert;

// Writes a stream sealed with the installation's data key: authenticated
// chunks (sealed_stream.md in the crypto plug-in).
class VORN_API CSealWriter {
 public:
  virtual ~CSealWriter() = default;
  // Throws when the stream refuses the bytes.
  virtual void seal_write(const void* data, std::size_t size) = 0;
  // Writes the last chunk; a stream without it reads as cut short.
  virtual void seal_finish() = 0;
};

// Reads such a stream; no byte is handed out before its chunk has proved
// authentic.
class VORN_API CSealReader {
 public:
  virtual ~CSealReader() = default;
  // Up to size bytes; 0 only at the proper end. Throws std::runtime_error on
  // a changed, cut or foreign stream.
  virtual std::size_t seal_read(void* data, std::size_t size) = 0;
};

class VORN_API CCrypto {
 public:
  virtual ~CCrypto() = default;
  // Lower-case hex digest of the text's bytes.
  virtual std::string crypto_hash_text(const std::string& text, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_data(const void* data, std::size_t size, std::uint32_t alg_id) = 0;
  virtual std::string crypto_hash_alg_name(std::uint32_t alg_id) = 0;

  // Hash database: file digests, their byte form and signing.
  // Lower-case hex digest of the file's bytes, read in chunks; throws when the
  // file cannot be read or is not a regular file (a link, a FIFO, a socket or
  // a device is never opened for reading: that could block for ever).
  virtual std::string crypto_hash_file(const std::wstring& path, std::uint32_t alg_id) = 0;
  // The same for a file already open (read from its start, the descriptor's
  // offset left alone).
  virtual std::string crypto_hash_fd(int fd, std::uint32_t alg_id) {
    return crypto_hash_file(L"/proc/self/fd/" + std::to_wstring(fd), alg_id);
  }
  // The same for a descriptor the caller has just found (fstat) a regular
  // file of size bytes: it is not looked at again before it is read.
  virtual std::string crypto_hash_regular_fd(int fd, std::uint64_t /*size*/, std::uint32_t alg_id) {
    return crypto_hash_fd(fd, alg_id);
  }
  // The bytes of a hash text (lower-case hex, even length); anything else throws
  // std::invalid_argument, so that crypto_hash_bytes_to_text gives the text back exactly.
  virtual CBufPtr crypto_hash_text_to_bytes(const std::string& text) = 0;
  virtual std::string crypto_hash_bytes_to_text(const void* data, std::size_t size) = 0;
  // hash_alg_info of an HDB header: 0x01 << 24 | alg id << 16 | digest size in
  // bytes (the top byte is the version of the hash byte form).
  virtual std::uint32_t crypto_hash_alg_info(std::uint32_t alg_id) = 0;
  // Where the detached signature of a file lives: path + ".p7s".
  virtual std::wstring crypto_sig_file_path(const std::wstring& path) = 0;
  // A signer from a PEM certificate and a PEM private key (pass phrase may be
  // empty). Throws std::runtime_error when either cannot be read or opened, or
  // when they do not belong together.
  virtual CCryptoSignerPtr crypto_make_signer(const std::wstring& cert_path, const std::wstring& key_path,
                                              const std::string& pass_phrase) = 0;
  // A verifier trusting the PEM CA certificate(s) at root_ca_path (empty: the
  // installation's HDB signing CA from cfg). A non-empty signer_cert_path pins
  // the signer to that certificate. Throws when the files cannot be read.
  virtual CPkcs7VerifierPtr crypto_make_hdb_verifier(const std::wstring& signer_cert_path,
                                                     const std::wstring& root_ca_path) = 0;
  // --- extended configuration ---
  // The trust object handed to cfg_load_xml_file.
  virtual std::shared_ptr<CTrustedCert> crypto_get_trusted_cert() = 0;
  // Id of a policy name: the first 8 bytes of the SHA-256 of its UTF-8 bytes,
  // big-endian, so that every host computes the same id.
  virtual std::uint64_t crypto_name_id(const std::string& name) = 0;
  // --- web-container settings
  // The deny page to show for a configured one: the configuration keeps a page
  // base64-encoded (blanks and line ends ignored); a text that is not base64
  // throws std::invalid_argument.
  virtual std::string& crypto_convert_text(std::string& out, const std::string& text) = 0;
  // The plain bytes of a configuration file (flag 0: the main one, 1: the
  // extended one). Files are kept plain here, so the bytes are the file's;
  // throws when it cannot be read.
  virtual CBufPtr& crypto_read_protected_file(CBufPtr& out, const std::wstring& path,
                                              const std::shared_ptr<CTrustedCert>& trust, std::uint32_t flag) = 0;
  // --- host commands
  // The answer a console gives to a login challenge: the lower-case hex
  // HMAC-SHA-256 of the challenge's 8 big-endian bytes, keyed with the stored
  // password value (the console's SHA-256 verifier of the password).
  virtual std::string crypto_login_response(const std::string& stored_password, std::uint64_t challenge) = 0;
  // The bytes a protected configuration file holds for this content (mode 2:
  // the content as it stands; the file is protected by being readable by
  // root alone, which the writer sees to).
  virtual CBufPtr crypto_protect_data(const CBufPtr& plain, std::uint32_t mode) = 0;
  // The plain content of a protected file; throws when it cannot be read.
  virtual CBufPtr crypto_read_protected_file(const std::wstring& path,
                                             const std::shared_ptr<CTrustedCert>& trust, std::uint32_t flag) = 0;
  // --- self-update
  // The update CA's certificate (PEM): update lists are signed under it.
  // Throws when the installation has none.
  virtual void crypto_get_update_cert(CBufPtr& out) = 0;
  // The bytes are one certificate (PEM or DER) this product takes as a trust
  // anchor of update lists: a CA certificate inside its validity period.
  virtual bool crypto_is_trusted_cert(std::istream& in) = 0;
  // A verifier of detached signatures whose signer chains to the certificate.
  virtual void crypto_make_pkcs7_verifier(CPkcs7VerifierPtr& out, const CBufPtr& cert) = 0;
  // The XML text of the update list at path. The list is taken only with its
  // detached signature beside it (path + ".p7") good under the certificate;
  // anything else throws.
  virtual void crypto_read_update_list(const std::wstring& path, const CBufPtr& cert, CBufPtr& out) = 0;

  // --- assistant tool
  // True when the pass phrase opens the PEM private key; throws when the file
  // holds no private key.
  virtual bool crypto_test_key_password(const std::wstring& key_path, const std::string& pass_phrase) = 0;
  // The plain bytes of a file stored either protected (sealed with the
  // installation's data key) or plain; is_protected tells which it was.
  // Throws when it cannot be read or a protected file does not open.
  virtual CBufPtr crypto_read_protected_file(const std::wstring& path, bool& is_protected) = 0;
  // The protected form of the bytes, as crypto_read_protected_file reads it.
  virtual CBufPtr crypto_protect_bytes(const void* data, std::size_t size) = 0;
  // Streams sealed with the installation's data key (cfg/data.key in the
  // program directory); both throw when the key is missing or unreadable.
  virtual std::shared_ptr<CSealWriter> crypto_make_seal_writer(std::ostream& out) = 0;
  virtual std::shared_ptr<CSealReader> crypto_make_seal_reader(std::istream& in) = 0;
};

// Trust anchors for configuration files; opaque to their readers.
class VORN_API CTrustedCert {
 public:
  virtual ~CTrustedCert() = default;
};
