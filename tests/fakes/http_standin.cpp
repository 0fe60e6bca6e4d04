/*
 * Serves canned answers over HTTP or HTTPS on a loopback port and keeps a copy of each request for
 * the test to look at. Poco's server asks the factory for a handler per request; the handler reads
 * the whole request, records it and fetches the answer function under the state's mutex, then runs
 * that function and sends what it returns. The test's thread reaches the same state through
 * set_answer() and requests(). A recorded request can later be run through Poco's form parser by
 * parse_form(). The stalled listener is separate: it binds and listens, with no accept.
 */
#include "fakes/http_standin.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/PartHandler.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {

// Names match without regard to case and the first match wins. A missing header gives an empty
// string, the same as a header sent empty.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (Poco::icompare(k, name) == 0) return v;
  return {};
}

struct StandinHttpService::State {
  // Guards requests and answer, which handlers and the test use at the same time. The port and the
  // tls flag are set before the server starts and only read afterwards.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::function<StandinAnswer(const RecordedRequest&)> answer;
  bool tls = false;
  std::uint16_t port = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

namespace {

class RecordingHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<StandinHttpService::State> state) : state_(std::move(state)) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    RecordedRequest r;
    r.method = request.getMethod();
    r.uri = request.getURI();
    r.content_type = request.getContentType();
    for (const auto& [k, v] : request) r.headers.emplace_back(k, v);
    std::ostringstream body;
    Poco::StreamCopier::copyStream(request.stream(), body);
    r.body = body.str();
    // The function is copied under the lock and called outside it, so it may itself call
    // requests() or set_answer() without a deadlock.
    std::function<StandinAnswer(const RecordedRequest&)> answer;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Recording comes before answering: a client that has its response can rely on requests()
      // already holding the request.
      state_->requests.push_back(r);
      answer = state_->answer;
    }
    StandinAnswer a = answer ? answer(r) : StandinAnswer{};
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(a.status));
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(a.body.size()));
    response.send() << a.body;
  }

 private:
  std::shared_ptr<StandinHttpService::State> state_;
};

class RecordingFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<StandinHttpService::State> state) : state_(std::move(state)) {}
  // Poco's server owns the returned handler and deletes it after the request.
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new RecordingHandler(state_);
  }

 private:
  std::shared_ptr<StandinHttpService::State> state_;
};

class CollectingParts : public Poco::Net::PartHandler {
 public:
  explicit CollectingParts(std::vector<FormPart>& parts) : parts_(parts) {}
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    FormPart part;
    std::string disposition;
    Poco::Net::NameValueCollection params;
    // A header such as form-data; name="doc"; filename="a.txt" yields name "doc" and filename
    // "a.txt"; a parameter that is absent becomes an empty string.
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
    part.name = params.get("name", "");
    part.filename = params.get("filename", "");
    part.content_type = header.get("Content-Type", "");
    std::ostringstream content;
    Poco::StreamCopier::copyStream(stream, content);
    part.content = content.str();
    parts_.push_back(std::move(part));
  }

 private:
  std::vector<FormPart>& parts_;
};

}  // namespace

StandinHttpService::StandinHttpService() { start(false, "", ""); }

StandinHttpService::StandinHttpService(const std::string& cert_file, const std::string& key_file) {
  start(true, cert_file, key_file);
}

// The socket is bound to port 0 and listening before the server exists, so the port the system
// picked is known, and url() is usable, once the constructor returns.
void StandinHttpService::start(bool tls, const std::string& cert_file, const std::string& key_file) {
  state_ = std::make_shared<State>();
  state_->tls = tls;
  const Poco::Net::SocketAddress at("127.0.0.1", 0);
  Poco::Net::ServerSocket socket;
  if (tls) {
    // Poco takes the key file before the certificate file, the reverse of this method's
    // parameters. VERIFY_NONE means that clients need no certificate.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key_file, cert_file,
                                                             "", Poco::Net::Context::VERIFY_NONE, 9, false, "ALL");
    socket = Poco::Net::SecureServerSocket(at, 64, context);
  } else {
    socket = Poco::Net::ServerSocket(at, 64);
  }
  state_->port = socket.address().port();
  auto params = new Poco::Net::HTTPServerParams;
  // Without keep-alive each connection carries one request, so no idle connection lingers when the
  // server stops.
  params->setKeepAlive(false);
  state_->server =
      std::make_unique<Poco::Net::HTTPServer>(new RecordingFactory(state_), socket, params);
  state_->server->start();
}

StandinHttpService::~StandinHttpService() {
  if (state_ && state_->server) {
    state_->server->stopAll(true);
    // The state owns the server and the server's factory holds the state; without this reset the
    // cycle would keep both alive.
    state_->server.reset();  // the server's handlers hold the state
  }
}

std::uint16_t StandinHttpService::port() const { return state_->port; }

std::string StandinHttpService::url(const std::string& path_and_query) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port) +
         path_and_query;
}

// A request whose handler has already copied the earlier function is still answered by that one.
void StandinHttpService::set_answer(std::function<StandinAnswer(const RecordedRequest&)> answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answer = std::move(answer);
}

std::vector<RecordedRequest> StandinHttpService::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

ParsedForm parse_form(const RecordedRequest& recorded) {
  Poco::Net::HTTPRequest request(recorded.method, recorded.uri, Poco::Net::HTTPMessage::HTTP_1_1);
  // For a multipart body the content type also carries the boundary, without which the parts could
  // not be told apart.
  request.setContentType(recorded.content_type);
  ParsedForm out;
  CollectingParts parts(out.parts);
  std::istringstream body(recorded.body);
  Poco::Net::HTMLForm form;
  form.load(request, body, parts);
  for (const auto& [name, value] : form) out.fields.emplace_back(name, value);
  return out;
}

StalledService::StalledService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // No destructor runs when a constructor throws, so the failure path closes the descriptor
  // itself.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("stalled listener failed");
  }
  port_ = ntohs(addr.sin_port);
}

StalledService::~StalledService() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorn::testing
