#pragma once
// Keeps the product's service starting automatically: watches the "Start"
// value of the service's registry entry and writes automatic start back
// when someone else changed it.
#include <cstdint>
#include <memory>

#include "vorn/global_cls.h"
#include "vorn/language.h"

class CMonitorProductReg : public CLanguage, public std::enable_shared_from_this<CMonitorProductReg> {
 public:
  explicit CMonitorProductReg(const CGlobalClsPtr& registry);
  // Starts the guard thread when the settings switch it on.
  void start();
  // 1 and the value when "Start" was read and is a REG_DWORD, else 0 (the
  // thread's last error tells why).
  int read_start_type(std::uint32_t& value);
  // Writes automatic start (2); 1 on success, else 0.
  int write_start_type();

 private:
  void watch();

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CCfg> cfg_;
};

namespace vorn::reg_guard {
// The service entry, under the local machine hive.
extern const wchar_t* const kServiceKey;
constexpr std::uint32_t kAutoStart = 2;
}  // namespace vorn::reg_guard
