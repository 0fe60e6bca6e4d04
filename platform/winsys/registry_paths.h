#pragma once
// Where the registry stand-in keeps each machine key on disk: the directory
// of a key by its kernel name, and the key a path lies in.
#include <optional>
#include <string>

namespace winsys {

// The directory of a registry key in the registry stand-in under dir (its
// root keys' directories), found without regard to ASCII case, given the
// key's kernel name ("\REGISTRY\MACHINE\SYSTEM\..."); nullopt when the key
// does not exist or the name is no machine key.
std::optional<std::string> registry_key_dir(const std::string& dir, const std::u16string& key);
// The kernel name of the key a path under the registry stand-in lies in
// (a key's directory, or a file in it); nullopt when it lies in none.
std::optional<std::u16string> registry_key_of(const std::string& dir, const std::string& path);

}  // namespace winsys
