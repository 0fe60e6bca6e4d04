#pragma once
// The directories of the product's protected registry keys in the registry
// stand-in, as the last marking pass found them.
#include <string>
#include <vector>

#include "driver/filter_driver.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CRegistryRoots {
 public:
  // registry_dir empty: the registry stand-in is not guarded.
  CRegistryRoots(drv::CFilterDriver& driver, std::string registry_dir)
      : driver_(driver), registry_dir_(std::move(registry_dir)) {}
  // Finds them anew from the driver's protected registry names.
  std::vector<std::string> find();
  // Whether path lies in one of them, as last found.
  bool holds(const std::string& path);

 private:
  drv::CFilterDriver& driver_;
  const std::string registry_dir_;
  vorn::Mutex mutex_;
  std::vector<std::string> roots_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
