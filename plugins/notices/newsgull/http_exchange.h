#pragma once
// What the notice senders share: client sessions with time-outs and
// certificate checks, one request/answer exchange, the service's status
// check and URLs fit for error texts.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

class CCfg;
class CUtility;

namespace vorn::newsgull {

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds receive{30000};
};
Timeouts timeouts_of(CCfg& cfg);

// How an https session checks the server: the CA file (PEM) as the only
// trust, or the system's CAs when it is empty; the chain is always checked,
// to depth 9.
struct TlsTrust {
  std::string ca_file;
  std::string ciphers = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
  bool tls12_only = false;  // exactly TLS 1.2 rather than 1.2 or later
};

// The URL with its query (and fragment) replaced by "?<redacted>", so that a
// key or token it carries never reaches an error text or a log line.
std::string redact_url(const std::string& url);

// Parses the URL; a bad one throws with the URL redacted.
Poco::URI parse_url(const std::string& url);

// A session to the URI's host and port: plain for "http", TLS for "https";
// any other scheme throws "[Unsupported Protocol] URL=" + the redacted URL +
// " [scheme]=" + the scheme.
std::unique_ptr<Poco::Net::HTTPClientSession> open_session(const Poco::URI& uri, const TlsTrust& trust,
                                                           const Timeouts& timeouts);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends the request, writes the body through write_body (when given), and
// reads the whole answer.
HttpAnswer exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                    const std::function<void(std::ostream&)>& write_body, CUtility& utility);

// The mail and message service's verdict: HTTP 200 and a JSON answer whose
// "statusCode" is exactly 200. Anything else throws the answer's text
// followed by the error tag.
void check_service_answer(const HttpAnswer& answer, const std::string& error_tag);

}  // namespace vorn::newsgull
