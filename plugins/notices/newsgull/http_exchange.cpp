/*
 * Carries one HTTP request per session for the notice senders and turns the reply into a status
 * and a text. A caller parses its address, opens a session that fits the scheme, passes that
 * session and a prepared request to the exchange, and then judges the answer. The TLS context is
 * built anew for each https session from the caller's trust settings, and nothing is kept here
 * between calls. Failures leave as exceptions; a URL quoted in one is redacted first.
 */
#include "http_exchange.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>
#include <openssl/ssl.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "vorn/cfg.h"
#include "vorn/nesting.h"
#include "vorn/utility.h"

namespace vorn::newsgull {

namespace {

Poco::Timespan span(std::chrono::milliseconds ms) {
  // Poco counts in microseconds: 10000 ms become 10000000. The cast comes first so that the
  // product is formed in Poco's 64-bit type.
  return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

Poco::Net::Context::Ptr client_context(const TlsTrust& trust) {
  using Poco::Net::Context;
  Context::Ptr ctx = new Context(trust.tls12_only ? Context::TLSV1_2_CLIENT_USE : Context::TLS_CLIENT_USE, "", "",
                                 trust.ca_file, Context::VERIFY_RELAXED, 9, trust.ca_file.empty(), trust.ciphers);
  // The general client usage names no lowest version by itself, so the floor is set here.
  if (!trust.tls12_only) ctx->requireMinimumProtocol(Context::PROTO_TLSV1_2);
  // OpenSSL's own chain check decides, whatever certificate handler another
  // part of the process may have given Poco's process-wide manager.
  SSL_CTX_set_verify(ctx->sslContext(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

Timeouts timeouts_of(CCfg& cfg) {
  Timeouts t;
  t.connect = std::chrono::milliseconds(cfg.cfg_get_newsgull_connect_timeout_ms());
  t.receive = std::chrono::milliseconds(cfg.cfg_get_newsgull_receive_timeout_ms());
  return t;
}

std::string redact_url(const std::string& url) {
  std::string out = url;
  // user:password@ of the authority
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    const auto authority_end = out.find_first_of("/?#", authority);
    const auto at = out.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at != std::string::npos && at >= authority) out.replace(authority, at - authority, "<redacted>");
  }
  const auto query = out.find_first_of("?#");
  if (query != std::string::npos) out = out.substr(0, query) + "?<redacted>";
  return out;
}

Poco::URI parse_url(const std::string& url) {
  try {
    return Poco::URI(url);
  } catch (const Poco::Exception&) {
    throw std::runtime_error("Bad URL: " + redact_url(url));
  }
}

std::unique_ptr<Poco::Net::HTTPClientSession> open_session(const Poco::URI& uri, const TlsTrust& trust,
                                                           const Timeouts& timeouts) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  // Poco lower-cases the scheme and supplies its usual port when the address names none. An
  // address without a scheme can pass parse_url and is refused here.
  if (uri.getScheme() == "https")
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), client_context(trust));
  else if (uri.getScheme() == "http")
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  else
    throw std::runtime_error("[Unsupported Protocol] URL=" + redact_url(uri.toString()) +
                             " [scheme]=" + uri.getScheme());
  // The second value bounds sending, so the receive setting serves both directions. Set before the
  // first request, because that is when the session connects.
  session->setTimeout(span(timeouts.connect), span(timeouts.receive), span(timeouts.receive));
  return session;
}

HttpAnswer exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                    const std::function<void(std::ostream&)>& write_body, CUtility& utility) {
  // The headers go out here, so length and content type must already be set on the request.
  std::ostream& out = session.sendRequest(request);
  if (write_body) write_body(out);
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  HttpAnswer answer;
  answer.status = static_cast<int>(response.getStatus());
  // The stream belongs to the session and must be read while that lives. The status is not judged
  // here; a 404 comes back as an ordinary answer.
  answer.body = utility.util_read_stream(in);
  return answer;
}

void check_service_answer(const HttpAnswer& answer, const std::string& error_tag) {
  bool ok = false;
  if (answer.status == Poco::Net::HTTPResponse::HTTP_OK && !answer.body.empty()) {
    try {
      vorn::check_json_bounds(answer.body);  // the parser recurses once per level
      boost::property_tree::ptree tree;
      std::istringstream in(answer.body);
      boost::property_tree::read_json(in, tree);
      // The tree holds scalars as text, so the number 200 and the string "200" both match. A
      // missing member gives an empty optional, which counts as failure.
      const auto code = tree.get_optional<std::string>("statusCode");
      ok = code && *code == "200";
    } catch (const std::exception&) {
      ok = false;  // not JSON, or nested too deep: the text goes into the error
    }
  }
  if (ok) return;
  // A 500 without a body gives "[http status]=500 (empty answer)" plus the tag; a refusal under
  // HTTP 200 gives the body and the tag alone.
  std::string text = answer.body.empty() ? std::string("(empty answer)") : answer.body;
  if (answer.status != Poco::Net::HTTPResponse::HTTP_OK)
    text = "[http status]=" + std::to_string(answer.status) + " " + text;
  throw std::runtime_error(text + error_tag);
}

}  // namespace vorn::newsgull
