#pragma once
// The TLS contexts of the host links, built from the installation's files.
#include <Poco/Net/Context.h>

#include <string>

namespace vorn::ssl {

struct HostTlsFiles {
  std::string ca_file;    // the installation's CA: the only one a peer may chain to
  std::string cert_file;  // this host's certificate, then any intermediates (PEM)
  std::string key_file;   // its private key (PEM)
  std::string key_pass;   // the key's pass phrase; empty for a plain key
};

// A server context demands a certificate from every client; a client context
// checks the server's. Only the chain to the CA is checked, not host names:
// peers are addressed by IP as often as by name. Throws std::runtime_error
// naming the file at fault (never the pass phrase).
Poco::Net::Context::Ptr make_host_context(bool server, const HostTlsFiles& files);

// A client context for outside services: the server's certificate must chain
// to the CA file(s) and name the host the session connects to. Throws
// std::runtime_error naming the file when it cannot be used.
Poco::Net::Context::Ptr make_service_client_context(const std::string& ca_file);

}  // namespace vorn::ssl
