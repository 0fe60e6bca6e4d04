#pragma once
// Turns on the product's communication with the cloud management service:
// three switches in a_cfg.xml and b_cfg.xml of the program directory.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CEnableCloudComm {
 public:
  using Printer = std::function<void(const std::string&)>;
  CEnableCloudComm(const CGlobalClsPtr& registry, const std::shared_ptr<Printer>& printer);
  void enable();
  void enable_file(const std::filesystem::path& path);

 private:
  void print(const std::string& text) const;

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<Printer> printer_;
};

}  // namespace vorn::fixwright
