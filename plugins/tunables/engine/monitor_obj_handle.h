#pragma once
// The policy directory held open while the policy runs. On Linux an open
// directory does not keep others from removing or renaming it; the handle
// pins the directory object and reports a directory that cannot be opened.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/language.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

class CWindowsMonitorObjHandle : public CLanguage {
 public:
  CWindowsMonitorObjHandle(const CGlobalClsPtr& registry, std::uint8_t is_b_policy);
  ~CWindowsMonitorObjHandle();
  CWindowsMonitorObjHandle(const CWindowsMonitorObjHandle&) = delete;
  CWindowsMonitorObjHandle& operator=(const CWindowsMonitorObjHandle&) = delete;
  // (Re)opens the handle; failures are logged, never thrown.
  void open(const std::wstring& path);
  bool is_open() const { return handle_ >= 0; }
  int native_handle() const { return handle_; }

 private:
  void close_handle();
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::uint8_t is_b_policy_;
  int handle_ = -1;
};
