#pragma once
// First set-up of an installation: the installation CA, this host's TLS
// certificate and its HDB signing certificate, made with OpenSSL. Every file
// is written readable by its owner alone, in directories only its owner may
// enter; material already present is never replaced, and no key or pass
// phrase is ever printed.
#include <filesystem>
#include <ostream>
#include <string>

namespace vorn::setup {

// A certificate with its private key, and the CA file a host trusts for it.
struct KeyFiles {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string key_pass;  // encrypts the key when not empty
};

struct SetupPlan {
  // ca.pem and ca.key of the installation CA; made when neither is there.
  std::filesystem::path ca_dir;
  // This host's identity: the subject common name of both its certificates.
  std::string host_name;
  KeyFiles tls;
  KeyFiles hdb_sign;
  // Asked for on the command line: material already present must agree with
  // them (its common name, the CA that issued it), else nothing is changed
  // and run_setup throws.
  bool host_name_asked = false;
  bool ca_dir_asked = false;
};

// Puts every missing file of the plan in place and reports each step on out.
// Throws std::runtime_error, with what the user can do, when a certificate
// lies there without its key (or the reverse), when material already present
// contradicts what was asked (see SetupPlan), or a file cannot be written.
void run_setup(const SetupPlan& plan, std::ostream& out);

// The host name is refused when it cannot be a certificate's common name.
bool valid_host_name(const std::string& name);

}  // namespace vorn::setup
