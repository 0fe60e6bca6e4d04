#pragma once
// A real Debian apache2 on a loopback port of its own, with its own
// ServerRoot and configuration (never the system's), and a plain HTTP/1.1
// client for it. Shared by the connector tests and the benchmark.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn::testing {

// Why httpd cannot run here, or empty when it can.
std::string httpd_missing();

struct HttpdSettings {
  std::filesystem::path document_root;
  // Lines added to the configuration (a LoadModule of the module under test).
  std::vector<std::string> extra_lines;
  // Worker threads per child; the fixture runs one child.
  int threads = 25;
};

class Httpd {
 public:
  // Lays out <root>/{conf,logs,modules}, writes conf/httpd.conf, starts
  // apache2 in the foreground and waits until it accepts; throws with the
  // error log when it does not come up.
  Httpd(const std::filesystem::path& server_root, const HttpdSettings& settings);
  ~Httpd();
  Httpd(const Httpd&) = delete;
  Httpd& operator=(const Httpd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path modules() const { return root_ / "modules"; }
  std::string error_log() const;
  // Stops it as SIGTERM does and waits for it; false when it did not end in time.
  bool stop();

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// One request on a connection of its own ("Connection: close"); the target
// is sent as given. Throws on a connection failure or a response that does
// not parse.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& host = "127.0.0.1");

}  // namespace vorn::testing
