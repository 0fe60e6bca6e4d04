#pragma once
// Files still arriving (a transfer's cache and break-point files) wait in this
// directory at the top of the directory they are for: on its file system, so
// that the finished file is renamed into place, but hidden and root-only, so
// that the web server never serves them and the policies do not judge them.
namespace vorn {

inline constexpr char kPartialDirName[] = ".vorn-partial";
inline constexpr wchar_t kPartialDirNameW[] = L".vorn-partial";
inline constexpr unsigned kPartialDirMode = 0700;

}  // namespace vorn
