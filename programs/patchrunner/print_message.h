#pragma once
// How every part of the upgrade program prints a line: to standard output,
// and into its native log when there is one.
#include <chrono>
#include <memory>
#include <string>

#include "vorn/native_log.h"
#include "vorn/utility.h"

namespace vorn::patchrunner {

void print_message(const std::shared_ptr<CUtility>& utility, const std::shared_ptr<CNativeLog>& log,
                   const std::string& text);

// A wait of the upgrade program, on the utility plug-in's clock.
void pause(const std::shared_ptr<CUtility>& utility, std::chrono::milliseconds d);

// The program's files get this mode: octal 010755, "add" rwxr-xr-x.
constexpr std::uint32_t kProgramMode = 4589;

}  // namespace vorn::patchrunner
