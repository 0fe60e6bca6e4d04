#pragma once
// The driver communication object: keeps a port link to the driver running and
// pushes the monitored directories and the port-redirection table to it.
#include <cstdint>

#include "vorn/api.h"
#include "vorn/kdi.h"

class VORN_API CKernbridge {
 public:
  virtual ~CKernbridge() = default;
  virtual void start() = 0;
  // Ends the current link (the work thread makes a new one); clear_rules
  // empties the driver's rule list first.
  virtual void stop(bool clear_rules) = 0;
  // The push thread sends the directories again.
  virtual void wake() = 0;
  // The receive threads of the ready link; throws without one.
  virtual std::uint32_t get_kernel_data_thread_count() = 0;
  // The ready link, or none.
  virtual CKDIBasePtr get_driver_link() = 0;
};
