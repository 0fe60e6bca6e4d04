#pragma once
// The notice plug-in: the published object and its four senders. Each
// sender fetches what it needs from the registry itself; none keeps state
// that changes between calls, so one sender may serve several threads.
#include <Poco/URI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/newsgull.h"

class CCfg;
class CCrypto;
class CUtility;

namespace vorn::newsgull {
// Only SEND_CLOUD is served: another provider is refused with its own text
// ("ALI_YUN NOT implemented!" ...), an unknown one with "Bad NEWSGULL_PROVIDER !".
void check_provider(std::uint32_t provider);
}  // namespace vorn::newsgull

// A mail through the mail service's HTTP API (a multipart form).
class CSendMail {
 public:
  explicit CSendMail(const CGlobalClsPtr& registry);
  void send(const std::string& receiver, const std::string& subject, const std::string& html,
            const std::shared_ptr<std::vector<std::string>>& attachments, std::uint32_t provider);

 private:
  void load_settings();

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  Poco::URI uri_;
  std::string url_, api_user_, api_key_, from_, from_name_;
};

// A mobile text message through the message service's template API,
// signed with an MD5 digest keyed by the account's API key.
class CSendMobileMsg {
 public:
  explicit CSendMobileMsg(const CGlobalClsPtr& registry);
  // The text that was sent; throws one runtime error on any failure.
  std::string send(const std::string& phone, const std::string& info, std::uint32_t template_type,
                   std::uint32_t provider);
  std::string template_id(std::uint32_t template_type) const;

 private:
  void load_settings();
  void deliver(const std::string& phone, std::string& text, std::uint32_t template_type);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<Poco::URI> uri_;
  std::string url_, user_, key_, template_0_, template_1_, template_2_;
};

// One WeChat template message: an access token from the token site, then
// the message as JSON to the message site, each checked against its own CA.
class CSendWeChatMsg : public CLanguage {
 public:
  explicit CSendWeChatMsg(const CGlobalClsPtr& registry);
  void send(const std::string& openid, const std::string& info, std::uint32_t template_type);

  // One message, filled per call.
  struct CWeChatMsg {
    std::string to_user, template_id, url, first_value, first_color, content_value, occurtime_value,
        content_color, occurtime_color, remark_value, remark_color, wechat_ca_file, token_ca_file, app_id,
        app_secret, token_address, send_address;
  };
  enum class Method { get = 0, post = 1 };

 private:
  static void required_setting(std::string& field, const std::string& value);
  int deliver(const CWeChatMsg& msg);
  std::string fetch_access_token(const std::string& address, const std::string& ca_file);
  std::string build_message_json(const CWeChatMsg& msg);
  int post_notice(const std::string& address, const std::string& body, const std::string& ca_file);
  std::string https_request(const std::string& url, Method method, const std::string& ca_file,
                            const std::string& body);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
};

// Starts each configured program with the notice on its command line.
class CSendOtherProgram : public CLanguage {
 public:
  explicit CSendOtherProgram(const CGlobalClsPtr& registry);
  // Logs every start and failure; throws nothing for a program.
  void send(const std::string& dst, const std::string& info, std::uint32_t message_type);

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
};

class CNewsgullImpl : public CLanguage, public global_cls_base<CNewsgullImpl>, public CNewsgull {
 public:
  explicit CNewsgullImpl(const CGlobalClsPtr& registry);

  std::string type_name(std::uint32_t type) override;
  void send_mail(const std::string& receiver, const std::string& subject, const std::string& html,
                 const std::shared_ptr<std::vector<std::string>>& attachments, std::uint32_t provider) override;
  std::string send_mobile_msg(const std::string& phone, const std::string& info, std::uint32_t template_type,
                              std::uint32_t provider) override;
  void send_wechat_msg(const std::string& openid, const std::string& info, std::uint32_t template_type) override;
  void send_other_program(const std::string& dst, const std::string& info, std::uint32_t message_type) override;

 private:
  // The registry is the one the CLanguage base keeps.
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CSendMail> mail_;
  std::shared_ptr<CSendMobileMsg> mobile_;
  std::shared_ptr<CSendWeChatMsg> wechat_;
  std::shared_ptr<CSendOtherProgram> other_;
};
