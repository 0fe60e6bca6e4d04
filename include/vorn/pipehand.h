#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/arp.h"

class CBuf;

// The local IPC supervisor of the master process.
class VORN_API CActionsOnIPC {
 public:
  virtual ~CActionsOnIPC() = default;
  virtual void start() = 0;
  // Asks every sub-process program to exit; reports its own failures, never throws.
  virtual void stop_helpers(std::uint32_t reason) = 0;
  // Queues the record for a scan by the web-shell scanner when the scanner is on.
  virtual void update_entry(const CARPPtr& record) = 0;
  // Sends the IPC message (a command code and its payload, possibly empty) to
  // every connected client.
  virtual void send_to_all_helpers(std::uint32_t cmd, const std::shared_ptr<CBuf>& payload) = 0;
  // Hands the MAC address text of the card to measure (empty: none) to the
  // OS-information reporter when it is connected.
  virtual void send_monitored_nic(const std::string& mac) = 0;
};
