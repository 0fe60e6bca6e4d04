#pragma once
// Settings of the installation that the tool reads itself from the main
// configuration (cfg/a_cfg.xml, or cfg/b_cfg.xml on a host that plays role B
// only), since it does not load the cfg plug-in.
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class InstallationSettings {
 public:
  static constexpr const char* kUploadHostKey = "product.program.upload.host";
  static constexpr const char* kUploadTokenKey = "product.program.upload.token";

  // A missing configuration file leaves every setting at its default.
  explicit InstallationSettings(const CGlobalClsPtr& registry);
  // The upload server's host name; empty when none is set.
  std::string upload_host() const { return tree_.get<std::string>(kUploadHostKey, ""); }
  // The upload server's credential; empty when none is set.
  std::string upload_token() const { return tree_.get<std::string>(kUploadTokenKey, ""); }

 private:
  boost::property_tree::ptree tree_;
};

}  // namespace vorn::fixwright
