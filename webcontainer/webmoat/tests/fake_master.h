#pragma once
// The master's side of the web-container messages, on a real ipc server on
// 127.0.0.1 (the staged ipc plug-in in a registry of the test's own): answers
// 4101 as the test says, keeps the report lines (4100) and sends 4097.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/callback_gate.h"
#include "vorn/global_cls.h"
#include "vorn/ipc.h"

namespace vorn::testing {

struct AccessQuery {
  std::uint32_t sequence = 0;
  std::uint32_t length_field = 0;
  std::string path;
  std::size_t payload_size = 0;
};

class FakeMaster {
 public:
  enum class Answer { allow, refuse, silent };

  FakeMaster();
  ~FakeMaster();
  std::uint16_t port() const { return port_; }

  // How the next queries are answered (all alike until changed); decide,
  // when set, answers each by its path instead.
  void answer(Answer a) { answer_ = a; }
  void decide(std::function<Answer(const std::string& path)> fn);

  std::vector<AccessQuery> queries();
  std::vector<std::string> reports();
  // Waits (eventually) until a report holding the fragment has arrived.
  bool await_report(const std::string& fragment);
  std::size_t connections_opened() const { return opened_.load(); }
  std::size_t connections_now();

  // The reload command to every engine connected.
  void send_reload(const std::string& payload = "");
  // Sends a 4098 payload of its own to every engine connected.
  void send_reply(const std::string& payload);
  // Stops listening and drops every connection.
  void stop();

 private:
  CBufPtr on_receive(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para);
  CallbackGate gate_;
  CGlobalClsPtr registry_;
  CIpcLinkPtr server_;
  std::uint16_t port_ = 0;
  std::atomic<Answer> answer_{Answer::allow};
  std::mutex mutex_;
  std::function<Answer(const std::string&)> decide_;
  std::vector<AccessQuery> queries_;
  std::vector<std::string> reports_;
  std::atomic<std::size_t> opened_{0};
};

}  // namespace vorn::testing
