#pragma once
// Interface of the xlever plug-in.
#include <cstdint>
#include <string>

#include "vorn/api.h"

class VORN_API CXlever {
 public:
  virtual ~CXlever() = default;
  virtual void xlever_start(std::uint32_t mode) = 0;
  virtual void xlever_set_status(std::uint32_t item, std::uint32_t status) = 0;

  // ---- OS event reports ----
  // op6: the session hook is on (users who log on are told about).
  virtual bool xlever_is_session_hook_on() = 0;
  // The lock-dir lock is open: updates of locked directories are allowed.
  virtual bool xlever_is_active() = 0;
  // --- host commands
  // The status of an X-control item (flag 0), as xlever_set_status left it.
  virtual std::uint32_t xlever_get_status(std::uint32_t item, std::uint32_t flag) = 0;
  // mode 1: loads the net-control policy from its WNC and LUNC files; throws when it cannot.
  virtual void xlever_reload_policy(std::uint32_t mode) = 0;
  // Triggers a dynamic net-control policy; its result.
  virtual std::uint32_t xlever_trigger_dynamic_policy(const std::string& target, const std::string& text) = 0;
};
