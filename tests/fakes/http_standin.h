#pragma once
// Stand-ins of outside HTTP(S) services: a server on 127.0.0.1 (a port the
// system picks) that records every request and answers as the test says,
// and a listener that never answers. Nothing leaves the machine.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

struct RecordedRequest {
  std::string method;
  std::string uri;  // path and query as sent
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct StandinAnswer {
  int status = 200;
  std::string body;
};

class StandinHttpService {
 public:
  // Plain HTTP.
  StandinHttpService();
  // HTTPS with this certificate and key (PEM files).
  StandinHttpService(const std::string& cert_file, const std::string& key_file);
  ~StandinHttpService();
  StandinHttpService(const StandinHttpService&) = delete;
  StandinHttpService& operator=(const StandinHttpService&) = delete;

  std::uint16_t port() const;
  // "http(s)://127.0.0.1:<port>" followed by path_and_query.
  std::string url(const std::string& path_and_query) const;
  // Answers each request (after it is recorded); 200 with an empty body until set.
  void set_answer(std::function<StandinAnswer(const RecordedRequest&)> answer);
  std::vector<RecordedRequest> requests() const;

  struct State;  // shared with the server's request handlers

 private:
  void start(bool tls, const std::string& cert_file, const std::string& key_file);
  std::shared_ptr<State> state_;
};

// The fields and file parts of a recorded form POST (multipart or
// URL-encoded), each in the order they were sent.
struct FormPart {
  std::string name, filename, content_type, content;
};
struct ParsedForm {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<FormPart> parts;
};
ParsedForm parse_form(const RecordedRequest& request);

// Listens on 127.0.0.1 and accepts no connection: a client's connect
// succeeds through the backlog, and then it waits for an answer that never
// comes, as with a stalled server.
class StalledService {
 public:
  StalledService();
  ~StalledService();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::testing
