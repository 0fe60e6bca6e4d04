#pragma once
// The registry change waiter of winchore_op41, on the registry stand-in.
#include <memory>
#include <string>

#include "vorn/winchore.h"
#include "winsys/registry.h"

namespace vorn::winchore {

class CRegKeyWaiter : public CRegChangeWaiter {
 public:
  void op1(const std::string& key_path, std::uint32_t flags) override;

 private:
  std::string path_;
  // What is watched: the key itself, or its nearest existing ancestor while
  // the key is missing (a path of the hive; empty for the hive's root).
  std::wstring watched_;
  bool armed_ = false;
  winsys::RegChangeWait wait_;
};

}  // namespace vorn::winchore
