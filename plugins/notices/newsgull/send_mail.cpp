// The mail sender: one multipart form per mail to the mail service's API.
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <stdexcept>

#include "http_exchange.h"
#include "newsgull_impl.h"
#include "vorn/cfg.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace {
// The service's own host; the API user and key ship empty and must be set.
constexpr const char* kDefaultMailUrl = "https://api.sendcloud.net/apiv2/mail/send";
constexpr const char* kDefaultMailFrom = "notice@vorn.local";
constexpr const char* kDefaultMailFromName = "vorn";

// An empty setting counts as not configured.
std::string or_default(const std::string& value, const char* def) { return value.empty() ? def : value; }
}  // namespace

void vorn::newsgull::check_provider(std::uint32_t provider) {
  // Each known but unserved provider has its own error; a number outside the enumerators leaves
  // the switch and meets the last throw.
  switch (static_cast<NEWSGULL_PROVIDER>(provider)) {
    case NEWSGULL_PROVIDER::SEND_CLOUD:
      return;
    case NEWSGULL_PROVIDER::ALI_YUN:
      throw std::runtime_error("ALI_YUN NOT implemented!");
    case NEWSGULL_PROVIDER::HUAWEI_YUN:
      throw std::runtime_error("HUAWEI_YUN NOT implemented!");
    case NEWSGULL_PROVIDER::AI_FA_XIN:
      throw std::runtime_error("AI_FA_XIN NOT implemented!");
    case NEWSGULL_PROVIDER::JI_YAN:
      throw std::runtime_error("JI_YAN NOT implemented!");
  }
  throw std::runtime_error("Bad NEWSGULL_PROVIDER !");
}

CSendMail::CSendMail(const CGlobalClsPtr& registry)
    : registry_(registry),
      utility_(vorn::required(registry->get_utility(), "[sm]bad util init!")),
      cfg_(vorn::required(registry->get_cfg(), "[sm]bad config init!")) {
  // The order matters: load_settings reads through cfg_, and the address can be parsed only once
  // url_ is filled. A malformed address throws from the constructor.
  load_settings();
  uri_ = vorn::newsgull::parse_url(url_);
}

// Runs once, at construction, so a later change of these settings does not reach an existing
// sender. The CA file and the time-outs are read for each mail instead.
void CSendMail::load_settings() {
  url_ = or_default(cfg_->cfg_get_mail_url(), kDefaultMailUrl);
  api_user_ = cfg_->cfg_get_mail_api_user();
  api_key_ = cfg_->cfg_get_mail_api_key();
  from_ = or_default(cfg_->cfg_get_mail_from(), kDefaultMailFrom);
  from_name_ = or_default(cfg_->cfg_get_mail_from_name(), kDefaultMailFromName);
}

void CSendMail::send(const std::string& receiver, const std::string& subject, const std::string& html,
                     const std::shared_ptr<std::vector<std::string>>& attachments, std::uint32_t provider) {
  vorn::newsgull::check_provider(provider);
  // Checked per mail, so a missing account does not keep the object from being built; it fails the
  // send before any connection is made.
  if (api_user_.empty() || api_key_.empty())
    throw std::runtime_error("[sm] The mail service's API user or API key is NOT configured!");

  Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
  form.add("apiUser", api_user_);
  form.add("apiKey", api_key_);
  form.add("from", from_);
  form.add("fromname", from_name_);
  form.add("to", receiver);
  form.add("subject", subject);
  form.add("html", html);
  // A null pointer and an empty list both mean no attachments. The form takes ownership of each
  // part source. The source opens its file at once, so an unreadable path throws before anything
  // is sent.
  if (attachments)
    for (const auto& path : *attachments)
      form.addPart("attachments", new Poco::Net::FilePartSource(path, "multipart/form-data"));

  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri_.getPathAndQuery(),
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // Must follow the last field and part: it computes the content length from them and puts the
  // multipart boundary into the request's headers. The same form object then writes the body, so
  // boundary and length agree.
  form.prepareSubmit(request, Poco::Net::HTMLForm::OPT_USE_CONTENT_LENGTH);
  vorn::newsgull::TlsTrust trust;
  // Left empty in the configuration, this selects the system's CAs.
  trust.ca_file = vorn::to_utf8(cfg_->cfg_get_mail_ca_file());
  auto session = vorn::newsgull::open_session(uri_, trust, vorn::newsgull::timeouts_of(*cfg_));
  auto answer = vorn::newsgull::exchange(*session, request, [&](std::ostream& out) { form.write(out); }, *utility_);
  // Returning without an exception is the only sign of success the caller gets.
  vorn::newsgull::check_service_answer(answer, "[SendCloud-Mail-Error]");
}
