// The role's tunables file (XML): any bytes give a loaded or a refused file,
// and the tunables object keeps answering afterwards.
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>

#include "fuzz_registry.h"
#include "tunables_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& reg = vorn::fuzz::registry();
  const auto cfg_dir = reg.dir.path() / "cfg";
  for (const char* name : {"a_tunables.xml", "b_tunables.xml"})
    std::ofstream(cfg_dir / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Made once: the program settings are read from the same file at construction.
  static std::shared_ptr<CTunablesImpl> tunables = [] {
    try {
      return std::make_shared<CTunablesImpl>(vorn::fuzz::registry().registry);
    } catch (const std::exception&) {
      return std::shared_ptr<CTunablesImpl>();
    }
  }();
  if (!tunables) return 0;
  try {
    tunables->load_program_cfg();
  } catch (const std::exception&) {
  }
  try {
    tunables->reload_tunables();
  } catch (const std::exception&) {
  }
  (void)tunables->get_monitor_plcs();
  (void)tunables->get_net_mon_plcs();
  return 0;
}
