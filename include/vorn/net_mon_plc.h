#pragma once
// One port-defender rule: conditions on a network operation (port, address)
// and on the process behind it. Loaded from the extended configuration and
// never changed afterwards, so it is matched from any thread without a lock.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn/api.h"
#include "vorn/arp.h"

// A policy's terms as plain values, for a driver that decides listens before
// they happen: the kernel sees the port, the address, the process id, the
// users' ids and the program file, but not the time of day, the session or a
// path pattern. Empty lists place no condition, as in the policy.
struct CNetMonPlcTerms {
  std::uint32_t plc_type = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  std::vector<std::array<std::uint8_t, 4>> ipv4;  // network order
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pids;
  std::vector<std::string> process_users, thread_users;  // "*": any user
  std::vector<std::wstring> program_paths;               // exact paths; "*": any program
  bool program_patterns = false;                         // wildcard paths or expressions besides
  bool time_of_day = false;
  bool sessions = false;
};

class VORN_API CNetMonPlc {
 public:
  virtual const std::string& get_name() = 0;
  // Throws for a policy whose type is neither 0 nor 1, once port and address match.
  virtual bool is_match(const CARPPtr& record) = 0;
  // The policy's terms; false when it cannot give them (the driver then
  // leaves every listen to the judgement).
  virtual bool get_terms(CNetMonPlcTerms& /*out*/) { return false; }

 protected:
  // The shared pointer that made the policy destroys it.
  ~CNetMonPlc() = default;
};
