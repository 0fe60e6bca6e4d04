#pragma once
// The one way to stop the product from inside.
#include <cstdint>
#include <string>

#include "vorn/api.h"

class VORN_API CExit {
 public:
  virtual ~CExit() = default;
  virtual void wait_exit() = 0;
  virtual void request_exit(std::uint32_t reason) = 0;
  virtual std::string exit_reason_text() = 0;
  virtual void delayed_exit() = 0;
  virtual bool is_exiting() = 0;
};

namespace vorn::exit_reason {
constexpr std::uint32_t UPDATE_HANDED_OVER = 1;
constexpr std::uint32_t PEER_RESTART = 4;
constexpr std::uint32_t SERVICE_STOP = 5;
constexpr std::uint32_t SYSTEM_SHUTDOWN = 6;
// The start failed: what it had started (the helper programs) ends with it.
constexpr std::uint32_t START_FAILED = 8;
}  // namespace vorn::exit_reason
