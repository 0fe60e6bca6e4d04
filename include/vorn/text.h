#pragma once
// UTF-8 / wide conversion shared by the hosts and the plug-ins.
#include <string>

#include "vorn/api.h"

namespace vorn {
VORN_API std::string to_utf8(const std::wstring& w);
VORN_API std::wstring from_utf8(const std::string& s);
}  // namespace vorn

// Names the hosts use.
inline std::string to_utf8(const std::wstring& w) { return vorn::to_utf8(w); }
inline std::string to_narrow(const std::wstring& w) { return vorn::to_utf8(w); }

// --- file-system paths from wide text ---
// std::filesystem converts wide text through the C locale, which fails on
// names outside ASCII; these go through UTF-8, the file-name encoding here.
#include <filesystem>

namespace vorn {
inline std::filesystem::path to_fs_path(const std::wstring& w) { return std::filesystem::path(to_utf8(w)); }
inline std::wstring from_fs_path(const std::filesystem::path& p) { return from_utf8(p.string()); }
}  // namespace vorn
