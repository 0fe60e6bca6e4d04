/*
 * Drives the openssl command to make short-lived P-256 certificates in a directory that lives as
 * long as the TestPki object. Every openssl run goes through one helper that throws on failure, so
 * a returned TestCert names files whose commands succeeded. A CA from make_ca is passed to
 * make_cert, which signs with its key file.
 */
#include "fakes/test_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;

namespace vorn::testing {

std::string openssl_program() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    // An empty entry would make the candidate relative to the current directory.
    if (dir.empty()) continue;
    // An entry that cannot be read is passed over, not fatal.
    const fs::path candidate = fs::path(dir) / "openssl";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  throw std::runtime_error("openssl command not found on PATH");
}

// The search for openssl comes first, so when it throws no directory has been made that would be
// left behind.
TestPki::TestPki() : openssl_(openssl_program()) {
  // mkdtemp replaces the X's in place, hence the writable string.
  std::string tmpl = (fs::temp_directory_path() / "vorn-pki-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TestPki::~TestPki() {
  // With an error code the removal reports failure without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TestPki::openssl(const std::vector<std::string>& args) {
  RunResult r = run_program(openssl_, args, dir_);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.out);
}

TestCert TestPki::make_ca(const std::string& name) {
  TestCert ca{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           ca.key, "-out", ca.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

// The common name is also the file name, so a second certificate of the same name overwrites the
// first.
TestCert TestPki::make_cert(const TestCert& ca, const std::string& common_name, const std::string& pass) {
  TestCert c{(dir_ / (common_name + ".pem")).string(), (dir_ / (common_name + ".key")).string()};
  std::string csr = (dir_ / (common_name + ".csr")).string();
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key, "-out",
           csr, "-subj", "/CN=" + common_name});
  openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out", c.cert,
           "-days", "2"});
  if (!pass.empty()) {
    std::string plain = c.key + ".plain";
    // The key is moved aside so that openssl reads one file and writes another; c.key stays the
    // path to use, with or without a pass phrase.
    fs::rename(c.key, plain);
    openssl({"pkey", "-in", plain, "-out", c.key, "-aes256", "-passout", "pass:" + pass});
    fs::remove(plain);
  }
  return c;
}

}  // namespace vorn::testing
