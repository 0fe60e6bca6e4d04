#pragma once
// File names of programs: the Windows build's ".exe" has no counterpart here.
#include <string>
#include <string_view>

namespace vorn {

inline constexpr std::string_view kProgramSuffix = "";

inline std::string program_file_name(std::string_view stem) {
  return std::string(stem) + std::string(kProgramSuffix);
}

}  // namespace vorn
