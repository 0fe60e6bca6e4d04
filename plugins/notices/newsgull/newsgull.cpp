// The notice plug-in's published object: a thin check in front of each sender.
#include <stdexcept>

#include "newsgull_impl.h"
#include "vorn/utility.h"

// The senders take their services from the registry while they are built, so utility,
// configuration and crypto must be published before this object. The mail and mobile senders also
// parse their addresses then, so a bad one makes this constructor throw.
CNewsgullImpl::CNewsgullImpl(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  mail_ = std::make_shared<CSendMail>(registry);
  mobile_ = std::make_shared<CSendMobileMsg>(registry);
  wechat_ = std::make_shared<CSendWeChatMsg>(registry);
  other_ = std::make_shared<CSendOtherProgram>(registry);
}

std::string CNewsgullImpl::type_name(std::uint32_t type) {
  // There is no default label: a number outside the enumerators falls through to the last return
  // and gives a text, not an exception.
  switch (static_cast<NewsgullType>(type)) {
    case NewsgullType::mobile_phone:
      return "<Mobile-Phone>";
    case NewsgullType::e_mail:
      return "<E-Mail>";
    case NewsgullType::play_sound:
      return "<Play-Sound>";
    case NewsgullType::pop_window:
      return "<Pop-Window>";
    case NewsgullType::wei_xin:
      return "<Wei-Xin>";
    case NewsgullType::qq:
      return "<QQ>";
  }
  return "<Unknown Newsgull Type>";
}

void CNewsgullImpl::send_mail(const std::string& receiver, const std::string& subject, const std::string& html,
                              const std::shared_ptr<std::vector<std::string>>& attachments,
                              std::uint32_t provider) {
  // Only the receiver is checked; an empty subject or body is passed on to the mail service.
  if (receiver.empty()) throw std::runtime_error("Receiver is empty!");
  mail_->send(receiver, subject, html, attachments, provider);
}

std::string CNewsgullImpl::send_mobile_msg(const std::string& phone, const std::string& info,
                                           std::uint32_t template_type, std::uint32_t provider) {
  if (phone.empty() || info.empty()) throw std::runtime_error("Receiver phone number or information is empty!");
  // The result can differ from info, since the sender shortens the text and replaces some
  // characters.
  return mobile_->send(phone, info, template_type, provider);
}

void CNewsgullImpl::send_wechat_msg(const std::string& openid, const std::string& info,
                                    std::uint32_t template_type) {
  if (openid.empty() || info.empty())
    throw std::runtime_error("Receiver wechat user openid) or information is empty!");
  wechat_->send(openid, info, template_type);
}

void CNewsgullImpl::send_other_program(const std::string& dst, const std::string& info,
                                       std::uint32_t message_type) {
  // An empty dst is let through and reaches the programs as a bare "--dst=".
  if (info.empty()) throw std::runtime_error("Information is empty!");
  other_->send(dst, info, message_type);
}
