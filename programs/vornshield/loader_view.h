#pragma once
// What the dynamic loader of a running process says it loaded before the
// program's own libraries: the objects of LD_PRELOAD, --preload and
// /etc/ld.so.preload, wherever they lie and whatever the process's
// environment says now.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::shield {

// The objects of process pid's loader's list of loaded objects (the one it
// keeps for debuggers, r_debug): the preloaded ones by name, loaded before
// the first library the program names, and where each object of the list
// (the program, the loader and the vDSO too) has its dynamic section in the
// process's memory: the mapping there is the object's file as the kernel
// knows it. The list lies in the process's own memory, which the process
// can rewrite: an object mapped that it leaves out tells as much as one it
// names.
// The loader marks its list as changing (r_state) before it maps an object
// and until it has listed it, and before it unmaps one until it has taken it
// out: an object mapped that a consistent list leaves out was hidden.
struct LoadedObjects {
  std::vector<std::string> preloaded;
  std::vector<std::uint64_t> dynamic_sections;
  bool consistent = false;  // no object was being loaded or unloaded while the list was read
};
// Nullopt with why when the list cannot be read (a static program, another
// loader, memory not readable).
std::optional<LoadedObjects> loaded_objects(pid_t pid, std::string& why);

}  // namespace vorn::shield
