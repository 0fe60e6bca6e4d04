/*
 * Builds TLS server and client contexts from PEM files and turns failures into a
 * std::runtime_error that names the file concerned. A host context is made in a fixed order: the
 * files are checked, then the CA, the certificate chain and the key go in, and the verify mode is
 * set last. A context for outside services needs the CA file alone. OpenSSL queues its errors per
 * thread, so the queue is emptied before a key is loaded or fitted, and openssl_error then reports
 * that step. Nothing is cached here.
 */
#include "host_context.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vorn::ssl {

namespace {

using Poco::Net::Context;

// Takes the oldest queued error, usually the root cause, and drops the others so that they cannot
// show up in a later message.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Hands OpenSSL the pass phrase; with none set it declines instead of
// prompting on a terminal.
int pass_phrase(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (!pass || pass->empty() || size <= 0) return 0;
  // A phrase longer than OpenSSL's buffer is cut to fit. The returned length marks its end, so no
  // terminating zero is written.
  int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

void need_file(const std::string& what, const std::string& path) {
  if (path.empty()) throw std::runtime_error("[ssl] no " + what + " file set");
  // Links are followed, so a symbolic link to a regular file passes while a directory does not.
  if (!std::filesystem::is_regular_file(path))
    throw std::runtime_error("[ssl] " + what + " file not found: " + path);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr load_key(const std::string& file, const std::string& pass) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) throw std::runtime_error("[ssl] cannot read the key file " + file + ": " + openssl_error());
  // OpenSSL passes the last argument through to pass_phrase untouched, which reads it as const
  // again; pass outlives the call.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_phrase, const_cast<std::string*>(&pass)),
             EVP_PKEY_free);
  if (!key) throw std::runtime_error("[ssl] cannot load the key " + file + ": " + openssl_error());
  return key;
}

}  // namespace

Context::Ptr make_host_context(bool server, const HostTlsFiles& files) {
  need_file("CA", files.ca_file);
  need_file("certificate", files.cert_file);
  need_file("key", files.key_file);
  Context::Ptr ctx;
  try {
    // 9 limits the depth of the chain, and false leaves the system's default CAs out, so ca_file
    // alone supplies the trust anchors.
    ctx = new Context(server ? Context::TLS_SERVER_USE : Context::TLS_CLIENT_USE, files.ca_file,
                      server ? Context::VERIFY_STRICT : Context::VERIFY_RELAXED, 9, false,
                      "HIGH:!aNULL:!eNULL:!MD5:!RC4");
    ctx->requireMinimumProtocol(Context::PROTO_TLSV1_2);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("[ssl] cannot use the CA file " + files.ca_file + ": " + e.displayText());
  }
  try {
    ERR_clear_error();  // Poco leaves notes of its own set-up behind
    auto chain = Poco::Crypto::X509Certificate::readPEM(files.cert_file);
    if (chain.empty()) throw std::runtime_error("no certificate in it");
    ctx->useCertificate(chain.front());
    // The file's order matters: of three certificates, the first is the host's own and the other
    // two are sent along as its chain.
    for (std::size_t i = 1; i < chain.size(); ++i) ctx->addChainCertificate(chain[i]);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("[ssl] cannot use the certificate " + files.cert_file + ": " + e.displayText());
  } catch (const std::exception& e) {
    throw std::runtime_error("[ssl] cannot use the certificate " + files.cert_file + ": " + e.what());
  }
  auto key = load_key(files.key_file, files.key_pass);
  SSL_CTX* raw = ctx->sslContext();
  ERR_clear_error();
  // The certificate is already in place, so the key can be compared with it. The context takes its
  // own reference, and key releases the one held here.
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
    throw std::runtime_error("[ssl] the key " + files.key_file + " does not fit the certificate " +
                             files.cert_file + ": " + openssl_error());
  // OpenSSL's own chain check decides, whatever certificate handler another
  // part of the process may have given Poco's process-wide manager.
  SSL_CTX_set_verify(raw, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  if (server) {
    // Every connection proves its certificate afresh: no resumed sessions.
    ctx->enableSessionCache(false);
    // Tickets keep the session state at the client, so switching off the server's cache would not
    // be enough.
    ctx->disableStatelessSessionResumption();
  }
  return ctx;
}

// No certificate or key is loaded, so the client does not identify itself to the service.
Context::Ptr make_service_client_context(const std::string& ca_file) {
  need_file("CA", ca_file);
  Context::Ptr ctx;
  try {
    // Strict: the host name is checked for loopback names too.
    ctx = new Context(Context::TLS_CLIENT_USE, ca_file, Context::VERIFY_STRICT, 9, false,
                      "HIGH:!aNULL:!eNULL:!MD5:!RC4");
    ctx->requireMinimumProtocol(Context::PROTO_TLSV1_2);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("[ssl] cannot use the CA file " + ca_file + ": " + e.displayText());
  }
  // As for the host links: OpenSSL's own chain check decides.
  SSL_CTX_set_verify(ctx->sslContext(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace vorn::ssl
