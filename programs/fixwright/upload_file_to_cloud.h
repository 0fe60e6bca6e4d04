#pragma once
// Sends one local file to the upload server piece by piece: one POST per
// piece, over HTTPS unless plain HTTP is asked for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CUploadFileToCloud {
 public:
  // address: a host name or address, optionally with ":port"; token: the
  // installation's credential at the upload server. Throws when a setting is
  // missing, the unit size is 0 or (HTTPS) the root-CA file is not there.
  CUploadFileToCloud(const CGlobalClsPtr& registry, bool http_only, const std::string& root_ca_file,
                     const std::string& address, std::uint64_t bytes_per_unit, const std::string& token);
  // Reports every failure itself in one line and returns.
  void upload(const std::filesystem::path& source);
  void upload_unit(const std::string& file_name, const std::vector<char>& piece, std::uint64_t offset,
                   bool http_only);
  void post_unit(Poco::Net::HTTPClientSession& session, const Poco::URI& uri, const std::vector<char>& piece);

 private:
  // The request's URI text with the credential masked, for messages.
  std::string shown(const Poco::URI& uri) const;

  std::shared_ptr<CUtility> utility_;
  bool http_only_;
  std::string root_ca_file_;
  std::string address_;
  std::uint64_t bytes_per_unit_;
  std::string token_;
};

}  // namespace vorn::fixwright
