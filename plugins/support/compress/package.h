#pragma once
// Packages: one file compressed into another as a gzip stream (package_format.md).
#include <filesystem>

namespace vorn::compress {

// Both write beside the target under a temporary name and rename it into
// place; a failure removes the temporary file and throws.
void pack_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Throws on a corrupt or cut package, or on bytes after its end.
void unpack_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorn::compress
