#pragma once
// Interface of the TLS plug-in.
#include <Poco/Net/Context.h>

#include "vorn/api.h"

class VORN_API CSsl {
 public:
  virtual ~CSsl() = default;
  // The contexts of the host links: this installation's certificate and key,
  // and the peer's certificate checked against the installation's CA alone
  // (the server demands one from every client). Built from the settings on
  // first use; a failure throws and the next call tries again.
  virtual Poco::Net::Context::Ptr ssl_get_host_server_context() = 0;
  virtual Poco::Net::Context::Ptr ssl_get_host_client_context() = 0;
  // The context of HTTPS sessions to outside services such as the update
  // server: the server's certificate must chain to the configured CA file(s)
  // and name the host; TLS 1.2 or later. Built on first use; throws when the
  // CA file cannot be used, and the next call tries again.
  virtual void ssl_get_client_context(Poco::Net::Context::Ptr& out, int flags) = 0;
};
