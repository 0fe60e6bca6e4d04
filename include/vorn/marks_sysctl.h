#pragma once
// The installation's own sysctl file: the kernel's limit of fanotify marks
// per user that its protected trees need. `vornservice register` writes it
// (as root, with the limit in force), `vornshield` raises the limit and the
// file as the trees grow while the file is there, `uninstall --purge`
// removes it. One file per program directory, so that two installations on
// one machine keep their own.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorn {

// The setting the file holds.
inline constexpr const char* kMarksSysctlKey = "fs.fanotify.max_user_marks";
inline constexpr const char* kMarksLimitProc = "/proc/sys/fs/fanotify/max_user_marks";

// $VORN_SYSCTL_DIR (tests) or /etc/sysctl.d; named after the program directory.
inline std::filesystem::path marks_sysctl_file(const std::filesystem::path& program_dir) {
  std::string name = "60-vorn-marks";
  for (char c : program_dir.lexically_normal().string())
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ? c : '-';
  while (name.back() == '-') name.pop_back();
  const char* dir = std::getenv("VORN_SYSCTL_DIR");
  return std::filesystem::path(dir && *dir ? dir : "/etc/sysctl.d") / (name + ".conf");
}

// The file's text for that limit.
inline std::string marks_sysctl_text(const std::filesystem::path& program_dir, long long limit) {
  return "# vorn at " + program_dir.lexically_normal().string() +
         ": the fanotify marks its protected trees need (vornshield raises it as they grow;\n"
         "# uninstall --purge removes this file)\n" +
         std::string(kMarksSysctlKey) + " = " + std::to_string(limit) + "\n";
}

}  // namespace vorn
