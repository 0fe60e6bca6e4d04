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
