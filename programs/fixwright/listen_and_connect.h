#pragma once
// Whether a TCP connection can be made between two hosts: one side listens
// and greets every client, the other connects and prints the greeting.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CListenAndConnect {
 public:
  // The greeting, its closing NUL included.
  static constexpr char kGreeting[] = "It's work.";
  static constexpr std::size_t kGreetingSize = sizeof kGreeting;

  explicit CListenAndConnect(const CGlobalClsPtr& registry);
  // Listening serves clients until it is stopped or an accept fails.
  void run(bool listen, const std::string& address, std::uint16_t port);

 private:
  std::shared_ptr<CUtility> utility_;
};

}  // namespace vorn::fixwright
