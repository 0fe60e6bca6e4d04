#pragma once
// The main routine of the upgrade program, shared by patchrunner and
// quietpatcher: options, plug-ins, log, dispatch to the flows.
#include <functional>
#include <string>
#include <vector>

#include "vorn/global_cls.h"

namespace vorn::patchrunner {

struct Hooks {
  // Called once the utility plug-in is loaded (tests drive its clock here).
  std::function<void(const CGlobalClsPtr&)> utility_loaded;
  // Called before each file of the set is replaced (tests break a run here).
  std::function<void(const std::wstring& target)> before_replace;
};

// Exit statuses of an update run (--u): 0 when the installation is the new
// one (or there was nothing to replace), these otherwise. Other runs end 0.
constexpr int kOldInstallation = 2;    // nothing replaced, or the set rolled back
constexpr int kMixedInstallation = 3;  // a roll-back did not finish

// args[0] is the program's own path. 2 as well for a command line it cannot
// take (check_command_line).
int patchrunner_main(const std::vector<std::wstring>& args, const Hooks& hooks = {});

// Before anything runs: -1 for a command line to run, else the status to end
// with (0 once --help printed the options, 2 for one it cannot take, said on
// standard error with the options).
int check_command_line(const std::vector<std::wstring>& args);

// The value of a path option: one pair of double quotes around it removed
// (the update plug-in quotes them), and a trailing separator.
std::wstring option_path_text(std::wstring value);

}  // namespace vorn::patchrunner
