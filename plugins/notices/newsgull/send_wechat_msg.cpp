// The WeChat template-message sender: every value but the receiver and the
// text comes from the configuration, read anew for each message.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "http_exchange.h"
#include "newsgull_impl.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "vorn/nesting.h"
#include "vorn/utility.h"

namespace pt = boost::property_tree;

namespace {

constexpr const char* kCiphers = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// The message of the exception in flight (a Poco exception's display text).
std::string current_message() {
  // Rethrows the current exception to sort it by type, so it may be called only inside a catch
  // block; without an exception in flight the bare throw ends the process. Poco's type is caught
  // first because it derives from std::exception and its what() gives just the class name. Types
  // outside std::exception pass through.
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return e.displayText();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A value appended to an address as one query parameter: the characters
// that would end or start another are percent-encoded.
std::string query_value(const std::string& value) {
  std::string out;
  // For example, "a&b=c" becomes "a%26b%3Dc" and stays a single value.
  Poco::URI::encode(value, "!#$&'()*+,/:;=?@[]%", out);
  return out;
}

pt::ptree parse_json(const std::string& text) {
  vorn::check_json_bounds(text);  // the parser recurses once per level
  pt::ptree tree;
  std::istringstream in(text);
  pt::read_json(in, tree);
  return tree;
}

}  // namespace

CSendWeChatMsg::CSendWeChatMsg(const CGlobalClsPtr& registry) : CLanguage(registry) {
  // Only the services are checked here. Missing WeChat settings show up at a send, not when the
  // plug-in loads.
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
}

void CSendWeChatMsg::required_setting(std::string& field, const std::string& value) {
  // The field is assigned only after the check, and the error does not say which setting was
  // empty.
  if (value.empty()) throw std::runtime_error("[swcm,s] empty configuration para!");
  field = value;
}

void CSendWeChatMsg::send(const std::string& openid, const std::string& info, std::uint32_t template_type) {
  // Filled completely before deliver is called, so a missing setting stops the message before any
  // connection is made.
  CWeChatMsg msg;
  required_setting(msg.to_user, openid);
  required_setting(msg.app_id, cfg_->cfg_get_wechat_app_id());
  required_setting(msg.app_secret, cfg_->cfg_get_wechat_app_secret());
  required_setting(msg.token_address, cfg_->cfg_get_wechat_token_address());
  required_setting(msg.send_address, cfg_->cfg_get_wechat_send_address());

  // A CA file must be both configured and present on disk. That rules out the empty name, which
  // would make the session fall back to the system's CAs.
  auto ca_file = [&](std::string& field, const std::string& name, const char* missing) {
    required_setting(field, name);
    if (!utility_->util_path_exists(utility_->util_utf8_to_wide(name), 1))
      throw std::runtime_error(translate(missing) + name);
  };
  ca_file(msg.wechat_ca_file, cfg_->cfg_get_wechat_ca_file(), "[swcm,s]wechat https root ca file NOT exist! ");
  ca_file(msg.token_ca_file, cfg_->cfg_get_token_cache_ca_file(),
          "[swcm,s]local token cache site https root ca file NOT exist! ");

  required_setting(msg.first_color, cfg_->cfg_get_wechat_first_color());
  required_setting(msg.content_color, cfg_->cfg_get_wechat_content_color());
  required_setting(msg.occurtime_color, cfg_->cfg_get_wechat_occurtime_color());
  required_setting(msg.remark_color, cfg_->cfg_get_wechat_remark_color());
  // This value and the occurtime value may be empty; they are then sent as empty strings.
  msg.first_value = cfg_->cfg_get_wechat_first_value();
  required_setting(msg.content_value, info);
  msg.occurtime_value = cfg_->cfg_get_wechat_occurtime_value();

  // Only type 1 sets the link and the remark. For types 0 and 2 both go out as empty strings,
  // though the remark colour is required for every type.
  switch (template_type) {
    case 0:
      required_setting(msg.template_id, cfg_->cfg_get_wechat_template_0());
      break;
    case 1:
      required_setting(msg.template_id, cfg_->cfg_get_wechat_template_1());
      msg.url = cfg_->cfg_get_wechat_url();
      msg.remark_value = cfg_->cfg_get_wechat_remark_value();
      break;
    case 2:
      required_setting(msg.template_id, cfg_->cfg_get_wechat_template_2());
      break;
    default:
      throw std::runtime_error(translate("[swcm,s]Unknown template type: ") + std::to_string(template_type));
  }

  // deliver either returns 1 or throws, so the result line is logged for successes only.
  const int result = deliver(msg);
  utility_->util_log_event(vorn::log_id::NEWSGULL, "[WeChat-Send-Result]" + std::to_string(result),
                           vorn::log_level::NOTICE);
}

int CSendWeChatMsg::deliver(const CWeChatMsg& msg) {
  std::string error;
  int result = 0;
  try {
    // The parameters are joined with "&", so the configured token address must already contain the
    // start of a query. A token is requested for each message; none is kept here.
    const std::string token = fetch_access_token(
        msg.token_address + "&appid=" + query_value(msg.app_id) + "&secret=" + query_value(msg.app_secret),
        msg.token_ca_file);
    const std::string body = build_message_json(msg);
    // "access_token=" is appended without a separator, so the configured send address has to end
    // in "?" or "&". The token is encoded because it comes from outside as free text.
    result = post_notice(msg.send_address + "access_token=" + query_value(token), body, msg.wechat_ca_file);
  } catch (const std::exception&) {
    // Each layer puts its own tag in front of the inner text. If the message site answers "bad",
    // the caller reads "[STE,CWHR,swp] info = [STE,CWXHR,sntc] info = bad", followed by one line
    // break from each layer.
    error = "[STE,CWHR,swp] info = " + current_message() + "\n";
  } catch (...) {
    error = "[OTHER,CWHR,swp] info = other exception !\n";
  }
  if (!error.empty()) throw std::runtime_error(error);
  return result;
}

std::string CSendWeChatMsg::fetch_access_token(const std::string& address, const std::string& ca_file) {
  try {
    const std::string reply = https_request(address, Method::get, ca_file, "");
    // Concerns an empty body under HTTP 200 only; https_request has already thrown for other
    // statuses.
    if (reply.empty()) throw std::runtime_error("empty answer from the token site");
    // get throws when the member is missing, so a JSON error object from the token site ends in
    // the handler below and not as an empty token.
    return parse_json(reply).get<std::string>("access_token");
  } catch (const std::exception&) {
    throw std::runtime_error("[STE,CWXHT,gat] info = " + current_message() + "\n");
  } catch (...) {
    throw std::runtime_error("[OTHER,CWXHT,gat] info = other exception !\n");
  }
}

std::string CSendWeChatMsg::build_message_json(const CWeChatMsg& msg) {
  try {
    pt::ptree root;
    root.put("touser", msg.to_user);
    root.put("template_id", msg.template_id);
    root.put("url", msg.url);
    pt::ptree data;
    // Adds one entry to data, an object with "value" and "color". The writer puts all values out
    // as JSON strings and escapes quotes in them, so the notice text needs no preparation.
    auto item = [&](const char* name, const std::string& value, const std::string& color) {
      pt::ptree node;
      node.put("value", value);
      node.put("color", color);
      data.add_child(name, node);
    };
    item("first", msg.first_value, msg.first_color);
    item("content", msg.content_value, msg.content_color);
    item("occurtime", msg.occurtime_value, msg.occurtime_color);
    item("remark", msg.remark_value, msg.remark_color);
    // add_child copies the subtree, so every item must be in data by now.
    root.add_child("data", data);
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
  } catch (const std::exception&) {
    throw std::runtime_error("[STE,CWXHR,gpjs] info = " + current_message() + "\n");
  } catch (...) {
    throw std::runtime_error("[OTHER,CWXHR,gpjs] info = other exception !\n");
  }
}

int CSendWeChatMsg::post_notice(const std::string& address, const std::string& body, const std::string& ca_file) {
  try {
    const std::string reply = https_request(address, Method::post, ca_file, body);
    if (reply.empty()) throw std::runtime_error("empty answer from the message site");
    const std::string errmsg = parse_json(reply).get<std::string>("errmsg");
    // The comparison is exact, so "OK" would fail. Any other text becomes the error message, and a
    // reply without "errmsg" has already thrown.
    if (errmsg != "ok") throw std::runtime_error(errmsg);
    return 1;
  } catch (const std::exception&) {
    throw std::runtime_error("[STE,CWXHR,sntc] info = " + current_message() + "\n");
  } catch (...) {
    throw std::runtime_error("[OTHER,CWXHR,sntc] info = other exception !\n");
  }
}

std::string CSendWeChatMsg::https_request(const std::string& url, Method method, const std::string& ca_file,
                                          const std::string& body) {
  const Poco::URI uri = vorn::newsgull::parse_url(url);
  vorn::newsgull::TlsTrust trust;
  trust.ca_file = ca_file;
  // Replaces the struct's default cipher list; together with the next line it makes these sessions
  // stricter in version than those of the mail and mobile senders.
  trust.ciphers = kCiphers;
  trust.tls12_only = true;
  auto session = vorn::newsgull::open_session(uri, trust, vorn::newsgull::timeouts_of(*cfg_));
  const bool post = method == Method::post;
  Poco::Net::HTTPRequest request(post ? Poco::Net::HTTPRequest::HTTP_POST : Poco::Net::HTTPRequest::HTTP_GET,
                                 uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
  if (post) {
    // The length is announced up front instead of chunking. It is the byte count of the string
    // that the writer below sends unchanged.
    request.setChunkedTransferEncoding(false);
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  // A null function makes exchange skip the body for GET. The lambda refers to body, which
  // outlives the call.
  auto answer = vorn::newsgull::exchange(
      *session, request, post ? std::function<void(std::ostream&)>([&](std::ostream& out) { out << body; }) : nullptr,
      *utility_);
  // Redirects are not followed; they count as failures like other statuses. The query carries the
  // app secret or the token, so the address is redacted before it enters the text.
  if (answer.status != Poco::Net::HTTPResponse::HTTP_OK)
    throw std::runtime_error("Download failed, http code=" + std::to_string(answer.status) +
                             ",download addr=" + vorn::newsgull::redact_url(url));
  return answer.body;
}
