// The mobile-message sender: the text goes into a template variable, the
// request is signed with MD5 over the parameters keyed by the API key, and
// the service's answer must report success.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "http_exchange.h"
#include "newsgull_impl.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace {

constexpr const char* kDefaultSmsUrl = "https://www.sendcloud.net/smsapi/send";
// Counted in bytes, not characters: at three bytes each, 83 Chinese characters fit.
constexpr std::size_t kMaxTextBytes = 250;
constexpr std::uint32_t kMd5 = 2;

// Bytes replaced before sending, in this order. The text is UTF-8 here, so
// the full-width brackets and the horizontal bar are their UTF-8 forms.
constexpr std::pair<const char*, const char*> kReplacements[] = {
    {"\xE3\x80\x90", " "},              // 【
    {"\xE3\x80\x91", " "},              // 】
    {"[", " "},
    {"]", " "},
    {"\xE2\x80\x95\xE2\x80\x95", "--"},  // ――
    {"\\", "/"},
    {"\r", " "},
    {"\n", " "},
};

// At most max bytes, never ending inside a UTF-8 character.
void cut_utf8(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  // text[n] is the first byte to be dropped. While it is a continuation byte, the cut moves back
  // to the lead byte, so the split character goes as a whole. With 84 three-byte characters, 252
  // bytes, n moves from 250 to 249 and 83 characters remain.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

// {"<name>":"<text>"}, written by the JSON writer.
std::string template_vars(const std::string& name, const std::string& text) {
  boost::property_tree::ptree vars;
  // With a null character as separator, the name is taken as one key even if it contains a dot.
  vars.put(boost::property_tree::ptree::path_type(name, '\0'), text);
  std::ostringstream out;
  boost::property_tree::write_json(out, vars, false);
  // The writer ends its output with a line break. It is stripped because this exact string is both
  // signed and sent.
  std::string json = out.str();
  while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.pop_back();
  return json;
}

void log_line(CUtility& utility, const std::string& text) {
  utility.util_log_event(vorn::log_id::NEWSGULL, text, vorn::log_level::DEBUG);
}

}  // namespace

CSendMobileMsg::CSendMobileMsg(const CGlobalClsPtr& registry) {
  utility_ = vorn::required(registry->get_utility(), "[smm]bad util init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad config init!");
  crypto_ = vorn::required(registry->get_crypto(), "[smm]bad crypto init!");
  // Needs cfg_, and throws if the configured address cannot be parsed.
  load_settings();
}

void CSendMobileMsg::load_settings() {
  auto or_default = [](const std::string& value, const char* def) { return value.empty() ? def : value; };
  url_ = or_default(cfg_->cfg_get_sms_url(), kDefaultSmsUrl);
  // User and key have no default; deliver refuses to send while either is empty.
  user_ = cfg_->cfg_get_sms_user();
  key_ = cfg_->cfg_get_sms_key();
  template_0_ = or_default(cfg_->cfg_get_sms_template_0(), "7266");
  template_1_ = or_default(cfg_->cfg_get_sms_template_1(), "7683");
  template_2_ = or_default(cfg_->cfg_get_sms_template_2(), "xxxx");
  uri_ = std::make_shared<Poco::URI>(vorn::newsgull::parse_url(url_));
}

std::string CSendMobileMsg::template_id(std::uint32_t template_type) const {
  switch (template_type) {
    case 0:
      return template_0_;
    case 1:
      return template_1_;
    case 2:
      return template_2_;
    default:
      throw std::runtime_error("Bad template id!");
  }
}

std::string CSendMobileMsg::send(const std::string& phone, const std::string& info, std::uint32_t template_type,
                                 std::uint32_t provider) {
  if (phone.empty()) throw std::runtime_error("[smm]mobile phone is empty!");
  if (info.empty()) throw std::runtime_error("[smm]mobile msg is empty!");
  // A working copy: deliver shortens and rewrites it in place, so what is returned at the end is
  // the text as sent.
  std::string text = info;
  std::string error;
  // Whatever fails from here on, a refused provider included, leaves as one runtime error with a
  // common text. The two checks above throw their own texts directly.
  try {
    vorn::newsgull::check_provider(provider);
    deliver(phone, text, template_type);
  } catch (...) {
    // The exception is not passed as an argument, so this call has to stay inside the handler.
    error = vorn::failure_text(*utility_, "smm,s");
  }
  if (!error.empty()) throw std::runtime_error(error);
  return text;
}

void CSendMobileMsg::deliver(const std::string& phone, std::string& text, std::uint32_t template_type) {
  if (user_.empty() || key_.empty())
    throw std::runtime_error("[smm] The message service's account user or API key is NOT configured!");
  // Cutting first still keeps the limit after the replacements, since none of them is longer than
  // what it replaces. The limit covers the bare text, not the JSON around it.
  cut_utf8(text, kMaxTextBytes);
  for (const auto& [from, to] : kReplacements) utility_->util_replace_all(text, from, to);
  log_line(*utility_, "[Newsgull] Info be send=" + text);

  // An unknown type throws here, before anything is signed or sent.
  const std::string id = template_id(template_type);
  std::string vars;
  // The variable name depends on the template: type 0 fills "validate_code", type 1 fills
  // "info_tips".
  if (template_type == 0)
    vars = template_vars("validate_code", text);
  else if (template_type == 1)
    vars = template_vars("info_tips", text);
  else
    throw std::runtime_error("Bad template id-2!");

  // The parameters in alphabetical order of their names, not URL-encoded.
  const std::string signing_input =
      "msgType=0&phone=" + phone + "&smsUser=" + user_ + "&templateId=" + id + "&vars=" + vars;
  // The key stands at both ends. With key K, phone 123, user U, template 7266 and text 42 the
  // input is K&msgType=0&phone=123&smsUser=U&templateId=7266&vars={"validate_code":"42"}&K.
  const std::string signature = crypto_->crypto_hash_text(key_ + "&" + signing_input + "&" + key_, kMd5);

  Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_URL);
  // These must be the very values that were signed. A parameter added or changed here needs the
  // same change in signing_input, at its alphabetical place. URL-encoding happens only when the
  // form is written.
  form.add("msgType", "0");
  form.add("phone", phone);
  form.add("smsUser", user_);
  form.add("templateId", id);
  form.add("vars", vars);
  form.add("signature", signature);
  log_line(*utility_, "phone=" + phone);
  log_line(*utility_, "msg_str_template_id=" + id);
  log_line(*utility_, "signature_msginfo=" + vars);
  log_line(*utility_, "signature_final_md5=" + signature);

  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri_->getPathAndQuery(),
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // Fixes content type and length from the fields, so it comes after the last add.
  form.prepareSubmit(request);
  vorn::newsgull::TlsTrust trust;
  trust.ca_file = vorn::to_utf8(cfg_->cfg_get_sms_ca_file());
  auto session = vorn::newsgull::open_session(*uri_, trust, vorn::newsgull::timeouts_of(*cfg_));
  auto answer = vorn::newsgull::exchange(*session, request, [&](std::ostream& out) { form.write(out); }, *utility_);
  // A refusal thrown here ends in the handler in send, which turns it into the common error text.
  vorn::newsgull::check_service_answer(answer, "[SendCloud-MobileMsg-Error]");
}
