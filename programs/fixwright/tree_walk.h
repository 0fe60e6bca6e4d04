#pragma once
// The walk of the tool's directory commands: every object below a root,
// parents before their contents, names in order. Links to directories are
// entered only when asked, and never into a directory the walk is already
// inside, so a link loop ends.
#include <filesystem>
#include <functional>
#include <system_error>

namespace vorn::fixwright {

struct TreeWalkCallbacks {
  // Every object below the root.
  std::function<void(const std::filesystem::path&)> on_object;
  // A directory that could not be read; the walk goes on without it.
  std::function<void(const std::filesystem::path&, const std::error_code&)> on_error;
};

void walk_tree(const std::filesystem::path& root, bool follow_directory_links, const TreeWalkCallbacks& callbacks);

}  // namespace vorn::fixwright
