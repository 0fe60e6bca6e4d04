#pragma once
// Notices carried out of the master process: a mail or a mobile message
// through an HTTP service, a WeChat template message, or the start of the
// programs the operator listed. Every operation runs on the caller's thread
// and reports failure by throwing (the other-program notice logs instead).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

// Kinds of notice, by their printable names (type_name).
enum class NewsgullType : std::uint32_t {
  mobile_phone = 0,
  e_mail = 1,
  play_sound = 2,
  pop_window = 3,
  wei_xin = 4,
  qq = 5,
};

// The service a mail or a mobile message goes through; callers pass the
// number, and only SEND_CLOUD is served.
enum class NEWSGULL_PROVIDER : std::uint32_t {
  SEND_CLOUD = 0,
  ALI_YUN = 1,
  HUAWEI_YUN = 2,
  AI_FA_XIN = 3,
  JI_YAN = 4,
};

class VORN_API CNewsgull {
 public:
  virtual ~CNewsgull() = default;
  // "<E-Mail>" and the like; "<Unknown Newsgull Type>" for any other value.
  virtual std::string type_name(std::uint32_t type) = 0;
  // attachments may be null; each element is the path of a file to attach.
  virtual void send_mail(const std::string& receiver, const std::string& subject, const std::string& html,
                         const std::shared_ptr<std::vector<std::string>>& attachments,
                         std::uint32_t provider) = 0;
  // The text that was sent (shortened, with its replacements).
  virtual std::string send_mobile_msg(const std::string& phone, const std::string& info,
                                      std::uint32_t template_type, std::uint32_t provider) = 0;
  virtual void send_wechat_msg(const std::string& openid, const std::string& info,
                               std::uint32_t template_type) = 0;
  // Starts every configured program with the destination, message type and text.
  virtual void send_other_program(const std::string& dst, const std::string& info,
                                  std::uint32_t message_type) = 0;
};
