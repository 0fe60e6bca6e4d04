#pragma once
// The process context of an operation record: who performed the operation.
// Made by the utility plug-in (a fresh one per kernel event) or by cfg (the
// product's own process).
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CProcessContext {
 public:
  virtual ~CProcessContext() = default;
  // slot 0: the text that ends a record's text form; empty when nothing is known.
  virtual const std::string& context_text() = 0;

  // --- port defender: who stands behind a socket (0 or empty: not known)
  // slot 1
  virtual std::uint32_t context_get_pid() = 0;
  virtual std::uint32_t context_get_session_id() = 0;
  virtual const std::string& context_get_process_user() = 0;
  virtual const std::string& context_get_thread_user() = 0;

  // --- what the driver link's process information cache knows of the process
  virtual void context_set_value(std::uint32_t value) = 0;
  virtual void context_set_text(const std::string& text) = 0;
  // The user of the thread that performed the operation.
  virtual void context_set_user_name(const std::string& name) = 0;
};
using CProcessContextPtr = std::shared_ptr<CProcessContext>;
