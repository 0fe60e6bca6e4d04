#pragma once
// What the dynamic loader of a running process says it loaded before the
// program's own libraries: the objects of LD_PRELOAD, --preload and
// /etc/ld.so.preload, wherever they lie and whatever the process's
// environment says now.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::shield {

// The preloaded objects of process pid as its loader's list of loaded
// objects names them (in load order), or nullopt with why when that list
// cannot be read (a static program, another loader, memory not readable).
// The list is the one the loader keeps for debuggers (r_debug): objects
// loaded before the first library the program names are preloaded ones.
std::optional<std::vector<std::string>> preloaded_objects(pid_t pid, std::string& why);

}  // namespace vorn::shield
