#pragma once
// Certificates for tests, made with the openssl command line in a
// throw-away directory: CAs, and host certificates signed by them.
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::testing {

// The openssl command found on PATH; throws when there is none.
std::string openssl_program();

struct TestCert {
  std::string cert;  // PEM certificate file
  std::string key;   // PEM private key file
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

  // A self-signed CA.
  TestCert make_ca(const std::string& name);
  // A certificate for the common name, signed by the CA; a non-empty pass
  // phrase encrypts its key.
  TestCert make_cert(const TestCert& ca, const std::string& common_name, const std::string& pass = "");

 private:
  void openssl(const std::vector<std::string>& args);
  std::filesystem::path dir_;
  std::string openssl_;
};

}  // namespace vorn::testing
