#pragma once
// Names of the flags in a Windows file-open request: the desired-access mask,
// and the word of create disposition (top byte) and create options.
#include <memory>
#include <string>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CShowCreateFilePara {
 public:
  explicit CShowCreateFilePara(const CGlobalClsPtr& registry);
  void show_access(const std::string& text);
  void show_options(const std::string& text);

 private:
  std::shared_ptr<CUtility> utility_;
};

}  // namespace vorn::fixwright
