#pragma once
// A master's IPC server for the helper programs' tests: listens on
// 127.0.0.1 (a free port) through the ipc plug-in of the test process, keeps
// every message and connection change it sees, and sends to the helper that
// connected last.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/callback_gate.h"
#include "vorn/ipc.h"

namespace vorn::testing {

class FakeMaster {
 public:
  struct Message {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> payload;
  };
  // Listens through the ipc plug-in of the shared helper registry, on the
  // port given (0: a free one; another: a master back where one went away).
  explicit FakeMaster(std::uint16_t port = 0);
  ~FakeMaster();
  std::uint16_t port() const;

  // Waits (within the limit of eventually()) until n messages of the code
  // have arrived; false when they did not.
  bool wait_for(std::uint32_t code, std::size_t n = 1);
  std::vector<Message> messages(std::uint32_t code);
  std::size_t count(std::uint32_t code);
  bool wait_connections(std::size_t connects, std::size_t disconnects = 0);
  std::size_t connects();
  std::size_t disconnects();

  // To the helper that connected last; false when none is connected.
  bool send(std::uint32_t code, const std::vector<std::uint8_t>& payload);
  // Ends the connections (the master goes away) and stops listening.
  void close();

 private:
  CallbackGate gate_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::size_t connects_ = 0, disconnects_ = 0;
  CIpcPeerPtr last_peer_;
  CIpcLinkPtr link_;
};

}  // namespace vorn::testing
