#pragma once
// Windows work; on Linux the calls that must only return are inert.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

// Waits for changes of one key of the local machine hive.
class VORN_API CRegChangeWaiter {
 public:
  virtual ~CRegChangeWaiter() = default;
  // op1: returns after the key (a path with backslashes) or one of its values
  // may have changed. The first call, and each call after the key appeared or
  // vanished, returns at once, so that the caller reads the key again; while
  // the key is missing it waits for it to appear.
  virtual void op1(const std::string& key_path, std::uint32_t flags) = 0;
};

class VORN_API CWinchore {
 public:
  virtual ~CWinchore() = default;
  // op11: must only return.
  virtual void winchore_op11() = 0;

  // --- extended configuration: system directories a monitor policy may not use ---
  // op0: a path whose parent and grandparent are refused; empty here.
  virtual std::wstring winchore_op0() = 0;
  // A directory of the system ("System32" ...); empty here.
  virtual std::wstring winchore_system_path(const std::string& name) = 0;
  // Directory monitor.
  // slot 4: the text of a system error code.
  virtual std::string winchore_error_text(std::uint32_t code) = 0;
  // ---- OS event reports ----
  // op46: a user connected, logged on, unlocked or took remote control of this session.
  virtual void winchore_op46(std::uint32_t session_id) = 0;

  // ---- service-registry guard ----
  // op41: a new waiter for registry changes.
  virtual void winchore_op41(std::shared_ptr<CRegChangeWaiter>& out) = 0;
  // op5: records a Windows error code under a tag.
  virtual void winchore_op5(const std::string& tag, std::uint32_t code) = 0;
};
