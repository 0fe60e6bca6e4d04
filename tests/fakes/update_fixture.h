#pragma once
// Stand-ins of the update server's side for tests: packages (gzip), digests,
// detached signatures of update lists made by the openssl command line, and
// an HTTP(S) server on loopback that serves them.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/digest.h"
#include "fakes/http_standin.h"
#include "fakes/test_pki.h"

namespace vorn::testing {

// One gzip stream of the bytes: a package.
std::string gzip_bytes(const std::string& bytes);
// Lower-case SHA-256 hex of the bytes.
// A detached PKCS#7 signature (DER) of the bytes by the certificate.
std::string sign_detached(TestPki& pki, const std::string& bytes, const TestCert& signer);
// The same with the signing time given (seconds since the epoch).
std::string sign_detached_at(const std::string& bytes, const TestCert& signer, std::int64_t signing_time);

void write_text(const std::filesystem::path& p, const std::string& bytes);

// One file of a release, and the list entry that describes it.
struct ReleaseEntry {
  std::string name;
  std::string sub_dir;
  std::string content;          // the installed file's bytes
  std::string download;         // the listed address
  std::string hash;             // empty: the digest of content
  std::string download_hash;    // empty: the digest of the package of content
  std::string prefix = "all_os";
  std::string extra_keys;       // further key elements, as XML
};

// An entry whose package lies at "bin/<name>.bin" in the list's own directory.
ReleaseEntry release_entry(const std::string& name, const std::string& sub_dir, const std::string& content);

// The XML text of an update list of these entries.
std::string update_list_xml(const std::vector<ReleaseEntry>& entries);

// An HTTP or HTTPS server on 127.0.0.1 (a free port) answering GETs from a
// table of paths: bytes (200), a redirect (302), a stall (the answer waits
// until release_stalls, so that a client's time-out runs out); 404 otherwise.
class UpdateServer {
 public:
  // tls: HTTPS with this certificate.
  explicit UpdateServer(const TestCert* tls = nullptr);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t port() const { return service_->port(); }
  void put(const std::string& path, const std::string& bytes);
  void redirect(const std::string& path, const std::string& location);
  void stall(const std::string& path);
  void release_stalls();
  void clear();
  // Request targets in arrival order.
  std::vector<std::string> requests();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<StandinHttpService> service_;
};

}  // namespace vorn::testing
