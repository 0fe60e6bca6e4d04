#pragma once
// One port-defender rule: conditions on a network operation (port, address)
// and on the process behind it. Loaded from the extended configuration and
// never changed afterwards, so it is matched from any thread without a lock.
#include <string>

#include "vorn/api.h"
#include "vorn/arp.h"

class VORN_API CNetMonPlc {
 public:
  virtual const std::string& get_name() = 0;
  // Throws for a policy whose type is neither 0 nor 1, once port and address match.
  virtual bool is_match(const CARPPtr& record) = 0;

 protected:
  // The shared pointer that made the policy destroys it.
  ~CNetMonPlc() = default;
};
